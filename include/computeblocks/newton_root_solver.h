// Roots of a scalar function by Newton's method, and the compute block that re-solves
// them lane by lane in every kernel run.
//
// Outside a recording, solveNewtonRoot is a plain Newton iteration with a central-difference
// derivative. While the thread records, it also records f once as the nested block of a
// NewtonRootSolverComputeBlock: the block's forward pass solves f(x, theta) = 0 in each lane
// with the derivative taken from f's adjoint code, and its reverse pass hands the root's
// adjoint to the values theta that f reads, as -adj(x) / (df/dx) * df/dtheta (the implicit
// function theorem), so no adjoint runs through the iterations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "computeblocks/compute_block.h"
#include "idouble.h"

namespace qivo {

// df/dx of the recorded f at each lane's solution, made by the forward pass for the
// reverse passes after it.
template <class Vec>
class NewtonScalarBlockRunnerData : public ComputeBlockState {
public:
    static constexpr std::size_t kLanes = sizeof(Vec) / sizeof(double);
    std::array<double, kLanes> dfdx{};
};

class NewtonRootSolverComputeBlock : public ComputeBlock {
public:
    // Kernel runs re-solve every lane to this tolerance with at most this many steps,
    // whatever the recording-time solve was asked for.
    static constexpr double kTolerance = 1e-15;
    static constexpr int kMaxSteps = 100;

    NewtonRootSolverComputeBlock() {
        kind = Custom;
        name = "NewtonRootSolver";
    }

    void forward(const RunOptions& options, std::shared_ptr<ComputeBlockState>& state,
                 ComputeBlockRunner& runner) override;
    void reverse(const RunOptions& options, std::shared_ptr<ComputeBlockState>& state,
                 ComputeBlockRunner& runner) override;

    // Work-array slots: the starting guess (each lane starts from its value there), x (the
    // nested block's input: trial points, then the solution) and f(x) (its output).
    uint64_t guessSlot = 0;
    uint64_t xSlot = 0;
    uint64_t fSlot = 0;
};

using ScalarFunction = std::function<idouble(idouble)>;

// The derivative of the plain solve: (f(x + h) - f(x - h)) / (h + h), f(x - h) first.
class CentralDifference {
public:
    CentralDifference(const ScalarFunction& f, double h) : f_(f), h_(h) {}
    idouble operator()(const idouble& x) const;

private:
    const ScalarFunction& f_;
    idouble h_;
};

// Newton's method in plain values: at most maxiter steps (none when maxiter <= 0), stopping
// when |f(x)| < tol or the step is below tol. Each step calls f three times, at x first.
idouble newtonIterate(const ScalarFunction& f, const CentralDifference& df, idouble x0, idouble tol, int32_t maxiter);

// A root of f from x0. While the thread records, the solve is also recorded as a block
// appended to the current block, and the result is the active value the block solves for.
// An empty f throws std::bad_function_call before anything is recorded.
idouble solveNewtonRoot(const ScalarFunction& f, idouble x0, idouble xtol, int32_t maxiter);

}  // namespace qivo
