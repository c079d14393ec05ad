// Nonlinear least squares by the Levenberg-Marquardt method, solved in plain values and,
// while the thread records, also recorded as a LevenbergMarquardtComputeBlock whose kernel
// runs re-solve every lane and differentiate the solution by the implicit function theorem.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "idouble.h"

namespace qivo {

// What a solve found. Members are destroyed message first, then cost, then x.
struct OptimizationResult {
    std::vector<idouble> x;
    // Half the sum of the squared residuals at x, as the kernels compute it when recorded.
    idouble cost;
    // Solver steps taken (one Jacobian each).
    int32_t iterations = 0;
    // True only when the solver's tests for convergence were met.
    bool success = false;
    std::string message{};
    // Calls of the residual function by the solve, those for the Jacobians included.
    int32_t nfev = 0;
};

using ResidualFunction = std::function<std::vector<idouble>(const std::vector<idouble>&)>;

// Minimises the sum of squares of fun from x0, always with the same fixed solver settings:
// max_nfev, verbose, ftol, xtol and gtol are accepted and not used. fun is called once at
// x0 first, which fixes the residual count m; a later call that returns another count
// throws std::length_error. An empty fun throws std::bad_function_call before anything
// is called or recorded.
OptimizationResult solveLeastSquares(const ResidualFunction& fun, const std::vector<idouble>& x0, int32_t max_nfev,
                                     int32_t verbose, double ftol, double xtol, double gtol);

}  // namespace qivo
