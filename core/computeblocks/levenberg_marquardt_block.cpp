// The kernel-run passes of the Levenberg-Marquardt block: a solve per lane in forward,
// the implicit-function adjoint of the solution in reverse.
#include "computeblocks/levenberg_marquardt_block.h"

#include <Eigen/SVD>

#include <limits>
#include <stdexcept>

#include "compute_block_runner.h"
#include "core/computeblocks/levenberg_marquardt_settings.h"
#include "lane_stores.h"

namespace qivo {
namespace {

// (The vector type loses an alias attribute as a template argument; only its size is used.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using RunnerData = LevenbergMarquardtBlockRunnerData<__m256d>;
#pragma GCC diagnostic pop
constexpr int kLanes = int(WorkSpace::kLanes);

// The nested block as the residual function of one lane. Every nested run computes all
// lanes; only lane `lane` is written and read.
class LaneResidualFunctor {
public:
    LaneResidualFunctor(const LevenbergMarquardtComputeBlock& block, ComputeBlockRunner& runner,
                        const RunOptions& options, int lane)
        : n_(int(block.parameterSlots.size())),
          m_(int(block.residualSlots.size())),
          runner_(runner),
          w_(*runner.workSpace),
          nested_(block.children.at(0)),
          parameterSlots_(block.parameterSlots),
          residualSlots_(block.residualSlots),
          options_(options),
          lane_(lane) {}

    int inputs() const { return n_; }
    int values() const { return m_; }

    int operator()(const Eigen::VectorXd& x, Eigen::VectorXd& fvec) {
        runAt(x);
        for (int k = 0; k < m_; ++k) fvec[k] = w_.values[residualSlots_[std::size_t(k)]].lane[lane_];
        return 0;
    }

    // Reverse mode: one nested forward run, then one reverse run per residual, each
    // seeded with that residual alone, give J row by row.
    int df(const Eigen::VectorXd& x, Eigen::MatrixXd& jacobian) {
        jacobian.resize(m_, n_);
        runAt(x);
        for (uint64_t slot : residualSlots_) zeroLanes(w_.adjoints[slot].lane, 1);
        for (int k = 0; k < m_; ++k) {
            zeroLanes(w_.adjointData(), w_.adjoints.size());
            double& seed = w_.adjoints[residualSlots_[std::size_t(k)]].lane[lane_];
            seed = 1.0;
            for (uint64_t slot : parameterSlots_) w_.adjoints[slot].lane[lane_] = 0.0;
            runner_.runReverse(options_, nested_);
            for (int j = 0; j < n_; ++j) jacobian(k, j) = w_.adjoints[parameterSlots_[std::size_t(j)]].lane[lane_];
            seed = 0.0;
        }
        return 0;
    }

private:
    void runAt(const Eigen::VectorXd& x) {
        for (int j = 0; j < n_; ++j) w_.values[parameterSlots_[std::size_t(j)]].lane[lane_] = x[j];
        runner_.runForward(options_, nested_);
    }

    int n_;
    int m_;
    ComputeBlockRunner& runner_;
    WorkSpace& w_;
    const std::shared_ptr<ComputeBlock>& nested_;
    const std::vector<uint64_t>& parameterSlots_;
    const std::vector<uint64_t>& residualSlots_;
    const RunOptions& options_;
    int lane_;
};

// The residual adjoints w of one lane: the least-norm solution of J^T w = g, which is
// J (J^T J)^-1 g when J has full column rank. Singular values below Eigen's default
// threshold count as zero, so a rank-deficient J still gives finite adjoints.
Eigen::VectorXd residualAdjoints(const Eigen::MatrixXd& jacobian, const Eigen::VectorXd& g) {
    const Eigen::Index m = jacobian.rows();
    // Without parameters or residuals, or without an adjoint arriving at the solution,
    // nothing passes through it, whatever the Jacobian holds (NaN where the fit failed).
    if (m == 0 || jacobian.cols() == 0 || (g.array() == 0.0).all()) return Eigen::VectorXd::Zero(m);
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const RowMajor transposed = jacobian.transpose();
    auto solve = [&](auto& svd) -> Eigen::VectorXd {
        svd.compute(transposed, Eigen::ComputeThinU | Eigen::ComputeThinV);
        // A Jacobian with a NaN or an infinity has no decomposition: the lane's derivatives
        // are unknown, and say so, instead of coming out as zeros.
        if (svd.info() != Eigen::Success) return Eigen::VectorXd::Constant(m, std::numeric_limits<double>::quiet_NaN());
        return svd.solve(g);
    };
    // The divide-and-conquer decomposition hands a matrix of fewer columns than this (its
    // default switch size) to the one-sided Jacobi one, which it makes as a local object,
    // beyond the reach of the abandonment on failure: that decomposition is made here
    // instead, with the same result.
    constexpr Eigen::Index kJacobiBelowColumns = 16;
    if (transposed.cols() < kJacobiBelowColumns) return abandonedOnAllocationFailure<Eigen::JacobiSVD<RowMajor>>(solve);
    return abandonedOnAllocationFailure<Eigen::BDCSVD<RowMajor>>(solve);
}

}  // namespace

void LevenbergMarquardtComputeBlock::forward(const RunOptions& options, std::shared_ptr<ComputeBlockState>& state,
                                             ComputeBlockRunner& runner) {
    WorkSpace& w = *runner.workSpace;
    auto data = std::make_shared<RunnerData>();
    const std::size_t n = parameterSlots.size();
    // Every nested run computes all lanes: those not solved yet start from their guesses
    // (not what an earlier batch or block left), so that what the block calls sees points
    // of each lane's own solve only.
    for (std::size_t j = 0; j < n; ++j)
        std::copy_n(w.values[guessSlots[j]].lane, kLanes, w.values[parameterSlots[j]].lane);
    for (int i = 0; i < kLanes; ++i) {
        Eigen::VectorXd x(static_cast<Eigen::Index>(n));
        for (std::size_t j = 0; j < n; ++j) x[Eigen::Index(j)] = w.values[guessSlots[j]].lane[i];
        LaneResidualFunctor functor(*this, runner, options, i);
        // A lane that does not converge keeps the last point the solver accepted.
        int steps = 0;
        withSolver(functor, [&](auto& solver) { minimize(solver, x, steps); });
        functor.df(x, data->jacobians[std::size_t(i)]);
        for (std::size_t j = 0; j < n; ++j) w.values[parameterSlots[j]].lane[i] = x[Eigen::Index(j)];
    }
    // All lanes from their solutions: the nested block's values, and the checkpoints that
    // reverse passes restore, are those at the solutions.
    runner.runForward(options, children.at(0));
    state = std::move(data);
}

void LevenbergMarquardtComputeBlock::reverse(const RunOptions& options, std::shared_ptr<ComputeBlockState>& state,
                                             ComputeBlockRunner& runner) {
    const std::shared_ptr<ComputeBlockState> held = state;
    const auto* data = dynamic_cast<const RunnerData*>(held.get());
    if (!data) throw std::logic_error("QIVO:A solver block ran in reverse before its forward pass");
    WorkSpace& w = *runner.workSpace;
    const std::size_t n = parameterSlots.size();
    const std::size_t m = residualSlots.size();
    for (int i = 0; i < kLanes; ++i) {
        Eigen::VectorXd g(static_cast<Eigen::Index>(n));
        for (std::size_t j = 0; j < n; ++j) g[Eigen::Index(j)] = w.adjoints[parameterSlots[j]].lane[i];
        const Eigen::VectorXd adjoints = residualAdjoints(data->jacobians[std::size_t(i)], g);
        // Assigned, not added: the nested reverse run starts from these seeds alone.
        for (std::size_t k = 0; k < m; ++k) w.adjoints[residualSlots[k]].lane[i] = -adjoints[Eigen::Index(k)];
    }
    runner.runReverse(options, children.at(0));
}

}  // namespace qivo
