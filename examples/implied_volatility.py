"""Implied Black-Scholes volatilities over a strike grid by `root_scalar`, with the derivative of
each implied volatility by its option price: 1 / vega. Checked against a plain numpy Newton
solver and central finite differences of it.

The solve is recorded once; the kernels re-solve it for every strike (one sample per strike)
and the adjoint kernel differentiates through the solution.
"""
import math
import sys

import numpy as np

from _qivo_core import Functions, evaluate, idouble, root_scalar
from _qivo_core import math as qmath

SPOT, RATE, MATURITY = 100.0, 0.02, 0.75
STRIKES = np.linspace(80.0, 120.0, 9)


def black_scholes_call(spot, strike, vol, rate, maturity, cdf, log, sqrt, exp):
    """The call price, written once for active numbers and for numpy arrays."""
    w = vol * sqrt(maturity)
    d1 = (log(spot / strike) + (rate + 0.5 * vol * vol) * maturity) / w
    return spot * cdf(d1) - strike * exp(-rate * maturity) * cdf(d1 - w)


def active_call(strike, vol):
    return black_scholes_call(SPOT, strike, vol, RATE, MATURITY, qmath.cdf_normal, qmath.log, qmath.sqrt, qmath.exp)


_erf = np.vectorize(math.erf)


def numpy_call(strike, vol):
    cdf = lambda x: 0.5 * (1.0 + _erf(x / math.sqrt(2.0)))  # noqa: E731
    return black_scholes_call(SPOT, strike, vol, RATE, MATURITY, cdf, np.log, np.sqrt, np.exp)


def numpy_vega(strike, vol):
    d1 = (np.log(SPOT / strike) + (RATE + 0.5 * vol * vol) * MATURITY) / (vol * np.sqrt(MATURITY))
    return SPOT * np.sqrt(MATURITY) * np.exp(-0.5 * d1 * d1) / np.sqrt(2 * np.pi)


def numpy_implied_vol(strike, price):
    vol = np.full_like(strike, 0.2)
    for _ in range(50):
        vol = vol - (numpy_call(strike, vol) - price) / numpy_vega(strike, vol)
    return vol


def record():
    kernel = Functions()
    kernel.start_recording()
    price, strike = idouble(10.0), idouble(100.0)
    arg_price, arg_strike = price.mark_as_input(), strike.mark_as_input_no_diff()
    vol = root_scalar(lambda v: active_call(strike, v) - price, x0=0.2)
    res_vol = vol.mark_as_output()
    kernel.stop_recording()
    return kernel, arg_price, arg_strike, res_vol


def main():
    # Quotes from a smile, so that every strike has its own volatility.
    true_vol = 0.2 + 0.4 * np.log(STRIKES / SPOT) ** 2 - 0.05 * np.log(STRIKES / SPOT)
    prices = numpy_call(STRIKES, true_vol)

    kernel, arg_price, arg_strike, res_vol = record()
    values, grads, _ = evaluate(kernel, {res_vol: [arg_price]}, {arg_price: prices, arg_strike: STRIKES})
    vols, dvol_dprice = values[res_vol], grads[res_vol][arg_price]

    h = 1e-6
    fd = (numpy_implied_vol(STRIKES, prices + h) - numpy_implied_vol(STRIKES, prices - h)) / (2 * h)
    inverse_vega = 1.0 / numpy_vega(STRIKES, vols)

    print(f"{'strike':>7} {'price':>9} {'vol':>9} {'dvol/dP':>9} {'1/vega':>9} {'fd':>9}")
    for row in zip(STRIKES, prices, vols, dvol_dprice, inverse_vega, fd):
        print(f"{row[0]:7.1f} {row[1]:9.4f} {row[2]:9.6f} {row[3]:9.6f} {row[4]:9.6f} {row[5]:9.6f}")

    ok = (np.allclose(vols, true_vol, rtol=0, atol=1e-9)
          and np.allclose(dvol_dprice, inverse_vega, rtol=1e-6)
          and np.allclose(dvol_dprice, fd, rtol=1e-5))
    if not ok:
        print("MISMATCH between the kernels and the numpy solver")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
