// The compute block of a recorded least-squares solve: every kernel run re-solves each
// lane with the Levenberg-Marquardt method over the nested block's residuals, and the
// reverse pass carries the adjoints of the solution to the data the residuals read, by
// the implicit function theorem in its Gauss-Newton form: adj(r) = -J pinv(J^T J) adj(p)
// is handed to the residuals' own adjoint code.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "computeblocks/compute_block.h"

namespace qivo {

// Each lane's Jacobian at its solution (m residuals by n parameters), made by the
// forward pass for the reverse passes after it.
template <class Vec>
class LevenbergMarquardtBlockRunnerData : public ComputeBlockState {
public:
    static constexpr int32_t kLanes = int32_t(sizeof(Vec) / sizeof(double));
    int32_t laneCount = kLanes;
    std::vector<Eigen::MatrixXd> jacobians = std::vector<Eigen::MatrixXd>(std::size_t(kLanes));
};

class LevenbergMarquardtComputeBlock : public ComputeBlock {
public:
    LevenbergMarquardtComputeBlock() {
        kind = Custom;
        name = "LevenbergMarquardtComputeBlock";
    }

    void forward(const RunOptions& options, std::shared_ptr<ComputeBlockState>& state,
                 ComputeBlockRunner& runner) override;
    void reverse(const RunOptions& options, std::shared_ptr<ComputeBlockState>& state,
                 ComputeBlockRunner& runner) override;

    // Work-array slots: each lane's starting point; the nested block's parameter inputs,
    // where the forward pass leaves the solution; the nested block's residual outputs.
    std::vector<uint64_t> guessSlots;
    std::vector<uint64_t> parameterSlots;
    std::vector<uint64_t> residualSlots;
};

}  // namespace qivo
