"""Monte Carlo price of a capped arithmetic-average (Asian) call under geometric Brownian motion,
with delta, vega and rho from the adjoint kernel, checked against central finite differences
of a plain numpy pricer on the same random numbers.

One path is recorded: the spot, the volatility and the rate are inputs with derivatives, the
path's normal draws are inputs without derivatives. `evaluate_sums` then runs the kernels on
2^16 paths, on every core this process may use, and returns the means.
"""
import os
import sys

import numpy as np

from _qivo_core import (FunctionBranchManager, Functions, IfBranchManager, ThreadPool, evaluate_sums, idouble,
                        masked_assign)
from _qivo_core import math as qmath

SPOT, VOL, RATE = 100.0, 0.25, 0.03
STRIKE, CAP, MATURITY, STEPS, PATHS = 100.0, 15.0, 1.0, 12, 2**16
DT = MATURITY / STEPS


def capped_call(average):
    """min(max(A - K, 0), cap) as a recorded if/elif/else chain."""
    function = FunctionBranchManager()
    payoff = idouble(0.0)
    chain = IfBranchManager(function)
    if chain.if_(average > STRIKE + CAP):
        payoff = masked_assign(payoff, CAP)
    if chain.elif_(average > STRIKE):
        payoff = masked_assign(payoff, average - STRIKE)
    if chain.else_():
        payoff = masked_assign(payoff, 0.0)
    # End the chain, then the function: in reverse order of creation.
    del chain
    del function
    return payoff


def record_path():
    kernel = Functions()
    kernel.start_recording()
    spot, vol, rate = idouble(SPOT), idouble(VOL), idouble(RATE)
    args = [spot.mark_as_input(), vol.mark_as_input(), rate.mark_as_input()]
    draws = [idouble(0.0) for _ in range(STEPS)]
    normals = [z.mark_as_input_no_diff() for z in draws]
    s, total = spot, 0.0
    drift = (rate - 0.5 * vol * vol) * DT
    for z in draws:
        s = s * qmath.exp(drift + vol * np.sqrt(DT) * z)
        total = total + s
    price = (qmath.exp(-rate * MATURITY) * capped_call(total / STEPS)).mark_as_output()
    kernel.stop_recording()
    return kernel, args, normals, price


def numpy_price(spot, vol, rate, z):
    """The same estimator in plain numpy."""
    log_steps = (rate - 0.5 * vol * vol) * DT + vol * np.sqrt(DT) * z
    average = (spot * np.exp(np.cumsum(log_steps, axis=1))).mean(axis=1)
    return np.exp(-rate * MATURITY) * np.clip(average - STRIKE, 0.0, CAP).mean()


def main():
    kernel, args, normals, price = record_path()
    z = np.random.default_rng(2024).standard_normal((PATHS, STEPS))
    inputs = {a: v for a, v in zip(args, (SPOT, VOL, RATE))}
    inputs.update({n: np.ascontiguousarray(z[:, i]) for i, n in enumerate(normals)})
    cores = len(os.sched_getaffinity(0))
    means, grads, _ = evaluate_sums(kernel, {price: args}, inputs, ThreadPool(cores))
    value = means[price][0]
    aad = [grads[price][a][0] for a in args]

    point = [SPOT, VOL, RATE]
    fds = []
    for i, h in enumerate((1e-3, 1e-5, 1e-5)):
        up, down = list(point), list(point)
        up[i] += h
        down[i] -= h
        fds.append((numpy_price(*up, z) - numpy_price(*down, z)) / (2 * h))

    print(f"capped Asian call, {PATHS} paths x {STEPS} steps on {cores} threads")
    print(f"{'':6} {'kernels':>12} {'numpy':>12}   (numpy derivatives: central differences)")
    print(f"{'price':6} {value:12.6f} {numpy_price(*point, z):12.6f}")
    ok = abs(value - numpy_price(*point, z)) <= 1e-9 * abs(value)
    for name, d, fd in zip(("delta", "vega", "rho"), aad, fds):
        print(f"{name:6} {d:12.6f} {fd:12.6f}")
        ok = ok and abs(d - fd) <= 1e-4 * max(1.0, abs(fd))
    if not ok:
        print("MISMATCH between the kernels and the numpy pricer")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
