import math

import numpy as np
import pytest

from _qivo_core import Functions, ThreadPool, evaluate, ibool, idouble, iif
from float_arithmetic import same
from recorded_kernels import evaluated, forward_count, recorded

# The one-argument methods, their aliases beside them, and the functions of Python's math
# module that compute the same plain values.
UNARY = {
    "exp": math.exp, "exp2": math.exp2, "expm1": math.expm1, "log": math.log, "log2": math.log2,
    "log10": math.log10, "log1p": math.log1p, "sqrt": math.sqrt,
    # IEEE rounding keeps the sign of a zero result, which Python's int results lose.
    "trunc": lambda x: math.copysign(math.trunc(x), x), "floor": lambda x: math.copysign(math.floor(x), x),
    "ceil": lambda x: math.copysign(math.ceil(x), x), "sin": math.sin,
    "cos": math.cos, "tan": math.tan, "asin": math.asin, "acos": math.acos, "atan": math.atan,
    "arcsin": math.asin, "arccos": math.acos, "arctan": math.atan, "sinh": math.sinh, "cosh": math.cosh,
    "tanh": math.tanh, "asinh": math.asinh, "acosh": math.acosh, "atanh": math.atanh, "arcsinh": math.asinh,
    "arccosh": math.acosh, "arctanh": math.atanh, "erf": math.erf, "erfc": math.erfc, "cbrt": math.cbrt,
}
ROUNDING = {"trunc", "floor", "ceil"}
ALIASES = {"arcsin": "asin", "arccos": "acos", "arctan": "atan", "arcsinh": "asinh", "arccosh": "acosh",
           "arctanh": "atanh"}
INPUTS = [0.3, -0.7, 1.5, -2.5, 0.0, -0.0, 2.7, -2.7, 1e-8, 12.0, 0.999, -0.999, 1.0, -1.0, 1.0001, 3.0, 700.0,
          -745.0, 1e300, math.inf, -math.inf, math.nan]

INF, NAN = math.inf, math.nan
# Where the math module raises, the methods follow IEEE arithmetic.
EDGES = [
    ("sqrt", -1.0, NAN), ("sqrt", -INF, NAN), ("log", 0.0, -INF), ("log", -0.0, -INF), ("log", -1.0, NAN),
    ("log2", 0.0, -INF), ("log10", 0.0, -INF), ("log1p", -1.0, -INF), ("log1p", -2.0, NAN),
    ("atanh", 1.0, INF), ("atanh", -1.0, -INF), ("atanh", 2.0, NAN), ("arctanh", 1.0, INF),
    ("asin", 1.5, NAN), ("acos", -1.5, NAN), ("acosh", 0.5, NAN), ("exp", 1000.0, INF), ("exp2", 1025.0, INF),
    ("sinh", -1000.0, -INF), ("cosh", 1000.0, INF), ("sin", INF, NAN), ("cos", -INF, NAN), ("tan", INF, NAN),
    ("floor", INF, INF), ("ceil", -INF, -INF), ("trunc", NAN, NAN), ("floor", 2.7, 2.0), ("ceil", -2.7, -2.0),
    ("trunc", -2.7, -2.0), ("floor", -0.5, -1.0), ("ceil", -0.5, -0.0), ("trunc", 0.5, 0.0),
]


def code_statistics(f):
    keep = (" Num Ops", " fwd ", " rev ")
    return [line for line in f.recording_stats("").splitlines() if line.startswith(keep)]


@pytest.mark.parametrize("name", UNARY)
def test_values_equal_the_math_module(name):
    for v in INPUTS:
        try:
            want = UNARY[name](v)
        except (ValueError, OverflowError):
            continue
        got = getattr(idouble(v), name)()
        assert type(got) is float, (name, v)
        assert same(got, want), (name, v, got, want)


@pytest.mark.parametrize("name, x, want", EDGES)
def test_domain_edges_follow_ieee_arithmetic(name, x, want):
    got = getattr(idouble(x), name)()
    assert type(got) is float and same(got, want)


@pytest.mark.parametrize("name", UNARY)
def test_result_rule(recording, name):
    x, n, d, p = idouble(0.5), idouble(0.25), idouble(0.75), idouble(0.5)
    x.mark_as_input()
    n.mark_as_input_no_diff()
    d.mark_as_diff()
    for active in (x, n, d):
        got = getattr(active, name)()
        # Rounding has no derivative: of a value that is diff alone it gives a constant.
        if active is d and name in ROUNDING:
            assert type(got) is float and got == getattr(idouble(0.75), name)()
            continue
        assert type(got) is idouble and got.is_active() and got is not active
        assert same(got.val(), getattr(idouble(active.val()), name)())
    assert type(getattr(p, name)()) is float
    assert type(getattr(x * 2.0, name)()) is idouble


def test_isinf_is_a_plain_bool_also_for_active_values(recording):
    x = idouble(INF)
    x.mark_as_input()
    assert x.isinf() is True and (-x).isinf() is True
    assert idouble(NAN).isinf() is False and idouble(1.7976931348623157e308).isinf() is False
    assert idouble(-INF).isinf() is True and idouble(0.0).isinf() is False
    y = idouble(1.0)
    y.mark_as_input()
    assert y.isinf() is False


def test_isinf_records_nothing():
    def record(call_isinf):
        def g(x):
            if call_isinf:
                assert x.isinf() is False
            return x * 3.0

        return code_statistics(recorded(g, 2.0))

    assert record(True) == record(False)


def record_one(method, *args):
    return code_statistics(recorded(lambda x: getattr(x, method)(*args), 0.5))


@pytest.mark.parametrize("alias", ALIASES)
def test_aliases_record_the_same_call(alias):
    name = ALIASES[alias]
    stats = record_one(alias)
    assert stats == record_one(name)
    assert f" fwd QIVO_STAT_MATH_{name}\t: 1" in stats


def test_two_argument_methods():
    x, y = idouble(1.0), idouble(0.0)
    assert x.atan2(y) == 1.5707963267948966 and x.atan2(0.0) == 1.5707963267948966
    assert idouble(-1.0).atan2(-0.0) == math.atan2(-1.0, -0.0)
    assert idouble(0.3).atan2(idouble(-2.5)) == math.atan2(0.3, -2.5)
    assert idouble(2.0).pow(idouble(0.5)) == math.sqrt(2.0) and idouble(2.0).pow(10.0) == 1024.0
    assert same(idouble(-8.0).pow(1.0 / 3.0), NAN) and idouble(0.0).pow(-1.0) == INF
    # An int takes the converting pass: as an unrecorded idouble.
    assert idouble(3.0).pow(2) == 9.0 and idouble(1.0).atan2(1) == math.atan2(1.0, 1.0)
    for got in (x.atan2(y), x.atan2(2.0), x.pow(y), x.pow(2.0)):
        assert type(got) is float


def test_two_argument_methods_in_a_recording(recording):
    x, y, p = idouble(0.5), idouble(2.0), idouble(3.0)
    x.mark_as_input()
    y.mark_as_input()
    for got in (x.atan2(y), x.atan2(p), p.atan2(x), x.atan2(2.0), x.pow(y), p.pow(x), x.pow(2.0)):
        assert type(got) is idouble and got.is_active()
    assert x.atan2(y).val() == math.atan2(0.5, 2.0) and p.pow(x).val() == math.pow(3.0, 0.5)
    for got in (p.atan2(p), p.pow(4.0), p.atan2(1.0)):
        assert type(got) is float


def test_the_pow_method_records_no_copy_of_its_exponent():
    def copies(power):
        stats = recorded(power, 1.5, 2.5).recording_stats("")
        # One power: a logarithm, and exp2 for the power and for the base's derivative factor.
        assert " fwd QIVO_STAT_LOG2\t: 1" in stats and " fwd QIVO_STAT_EXP2\t: 2" in stats
        return forward_count(stats, "ASSIGN_REG")

    assert copies(lambda x, y: x ** y) == copies(lambda x, y: x.pow(y)) + 1


@pytest.mark.parametrize("call", [
    lambda x: x.sin(1.0), lambda x: x.exp(x), lambda x: x.isinf(0), lambda x: x.atan2(), lambda x: x.atan2("a"),
    lambda x: x.atan2(None), lambda x: x.pow(1.0, 2.0), lambda x: x.pow(y=2.0), lambda x: idouble.sqrt("2"),
])
def test_arguments_that_fit_no_overload_raise_type_error(call):
    with pytest.raises(TypeError):
        call(idouble(2.0))


# ---- Derivatives through compiled kernels ---------------------------------------------

LN2, LN10, TWO_OVER_SQRT_PI = math.log(2.0), math.log(10.0), 2.0 / math.sqrt(math.pi)
GENERAL = [0.3, -0.7, 1.5, -2.5, 0.0, 4.0, -1e-3, 1e-8]
POSITIVE = [0.3, 1.5, 12.0, 1e-3, 7.25, 1e5, 0.5]
UNIT = [0.3, -0.7, 0.999, -0.5, 0.0, 1e-8]
ROUNDED = [2.7, -2.7, 0.5, -0.5, 3.0, -0.0]
DERIVATIVES = {
    "exp": (math.exp, GENERAL), "exp2": (lambda x: 2.0 ** x * LN2, GENERAL), "expm1": (math.exp, GENERAL),
    "log": (lambda x: 1 / x, POSITIVE), "log2": (lambda x: 1 / (x * LN2), POSITIVE),
    "log10": (lambda x: 1 / (x * LN10), POSITIVE), "log1p": (lambda x: 1 / (1 + x), [0.3, -0.7, 1.5, 1e-9]),
    "sqrt": (lambda x: 0.5 / math.sqrt(x), POSITIVE), "trunc": (lambda x: 0.0, ROUNDED),
    "floor": (lambda x: 0.0, ROUNDED), "ceil": (lambda x: 0.0, ROUNDED),
    "sin": (math.cos, GENERAL), "cos": (lambda x: -math.sin(x), GENERAL),
    "tan": (lambda x: 1 / math.cos(x) ** 2, GENERAL),
    "asin": (lambda x: 1 / math.sqrt(1 - x * x), UNIT), "acos": (lambda x: -1 / math.sqrt(1 - x * x), UNIT),
    "atan": (lambda x: 1 / (1 + x * x), GENERAL), "sinh": (math.cosh, GENERAL), "cosh": (math.sinh, GENERAL),
    "tanh": (lambda x: 1 - math.tanh(x) ** 2, GENERAL), "asinh": (lambda x: 1 / math.sqrt(x * x + 1), GENERAL),
    "acosh": (lambda x: 1 / math.sqrt(x * x - 1), [1.5, 2.5, 12.0, 1.0001]),
    "atanh": (lambda x: 1 / (1 - x * x), UNIT), "erf": (lambda x: TWO_OVER_SQRT_PI * math.exp(-x * x), GENERAL),
    "erfc": (lambda x: -TWO_OVER_SQRT_PI * math.exp(-x * x), GENERAL),
    "cbrt": (lambda x: 1 / (3 * math.cbrt(x) ** 2), [0.3, -0.7, 1.5, -2.5, 8.0, -1e-3]),
}
for alias, name in ALIASES.items():
    DERIVATIVES[alias] = DERIVATIVES[name]
# The kernels compute these inline, with a small error of their own; the others call the
# platform library.
INLINE = {"exp", "exp2", "log", "log2"}
# Domain edges: (name, x, value, derivative).
DERIVATIVE_EDGES = [
    ("sqrt", 0.0, 0.0, INF), ("sqrt", -1.0, NAN, NAN), ("log", 0.0, -INF, INF), ("log2", 0.0, -INF, INF),
    ("log10", 0.0, -INF, INF), ("log1p", -1.0, -INF, INF), ("atanh", 1.0, INF, INF), ("atanh", -1.0, -INF, INF),
    ("arctanh", 1.0, INF, INF), ("asin", 1.0, math.pi / 2, INF), ("acos", 1.0, 0.0, -INF),
    ("acosh", 1.0, 0.0, INF), ("cbrt", 0.0, 0.0, INF), ("exp", -INF, 0.0, 0.0), ("atan", INF, math.pi / 2, 0.0),
]


def test_main_road_product_plus_sine():
    f = Functions()
    f.start_recording()
    x, y = idouble(0.5), idouble(2.0)
    ax, ay = x.mark_as_input(), y.mark_as_input()
    z = x * y + x.sin()
    rz = z.mark_as_output()
    f.stop_recording()
    xs = np.linspace(-3.0, 3.0, 1001)
    ys = np.cos(np.arange(1001.0)) * 4.0
    values, grads, _ = evaluate(f, {rz: [ax, ay]}, {ax: xs, ay: ys})
    np.testing.assert_array_equal(values[rz], [a * b + math.sin(a) for a, b in zip(xs, ys)])
    np.testing.assert_array_equal(grads[rz][ax], [b + math.cos(a) for a, b in zip(xs, ys)])
    np.testing.assert_array_equal(grads[rz][ay], xs)


@pytest.mark.parametrize("name", UNARY)
def test_derivatives_equal_the_closed_forms(name):
    derivative, xs = DERIVATIVES[name]
    at = xs[0] if name not in ROUNDING else 0.25
    values, grads = evaluated(lambda x: getattr(x, name)(), xs, at)
    want = [UNARY[name](x) for x in xs]
    if name in INLINE:
        np.testing.assert_allclose(values, want, rtol=1e-14, atol=1e-13)
    else:
        np.testing.assert_array_equal(values, want)
    np.testing.assert_allclose(grads, [derivative(x) for x in xs], rtol=1e-13, atol=1e-300)


@pytest.mark.parametrize("name, x, value, derivative", DERIVATIVE_EDGES)
def test_derivatives_at_the_domain_edges(name, x, value, derivative):
    values, grads = evaluated(lambda v: getattr(v, name)(), [x, 0.5], 0.5)
    assert same(values[0], value) or abs(values[0] - value) < 1e-15
    assert same(grads[0], derivative), grads[0]


def two_inputs(method, xs, ys):
    f = Functions()
    f.start_recording()
    x, y = idouble(xs[0]), idouble(ys[0])
    ax, ay = x.mark_as_input(), y.mark_as_input()
    rz = method(x, y).mark_as_output()
    f.stop_recording()
    values, grads, _ = evaluate(f, {rz: [ax, ay]}, {ax: np.asarray(xs), ay: np.asarray(ys)})
    return values[rz], grads[rz][ax], grads[rz][ay]


def test_atan2_and_pow_derivatives():
    a = np.array([1.0, -0.7, 2.5, -3.0, 0.0, 1e-3, -2.0])
    b = np.array([0.5, -1.5, 0.25, 2.0, 1.0, -4.0, -0.0])
    v, da, db = two_inputs(lambda x, y: x.atan2(y), a, b)
    np.testing.assert_array_equal(v, [math.atan2(p, q) for p, q in zip(a, b)])
    np.testing.assert_allclose(da, b / (a * a + b * b), rtol=1e-14)
    np.testing.assert_allclose(db, -a / (a * a + b * b), rtol=1e-14)
    v, da, db = two_inputs(lambda x, y: x.atan2(2.0) + y, a, b)
    np.testing.assert_allclose(da, 2.0 / (a * a + 4.0), rtol=1e-14)
    np.testing.assert_array_equal(db, 1.0)

    x = np.array([0.3, 1.7, 2.5, 1e-3, 4.0])
    y = np.array([-2.25, 0.7, 4.0, 3.0, 0.5])
    v, dx, dy = two_inputs(lambda p, q: p.pow(q), x, y)
    np.testing.assert_allclose(v, x ** y, rtol=1e-13)
    np.testing.assert_allclose(dx, y * x ** (y - 1), rtol=1e-13)
    np.testing.assert_allclose(dy, np.log(x) * x ** y, rtol=1e-13)
    v, dx, dy = two_inputs(lambda p, q: p.pow(1.25) * q, x, y)
    np.testing.assert_allclose(dx, 1.25 * x ** 0.25 * y, rtol=1e-13)
    np.testing.assert_allclose(dy, x ** 1.25, rtol=1e-13)


COPYSIGN = [(3.0, -2.0, -3.0), (-3.0, 2.0, 3.0), (3.0, 2.0, 3.0), (-3.0, -2.0, -3.0),
            # The sign test is y >= 0.0: -0.0 counts as positive, NaN as negative; the
            # magnitude of either zero is +0.0.
            (3.0, -0.0, 3.0), (3.0, NAN, -3.0), (-0.0, -1.0, 0.0), (0.0, -1.0, 0.0), (-0.0, 1.0, 0.0),
            (NAN, 1.0, NAN), (-INF, 1.0, INF), (2.5, -INF, -2.5)]


@pytest.mark.parametrize("x, y, want", COPYSIGN)
def test_copysign_values(x, y, want):
    for got in (idouble(x).copysign(y), idouble(x).copysign(idouble(y))):
        assert type(got) is float and same(got, want)
    if not (y == 0.0 or math.isnan(y) or x == 0.0):
        assert same(want, math.copysign(x, y))


def test_copysign_takes_an_int_and_refuses_others():
    assert idouble(-2.0).copysign(1) == 2.0 and idouble(2.0).copysign(-1) == -2.0
    for bad in ("1", None, []):
        with pytest.raises(TypeError):
            idouble(1.0).copysign(bad)


def test_copysign_results_in_a_recording(recording):
    x, y, p = idouble(-1.5), idouble(-0.25), idouble(4.0)
    x.mark_as_input()
    y.mark_as_input()
    for got, want in ((x.copysign(p), 1.5), (p.copysign(y), -4.0), (x.copysign(-1.0), -1.5), (x.copysign(y), -1.5)):
        assert type(got) is idouble and got.is_active() and got.val() == want
    assert type(p.copysign(-1.0)) is float and p.copysign(idouble(-2.0)) == -4.0


def test_copysign_derivatives():
    x = np.array([3.0, -3.0, 2.5, -0.5, 1e-3, -7.0, 0.0, -0.0])
    y = np.array([-2.0, 2.0, -0.0, math.nan, 1.0, -1e-300, -1.0, 5.0])
    v, dx, dy = two_inputs(lambda a, b: a.copysign(b), x, y)
    magnitude = np.where(0.0 - x < x, x, 0.0 - x)
    np.testing.assert_array_equal(v, np.where(y >= 0.0, magnitude, 0.0 - magnitude))
    np.testing.assert_array_equal(dx, np.where(0.0 - x < x, 1.0, -1.0) * np.where(y >= 0.0, 1.0, -1.0))
    np.testing.assert_array_equal(dy, 0.0)
    v, dx, _ = two_inputs(lambda a, b: a.copysign(-1.0) + b, x, y)
    np.testing.assert_array_equal(dx, np.where(0.0 - x < x, -1.0, 1.0))


@pytest.mark.parametrize("x", [0.0, -0.0, 1.5, -2.0, 1.7976931348623157e308, INF, -INF, NAN, 5e-324])
def test_isnan_and_isfinite_values(x):
    assert idouble(x).isnan() is math.isnan(x)
    assert idouble(x).isfinite() is math.isfinite(x)


def test_isnan_and_isfinite_are_active_truth_values_while_recording(recording):
    x = idouble(NAN)
    x.mark_as_input()
    assert type(x.isnan()) is ibool and x.isnan().val() is True
    assert type(x.isfinite()) is ibool and x.isfinite().val() is False
    p = idouble(2.0)
    assert p.isnan() is False and p.isfinite() is True


def test_isnan_and_isfinite_lanes():
    f = Functions()
    f.start_recording()
    x = idouble(1.0)
    arg = x.mark_as_input()
    one, zero = idouble(1.0), idouble(0.0)
    nan_out = iif(x.isnan(), one, zero).mark_as_output()
    finite_out = iif(x.isfinite(), one, zero).mark_as_output()
    f.stop_recording()
    xs = np.array([0.0, -0.0, 2.5, INF, -INF, NAN, 1.7976931348623157e308])
    values, _, _ = evaluate(f, {nan_out: [], finite_out: []}, {arg: xs}, ThreadPool(1))
    np.testing.assert_array_equal(values[nan_out], np.isnan(xs).astype(float))
    np.testing.assert_array_equal(values[finite_out], np.isfinite(xs).astype(float))
