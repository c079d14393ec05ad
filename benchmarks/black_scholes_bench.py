"""Black-Scholes call price with its derivatives by S, K, sigma, r and T over 2^20 samples.

Times `evaluate` (one forward and one adjoint kernel run per batch of 4 samples) on one
thread against a plain compiled C++ loop of the price alone (benchmarks/black_scholes_primal.cpp,
-O2, built beside the benchmarks) and numpy's vectorised closed forms, in the same run and
interleaved; then the fixed cost of a call on 4 samples and how evaluation scales with the
thread count, beside the compiled loop cut into one slice per thread. Not run by the tests:

    PYTHONPATH=build/python python3 benchmarks/black_scholes_bench.py [build/benchmarks]
"""
import ctypes
import math
import os
import statistics
import sys
import time

# numpy's BLAS threads are not used here; left idle they would compete with the workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _qivo_core  # noqa: E402
from _qivo_core import Functions, ThreadPool, evaluate, idouble  # noqa: E402

SAMPLES = 1 << 20
STRIKE = 100.0
INV_SQRT2 = 1.0 / math.sqrt(2.0)


def recorded_cdf(x):
    """N(x) in the kernels: the inline normal distribution function of the math submodule
    where the module has it, else erfc(-x / sqrt 2) / 2 through the library's erfc."""
    cdf_normal = getattr(getattr(_qivo_core, "math", None), "cdf_normal", None)
    return cdf_normal(x) if cdf_normal else (x * -INV_SQRT2).erfc() * 0.5


def record_price():
    """The call price recorded once, with the spot, strike, volatility, rate and expiry as inputs."""
    kernel = Functions()
    kernel.start_recording()
    s, k, sigma, r, t = idouble(100.0), idouble(STRIKE), idouble(0.2), idouble(0.01), idouble(1.0)
    args = [v.mark_as_input() for v in (s, k, sigma, r, t)]
    vol = sigma * t.sqrt()
    d1 = ((s / k).log() + (r + sigma * sigma * 0.5) * t) / vol
    d2 = d1 - vol
    price = s * recorded_cdf(d1) - k * (-r * t).exp() * recorded_cdf(d2)
    result = price.mark_as_output()
    kernel.stop_recording()
    return kernel, args, result


def norm_cdf(x):
    """The normal distribution function, vectorised (Abramowitz and Stegun 26.2.17, error below 7.5e-8)."""
    k = 1.0 / (1.0 + 0.2316419 * np.abs(x))
    poly = k * (0.319381530 + k * (-0.356563782 + k * (1.781477937 + k * (-1.821255978 + k * 1.330274429))))
    upper = 1.0 - np.exp(-0.5 * x * x) * (1.0 / math.sqrt(2.0 * math.pi)) * poly
    return np.where(x >= 0.0, upper, 1.0 - upper)


def numpy_price_and_greeks(s, k, sigma, r, t):
    sqrt_t = np.sqrt(t)
    vol = sigma * sqrt_t
    d1 = (np.log(s / k) + (r + 0.5 * sigma * sigma) * t) / vol
    d2 = d1 - vol
    nd1, nd2 = norm_cdf(d1), norm_cdf(d2)
    pdf1 = np.exp(-0.5 * d1 * d1) * (1.0 / math.sqrt(2.0 * math.pi))
    discount = np.exp(-r * t)
    price = s * nd1 - k * discount * nd2
    delta = nd1
    dual_delta = -discount * nd2
    vega = s * pdf1 * sqrt_t
    rho = t * k * discount * nd2
    theta = -(s * pdf1 * sigma / (2.0 * sqrt_t) + r * k * discount * nd2)
    return price, delta, dual_delta, vega, rho, theta


def load_primal(folder):
    """The compiled price loop, or None when the library was not built."""
    path = os.path.join(folder, "libblack_scholes_primal.so")
    if not os.path.exists(path):
        return None
    lib = ctypes.CDLL(path)
    lib.black_scholes_prices.restype = None
    lib.black_scholes_prices_threaded.restype = None
    return lib


def primal_runner(lib, s, k, sigma, r, t, threads=1):
    """The compiled price loop over all samples; with several threads, the samples cut
    into one contiguous slice per thread."""
    out = np.empty_like(s)
    ptr = ctypes.POINTER(ctypes.c_double)
    args = [a.ctypes.data_as(ptr) for a in (s, k, sigma, r, t, out)]
    if threads == 1:
        return lambda: lib.black_scholes_prices(*args, ctypes.c_int64(len(s)))
    return lambda: lib.black_scholes_prices_threaded(*args, ctypes.c_int64(len(s)), ctypes.c_int32(threads))


def interleaved_medians(fns, repeats=7):
    """The median time of each function over `repeats` rounds that run every function once,
    so that a change in the machine's load touches all of them alike."""
    times = [[] for _ in fns]
    for _ in range(repeats):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            times[i].append(time.perf_counter() - start)
    return [statistics.median(ts) for ts in times]


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "benchmarks")
    rng = np.random.default_rng(7)
    s = rng.uniform(80.0, 120.0, SAMPLES)
    k = rng.uniform(80.0, 120.0, SAMPLES)
    sigma = rng.uniform(0.1, 0.5, SAMPLES)
    r = rng.uniform(0.0, 0.05, SAMPLES)
    t = rng.uniform(0.1, 2.0, SAMPLES)

    kernel, (a_s, a_k, a_sigma, a_r, a_t), res = record_price()
    requests = {res: [a_s, a_k, a_sigma, a_r, a_t]}
    inputs = {a_s: s, a_k: k, a_sigma: sigma, a_r: r, a_t: t}

    def run(threads):
        return evaluate(kernel, requests, inputs, ThreadPool(threads))

    def price_and_greeks():
        values, grads, _ = run(1)
        g = grads[res]
        # Theta is the price's decay with calendar time: minus its derivative by the expiry.
        return values[res], g[a_s], g[a_k], g[a_sigma], g[a_r], -g[a_t]

    # The kernels against the closed forms (numpy's normal distribution function is an
    # approximation, good to about 1e-7).
    ours, theirs = price_and_greeks(), numpy_price_and_greeks(s, k, sigma, r, t)
    names = ["price", "delta", "dual delta", "vega", "rho", "theta"]
    for name, a, b in zip(names, ours, theirs):
        err = np.max(np.abs(a - b) / (1.0 + np.abs(b)))
        print(f"{name:>10}: largest difference from numpy {err:.1e}")
        assert err < 1e-5, name

    cores = os.cpu_count() or 1
    load = os.getloadavg()[0]
    per = 1e9 / SAMPLES
    cdf = "math.cdf_normal" if getattr(getattr(_qivo_core, "math", None), "cdf_normal", None) else "idouble.erfc"
    primal = load_primal(folder)
    fns = [lambda: run(1), lambda: numpy_price_and_greeks(s, k, sigma, r, t)]
    if primal:
        fns.append(primal_runner(primal, s, k, sigma, r, t))
    medians = interleaved_medians(fns)
    t_one, t_numpy = medians[0], medians[1]
    print(f"\n{SAMPLES} samples, price with its derivatives by S, K, sigma, r and T "
          f"(normal distribution by {cdf}); medians of 7 interleaved runs")
    print(f"evaluate, 1 thread            : {t_one * per:7.2f} ns per sample")
    print(f"numpy closed forms, 1 thread  : {t_numpy * per:7.2f} ns per sample  (evaluate / numpy {t_one / t_numpy:.2f})")
    if primal:
        t_primal = medians[2]
        print(f"C++ price alone (-O2), 1 thread: {t_primal * per:7.2f} ns per sample  "
              f"(evaluate / C++ primal {t_one / t_primal:.2f})")
    else:
        print(f"C++ primal not found in {folder}: build the benchmarks first")

    few, pool = {arg: a[:4] for arg, a in inputs.items()}, ThreadPool(1)
    fixed = interleaved_medians([lambda: evaluate(kernel, requests, few, pool)], repeats=2001)[0]
    print(f"\nfixed cost of evaluate on 4 samples: {fixed * 1e6:.2f} us")

    # Each thread count against one thread in the same rounds, so that a change in the
    # machine's load touches both alike. The compiled price loop cut into one slice per
    # thread shows how far plain compiled code scales on this machine.
    print(f"\n{cores} cores, load average {load:.1f}; medians of 7 runs interleaved with one thread")
    print("threads  ns per sample  one thread  speed-up  efficiency" + ("  C++ primal efficiency" if primal else ""))
    primal_one = primal_runner(primal, s, k, sigma, r, t) if primal else None
    threads = 2
    while threads <= cores:
        fns = [lambda: run(1), lambda: run(threads)]
        if primal:
            fns += [primal_one, primal_runner(primal, s, k, sigma, r, t, threads)]
        times = interleaved_medians(fns)
        one, elapsed = times[0], times[1]
        line = f"{threads:7d}  {elapsed * per:13.2f}  {one * per:10.2f}  {one / elapsed:8.2f}  {one / elapsed / threads:10.0%}"
        if primal:
            line += f"  {times[2] / times[3] / threads:22.0%}"
        print(line)
        threads = threads * 2 if threads * 2 <= cores or threads == cores else cores


if __name__ == "__main__":
    main()
