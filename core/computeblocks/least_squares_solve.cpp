// The least-squares solve behind least_squares: the plain Levenberg-Marquardt solve over
// the user's residual function, and its recording as a compute block.
#include "computeblocks/least_squares.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "computeblocks/levenberg_marquardt_block.h"
#include "core/computeblocks/levenberg_marquardt_settings.h"
#include "core/computeblocks/solver_attachment.h"
#include "recording_pause.h"

namespace qivo {
namespace {

using Eigen::LevenbergMarquardtSpace::Status;

// output := fun(a copy of the count values at input). Every evaluation after the first
// must return the m values the first one returned: the solver's vectors have m entries.
void evaluateResiduals(const ResidualFunction& fun, const idouble* input, std::size_t count,
                       std::vector<idouble>& output, std::size_t m) {
    std::vector<idouble> returned;
    {
        const std::vector<idouble> argument(input, input + count);
        if (!fun) throw std::bad_function_call();
        returned = fun(argument);
    }
    if (returned.size() != m)
        throw std::length_error("QIVO:least_squares: residual function returned " + std::to_string(returned.size()) +
                                " values, expected " + std::to_string(m));
    // The variables move, as the elements keep their addresses: assigned instead, under the
    // mask of an open clause, the residuals would hold nothing in the samples outside it.
    output = std::move(returned);
}

std::vector<idouble> passiveValues(const Eigen::VectorXd& x) {
    std::vector<idouble> values;
    values.reserve(std::size_t(x.size()));
    for (Eigen::Index i = 0; i < x.size(); ++i) values.emplace_back(x[i]);
    return values;
}

// The residual function in plain values, as Eigen's solver calls it. The solve runs with
// the thread's recording off, so the active values it makes record nothing.
class ResidualFunctor {
public:
    ResidualFunctor(const ResidualFunction& fun, Eigen::Index n, Eigen::Index m) : fun_(fun), n_(n), m_(m) {}

    Eigen::Index values() const { return m_; }

    int operator()(const Eigen::VectorXd& x, Eigen::VectorXd& fvec) {
        const std::vector<idouble> r = evaluate(passiveValues(x));
        for (Eigen::Index k = 0; k < m_; ++k) fvec[k] = r[std::size_t(k)].value();
        return 0;
    }

    // Central differences with the fixed step 1e-6: 2n + 1 evaluations, the one at x
    // included although its values are not used.
    int df(const Eigen::VectorXd& x, Eigen::MatrixXd& jacobian) {
        jacobian.resize(m_, n_);
        const std::vector<idouble> xa = passiveValues(x);
        evaluate(xa);
        for (Eigen::Index j = 0; j < n_; ++j) {
            std::vector<idouble> xh = xa;
            idouble& xj = xh[std::size_t(j)];
            xj = idouble(xj.value() + 1e-6);
            const std::vector<idouble> above = evaluate(xh);
            xj = idouble(xj.value() - 2e-6);
            const std::vector<idouble> below = evaluate(xh);
            for (Eigen::Index i = 0; i < m_; ++i)
                jacobian(i, j) = (above[std::size_t(i)].value() - below[std::size_t(i)].value()) / 2e-6;
        }
        return 0;
    }

    int64_t calls = 0;

private:
    std::vector<idouble> evaluate(const std::vector<idouble>& x) {
        std::vector<idouble> r;
        ++calls;
        evaluateResiduals(fun_, x.data(), x.size(), r, std::size_t(m_));
        return r;
    }

    const ResidualFunction& fun_;
    Eigen::Index n_;
    Eigen::Index m_;
};

struct PlainSolve {
    Eigen::VectorXd x;
    Status status = Status::NotStarted;
    int steps = 0;
    int64_t calls = 0;
    // At x, unless the input was improper.
    Eigen::VectorXd residuals;
};

PlainSolve solvePlain(const ResidualFunction& fun, const std::vector<idouble>& start, std::size_t m) {
    PlainSolve s;
    s.x.resize(Eigen::Index(start.size()));
    for (std::size_t i = 0; i < start.size(); ++i) s.x[Eigen::Index(i)] = start[i].value();
    ResidualFunctor functor(fun, s.x.size(), Eigen::Index(m));
    withSolver(functor, [&](auto& solver) {
        s.status = minimize(solver, s.x, s.steps);
        // The solver keeps the residuals of the last point it accepted, which is x.
        s.residuals = solver.fvec;
    });
    s.calls = functor.calls;
    return s;
}

// Only the first four stops of the solver are convergence; the others leave x where the
// solver had to give up. A cost that is not finite at x is no solution either,
// whatever the solver's tests said of them.
void reportOutcome(Status status, bool finite, OptimizationResult& result) {
    const char* failure = nullptr;
    if (!finite) status = Status::NotStarted;
    switch (status) {
        case Status::RelativeReductionTooSmall:
        case Status::RelativeErrorTooSmall:
        case Status::RelativeErrorAndReductionTooSmall:
        case Status::CosinusTooSmall:
            result.success = true;
            result.message = "Optimization terminated successfully.";
            return;
        case Status::ImproperInputParameters:
            failure = "ImproperInputParameters: no parameters, or fewer residuals than parameters";
            break;
        case Status::TooManyFunctionEvaluation:
            failure = "TooManyFunctionEvaluation: the limit of 400 residual evaluations was reached";
            break;
        case Status::FtolTooSmall:
            failure = "FtolTooSmall: no further reduction of the sum of squares is possible";
            break;
        case Status::XtolTooSmall:
            failure = "XtolTooSmall: no further improvement of the solution is possible";
            break;
        case Status::GtolTooSmall:
            failure = "GtolTooSmall: the residuals are orthogonal to the Jacobian to machine precision";
            break;
        case Status::UserAsked:
            failure = "UserAsked: the solve was interrupted";
            break;
        default:
            failure = "the cost at the solution is not finite";
            break;
    }
    result.success = false;
    result.message = std::string("Optimization failed: ") + failure + ".";
}

// 0.5 * sum of r_k^2, recorded while this unit records.
idouble halfSumOfSquares(const std::vector<idouble>& r) {
    auto sum = std::make_unique<idouble>(0.0);
    for (const idouble& v : r) {
        const idouble square(v.value() * v.value());
        if (recordingHere()) CQIV_iVarMult(v.cell(), v.cell(), square.cell(), false, false);
        auto next = std::make_unique<idouble>(sum->value() + square.value());
        if (recordingHere()) CQIV_iVarAdd(sum->cell(), square.cell(), next->cell(), false, false);
        sum = std::move(next);
    }
    const idouble half(0.5);
    idouble cost(0.5 * sum->value());
    if (recordingHere()) CQIV_iVarMult(half.cell(), sum->cell(), cost.cell(), true, false);
    return cost;
}

}  // namespace

OptimizationResult solveLeastSquares(const ResidualFunction& fun, const std::vector<idouble>& x0, int32_t /*max_nfev*/,
                                     int32_t /*verbose*/, double /*ftol*/, double /*xtol*/, double /*gtol*/) {
    if (!fun) throw std::bad_function_call();
    const bool recording = QIVO_idouble_is_recording;
    const SolveInProgress solving;
    if (recording) currentBlockHandle();  // refuses a recording without a block tree before anything is recorded
    const std::size_t n = x0.size();
    // The first call fixes the residual count; while recording it is recorded like any
    // other computation.
    Eigen::VectorXd atStart;
    {
        const std::vector<idouble> r = fun(x0);
        atStart.resize(Eigen::Index(r.size()));
        for (std::size_t k = 0; k < r.size(); ++k) atStart[Eigen::Index(k)] = r[k].value();
    }
    const std::size_t m = std::size_t(atStart.size());

    // Recorded copies, not assignments: under the mask of an open clause an assignment
    // leaves the samples outside it without the start, and so without a solution.
    std::vector<idouble> w(x0.begin(), x0.end());

    PlainSolve plain;
    std::vector<idouble> residuals;
    if (recording) {
        auto block = std::make_shared<LevenbergMarquardtComputeBlock>();
        block->guessSlots.resize(n);
        block->parameterSlots.resize(n);
        // Each lane starts from the starting point as the kernel computes it.
        for (std::size_t i = 0; i < n; ++i) {
            CQIV_iVarMarkAsOutput(w[i].cell(), nullptr, -1, -1, -1);
            block->guessSlots[i] = CQIV_iVarIndex(w[i].cell());
        }
        block->first = recordingHere() ? int64_t(CQIV_CheckPoint()) : 0;
        // The parameters are new inputs of the nested block, not functions of w: the
        // forward pass writes each lane's trial points into them.
        std::vector<idouble> p;
        p.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            p.emplace_back(w[i].value());
            CQIV_iVarMarkAsInput(p[i].cell(), nullptr, -1, -1, -1);
            block->parameterSlots[i] = CQIV_iVarIndex(p[i].cell());
        }
        {
            NestedBlockRecording nested(*block);
            std::vector<idouble> r;
            evaluateResiduals(fun, p.data(), n, r, m);
            block->residualSlots.resize(r.size());
            for (std::size_t k = 0; k < r.size(); ++k) {
                CQIV_iVarMarkAsOutput(r[k].cell(), nullptr, -1, -1, -1);
                block->residualSlots[k] = CQIV_iVarIndex(r[k].cell());
            }
            nested.close(block, recordingHere() ? int64_t(CQIV_CheckPoint()) : 0);
        }
        {
            RecordingPause solving;
            plain = solvePlain(fun, w, m);
        }
        for (std::size_t i = 0; i < n; ++i) p[i].setValue(plain.x[Eigen::Index(i)]);
        // Recorded after the block: in the kernels w, the cost and what follows take each
        // lane's solution from the parameter slots, in every sample (the variables move, as
        // the elements keep their addresses).
        evaluateResiduals(fun, p.data(), n, residuals, m);
        w = std::move(p);
    } else {
        plain = solvePlain(fun, w, m);
        for (std::size_t i = 0; i < n; ++i) w[i] = idouble(plain.x[Eigen::Index(i)]);
        // Without a step the solution is the start, where the first call evaluated.
        residuals = passiveValues(plain.status == Status::ImproperInputParameters ? atStart : plain.residuals);
    }

    // The solution and the cost are made with the result, as recorded copies: an
    // assignment into its members would follow the mask of an open clause, and the
    // samples outside it would read the members' defaults.
    OptimizationResult result{.x = std::vector<idouble>(w.begin(), w.end()), .cost = halfSumOfSquares(residuals)};
    result.iterations = plain.steps;
    result.nfev = int32_t(std::min<int64_t>(plain.calls, std::numeric_limits<int32_t>::max()));
    reportOutcome(plain.status, std::isfinite(result.cost.value()), result);
    return result;
}

}  // namespace qivo
