"""A guard-heavy program over 2^20 samples: eight if/elif/else chains and eight iif
selects around singular expressions (x log x, square roots, quotients, asin), the pattern
of pricing code that keeps a formula away from the samples where it is undefined.

Times `evaluate` (one forward and one adjoint kernel run per batch of 4 samples) on one
thread, and checks that every derivative is finite. Not run by the tests:

    PYTHONPATH=build/python python3 benchmarks/guarded_program_bench.py
"""
import math
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from _qivo_core import (FunctionBranchManager, Functions, IfBranchManager, ThreadPool, evaluate, idouble,  # noqa: E402
                        iif, masked_assign)

SAMPLES = 1 << 20
CHAINS = 8


def guarded_terms(x):
    total = idouble(0.0)
    for k in range(CHAINS):
        u = x - 0.25 * k
        fm = FunctionBranchManager()
        chain = IfBranchManager(fm)
        y = idouble(0.0)
        if chain.if_(u > 0.0):
            y = masked_assign(y, u * u.log() + u.sqrt())
        if chain.elif_(u < -0.5):
            y = masked_assign(y, (-u).sqrt() / (u + 0.5))
        if chain.else_():
            y = masked_assign(y, u * u)
        del chain
        del fm
        total = total + y + iif(u * u < 1.0, u.asin(), 1.0 / u)
    return total


def record():
    kernel = Functions()
    kernel.start_recording()
    x = idouble(0.5)
    arg = x.mark_as_input()
    result = guarded_terms(x).mark_as_output()
    kernel.stop_recording()
    return kernel, arg, result


def best_time(fn, repeats=7):
    best = math.inf
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    xs = np.random.default_rng(11).uniform(-3.0, 3.0, SAMPLES)
    xs[::97] = 0.0  # samples right on the singular points of the quotients
    kernel, arg, res = record()
    requests, inputs = {res: [arg]}, {arg: xs}

    def run():
        return evaluate(kernel, requests, inputs, ThreadPool(1))

    _, grads, _ = run()
    finite = np.isfinite(grads[res][arg])
    print(f"finite derivatives: {finite.sum()} of {SAMPLES}")
    elapsed = best_time(run)
    print(f"{SAMPLES} samples, {CHAINS} guarded chains and {CHAINS} guarded selects")
    print(f"evaluate, 1 thread: {elapsed * 1e9 / SAMPLES:7.2f} ns per sample")


if __name__ == "__main__":
    main()
