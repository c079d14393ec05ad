import copy
import math
import pickle
import re
import sys
import traceback

import pytest

from _qivo_core import Functions, idouble, passive

FLOAT_HEAD = "idouble->double conversion is found at "
FLOAT_TAIL = "active idouble->double is dangerous"
PICKLE_HEAD = "active idouble pickle is dangerous"


def code_statistics(f):
    keep = (" Num Ops", " Num Map", " fwd ", " rev ")
    return [line for line in f.recording_stats("").splitlines() if line.startswith(keep)]


def actives():
    """Values the recording counts as active: input, input without derivative, diff, output, computed."""
    x, n, d, o = idouble(1.5), idouble(2.5), idouble(-0.5), idouble(4.0)
    x.mark_as_input()
    n.mark_as_input_no_diff()
    d.mark_as_diff()
    o.mark_as_output()
    return [x, n, d, o, x * 2.0, d.sin()]


def test_outside_a_recording_values_convert_and_pickle():
    f = Functions()
    f.start_recording()
    x = idouble(0.25)
    x.mark_as_input()
    y = x * 3.0
    f.stop_recording()
    for v in (x, y, idouble(-0.0), idouble(math.inf)):
        assert type(float(v)) is float and math.copysign(1, float(v)) == math.copysign(1, v.val())
        back = pickle.loads(pickle.dumps(v))
        assert type(back) is idouble and back is not v and back.val() == v.val()
    assert math.isnan(pickle.loads(pickle.dumps(idouble(math.nan))).val())
    assert float(y) == 0.75 and math.sin(y) == math.sin(0.75)


def test_state_is_the_plain_value_alone():
    assert idouble(1.5).__getstate__() == (1.5,)
    assert type(idouble(1.5).__getstate__()[0]) is float
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(idouble(-7.25), protocol)).val() == -7.25
    assert copy.copy(idouble(3.0)).val() == 3.0


def test_float_of_a_passive_value_passes_while_recording(recording):
    p = idouble(2.5)
    assert float(p) == 2.5 and float(p * 2.0) == 5.0
    assert pickle.loads(pickle.dumps(p)).val() == 2.5
    assert math.sqrt(p) == math.sqrt(2.5)


def test_float_of_an_active_value_is_refused_with_the_python_stack(recording):
    for v in actives():
        with pytest.raises(ValueError) as caught:
            float(v)
        text = str(caught.value)
        assert text.startswith(FLOAT_HEAD) and text.endswith("\n\n" + FLOAT_TAIL)
        frames = text[len(FLOAT_HEAD):-len(FLOAT_TAIL)]
        assert "in test_float_of_an_active_value_is_refused_with_the_python_stack\n    float(v)\n\n" in frames
        assert re.search(r'File ".*test_idouble_conversions\.py", line \d+', frames)
    # Python's math module converts through the same entry.
    with pytest.raises(ValueError, match="^" + re.escape(FLOAT_HEAD)):
        math.sin(actives()[0])


def test_the_stack_is_the_one_traceback_gives_each_frame_followed_by_a_line_end(recording):
    x = idouble(1.0)
    x.mark_as_input()

    def inner():
        expected = traceback.format_stack()
        try:
            x.__float__()
        except ValueError as e:
            return str(e), expected

    text, expected = inner()
    got = text[len(FLOAT_HEAD):-len(FLOAT_TAIL)].split("\n\n")[:-1]
    # Every frame but the innermost, whose line differs, is the same text.
    assert [g + "\n" for g in got[:-1]] == expected[:-1]
    assert got[-1].startswith(expected[-1].split(", line")[0]) and "x.__float__()" in got[-1]


def test_pickling_an_active_value_is_refused_with_the_python_stack(recording):
    for v in actives():
        for dump in (pickle.dumps, lambda o: o.__getstate__()):
            with pytest.raises(ValueError) as caught:
                dump(v)
            text = str(caught.value)
            assert text.startswith(PICKLE_HEAD + '  File "') and text.endswith("\n\n")
            assert "test_pickling_an_active_value_is_refused_with_the_python_stack" in text
    # Inside a container too.
    with pytest.raises(ValueError, match="^" + PICKLE_HEAD):
        pickle.dumps([1.0, actives()[0]])


def test_a_refusal_changes_nothing(recording):
    x = idouble(1.5)
    x.mark_as_input()
    y = x * x
    before = code_statistics(recording)
    for attempt in (float, pickle.dumps, float, pickle.dumps):
        with pytest.raises(ValueError):
            attempt(y)
    assert code_statistics(recording) == before
    assert y.is_active() and y.val() == 2.25 and repr(y).startswith("idouble([QIV[rv] [adj] :")


def test_inside_passive_both_pass_and_afterwards_both_are_refused_again(recording):
    values = actives()
    with passive():
        for v in values:
            assert float(v) == v.val()
            back = pickle.loads(pickle.dumps(v))
            assert type(back) is idouble and back.val() == v.val() and not back.is_active()
    for v in values:
        with pytest.raises(ValueError):
            float(v)
        with pytest.raises(ValueError):
            pickle.dumps(v)


def test_nested_passive_blocks_lift_the_guards_until_the_outer_one_ends(recording):
    x = idouble(1.0)
    x.mark_as_input()
    outer, inner = passive(), passive()
    with outer:
        with inner:
            assert float(x) == 1.0
        assert float(x) == 1.0
    with pytest.raises(ValueError):
        float(x)


def test_an_exception_inside_passive_restores_the_guards(recording):
    x = idouble(1.0)
    x.mark_as_input()
    with pytest.raises(KeyError):
        with passive():
            float(x)
            raise KeyError("inside")
    with pytest.raises(ValueError):
        float(x)


def test_the_guards_stay_lifted_across_a_recording_started_inside_passive():
    with passive():
        f = Functions()
        f.start_recording()
        x = idouble(3.0)
        x.mark_as_input()
        assert float(x) == 3.0
        f.stop_recording()


def test_a_failed_traceback_import_propagates_unchanged(recording, monkeypatch):
    x = idouble(1.0)
    x.mark_as_input()
    monkeypatch.setitem(sys.modules, "traceback", None)
    with pytest.raises(ImportError, match="traceback"):
        float(x)
    with pytest.raises(ImportError, match="traceback"):
        pickle.dumps(x)
    # A passive value never asks for the stack.
    assert float(idouble(2.0)) == 2.0


def test_set_state():
    x = idouble.__new__(idouble)
    x.__setstate__((3,))
    assert type(x) is idouble and x.val() == 3.0
    y = idouble.__new__(idouble)

    class Number:
        def __float__(self):
            return -1.25

    y.__setstate__((Number(),))
    assert y.val() == -1.25
    for state in ((), (1.0, 2.0)):
        with pytest.raises(RuntimeError, match="^Invalid state!$"):
            idouble.__new__(idouble).__setstate__(state)
    with pytest.raises(RuntimeError):
        idouble.__new__(idouble).__setstate__(("1.0",))
    for state in ([1.0], 1.0, None):
        with pytest.raises(TypeError):
            idouble.__new__(idouble).__setstate__(state)


def test_values_unpickled_inside_a_recording_are_passive(recording):
    x = idouble(2.0)
    x.mark_as_input()
    data = pickle.dumps(idouble(5.0))
    restored = [pickle.loads(data) for _ in range(20)]
    for r in restored:
        assert not r.is_active() and r.val() == 5.0
        assert type(r * 2.0) is float
        z = r * x
        assert type(z) is idouble and z.val() == 10.0
    # A pickle made inside a passive block of an active value loads as a plain value.
    with passive():
        data = pickle.dumps(x * 3.0)
    assert not pickle.loads(data).is_active() and pickle.loads(data).val() == 6.0


def test_passive_method_counts_conversions_of_active_values(recording, capfd):
    p = idouble(1.0)
    assert p.passive() == 1.0 and type(p.passive()) is float
    values = actives()
    for v in values:
        assert v.passive() == v.val()
    values[0].passive()
    recording.stop_recording()
    recording.print_passive_extract_locations()
    assert capfd.readouterr().out == (
        "Number active to passive conversions: 1 while recording Python\n"
        f"/project/src/qivo_core/idouble:214 : 0 count: {len(values) + 1}\n")
    recording.start_recording()


def test_passive_method_outside_a_recording_counts_nothing(capfd):
    f = Functions()
    x = idouble(2.0)
    assert x.passive() == 2.0
    f.start_recording()
    f.stop_recording()
    assert x.passive() == 2.0
    f.print_passive_extract_locations()
    assert capfd.readouterr().out == "Number active to passive conversions: 0 while recording Python\n"


def test_passive_method_inside_passive_still_counts(recording, capfd):
    x = idouble(2.0)
    x.mark_as_input()
    with passive():
        assert x.passive() == 2.0
    recording.stop_recording()
    recording.print_passive_extract_locations()
    assert capfd.readouterr().out.endswith("/project/src/qivo_core/idouble:214 : 0 count: 1\n")
    recording.start_recording()


def test_an_idouble_has_no_truth_or_integer_conversion_of_its_own(recording):
    x = idouble(0.0)
    x.mark_as_input()
    assert bool(x) is True and bool(idouble(0.0)) is True
    with pytest.raises(TypeError):
        int(x)
    with pytest.raises(TypeError):
        int(idouble(2.0))
