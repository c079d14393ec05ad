// Newton root solves: the plain iteration, its recording as a compute block, and the
// block's passes in kernel runs.
#include "computeblocks/newton_root_solver.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "compute_block_runner.h"
#include "core/computeblocks/solver_attachment.h"
#include "lane_stores.h"
#include "recording_pause.h"

namespace qivo {
namespace {

// (The vector type loses an alias attribute as a template argument; only its size is used.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using RunnerData = NewtonScalarBlockRunnerData<__m256d>;
#pragma GCC diagnostic pop
constexpr int kLanes = int(WorkSpace::kLanes);
// Below this the step is taken all the same; the message is the only sign of trouble.
constexpr double kFlatDerivative = 0x1p-52;

void reportFlatDerivative() { std::cout << "Derivative too close to zero, Newton's method failed\n"; }

}  // namespace

idouble CentralDifference::operator()(const idouble& x) const {
    // Plain values: the solve runs while the thread does not record.
    const idouble fBelow = f_(idouble(x.value() - h_.value()));
    const idouble fAbove = f_(idouble(x.value() + h_.value()));
    return idouble((fAbove.value() - fBelow.value()) / (h_.value() + h_.value()));
}

idouble newtonIterate(const ScalarFunction& f, const CentralDifference& df, idouble x0, idouble tol, int32_t maxiter) {
    double x = x0.value();
    const double t = tol.value();
    for (int32_t k = 0; k < maxiter; ++k) {
        const double fx = f(idouble(x)).value();
        const double d = df(idouble(x)).value();
        if (std::fabs(fx) < t) break;
        if (std::fabs(d) < kFlatDerivative) reportFlatDerivative();
        const double step = fx / d;
        x -= step;
        if (std::fabs(step) < t) break;
    }
    return idouble(x);
}

idouble solveNewtonRoot(const ScalarFunction& f, idouble x0, idouble xtol, int32_t maxiter) {
    if (!f) throw std::bad_function_call();
    if (!QIVO_idouble_is_recording) return newtonIterate(f, CentralDifference(f, 1e-8), x0, xtol, maxiter);
    const SolveInProgress solving;
    currentBlockHandle();  // refuses a recording without a block tree before anything is recorded

    auto block = std::make_shared<NewtonRootSolverComputeBlock>();
    // Every lane starts from the guess as the kernel computes it.
    const double start = x0.value();
    CQIV_iVarMarkAsOutput(x0.cell(), nullptr, -1, -1, -1);
    block->guessSlot = CQIV_iVarIndex(x0.cell());
    block->first = int64_t(CQIV_CheckPoint());

    // The nested block's input: the forward pass writes each lane's trial points here.
    idouble x(start);
    CQIV_iVarMarkAsInput(x.cell(), nullptr, -1, -1, -1);
    block->xSlot = CQIV_iVarIndex(x.cell());

    NestedBlockRecording nested(*block);
    const idouble fx = f(x);
    CQIV_iVarMarkAsOutput(fx.cell(), nullptr, -1, -1, -1);
    block->fSlot = CQIV_iVarIndex(fx.cell());
    nested.close(block, int64_t(CQIV_CheckPoint()));

    {
        RecordingPause plain;
        x.setValue(newtonIterate(f, CentralDifference(f, 1e-8), x0, xtol, maxiter).value());
    }
    // Recorded after the block: every kernel run evaluates f once more at each lane's root.
    f(x);
    // The result is x's variable, which holds each lane's root after the block has run.
    idouble result(std::move(x));
    return result;
}

void NewtonRootSolverComputeBlock::forward(const RunOptions& options, std::shared_ptr<ComputeBlockState>& state,
                                           ComputeBlockRunner& runner) {
    WorkSpace& w = *runner.workSpace;
    const std::shared_ptr<ComputeBlock>& nested = children.at(0);
    // df/dx of every lane lands in the adjoint of x. The whole adjoint array starts at 0
    // for each run: the adjoint code adds into what it finds in some slots (a value that f
    // marks as an output, say), and what an earlier run left there would add to df/dx.
    auto seedF = [&] {
        zeroLanes(w.adjointData(), w.adjoints.size());
        fillLanes(w.adjoints[fSlot].lane, 1.0);
    };
    // The nested block runs over all lanes; only lane i is read while lane i is solved.
    // The others hold points of their own solves, which what the block calls (an external
    // function, say) may be defined at only: lanes solved so far their roots, the later
    // ones their guesses, rather than what an earlier batch or block left there.
    std::copy_n(w.values[guessSlot].lane, kLanes, w.values[xSlot].lane);
    for (int i = 0; i < kLanes; ++i) {
        double a = w.values[guessSlot].lane[i];
        for (int k = 0; k < kMaxSteps; ++k) {
            w.values[xSlot].lane[i] = a;
            runner.runForward(options, nested);
            const double fv = w.values[fSlot].lane[i];
            w.values[xSlot].lane[i] = a;
            runner.runForward(options, nested);
            seedF();
            runner.runReverse(options, nested);
            seedF();
            runner.runReverse(options, nested);
            if (std::fabs(fv) < kTolerance) break;
            const double d = w.adjoints[xSlot].lane[i];
            if (std::fabs(d) < kFlatDerivative) reportFlatDerivative();
            const double step = fv / d;
            a -= step;
            if (std::fabs(step) < kTolerance) break;
        }
        w.values[xSlot].lane[i] = a;
    }
    runner.runForward(options, nested);
    seedF();
    runner.runReverse(options, nested);
    auto data = std::make_shared<RunnerData>();
    std::copy_n(w.adjoints[xSlot].lane, kLanes, data->dfdx.begin());
    state = std::move(data);
    // The nested block's values, and the checkpoints that reverse passes restore, are
    // those at the roots.
    runner.runForward(options, nested);
}

void NewtonRootSolverComputeBlock::reverse(const RunOptions& options, std::shared_ptr<ComputeBlockState>& state,
                                           ComputeBlockRunner& runner) {
    const auto* data = dynamic_cast<const RunnerData*>(state.get());
    if (!data) throw std::logic_error("QIVO:A solver block ran in reverse before its forward pass");
    WorkSpace& w = *runner.workSpace;
    // f(root, theta) = 0, so adj(theta) += -adj(root) / (df/dx) * df/dtheta: f's reverse
    // code seeded with -adj(root) / (df/dx). A lane whose root carries no adjoint passes
    // none on, whatever df/dx is there (0 or NaN where the solve failed).
    for (int l = 0; l < kLanes; ++l) {
        const double g = w.adjoints[xSlot].lane[l];
        w.adjoints[fSlot].lane[l] = g == 0.0 ? 0.0 : (0.0 - g) / data->dfdx[std::size_t(l)];
    }
    runner.runReverse(options, children.at(0));
}

}  // namespace qivo
