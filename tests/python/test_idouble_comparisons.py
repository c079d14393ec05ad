import itertools
import math
import operator
import re

import numpy as np
import pytest

from _qivo_core import Functions, evaluate, ibool, idouble, iif

OPS = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt,
       ">=": operator.ge}
# The reflected names compare the float first: x.__rlt__(c) is c < x.
REFLECTED = {"__req__": operator.eq, "__rne__": operator.ne, "__rlt__": operator.lt, "__rle__": operator.le,
             "__rgt__": operator.gt, "__rge__": operator.ge}
VALUES = [0.3, -1.7, 2.5, 0.0, -0.0, math.inf, -math.inf, math.nan, 1e-300]


def forms(a, b):
    """x op y with idouble/idouble, idouble/float, float/idouble, and an int where one fits."""
    rows = [(idouble(a), idouble(b)), (idouble(a), b), (a, idouble(b))]
    if math.isfinite(b) and b == int(b):
        rows.append((idouble(a), int(b)))
    return rows


@pytest.mark.parametrize("op", OPS)
def test_outside_a_recording_comparisons_are_python_bools_equal_to_float_comparisons(op):
    for a, b in itertools.product(VALUES, repeat=2):
        for left, right in forms(a, b):
            got = OPS[op](left, right)
            assert type(got) is bool and got is OPS[op](a, b), (a, op, b)


@pytest.mark.parametrize("name", REFLECTED)
def test_reflected_names_compare_the_float_first(name):
    for a, b in itertools.product(VALUES, repeat=2):
        assert getattr(idouble(b), name)(a) is REFLECTED[name](a, b)


def test_nan_and_signed_zeros():
    n = idouble(math.nan)
    assert (n == n) is False and (n != n) is True and (n < 1.0) is False and (n >= 1.0) is False
    assert (idouble(0.0) == -0.0) is True and (idouble(-0.0) < 0.0) is False


def test_operands_of_no_kind_fall_back_to_python():
    x = idouble(1.0)
    for bad in (None, "1.0", [1.0], object()):
        assert (x == bad) is False and (x != bad) is True
        for op in (operator.lt, operator.le, operator.gt, operator.ge):
            with pytest.raises(TypeError):
                op(x, bad)
        assert x.__lt__(bad) is NotImplemented and x.__rge__(bad) is NotImplemented


def activities():
    """(operand, whether a comparison with it is random): an input, one without derivative, an
    output and a computed value are random; a value that is only diff is not."""
    x, n, d, o, p = idouble(0.5), idouble(-1.5), idouble(2.0), idouble(-0.0), idouble(3.0)
    x.mark_as_input()
    n.mark_as_input_no_diff()
    d.mark_as_diff()
    o.mark_as_output()
    return [(x, True), (n, True), (o, True), (x * 2.0, True), (d, False), (p, False), (d * p, False)]


@pytest.mark.parametrize("op", OPS)
def test_result_rule_in_a_recording(recording, op):
    values = activities()
    for (a, a_random), (b, b_random) in itertools.product(values, repeat=2):
        for left, right in [(a, b), (a, 1.25), (1.25, a), (a, 2)]:
            random = a_random or (b_random and right is b)
            got = OPS[op](left, right)
            plain = OPS[op](*(v.val() if isinstance(v, idouble) else v for v in (left, right)))
            if random:
                assert type(got) is ibool and got.is_active() and got.val() is plain, (a, op, right)
            else:
                assert type(got) is bool and got is plain, (a, op, right)


def test_temporaries_leave_nothing_bound(recording):
    x = idouble(0.5)
    x.mark_as_input()

    def map_entries():
        line = next(l for l in recording.recording_stats("").splitlines() if l.startswith(" Num Map Registred"))
        return int(line.split(":")[1])

    before = map_entries()
    for _ in range(200):
        x < 1.0, 2.0 >= x, x == x, x != idouble(1.0)
    assert map_entries() == before


def kernel_lanes(op, reflected=False, samples=(), constant=0.5):
    """The lanes of iif(x op y, 1, 0), or of the float form with `constant`, over samples."""
    f = Functions()
    f.start_recording()
    x, y = idouble(1.0), idouble(1.0)
    ax, ay = x.mark_as_input(), y.mark_as_input()
    if reflected:
        c = OPS[op](constant, x)  # Python calls the mirrored operator of x
    elif constant is None:
        c = OPS[op](x, y)
    else:
        c = OPS[op](x, constant)
    r = iif(c, 1.0, 0.0).mark_as_output()
    f.stop_recording()
    xs = np.array([a for a, _ in samples])
    ys = np.array([b for _, b in samples])
    values, _, _ = evaluate(f, {r: [ax, ay]}, {ax: xs, ay: ys})
    return list(values[r])


PAIRS = list(itertools.product(VALUES, repeat=2))


@pytest.mark.parametrize("op", OPS)
def test_kernel_lanes_agree_with_python_nan_included(op):
    want = [1.0 if OPS[op](a, b) else 0.0 for a, b in PAIRS]
    assert kernel_lanes(op, constant=None, samples=PAIRS) == want
    for c in (0.5, -0.0, math.nan):
        assert kernel_lanes(op, samples=PAIRS, constant=c) == [1.0 if OPS[op](a, c) else 0.0 for a, _ in PAIRS]
        assert kernel_lanes(op, True, PAIRS, c) == [1.0 if OPS[op](c, a) else 0.0 for a, _ in PAIRS]


def test_x_differs_from_itself_exactly_in_nan_lanes():
    f = Functions()
    f.start_recording()
    x = idouble(math.nan)
    ax = x.mark_as_input()
    c = x != x
    assert type(c) is ibool and c.val() is True
    r = iif(c, 1.0, 0.0).mark_as_output()
    f.stop_recording()
    values, _, _ = evaluate(f, {r: [ax]}, {ax: np.array([math.nan, 1.0, -math.inf, 0.0, -math.nan])})
    assert list(values[r]) == [1.0, 0.0, 0.0, 0.0, 1.0]


def test_signatures_of_the_comparisons():
    cls = "_qivo_core.idouble"
    for name, reflected in [("__eq__", "__req__"), ("__lt__", "__rlt__"), ("__ge__", "__rge__")]:
        assert getattr(idouble, name).__doc__ == (
            f"{name}(*args, **kwargs)\nOverloaded function.\n\n1. {name}(self: {cls}, arg0: {cls}) -> object\n\n"
            f"2. {name}(self: {cls}, arg0: float) -> object\n")
        assert getattr(idouble, reflected).__doc__ == f"{reflected}(self: {cls}, arg0: float) -> object\n"
    names = [k for k in idouble.__dict__ if re.fullmatch(r"__(r?(eq|ne|lt|le|gt|ge)|add|iadd|rtruediv)__", k)]
    assert names == ["__add__", "__rtruediv__", "__eq__", "__req__", "__lt__", "__rlt__", "__le__", "__rle__",
                     "__ne__", "__rne__", "__gt__", "__rgt__", "__ge__", "__rge__", "__iadd__"]
