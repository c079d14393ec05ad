"""Black-Scholes call price with delta, vega, rho and theta over 2^20 samples.

Times `evaluate` (one forward and one adjoint kernel run per batch of 4 samples) on one
thread and on every core, against numpy's vectorised closed-form price and Greeks in the
same run, and shows how evaluation scales with the thread count. Not run by the tests:

    PYTHONPATH=build/python python3 benchmarks/black_scholes_bench.py
"""
import math
import os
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
    """The call price recorded once, with the spot, volatility, rate and expiry as inputs."""
    kernel = Functions()
    kernel.start_recording()
    s, sigma, r, t = idouble(100.0), idouble(0.2), idouble(0.01), idouble(1.0)
    args = [v.mark_as_input() for v in (s, sigma, r, t)]
    vol = sigma * t.sqrt()
    d1 = ((s / STRIKE).log() + (r + sigma * sigma * 0.5) * t) / vol
    d2 = d1 - vol
    price = s * recorded_cdf(d1) - STRIKE * (-r * t).exp() * recorded_cdf(d2)
    result = price.mark_as_output()
    kernel.stop_recording()
    return kernel, args, result


def norm_cdf(x):
    """The normal distribution function, vectorised (Abramowitz and Stegun 26.2.17, error below 7.5e-8)."""
    k = 1.0 / (1.0 + 0.2316419 * np.abs(x))
    poly = k * (0.319381530 + k * (-0.356563782 + k * (1.781477937 + k * (-1.821255978 + k * 1.330274429))))
    upper = 1.0 - np.exp(-0.5 * x * x) * (1.0 / math.sqrt(2.0 * math.pi)) * poly
    return np.where(x >= 0.0, upper, 1.0 - upper)


def numpy_price_and_greeks(s, sigma, r, t):
    sqrt_t = np.sqrt(t)
    vol = sigma * sqrt_t
    d1 = (np.log(s / STRIKE) + (r + 0.5 * sigma * sigma) * t) / vol
    d2 = d1 - vol
    nd1, nd2 = norm_cdf(d1), norm_cdf(d2)
    pdf1 = np.exp(-0.5 * d1 * d1) * (1.0 / math.sqrt(2.0 * math.pi))
    discounted = STRIKE * np.exp(-r * t)
    price = s * nd1 - discounted * nd2
    delta = nd1
    vega = s * pdf1 * sqrt_t
    rho = t * discounted * nd2
    theta = -(s * pdf1 * sigma / (2.0 * sqrt_t) + r * discounted * nd2)
    return price, delta, vega, rho, theta


def best_time(fn, repeats=5):
    best = math.inf
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    rng = np.random.default_rng(7)
    s = rng.uniform(80.0, 120.0, SAMPLES)
    sigma = rng.uniform(0.1, 0.5, SAMPLES)
    r = rng.uniform(0.0, 0.05, SAMPLES)
    t = rng.uniform(0.1, 2.0, SAMPLES)

    kernel, (a_s, a_sigma, a_r, a_t), res = record_price()
    requests = {res: [a_s, a_sigma, a_r, a_t]}
    inputs = {a_s: s, a_sigma: sigma, a_r: r, a_t: t}

    def run(threads):
        values, grads, _ = evaluate(kernel, requests, inputs, ThreadPool(threads))
        g = grads[res]
        # Theta is the price's decay with calendar time: minus its derivative by the expiry.
        return values[res], g[a_s], g[a_sigma], g[a_r], -g[a_t]

    # The kernels against the closed forms (numpy's normal distribution function is an
    # approximation, good to about 1e-7).
    ours, theirs = run(1), numpy_price_and_greeks(s, sigma, r, t)
    names = ["price", "delta", "vega", "rho", "theta"]
    for name, a, b in zip(names, ours, theirs):
        err = np.max(np.abs(a - b) / (1.0 + np.abs(b)))
        print(f"{name:>5}: largest difference from numpy {err:.1e}")
        assert err < 1e-5, name

    cores = os.cpu_count() or 1
    t_numpy = best_time(lambda: numpy_price_and_greeks(s, sigma, r, t))
    t_one = best_time(lambda: run(1))
    t_all = best_time(lambda: run(cores))
    per = 1e9 / SAMPLES
    cdf = "math.cdf_normal" if getattr(getattr(_qivo_core, "math", None), "cdf_normal", None) else "idouble.erfc"
    print(f"\n{SAMPLES} samples, price with delta, vega, rho and theta (normal distribution by {cdf})")
    print(f"numpy closed form, 1 thread : {t_numpy * per:7.2f} ns per sample")
    print(f"evaluate, 1 thread          : {t_one * per:7.2f} ns per sample  ({t_numpy / t_one:.2f}x numpy)")
    print(f"evaluate, {cores} threads         : {t_all * per:7.2f} ns per sample  ({t_numpy / t_all:.2f}x numpy)")

    print("\nthreads  ns per sample  speed-up")
    threads = 1
    while threads <= 2 * cores:
        elapsed = best_time(lambda: run(threads))
        print(f"{threads:7d}  {elapsed * per:13.2f}  {t_one / elapsed:8.2f}")
        threads *= 2


if __name__ == "__main__":
    main()
