"""Least-squares calibration of a volatility smile, quadratic in log-moneyness,
sigma(k) = a + b k + c k^2 with k = log(K / F), to call price quotes with `least_squares`,
and the sensitivity of the fitted parameters to every quote. Checked against a plain numpy
Gauss-Newton fit and central finite differences of it.

The adjoint kernel differentiates through the solution in the Gauss-Newton form (without the
residuals' second derivatives): exact where the model fits the quotes, as here, and an
approximation that grows with the residuals otherwise.

The fit is recorded once with the quotes as inputs; the kernels re-solve it and the adjoint
kernel gives d(a, b, c) / d(quote) through the solution.
"""
import math
import sys

import numpy as np

from _qivo_core import Functions, evaluate, idouble, least_squares
from _qivo_core import math as qmath

FORWARD, MATURITY = 100.0, 0.5
STRIKES = np.array([80.0, 90.0, 95.0, 100.0, 105.0, 110.0, 120.0])
LOG_MONEYNESS = np.log(STRIKES / FORWARD)


def black_call(strike, vol, cdf, log, sqrt):
    """Undiscounted call on the forward, written once for active numbers and for numpy arrays."""
    w = vol * sqrt(MATURITY)
    d1 = log(FORWARD / strike) / w + 0.5 * w
    return FORWARD * cdf(d1) - strike * cdf(d1 - w)


def smile(params, k):
    a, b, c = params
    return a + b * k + c * k * k


_erf = np.vectorize(math.erf)


def numpy_call(strike, vol):
    return black_call(strike, vol, lambda x: 0.5 * (1.0 + _erf(x / math.sqrt(2.0))), np.log, np.sqrt)


def numpy_fit(quotes):
    """Gauss-Newton on the price residuals, the Jacobian from the Black vega."""
    params = np.array([0.2, 0.0, 0.0])
    basis = np.stack([np.ones_like(LOG_MONEYNESS), LOG_MONEYNESS, LOG_MONEYNESS ** 2], axis=1)
    for _ in range(30):
        vol = smile(params, LOG_MONEYNESS)
        d1 = -LOG_MONEYNESS / (vol * np.sqrt(MATURITY)) + 0.5 * vol * np.sqrt(MATURITY)
        vega = FORWARD * np.sqrt(MATURITY) * np.exp(-0.5 * d1 * d1) / np.sqrt(2 * np.pi)
        residuals = numpy_call(STRIKES, vol) - quotes
        params = params - np.linalg.lstsq(vega[:, None] * basis, residuals, rcond=None)[0]
    return params


def record():
    kernel = Functions()
    kernel.start_recording()
    quotes = [idouble(10.0) for _ in STRIKES]
    args = [q.mark_as_input() for q in quotes]

    def residuals(p):
        return [black_call(K, smile(p, k), qmath.cdf_normal, qmath.log, qmath.sqrt) - q
                for K, k, q in zip(STRIKES, LOG_MONEYNESS, quotes)]

    fit = least_squares(residuals, [0.2, 0.0, 0.0])
    results = [p.mark_as_output() for p in fit.x]
    kernel.stop_recording()
    return kernel, args, results


def main():
    quotes = numpy_call(STRIKES, smile((0.22, -0.1, 0.5), LOG_MONEYNESS))

    kernel, args, results = record()
    values, grads, _ = evaluate(kernel, {r: args for r in results}, {a: q for a, q in zip(args, quotes)})
    params = np.array([values[r][0] for r in results])
    sensitivity = np.array([[grads[r][a][0] for a in args] for r in results])  # [parameter][quote]

    h = 1e-3
    fd = np.empty_like(sensitivity)
    for j in range(len(quotes)):
        bump = np.zeros_like(quotes)
        bump[j] = h
        fd[:, j] = (numpy_fit(quotes + bump) - numpy_fit(quotes - bump)) / (2 * h)

    print("fitted a, b, c:", " ".join(f"{p:.6f}" for p in params), " numpy:",
          " ".join(f"{p:.6f}" for p in numpy_fit(quotes)))
    print(f"{'strike':>7} {'quote':>8} {'vol':>8} {'da/dq':>9} {'db/dq':>9} {'dc/dq':>9}")
    vols = smile(params, LOG_MONEYNESS)
    for j, strike in enumerate(STRIKES):
        print(f"{strike:7.1f} {quotes[j]:8.4f} {vols[j]:8.4f} " + " ".join(f"{d:9.5f}" for d in sensitivity[:, j]))

    ok = (np.allclose(params, numpy_fit(quotes), rtol=0, atol=1e-8)
          and np.allclose(sensitivity, fd, rtol=1e-4, atol=1e-6))
    if not ok:
        print("MISMATCH between the kernels and the numpy fit")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
