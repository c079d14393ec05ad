import copy
import math
import pickle
import re

import numpy as np
import pytest

import _qivo_core
from _qivo_core import Functions, evaluate, ibool, idouble, iif, iint

CLS = "_qivo_core.iint"


NAMES = ["__init__", "__copy__", "__deepcopy__", "__int__", "is_active", "__repr__",
         "__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__",
         "__eq__", "__req__", "__lt__", "__rlt__", "__le__", "__rle__", "__ne__", "__rne__",
         "__gt__", "__rgt__", "__ge__", "__rge__", "__iadd__", "__isub__", "__imul__", "val"]


def overloads(name):
    doc = getattr(iint, name).__doc__
    return re.findall(r"^(?:\d+\. )?(" + re.escape(name) + r"\(self.*)$", doc, re.M)


def test_registrations_and_signatures():
    # The class body's names in registration order; __eq__ set __hash__ to None.
    assert [k for k in iint.__dict__ if k in NAMES] == NAMES
    assert iint.__hash__ is None
    assert sum(len(overloads(n)) for n in NAMES) == 41
    assert iint.__init__.__doc__ == (
        "__init__(*args, **kwargs)\nOverloaded function.\n\n"
        f"1. __init__(self: {CLS}, arg0: int) -> None\n\n2. __init__(self: {CLS}, arg0: {CLS}) -> None\n")
    assert iint.__int__.__doc__ == f"__int__(self: {CLS}) -> None\n"
    assert iint.__deepcopy__.__doc__ == f"__deepcopy__(self: {CLS}, arg0: dict) -> {CLS}\n"
    assert iint.val.__doc__ == f"val(self: {CLS}) -> int\n"
    bool_cls = "_qivo_core.ibool"
    for names, result in ((("__add__", "__sub__", "__mul__", "__iadd__", "__isub__", "__imul__"), CLS),
                          (("__eq__", "__lt__", "__le__", "__ne__", "__gt__", "__ge__"), bool_cls)):
        for name in names:
            assert overloads(name) == [f"{name}(self: {CLS}, arg0: {CLS}) -> {result}",
                                       f"{name}(self: {CLS}, arg0: int) -> {result}"], name
    for name in ("__radd__", "__rsub__", "__rmul__"):
        assert iint.__dict__[name].__doc__ == f"{name}(self: {CLS}, arg0: int) -> {CLS}\n"
    for name in ("__req__", "__rlt__", "__rle__", "__rne__", "__rgt__", "__rge__"):
        assert iint.__dict__[name].__doc__ == f"{name}(self: {CLS}, arg0: int) -> {bool_cls}\n"
    assert iint.__doc__ is None
    # The module body creates iint before idouble.
    keys = list(_qivo_core.__dict__)
    assert keys.index("iint") < keys.index("idouble")


def test_construction():
    assert iint(5).val() == 5 and iint(True).val() == 1 and iint(np.int64(-3)).val() == -3
    assert iint(2 ** 63 - 1).val() == 2 ** 63 - 1 and iint(-2 ** 63).val() == -2 ** 63
    assert iint(iint(7)).val() == 7
    for bad in (2 ** 63, 2.0, "1", None):
        with pytest.raises(TypeError):
            iint(bad)
    with pytest.raises(TypeError):
        iint()
    with pytest.raises(AttributeError):
        iint(1).anything = 1


def test_no_conversion_to_a_python_int():
    for i in (iint(3), idouble(2.5).to_int()):
        with pytest.raises(ValueError, match="^iint->int is dangerous$"):
            int(i)
        with pytest.raises(ValueError, match="^iint->int is dangerous$"):
            i.__int__()
        for use in (float, math.floor, lambda v: [0, 1, 2, 3][v], lambda v: range(v)):
            with pytest.raises(TypeError):
                use(i)


def test_copies_text_and_activity():
    i = iint(-7)
    assert repr(i) == "iint(-7)" and str(i) == "iint(-7)"
    memo = {}
    for c in (copy.copy(i), copy.deepcopy(i), i.__deepcopy__(memo), iint(i)):
        assert type(c) is iint and c is not i and c.val() == -7
    assert memo == {}
    with pytest.raises(TypeError):
        i.__deepcopy__([])
    # Every iint counts as active, recording or not.
    assert iint(0).is_active() is True


TO_INT = [(2.9, 2), (-2.9, -2), (-0.0, 0), (2147483647.5, 2147483647), (-2147483648.9, -2147483648),
          (3000000000.0, -2147483648), (-3000000000.0, -2147483648), (math.nan, -2147483648),
          (math.inf, -2147483648), (1e300, -2147483648)]


@pytest.mark.parametrize("x, want", TO_INT)
def test_to_int_truncates_to_32_bits(x, want):
    i = idouble(x).to_int()
    assert type(i) is iint and i.val() == want


def test_to_int_in_a_recording(recording):
    x, p = idouble(2.9), idouble(-3e9)
    slot = hash(x.mark_as_input())
    i, j = x.to_int(), p.to_int()
    assert type(i) is iint and type(j) is iint and i.val() == 2 and j.val() == -2147483648
    match = re.fullmatch(r"iint\(\[QIV\[rv\] :(\d+),2\]\)", repr(i))
    assert match and int(match.group(1)) not in (0, slot)
    assert repr(i) == repr(i)
    assert repr(j) == "iint(-2147483648)"  # a passive integer shows its value alone
    c = copy.copy(i)
    assert re.fullmatch(r"iint\(\[QIV\[rv\] :\d+,2\]\)", repr(c)) and repr(c) != repr(i)
    for bad in (lambda: int(i), lambda: x.to_int(1)):
        with pytest.raises((ValueError, TypeError)):
            bad()


def test_conversions_record_the_same_code_each_time():
    def stats():
        f = Functions()
        f.start_recording()
        x = idouble(1.5)
        x.mark_as_input()
        keep = [x.to_int() for _ in range(3)]
        (x * 2.0).mark_as_output()
        f.stop_recording()
        assert len(keep) == 3
        return [line for line in f.recording_stats("").splitlines() if " fwd " in line]

    lines = stats()
    assert " fwd QIVO_STAT_DOUBLE2INT\t: 3" in lines
    assert stats() == lines


def test_objects_outlive_their_recording():
    f = Functions()
    f.start_recording()
    x = idouble(4.5)
    x.mark_as_input()
    i = x.to_int()
    f.stop_recording()
    assert repr(i) == "iint(4)" and i.val() == 4
    f.start_recording()
    assert repr(i) == "iint(4)" and copy.copy(i).val() == 4
    f.stop_recording()


def test_objects_freed_on_another_thread_leave_no_variable_for_new_ones(recording):
    import threading

    # The other thread does not record, so freeing there cannot end the variables of this
    # thread's recording; new objects may then get the freed cells.
    x = idouble(1.5)
    x.mark_as_input()
    results = [x.to_int() for _ in range(200)]
    t = threading.Thread(target=results.clear)
    t.start()
    t.join(timeout=60)
    fresh = [iint(2) for _ in range(400)]
    assert all(repr(p) == "iint(2)" for p in fresh)


ARITHMETIC = [
    (lambda: iint(5) + 3, 8), (lambda: 3 + iint(5), 8), (lambda: 10 - iint(3), 7), (lambda: iint(3) - 10, -7),
    (lambda: 3 * iint(4), 12), (lambda: iint(4) * -3, -12), (lambda: iint(6) * iint(7), 42),
    (lambda: iint(6) - iint(7), -1), (lambda: iint(6) + iint(-7), -1), (lambda: iint(5) + True, 6),
    (lambda: iint(5) + np.int64(3), 8), (lambda: iint(5) * np.int32(-2), -10),
    (lambda: iint(5).__rsub__(2), -3), (lambda: iint(5).__radd__(2), 7), (lambda: iint(5).__rmul__(2), 10),
    (lambda: iint(5).__iadd__(iint(2)), 7), (lambda: iint(5).__isub__(2), 3), (lambda: iint(5).__imul__(iint(-2)), -10),
    # Two's complement on 64 bits: every result wraps around, products keep their low 64 bits.
    (lambda: iint(2 ** 63 - 1) + 1, -2 ** 63), (lambda: iint(-2 ** 63) - 1, 2 ** 63 - 1),
    (lambda: iint(2 ** 62) + iint(2 ** 62), -2 ** 63), (lambda: iint(2 ** 62) * 4, 0),
    (lambda: iint(2 ** 32 + 3) * 5, 5 * 2 ** 32 + 15), (lambda: iint(-2 ** 63) * -1, -2 ** 63),
    (lambda: iint(2 ** 40 + 1) * iint(2 ** 30 + 3), ((2 ** 40 + 1) * (2 ** 30 + 3) + 2 ** 63) % 2 ** 64 - 2 ** 63),
    (lambda: -(2 ** 31) - iint(2 ** 62), -(2 ** 31) - 2 ** 62), (lambda: iint(7) - (2 ** 31 - 1), 7 - (2 ** 31 - 1)),
]


@pytest.mark.parametrize("case", range(len(ARITHMETIC)))
def test_arithmetic_gives_a_new_iint(case):
    got = ARITHMETIC[case][0]()
    assert type(got) is iint and got.val() == ARITHMETIC[case][1]


COMPARISONS = [("__eq__", "__req__", lambda a, b: a == b), ("__ne__", "__rne__", lambda a, b: a != b),
               ("__lt__", "__rlt__", lambda a, b: a < b), ("__le__", "__rle__", lambda a, b: a <= b),
               ("__gt__", "__rgt__", lambda a, b: a > b), ("__ge__", "__rge__", lambda a, b: a >= b)]


@pytest.mark.parametrize("name, reflected, want", COMPARISONS)
def test_comparisons_give_a_new_ibool(name, reflected, want):
    for x, y in [(5, 5), (5, 7), (7, 5), (-2 ** 63, 2 ** 63 - 1), (2 ** 63 - 1, -1), (-(2 ** 31), 2 ** 31 - 1)]:
        results = [getattr(iint(x), name)(iint(y))]
        if -(2 ** 31) <= y < 2 ** 31:
            # The reflected names compare as the plain ones, self on the left.
            results += [getattr(iint(x), name)(y), getattr(iint(x), reflected)(y)]
        for got in results:
            assert type(got) is ibool and got.val() is want(x, y), (name, x, y)
    # Python turns k < x into x > k.
    assert type(5 < iint(7)) is ibool and (5 < iint(7)).val() is True and (7 <= iint(5)).val() is False
    assert (5 == iint(5)).val() is True and (iint(5) != 5).val() is False


def test_operands_of_other_types_are_refused():
    x = iint(5)
    bad = [2 ** 31, -(2 ** 31) - 1, 2.0, 1.5, np.float64(1.0), idouble(1.0), "1", None, [1], ibool(True)]
    for other in bad:
        for op in (lambda a, b: a + b, lambda a, b: b + a, lambda a, b: a - b, lambda a, b: b - a,
                   lambda a, b: a * b, lambda a, b: b * a, lambda a, b: a < b, lambda a, b: a >= b):
            with pytest.raises(TypeError):
                op(x, other)
        # The operators answer NotImplemented, so == and != fall back to identity, unless
        # the other operand's reflected method raises, as ibool's == does.
        if type(other) is ibool:
            with pytest.raises(TypeError):
                x == other
        else:
            assert (x == other) is False and (x != other) is True
        for name in ("__add__", "__rsub__", "__mul__", "__eq__", "__rlt__", "__iadd__", "__imul__"):
            assert getattr(x, name)(other) is NotImplemented, (name, other)
    with pytest.raises(TypeError):
        x += 2.5
    assert x.val() == 5


def test_in_place_forms_rebind_to_a_new_object():
    x = iint(5)
    y = x
    x += 1
    assert type(x) is iint and x is not y and x.val() == 6 and y.val() == 5
    x -= iint(10)
    x *= -3
    assert x.val() == 12 and y.val() == 5


def test_no_hash_and_always_true():
    with pytest.raises(TypeError):
        hash(iint(1))
    assert bool(iint(0)) is True
    for missing in ("__truediv__", "__neg__", "__abs__", "__index__", "__float__", "__setstate__"):
        assert not hasattr(iint, missing), missing
    with pytest.raises(TypeError):
        pickle.dumps(iint(1))


def test_operations_are_recorded_while_recording(recording):
    x = idouble(2.5)
    x.mark_as_input()
    i, k = x.to_int(), iint(4)
    for got in (i + k, i - 3, 3 - i, i * k, 2 * i, i.__iadd__(1)):
        assert type(got) is iint and re.fullmatch(r"iint\(\[QIV\[rv\] :\d+,-?\d+\]\)", repr(got)), repr(got)
    assert (i * k).val() == 8 and (3 - i).val() == 1
    for got in (i == k, i != 2, i < k, 5 <= i, i > k, i >= k):
        assert type(got) is ibool and got.is_active()
    # Passive operands still give new objects, passive ones.
    for got in (k + 1, k * k, k - iint(1)):
        assert type(got) is iint and repr(got) == f"iint({got.val()})"
    for got in (k == 4, k < 3):
        assert type(got) is ibool and not got.is_active()
    with pytest.raises(ValueError, match="^iint->int is dangerous$"):
        int(i * 2)


def test_recording_states_the_integer_operations():
    f = Functions()
    f.start_recording()
    x = idouble(1.5)
    x.mark_as_input()
    i = x.to_int()
    keep = [i * 3, i * i, i + 1, 4 - i, i == 2, i < 2, i >= 2]
    iif(keep[4], x, x * 2.0).mark_as_output()
    f.stop_recording()
    stats = f.recording_stats("")
    for op, count in (("INT_MULT", 2), ("INT_ADD", 1), ("INT_SUB", 1)):
        assert f" fwd QIVO_STAT_{op}\t: {count}\n" in stats, op


XS = np.array([0.2, 1.7, 2.9, -0.5, 3.3, 4.0, -1.2, 2.0, 4.9, -3.7, 1.0, 0.0])
TABLE = [1.5, -2.0, 4.25, 8.0, 16.5, 33.0, -64.0, 0.125]


def test_an_index_computed_from_an_input_selects_values():
    f = Functions()
    f.start_recording()
    x = idouble(1.0)
    ax = x.mark_as_input()
    i = x.to_int()
    q = 3 * i                    # 3i
    r = q * i - i * 2            # 3i^2 - 2i
    s = 100 - r + 1              # 101 - 3i^2 + 2i
    n = (s - 101 + r + i) * 1    # i, through every operator
    # Operands far beyond 32 bits: the kernel keeps the low 64 bits of every product.
    big = (i * 100000 * 100000 + 7) * iint(3 * 2 ** 33 + 1)
    picked, flags, large = idouble(0.0), idouble(0.0), idouble(0.0)
    for k, v in enumerate(TABLE):
        picked = iif(n == k, v, picked)
        large = iif(big == iint(((k * 10 ** 10 + 7) * (3 * 2 ** 33 + 1) + 2 ** 63) % 2 ** 64 - 2 ** 63), float(k), large)
    for bit, cond in enumerate((r > 5, r >= 8, r < 1, r <= 1, r != 8, 5 < r, r == 0, 1 > i)):
        flags = flags + iif(cond, float(2 ** bit), 0.0)
    ap, af, al = picked.mark_as_output(), flags.mark_as_output(), large.mark_as_output()
    f.stop_recording()
    values, _, errors = evaluate(f, {ap: [ax], af: [ax], al: [ax]}, {ax: XS})
    assert errors.size() == 0
    ii = np.trunc(XS).astype(np.int64)
    rr = 3 * ii * ii - 2 * ii
    want_picked = [TABLE[k] if 0 <= k < len(TABLE) else 0.0 for k in ii]
    want_flags = sum(np.where(c, 2.0 ** b, 0.0) for b, c in enumerate(
        (rr > 5, rr >= 8, rr < 1, rr <= 1, rr != 8, 5 < rr, rr == 0, 1 > ii)))
    want_large = [float(k) if 0 <= k < len(TABLE) else 0.0 for k in ii]
    np.testing.assert_array_equal(values[ap], want_picked)
    np.testing.assert_array_equal(values[af], want_flags)
    np.testing.assert_array_equal(values[al], want_large)
