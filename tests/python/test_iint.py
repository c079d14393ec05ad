import copy
import math
import re

import numpy as np
import pytest

import _qivo_core
from _qivo_core import Functions, idouble, iint

CLS = "_qivo_core.iint"


def test_registrations_and_signatures():
    names = [k for k in iint.__dict__ if k in ("__init__", "__copy__", "__deepcopy__", "__int__", "is_active",
                                               "__repr__", "val")]
    assert names == ["__init__", "__copy__", "__deepcopy__", "__int__", "is_active", "__repr__", "val"]
    assert iint.__init__.__doc__ == (
        "__init__(*args, **kwargs)\nOverloaded function.\n\n"
        f"1. __init__(self: {CLS}, arg0: int) -> None\n\n2. __init__(self: {CLS}, arg0: {CLS}) -> None\n")
    assert iint.__int__.__doc__ == f"__int__(self: {CLS}) -> None\n"
    assert iint.__deepcopy__.__doc__ == f"__deepcopy__(self: {CLS}, arg0: dict) -> {CLS}\n"
    assert iint.val.__doc__ == f"val(self: {CLS}) -> int\n"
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
