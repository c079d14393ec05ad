"""Derivatives of quotients at every scale: d(a/b)/db = -(a/b)/b is an ordinary number
wherever the quotient and that ratio are, also where 1/b² alone would overflow (|b| below
about 1e-154) or underflow (above about 1e154), down to divisors whose reciprocal is finite."""
import math

import numpy as np
import pytest

from _qivo_core import Functions, evaluate, idouble

DIVISORS = [1e-300, -2e-200, 3e-160, 1e-154, 1e-150, 0.75, -3.0, 1e150, 1e154, -4e160, 1e200, 1e300]
# The dividend as a multiple of the divisor (0: a zero dividend).
RATIOS = [1.0, -2.5, 0.0, 1e-3, 7.0]
# The dividend of the constant form.
CONSTANT = 2.5


def expected(a, b):
    """d/da and d/db of a / b; infinite where -(a/b)/b leaves the range."""
    with np.errstate(over="ignore"):
        return 1.0 / b, -(a / b) / b


def close(got, want):
    if math.isinf(want) or want == 0.0:
        return got == want
    return abs(got - want) <= 4e-16 * abs(want)


def record(form):
    """The quotient of two inputs x / y: both with derivatives, or x without (only the
    divisor's rule then), or a constant dividend. The inputs' handles and the output's."""
    k = Functions()
    k.start_recording()
    x, y = idouble(CONSTANT), idouble(2.0)
    ax = x.mark_as_input() if form == "both" else x.mark_as_input_no_diff()
    ay = y.mark_as_input()
    z = CONSTANT / y if form == "constant" else x / y
    out = z.mark_as_output()
    k.stop_recording()
    return k, ax, ay, out


@pytest.mark.parametrize("form", ["both", "divisor", "constant"])
def test_quotient_derivatives_keep_the_range_of_doubles(form):
    k, ax, ay, out = record(form)
    b = np.array([b for b in DIVISORS for _ in RATIOS])
    a = np.full(len(b), CONSTANT) if form == "constant" else np.array([r * b for b in DIVISORS for r in RATIOS])
    values, gradients, _ = evaluate(k, {out: [ax, ay]}, {ax: a, ay: b})
    for i in range(len(a)):
        da, db = expected(a[i], b[i])
        assert values[out][i] == a[i] / b[i]
        assert close(gradients[out][ay][i], db), (form, a[i], b[i], gradients[out][ay][i], db)
        if form == "both":
            assert close(gradients[out][ax][i], da), (a[i], b[i], gradients[out][ax][i], da)


def test_a_ratio_of_tiny_probabilities_has_a_zero_derivative():
    """exp(-s) / exp(-s - 1) is e for every s; its derivative 0 also where both exponentials
    are below 1e-154."""
    k = Functions()
    k.start_recording()
    s = idouble(1.0)
    a = s.mark_as_input()
    out = ((-s).exp() / (-s - 1.0).exp()).mark_as_output()
    k.stop_recording()
    samples = np.array([1.0, 100.0, 350.0, 354.0, 400.0, 600.0, 700.0])
    values, gradients, _ = evaluate(k, {out: [a]}, {a: samples})
    assert np.allclose(values[out], math.e, rtol=1e-13)
    assert np.all(np.abs(gradients[out][a]) <= 1e-14), gradients[out][a]
