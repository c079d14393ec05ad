import math
import sys

import numpy as np
import pytest

import _qivo_core
from _qivo_core import Functions, ThreadPool, evaluate, ibool, idouble, iif, iint
from float_arithmetic import same
from recorded_kernels import evaluated, forward_count, recorded
from test_idouble_math import DERIVATIVE_EDGES, DERIVATIVES, INLINE, ROUNDING, UNARY

M = _qivo_core.math
D, I, B = "_qivo_core.idouble", "_qivo_core.iint", "_qivo_core.ibool"
INF, NAN = math.inf, math.nan

UNARY_NAMES = ["exp", "exp2", "expm1", "log", "log2", "log10", "log1p", "sqrt", "trunc", "floor", "ceil", "sin", "cos",
               "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "erf", "erfc", "cbrt"]
NAMES = (["equal_to", "not_equal", "less", "greater", "geq", "leq", "add", "subtract", "atan2", "copysign", "pow", "min",
          "max", "abs"] + UNARY_NAMES + ["cdf_normal", "sign"])

# The parameter lists of each chain, in the order in which the overloads are tried.
COMPARISON = [(D, D, "object"), (D, "float", "object"), (I, I, "object"), (I, "int", "object")]
EQUALITY = COMPARISON + [(B, B, B), (B, "bool", B)]
ARITHMETIC = COMPARISON[:2] + [(I, I, I), (I, "int", I)]
TWO_ARGUMENT = [(D, D, D), ("float", D, D), (D, "float", D), ("float", "float", "float")]
EXTREMUM = TWO_ARGUMENT + [(I, I, I), ("int", I, I), (I, "int", I), ("int", "int", "int")]
UNARY_CHAIN = [(D, D), ("float", "float")]
CHAINS = {"equal_to": EQUALITY, "not_equal": EQUALITY, **{n: COMPARISON for n in ("less", "greater", "geq", "leq")},
          "add": ARITHMETIC, "subtract": ARITHMETIC, **{n: TWO_ARGUMENT for n in ("atan2", "copysign", "pow")},
          "min": EXTREMUM, "max": EXTREMUM, **{n: UNARY_CHAIN for n in ["abs"] + UNARY_NAMES},
          "cdf_normal": [(D, "object")], "sign": [(D, "object")]}


def signature(name, types):
    *params, result = types
    return f"{name}(" + ", ".join(f"arg{k}: {t}" for k, t in enumerate(params)) + f") -> {result}"


# ---- the submodule and its registrations ----------------------------------------------

def test_the_submodule():
    assert M.__name__ == "_qivo_core.math" and sys.modules["_qivo_core.math"] is M
    assert M.__doc__ is None
    assert [k for k in M.__dict__ if not k.startswith("__")] == NAMES
    assert sum(len(chain) for chain in CHAINS.values()) == 120


@pytest.mark.parametrize("name", NAMES)
def test_signatures_in_registration_order(name):
    chain = CHAINS[name]
    if len(chain) == 1:
        want = signature(name, chain[0]) + "\n"
    else:
        want = f"{name}(*args, **kwargs)\nOverloaded function.\n\n" + "".join(
            f"{k}. {signature(name, types)}\n\n" for k, types in enumerate(chain, 1))[:-1]
    assert getattr(M, name).__doc__ == want


def test_help_texts_the_parts_name():
    assert M.cdf_normal.__doc__ == "cdf_normal(arg0: _qivo_core.idouble) -> object\n"
    assert M.copysign.__doc__.count("copysign(arg0") == 4 and M.min.__doc__.count("min(arg0") == 8
    assert "6. min(arg0: int, arg1: _qivo_core.iint) -> _qivo_core.iint\n" in M.min.__doc__


a, i, b = idouble(2.0), iint(3), ibool(True)
# (call, result type, value or None); int and float overloads as pybind11 2.13 resolves them.
RESOLUTION = [
    (lambda: M.equal_to(a, 2.0), bool, True), (lambda: M.add(a, 2.5), float, 4.5),
    (lambda: M.equal_to(a, 2), bool, True), (lambda: M.add(a, True), float, 3.0),
    (lambda: M.equal_to(2.5, a), bool, False), (lambda: M.subtract(2.5, a), float, 0.5),
    (lambda: M.equal_to(1.5, 1.5), bool, True), (lambda: M.less(1, 2), bool, True),
    (lambda: M.add(1, 2), float, 3.0), (lambda: M.add(1.5, 2.5), float, 4.0),
    (lambda: M.equal_to(i, 3), bool, True), (lambda: M.add(i, True), iint, 4), (lambda: M.add(i, 2), iint, 5),
    (lambda: M.equal_to(b, True), ibool, True), (lambda: M.equal_to(b, 1), ibool, True),
    (lambda: M.equal_to(b, None), ibool, False), (lambda: M.not_equal(b, np.bool_(True)), ibool, False),
    (lambda: M.pow(2.0, 3.0), float, 8.0), (lambda: M.atan2(1.0, 2.0), float, math.atan2(1.0, 2.0)),
    (lambda: M.pow(np.float64(2.0), np.float64(3.0)), float, 8.0),
    (lambda: M.pow(2, 3), idouble, 8.0), (lambda: M.pow(2, 3.0), idouble, 8.0),
    (lambda: M.pow(2.0, a), idouble, 4.0), (lambda: M.pow(a, 2), idouble, 4.0),
    (lambda: M.min(1, 2), int, 1), (lambda: M.max(-(2 ** 31), 2 ** 31 - 1), int, 2 ** 31 - 1),
    (lambda: M.min(1.5, 2), idouble, 1.5), (lambda: M.min(2 ** 40, 1), idouble, 1.0),
    (lambda: M.max(2 ** 40, 1), idouble, 2.0 ** 40), (lambda: M.min(1.5, 2.5), float, 1.5),
    (lambda: M.min(i, 2), iint, 2), (lambda: M.min(2, i), iint, 2), (lambda: M.max(i, 2), iint, 3),
    (lambda: M.abs(-2), idouble, 2.0), (lambda: M.abs(True), idouble, 1.0), (lambda: M.exp(0), idouble, 1.0),
    (lambda: M.sqrt(4), idouble, 2.0), (lambda: M.abs(-2.5), float, 2.5), (lambda: M.exp(0.0), float, 1.0),
    (lambda: M.cdf_normal(0.0), float, 0.5), (lambda: M.cdf_normal(0), float, 0.5), (lambda: M.sign(-2), float, -1.0),
    (lambda: M.exp(a), idouble, math.exp(2.0)), (lambda: M.atan2(a, 1.0), idouble, math.atan2(2.0, 1.0)),
]


@pytest.mark.parametrize("k", range(len(RESOLUTION)))
def test_which_overload_serves_a_call(k):
    call, kind, value = RESOLUTION[k]
    got = call()
    assert type(got) is kind
    assert (got.val() if kind in (idouble, iint, ibool) else got) == value


REFUSED = [
    lambda: M.equal_to(5, i), lambda: M.add(i, 2.5), lambda: M.add(i, 2 ** 31), lambda: M.add(a, i),
    lambda: M.add(i, a), lambda: M.less(b, b), lambda: M.add(b, b), lambda: M.min(i, 2.5), lambda: M.min(i, 2 ** 31),
    lambda: M.min(a, i), lambda: M.abs(i), lambda: M.exp(b), lambda: M.cdf_normal(i), lambda: M.sign(b),
    lambda: M.equal_to(a, None), lambda: M.equal_to(a, b), lambda: M.equal_to(b, a), lambda: M.equal_to(b, i),
    lambda: M.exp("1"), lambda: M.pow("2", 3.0), lambda: M.exp(), lambda: M.exp(1.0, 2.0), lambda: M.sign(a, a),
    lambda: M.exp(arg0=1.0), lambda: M.add(a, arg1=2.0), lambda: M.min(1, 2, 3), lambda: M.abs(None),
]


@pytest.mark.parametrize("k", range(len(REFUSED)))
def test_arguments_that_fit_no_overload_raise_type_error(k):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        REFUSED[k]()


# ---- comparisons, add and subtract -----------------------------------------------------

PAIRS = [(1.0, 2.0), (2.0, 1.0), (1.5, 1.5), (0.0, -0.0), (NAN, 1.0), (1.0, NAN), (NAN, NAN), (-INF, INF)]
COMPARE = {"equal_to": lambda x, y: x == y, "not_equal": lambda x, y: x != y, "less": lambda x, y: x < y,
           "greater": lambda x, y: x > y, "geq": lambda x, y: x >= y, "leq": lambda x, y: x <= y}


@pytest.mark.parametrize("name", COMPARE)
def test_comparison_values(name):
    f, want = getattr(M, name), COMPARE[name]
    for x, y in PAIRS:
        for got in (f(idouble(x), idouble(y)), f(idouble(x), y)):
            assert got is want(x, y), (x, y)
    for x, y in [(3, 5), (5, 3), (7, 7), (-2 ** 63, 2 ** 63 - 1), (2 ** 62, -5)]:
        assert f(iint(x), iint(y)) is want(x, y), (x, y)
        if -2 ** 31 <= y < 2 ** 31:
            assert f(iint(x), y) is want(x, y), (x, y)


@pytest.mark.parametrize("name", ["equal_to", "not_equal"])
def test_equality_of_ibools_is_always_an_ibool(name):
    want = COMPARE[name]
    for x in (False, True):
        for y in (False, True):
            for got in (getattr(M, name)(ibool(x), ibool(y)), getattr(M, name)(ibool(x), y)):
                assert type(got) is ibool and got.val() is want(x, y)


def test_comparisons_in_a_recording(recording):
    x, d, p = idouble(0.5), idouble(1.5), idouble(2.5)
    x.mark_as_input()
    d.mark_as_diff()
    k, n = x.to_int(), iint(4)
    for name in COMPARE:
        f = getattr(M, name)
        for got in (f(x, p), f(x, 1.0), f(p, x), f(k, n), f(k, 3), f(n, k)):
            assert type(got) is ibool, name
        # A comparison is active only with a random operand: diff alone is not enough.
        for got in (f(p, 2.0), f(d, p), f(d, 0.0), f(n, iint(5)), f(n, 4)):
            assert type(got) is bool, name
    q, r = ibool(True), ibool(False)
    assert type(M.equal_to(q, r)) is ibool and M.not_equal(q, True).val() is False


def test_equality_of_ibools_records_elementary_logic():
    def counts(use):
        stats = recorded(lambda x: iif(use(x < 1.0, x > 0.0), x, x * 2.0), 0.5).recording_stats("")
        return [forward_count(stats, op) for op in ("AND", "OR", "XOR")]

    # and, not, not, and, or (a not is an exclusive or with all ones).
    assert counts(M.equal_to) == counts(M.not_equal) == [2, 1, 2]
    assert counts(lambda u, v: M.equal_to(u, True)) == [2, 1, 1]


@pytest.mark.parametrize("name, op", [("add", lambda x, y: x + y), ("subtract", lambda x, y: x - y)])
def test_add_and_subtract(recording, name, op):
    f = getattr(M, name)
    assert f(idouble(1.5), idouble(-4.0)) == op(1.5, -4.0) and f(idouble(1.5), 0.25) == op(1.5, 0.25)
    x, d, p = idouble(0.5), idouble(1.5), idouble(2.5)
    x.mark_as_input()
    d.mark_as_diff()
    for got in (f(x, p), f(p, x), f(x, 2.0), f(d, p), f(d, 2.0)):
        assert type(got) is idouble and got.is_active()
    assert f(d, 2.0).val() == op(1.5, 2.0)
    assert type(f(p, 2.0)) is float and type(f(p, p)) is float
    # Integers: always a new iint, recording or not; 64-bit wrap-around.
    for got in (f(iint(5), iint(-7)), f(iint(5), -7)):
        assert type(got) is iint and got.val() == op(5, -7)


def test_integer_sums_wrap_around():
    big = iint(2 ** 62)
    assert M.add(big, big).val() == -2 ** 63
    assert M.subtract(iint(-2 ** 63), 1).val() == 2 ** 63 - 1
    assert M.add(iint(2 ** 63 - 1), 1).val() == -2 ** 63
    got = M.add(big, 1)
    assert type(got) is iint and got is not big and big.val() == 2 ** 62


# ---- kernels ---------------------------------------------------------------------------

def kernel(build, *columns, at=None):
    """Records out = build(*inputs) at the first samples and evaluates it over the columns:
    the output's values and its gradient per input."""
    f = Functions()
    f.start_recording()
    xs = [idouble(float(c[0] if at is None else at[k])) for k, c in enumerate(columns)]
    args = [x.mark_as_input() for x in xs]
    out = build(*xs).mark_as_output()
    f.stop_recording()
    values, grads, errors = evaluate(f, {out: args}, {arg: np.asarray(c, dtype=np.float64)
                                                       for arg, c in zip(args, columns)}, ThreadPool(1))
    assert errors.size() == 0
    return values[out], [grads[out][arg] for arg in args]


XS = np.array([1.0, 2.0, 1.5, 0.0, NAN, 1.0, -3.0, 2.5])
YS = np.array([2.0, 1.0, 1.5, -0.0, 1.0, NAN, -3.5, 2.5])


def chosen(condition):
    """1.0 where the active truth value holds, else 0.0, lane by lane."""
    return iif(condition, idouble(1.0), idouble(0.0))


@pytest.mark.parametrize("name", COMPARE)
def test_comparison_lanes(name):
    want, f = COMPARE[name], getattr(M, name)
    values, _ = kernel(lambda x, y: chosen(f(x, y)), XS, YS)
    np.testing.assert_array_equal(values, [float(want(x, y)) for x, y in zip(XS, YS)])
    values, _ = kernel(lambda x: chosen(f(x, 1.5)), XS)
    np.testing.assert_array_equal(values, [float(want(x, 1.5)) for x in XS])


# Integer functions per lane, observed through comparisons that select 1.0 or 0.0; the
# integers are the inputs truncated toward zero.
INTEGER_TESTS = {
    "geq(i, 5)": (lambda i, j: M.geq(i, 5), lambda i, j: i >= 5),
    "less(i, j)": (lambda i, j: M.less(i, j), lambda i, j: i < j),
    "leq(i, j)": (lambda i, j: M.leq(i, j), lambda i, j: i <= j),
    "greater(i, 2)": (lambda i, j: M.greater(i, 2), lambda i, j: i > 2),
    "not_equal(i, j)": (lambda i, j: M.not_equal(i, j), lambda i, j: i != j),
    "equal_to(i, j)": (lambda i, j: M.equal_to(i, j), lambda i, j: i == j),
    "add": (lambda i, j: M.equal_to(M.add(i, j), 5), lambda i, j: i + j == 5),
    "subtract": (lambda i, j: M.greater(M.subtract(i, 4), j), lambda i, j: i - 4 > j),
    "min": (lambda i, j: M.equal_to(M.min(i, j), j), lambda i, j: min(i, j) == j),
    "min with int": (lambda i, j: M.equal_to(M.min(i, 3), i), lambda i, j: min(i, 3) == i),
    "max": (lambda i, j: M.equal_to(M.max(i, j), i), lambda i, j: max(i, j) == i),
    "max with int first": (lambda i, j: M.geq(M.max(2, j), 3), lambda i, j: max(2, j) >= 3),
}


@pytest.mark.parametrize("name", INTEGER_TESTS)
def test_integer_lanes(name):
    build, want = INTEGER_TESTS[name]
    xs = np.array([5.7, -2.5, 3.0, 7.9, 2.2, 4.0, 0.5, 1.0])
    ys = np.array([1.0, -2.9, 3.5, 8.0, 3.0, 1.0, -4.0, 9.9])
    values, _ = kernel(lambda x, y: chosen(build(x.to_int(), y.to_int())), xs, ys)
    np.testing.assert_array_equal(values, [1.0 if want(int(x), int(y)) else 0.0 for x, y in zip(xs, ys)])


def test_add_and_subtract_derivatives():
    x, y = np.array([0.3, -1.7, 2.5, 1e-3]), np.array([4.0, 0.5, -2.0, 7.0])
    for f, sign in ((M.add, 1.0), (M.subtract, -1.0)):
        v, (dx, dy) = kernel(f, x, y)
        np.testing.assert_array_equal(v, x + sign * y)
        np.testing.assert_array_equal(dx, 1.0)
        np.testing.assert_array_equal(dy, sign)
        v, (dx,) = kernel(lambda p: f(p, 2.0), x)
        np.testing.assert_array_equal(v, x + sign * 2.0)
        np.testing.assert_array_equal(dx, 1.0)


# ---- atan2, copysign, pow, min, max and abs ---------------------------------------------

def test_two_argument_functions_return_idoubles_for_any_idouble_argument():
    for name in ("atan2", "copysign", "pow", "min", "max"):
        f, plain = getattr(M, name), getattr(M, name)(1.5, 0.5)
        for got in (f(idouble(1.5), idouble(0.5)), f(1.5, idouble(0.5)), f(idouble(1.5), 0.5)):
            assert type(got) is idouble and got.val() == plain and not got.is_active(), name
        assert type(plain) is float


def test_two_argument_results_in_a_recording(recording):
    x, p = idouble(0.5), idouble(2.0)
    x.mark_as_input()
    for name in ("atan2", "copysign", "pow", "min", "max"):
        f = getattr(M, name)
        for got in (f(x, p), f(p, x), f(1.5, x), f(x, 1.5)):
            assert type(got) is idouble and got.is_active(), name
        for got in (f(p, p), f(3.0, p), f(p, 3.0)):
            assert type(got) is idouble and not got.is_active(), name


def ieee_pow(x, y):
    with np.errstate(all="ignore"):
        return float(np.power(np.float64(x), np.float64(y)))


PLAIN_TWO = {"atan2": math.atan2, "pow": ieee_pow}


@pytest.mark.parametrize("name", PLAIN_TWO)
def test_atan2_and_pow_values(name):
    f = getattr(M, name)
    for x, y in [(0.3, -2.5), (2.0, 0.5), (-1.0, -0.0), (0.0, -1.0), (1e300, 1e-300), (2.0, 10.0)]:
        want = PLAIN_TWO[name](x, y)
        for got in (f(x, y), f(idouble(x), y), f(x, idouble(y)), f(idouble(x), idouble(y))):
            assert same(float(got.val() if type(got) is idouble else got), want), (x, y)
    # Domain errors follow IEEE arithmetic instead of raising.
    assert math.isnan(M.pow(-8.0, 1.0 / 3.0)) and M.pow(0.0, -1.0) == INF and math.isnan(M.pow(idouble(-8.0), 0.5).val())


COPYSIGN = [(3.0, -2.0), (-3.0, 2.0), (3.0, -0.0), (3.0, NAN), (-0.0, -1.0), (0.0, -1.0), (NAN, 1.0), (-INF, 1.0),
            (2.5, -INF), (-3.0, 0.0)]


@pytest.mark.parametrize("x, y", COPYSIGN)
def test_copysign_plain_copies_the_sign_bit_and_the_active_forms_test_y(x, y):
    assert same(M.copysign(x, y), math.copysign(x, y))
    magnitude = x if 0.0 - x < x else 0.0 - x
    want = magnitude if y >= 0.0 else 0.0 - magnitude
    for got in (M.copysign(idouble(x), y), M.copysign(x, idouble(y)), M.copysign(idouble(x), idouble(y))):
        assert same(got.val(), want)


def test_copysign_of_zero_signs():
    assert same(M.copysign(3.0, -0.0), -3.0) and same(M.copysign(idouble(3.0), -0.0).val(), 3.0)
    assert same(M.copysign(idouble(3.0), NAN).val(), -3.0) and same(M.copysign(idouble(-2.0), 1.0).val(), 2.0)


# (x, y, min, max): ties and NaN take the first operand.
EXTREMA = [(1.0, 2.0, 1.0, 2.0), (2.0, 1.0, 1.0, 2.0), (NAN, 1.0, NAN, NAN), (1.0, NAN, 1.0, 1.0),
           (0.0, -0.0, 0.0, 0.0), (-0.0, 0.0, -0.0, -0.0), (-INF, INF, -INF, INF), (5e-324, 0.0, 0.0, 5e-324)]


@pytest.mark.parametrize("x, y, lo, hi", EXTREMA)
def test_min_and_max_values(x, y, lo, hi):
    for name, want in (("min", lo), ("max", hi)):
        f = getattr(M, name)
        assert type(f(x, y)) is float and same(f(x, y), want)
        for got in (f(idouble(x), y), f(x, idouble(y)), f(idouble(x), idouble(y))):
            assert type(got) is idouble and same(got.val(), want), (name, x, y)


def test_min_and_max_of_integers():
    for x, y in [(3, 5), (5, 3), (-7, -7), (2 ** 62, -2 ** 63), (-1, 0)]:
        for name, want in (("min", min(x, y)), ("max", max(x, y))):
            f = getattr(M, name)
            for got in (f(iint(x), iint(y)), *((f(iint(x), y), f(y, iint(x))) if abs(y) < 2 ** 31 else ())):
                assert type(got) is iint and got.val() == want, (name, x, y)
    assert M.min(-(2 ** 31), 2 ** 31 - 1) == -(2 ** 31) and type(M.max(3, -4)) is int


def test_results_are_new_objects(recording):
    x, y = idouble(1.5), idouble(1.5)
    x.mark_as_input()
    y.mark_as_input()
    for got in (M.min(x, y), M.max(x, y), M.abs(x), M.exp(x)):
        assert got is not x and got is not y
    assert M.min(x, y).val() == 1.5
    k = iint(2)
    assert M.min(k, k) is not k and M.add(k, 0) is not k


def test_min_and_max_of_equal_inputs_select_per_lane():
    x, y = np.array([1.0, 3.0, 2.0, -1.0, NAN, 0.0]), np.array([2.0, 1.0, 2.0, -0.5, 1.0, -0.0])
    v, (dx, dy) = kernel(M.min, x, y, at=[1.5, 1.5])
    np.testing.assert_array_equal(v, np.where(y < x, y, x))
    np.testing.assert_array_equal(dx, np.where(y < x, 0.0, 1.0))
    np.testing.assert_array_equal(dy, np.where(y < x, 1.0, 0.0))
    v, (dx, dy) = kernel(M.max, x, y, at=[1.5, 1.5])
    np.testing.assert_array_equal(v, np.where(x < y, y, x))
    np.testing.assert_array_equal(dx, np.where(x < y, 0.0, 1.0))
    np.testing.assert_array_equal(dy, np.where(x < y, 1.0, 0.0))


def test_relu_gradients():
    x = np.array([-2.0, -0.5, 0.5, 3.0, 0.0, 1e-300, -1e-300, 7.0])
    for relu in (lambda p: M.max(p, 0.0), lambda p: M.max(0.0, p)):
        v, (dx,) = kernel(relu, x)
        np.testing.assert_array_equal(v, np.maximum(x, 0.0))
        np.testing.assert_array_equal(dx[x != 0.0], (x > 0.0)[x != 0.0].astype(float))


def derivative_table(a, b):
    with np.errstate(all="ignore"):
        return {
            "atan2": (np.arctan2(a, b), b / (a * a + b * b), -a / (a * a + b * b)),
            "pow": (a ** b, b * a ** (b - 1.0), np.log(a) * a ** b),
            "copysign": (np.where(b >= 0.0, np.abs(a), -np.abs(a)),
                         np.where(0.0 - a < a, 1.0, -1.0) * np.where(b >= 0.0, 1.0, -1.0), 0.0 * a),
            "min": (np.where(b < a, b, a), np.where(b < a, 0.0, 1.0), np.where(b < a, 1.0, 0.0)),
            "max": (np.where(a < b, b, a), np.where(a < b, 0.0, 1.0), np.where(a < b, 1.0, 0.0)),
        }


@pytest.mark.parametrize("name", ["atan2", "pow", "copysign", "min", "max"])
def test_two_argument_derivatives_in_every_shape(name):
    x = np.array([0.3, 1.7, 2.5, 1e-3, 4.0, 0.75])
    y = np.array([-2.25, 0.7, 4.0, 3.0, 0.5, 0.75])
    f = getattr(M, name)
    value, dx, dy = derivative_table(x, y)[name]
    v, (gx, gy) = kernel(f, x, y)
    np.testing.assert_allclose(v, value, rtol=1e-13)
    np.testing.assert_allclose(gx, dx, rtol=1e-13)
    np.testing.assert_allclose(gy, dy, rtol=1e-13)
    # A float first, then a float second.
    value, _, dy = derivative_table(np.full_like(y, 1.25), y)[name]
    v, (gy,) = kernel(lambda q: f(1.25, q), y)
    np.testing.assert_allclose(v, value, rtol=1e-13)
    np.testing.assert_allclose(gy, dy, rtol=1e-13)
    value, dx, _ = derivative_table(x, np.full_like(x, 1.25))[name]
    v, (gx,) = kernel(lambda p: f(p, 1.25), x)
    np.testing.assert_allclose(v, value, rtol=1e-13)
    np.testing.assert_allclose(gx, dx, rtol=1e-13)


# Powers in the kernels against the value seen while recording and the platform pow, at
# negative, zero, subnormal, infinite and NaN bases; the exponent column is used by the
# forms with an active exponent. The recording's base is -2.0 where the power of a
# negative base has a value, else the first base, 0.7.
POWER_BASES = np.array([0.7, -2.0, -0.5, -0.0, 0.0, 5e-324, 0.7, 3.0, INF, -INF, NAN, -2.0, -3.0])
POWER_EXPONENTS = np.array([1.5, 3.0, -2.0, 5.0, 0.0, 0.5, -1.0, 2.5, -3.0, 3.0, 0.0, 0.0, INF])
POWER_FORMS = {
    "x ** 4": (lambda x, y: x ** 4, lambda x, y: np.full_like(x, 4.0)),
    "x ** -1.0": (lambda x, y: x ** -1.0, lambda x, y: np.full_like(x, -1.0)),
    "math.pow(x, 4.0)": (lambda x, y: M.pow(x, 4.0), lambda x, y: np.full_like(x, 4.0)),
    "x ** 0.5": (lambda x, y: x ** 0.5, lambda x, y: np.full_like(x, 0.5)),
    "x ** -1.5": (lambda x, y: x ** -1.5, lambda x, y: np.full_like(x, -1.5)),
    "x ** 7.0": (lambda x, y: x ** 7.0, lambda x, y: np.full_like(x, 7.0)),
    "x.pow(y)": (lambda x, y: x.pow(y), lambda x, y: y),
    "x ** y": (lambda x, y: x ** y, lambda x, y: y),
}


@pytest.mark.parametrize("form", POWER_FORMS)
def test_kernel_powers_agree_with_the_recording_and_pow(form):
    build, exponent = POWER_FORMS[form]
    active_y = form in ("x.pow(y)", "x ** y")
    f = Functions()
    f.start_recording()
    at = 0 if form in ("x ** 0.5", "x ** -1.5") else 1
    x, y = idouble(POWER_BASES[at]), idouble(POWER_EXPONENTS[at])
    args = [x.mark_as_input()] + ([y.mark_as_input()] if active_y else [])
    z = build(x, y)
    seen = z.val()
    out = z.mark_as_output()
    f.stop_recording()
    columns = [POWER_BASES] + ([POWER_EXPONENTS] if active_y else [])
    values, grads, errors = evaluate(f, {out: args}, dict(zip(args, columns)), ThreadPool(1))
    assert errors.size() == 0
    v = values[out]
    # At the recording's base the kernel gives the value seen while recording.
    assert math.isfinite(seen) and v[at] == pytest.approx(seen, rel=1e-14)
    e = exponent(POWER_BASES, POWER_EXPONENTS)
    with np.errstate(all="ignore"):
        want = np.power(POWER_BASES, e)
        dx = e * np.power(POWER_BASES, e - 1.0)
        dy = want * np.log(POWER_BASES)
    np.testing.assert_allclose(v, want, rtol=1e-14, atol=0)
    finite = np.isfinite(dx)
    np.testing.assert_allclose(grads[out][args[0]][finite], dx[finite], rtol=1e-14, atol=0)
    if active_y:
        finite = np.isfinite(dy)
        np.testing.assert_allclose(grads[out][args[1]][finite], dy[finite], rtol=1e-14, atol=1e-17)


@pytest.mark.parametrize("x, want", [(0.0, 0.0), (-0.0, 0.0), (NAN, NAN), (-2.5, 2.5), (INF, INF), (-INF, INF)])
def test_abs_values(x, want):
    assert type(M.abs(x)) is float and same(M.abs(x), want)
    got = M.abs(idouble(x))
    assert type(got) is idouble and same(got.val(), want)


def test_abs_derivative():
    x = np.array([-2.0, 3.0, 0.0, -0.0, -1e-3, 5.0])
    v, (dx,) = kernel(M.abs, x, at=[0.5])
    np.testing.assert_array_equal(v, np.abs(x))
    # Both zeros take the 0 - x branch.
    np.testing.assert_array_equal(dx, np.where(0.0 - x < x, 1.0, -1.0))


# ---- unary functions ---------------------------------------------------------------------

INPUTS = [0.3, -0.7, 1.5, -2.5, 0.0, -0.0, 2.7, 1e-8, 12.0, 0.999, 1.0, -1.0, 3.0, 700.0, INF, -INF, NAN]


@pytest.mark.parametrize("name", UNARY_NAMES)
def test_unary_values(name):
    f = getattr(M, name)
    for x in INPUTS:
        want = getattr(idouble(x), name)()
        assert type(f(x)) is float and same(f(x), want), (name, x)
        got = f(idouble(x))
        assert type(got) is idouble and same(got.val(), want), (name, x)
        try:
            assert same(f(x), UNARY[name](x))
        except (ValueError, OverflowError):
            pass


@pytest.mark.parametrize("name", UNARY_NAMES)
def test_unary_results_in_a_recording(recording, name):
    x, d, p = idouble(0.5), idouble(0.75), idouble(0.25)
    x.mark_as_input()
    d.mark_as_diff()
    f = getattr(M, name)
    assert type(f(x)) is idouble and f(x).is_active()
    # Always an idouble, also where the result is a constant.
    assert type(f(p)) is idouble and not f(p).is_active()
    assert type(f(d)) is idouble and f(d).is_active() is (name not in ROUNDING)
    assert type(f(0.25)) is float


@pytest.mark.parametrize("name", UNARY_NAMES)
def test_unary_derivatives(name):
    derivative, xs = DERIVATIVES[name]
    v, (dx,) = kernel(getattr(M, name), xs, at=[xs[0] if name not in ROUNDING else 0.25])
    want = [UNARY[name](x) for x in xs]
    if name in INLINE:
        np.testing.assert_allclose(v, want, rtol=1e-14, atol=1e-13)
    else:
        np.testing.assert_array_equal(v, want)
    np.testing.assert_allclose(dx, [derivative(x) for x in xs], rtol=1e-13, atol=1e-300)


@pytest.mark.parametrize("name, x, value, derivative", [edge for edge in DERIVATIVE_EDGES if edge[0] in UNARY_NAMES])
def test_unary_derivatives_at_the_domain_edges(name, x, value, derivative):
    values, grads = evaluated(getattr(M, name), [x, 0.5], 0.5)
    assert same(values[0], value) or abs(values[0] - value) < 1e-15
    assert same(grads[0], derivative), grads[0]


# ---- cdf_normal and sign -------------------------------------------------------------------

@pytest.mark.parametrize("x, want", [(0.0, 0.5), (-0.0, 0.5), (38.5, 1.0), (INF, 1.0), (-38.5, 0.0), (-40.0, 0.0),
                                     (-INF, 0.0)])
def test_cdf_normal_values(x, want):
    got = M.cdf_normal(x)
    assert type(got) is float and same(got, want)
    assert same(M.cdf_normal(idouble(x)), want)


def test_cdf_normal_of_nan_is_nan():
    assert math.isnan(M.cdf_normal(NAN)) and math.isnan(M.cdf_normal(idouble(NAN)))


def test_cdf_normal_against_erfc():
    # Relative accuracy also in the far lower tail, down to where it underflows (erfc's own
    # value there carries the rounding of x/sqrt 2, 2(x/sqrt 2)^2 times its relative error).
    assert M.cdf_normal(-37.5) > 4.6e-308 and M.cdf_normal(-38.4) > 0.0
    for x in np.linspace(-37.5, 12.0, 2001):
        want = 0.5 * math.erfc(-x / math.sqrt(2.0))
        got = M.cdf_normal(float(x))
        assert abs(got - want) <= 3e-16 and abs(got - want) <= (1e-15 + 2.3e-16 * x * x) * want, x


def test_cdf_normal_results_in_a_recording(recording):
    x, d, p = idouble(0.5), idouble(0.75), idouble(0.25)
    x.mark_as_input()
    d.mark_as_diff()
    for active in (x, d):
        got = M.cdf_normal(active)
        assert type(got) is idouble and got.is_active() and got.val() == M.cdf_normal(active.val())
    assert type(M.cdf_normal(p)) is float and type(M.cdf_normal(0.25)) is float


def test_cdf_normal_kernel_values_and_density():
    x = np.array([0.0, 1.0, -1.0, 2.5, -3.0, 7.2, -8.0, 0.3])
    v, (dx,) = kernel(M.cdf_normal, x)
    # The kernel computes the value read while recording, bit for bit.
    np.testing.assert_array_equal(v, [M.cdf_normal(float(t)) for t in x])
    np.testing.assert_allclose(dx, np.exp(-x * x / 2.0) / math.sqrt(2.0 * math.pi), rtol=1e-12)
    # The tails: exactly 0 and 1 with a zero density; at the infinities the values only
    # (the density's own adjoint term, 0 times x, is NaN there).
    v, (dx,) = kernel(M.cdf_normal, [-INF, -40.0, 40.0, INF])
    np.testing.assert_array_equal(v, [0.0, 0.0, 1.0, 1.0])
    np.testing.assert_array_equal(dx[1:3], 0.0)
    # NaN in gives NaN out in the kernels, as in the plain value.
    v, _ = kernel(M.cdf_normal, [0.5, NAN, -NAN, 1.0])
    assert math.isnan(v[1]) and math.isnan(v[2]) and v[0] == M.cdf_normal(0.5)


@pytest.mark.parametrize("x, want", [(0.0, 1.0), (-0.0, 1.0), (NAN, 1.0), (-1e-300, -1.0), (-INF, -1.0),
                                     (INF, 1.0), (2.5, 1.0), (-3, -1.0)])
def test_sign_values(x, want):
    assert M.sign(x) == want and type(M.sign(x)) is float
    assert M.sign(idouble(x)) == want


def test_sign_results_in_a_recording(recording):
    x, n, d, p = idouble(-0.5), idouble(0.5), idouble(0.75), idouble(0.25)
    x.mark_as_input()
    n.mark_as_input_no_diff()
    d.mark_as_diff()
    for random in (x, n):
        got = M.sign(random)
        assert type(got) is idouble and got.val() == (-1.0 if random.val() < 0 else 1.0)
    # The selection between two constants is fixed when the condition is not random.
    assert type(M.sign(d)) is float and type(M.sign(p)) is float


def test_sign_lanes():
    x = np.array([-2.0, 0.0, -0.0, NAN, 3.0, -1e-300, -INF, INF])
    v, (dx,) = kernel(M.sign, x, at=[-0.5])
    np.testing.assert_array_equal(v, np.where(x < 0.0, -1.0, 1.0))
    np.testing.assert_array_equal(dx, 0.0)


def test_exp_in_the_kernels_is_within_two_ulp_and_keeps_its_special_values():
    # Bit for bit where the result is special or exact, within 2 ulp elsewhere, its
    # derivative its value: large arguments lose nothing to the rounding of x·log2 e.
    special = np.array([math.inf, -math.inf, math.nan, -0.0, 0.0, 709.79, -745.14, -745.13, 1e-300])
    spread = np.concatenate([np.linspace(-745.0, 709.7, 2001), np.linspace(-1.0, 1.0, 201), [709.78, -708.5, 700.0]])
    values, grads = evaluated(lambda x: x.exp(), np.concatenate([special, spread]), 1.0)
    with np.errstate(over="ignore"):
        expected = np.exp(np.concatenate([special, spread]))
    n = len(special)
    np.testing.assert_array_equal(values[:n], expected[:n])
    np.testing.assert_array_equal(grads[:n], values[:n])
    ulps = np.abs(values[n:] - expected[n:]) / np.spacing(np.abs(expected[n:]))
    assert ulps.max() <= 2.0
    np.testing.assert_array_equal(grads[n:], values[n:])
