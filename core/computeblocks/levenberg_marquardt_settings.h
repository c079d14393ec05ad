// The one configuration of every Levenberg-Marquardt solve, at recording time and in the
// kernels alike, so that both find the same solution.
#pragma once

#include <unsupported/Eigen/NonLinearOptimization>

#include "core/computeblocks/abandoned_on_allocation_failure.h"

namespace qivo {

template <class Functor>
using LevenbergMarquardtSolver = Eigen::LevenbergMarquardt<Functor, double>;

template <class Functor>
void applyFixedSettings(LevenbergMarquardtSolver<Functor>& solver) {
    auto& p = solver.parameters;
    p.factor = 100.0;
    p.maxfev = 400;
    p.ftol = 0x1p-26;
    p.xtol = 1e-15;
    p.gtol = 0.0;
    p.epsfcn = 0.0;
    solver.useExternalScaling = false;
}

// Eigen's own minimise loop, with the final status: no step when the input is improper
// (no parameters, or fewer residuals than parameters).
template <class Functor>
Eigen::LevenbergMarquardtSpace::Status minimize(LevenbergMarquardtSolver<Functor>& solver, Eigen::VectorXd& x,
                                                 int& steps) {
    using Eigen::LevenbergMarquardtSpace::ImproperInputParameters;
    using Eigen::LevenbergMarquardtSpace::Running;
    Eigen::LevenbergMarquardtSpace::Status status = solver.minimizeInit(x);
    steps = 0;
    if (status == ImproperInputParameters) return status;
    do {
        status = solver.minimizeOneStep(x);
        ++steps;
    } while (status == Running);
    return status;
}

// use(solver) on a new solver of functor with the fixed settings; the solver ends with the
// call (abandoned when an allocation fails in it).
template <class Functor, class Use>
decltype(auto) withSolver(Functor& functor, Use&& use) {
    return abandonedOnAllocationFailure<LevenbergMarquardtSolver<Functor>>(
        [&](LevenbergMarquardtSolver<Functor>& solver) -> decltype(auto) {
            applyFixedSettings(solver);
            return std::forward<Use>(use)(solver);
        },
        functor);
}

}  // namespace qivo
