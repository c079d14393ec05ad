import copy
import gc
import math
import random
import re
import threading

import pytest

from _qivo_core import Argument, Functions, Result, idouble
from float_arithmetic import OPS, apply, in_place, reference, same


def plain(v):
    return v.val() if isinstance(v, idouble) else v


def slot_of(x):
    match = re.fullmatch(r"idouble\(\[QIV(\[rv\] )?(\[adj\] )?:(\d+),.*\]\)", repr(x))
    return int(match.group(3)) if match else None


def operands():
    """Named operands of every kind of activity: (name, value, is active)."""
    x = idouble(0.75)
    x.mark_as_input()
    n = idouble(-1.5)
    n.mark_as_input_no_diff()
    d = idouble(2.0)
    d.mark_as_diff()
    o = idouble(-0.0)
    o.mark_as_output()
    p = idouble(3.0)
    return [("input", x, True), ("no diff", n, True), ("diff", d, True), ("output", o, True),
            ("passive", p, False), ("float", 0.5, False), ("int", 2, False), ("zero", 0.0, False)]


@pytest.mark.parametrize("op", OPS)
def test_result_rule_over_every_operand_pair(recording, op):
    kinds = operands()
    for a_name, a, a_active in kinds:
        for b_name, b, b_active in kinds:
            if not isinstance(a, idouble) and not isinstance(b, idouble):
                continue
            want = reference(op, float(plain(a)), float(plain(b)))
            for got in (apply(op, a, b), in_place(op, a, b)):
                assert type(got) is (idouble if a_active or b_active else float), (a_name, op, b_name)
                assert same(plain(got), want), (a_name, op, b_name)
                if isinstance(got, idouble):
                    assert got.is_active() and got is not a and got is not b


def test_outside_a_recording_results_are_floats_again():
    f = Functions()
    f.start_recording()
    x = idouble(1.5)
    x.mark_as_input()
    y = x * 2.0
    assert type(y) is idouble and type(x + 1.0) is idouble
    f.stop_recording()
    assert not x.is_active() and not y.is_active()
    assert type(x + 1.0) is float and type(x * y) is float and type(-x) is float and type(+y) is float
    # A later recording meets the old objects as passive values.
    f.start_recording()
    assert type(x * y) is float and not x.is_active()
    f.stop_recording()


def test_unary_forms_and_copies(recording):
    x = idouble(3.0)
    x.mark_as_input()
    p = idouble(-2.0)
    for result in (-x, +x, abs(x), round(x, 2), x.conjugate(), copy.copy(x), copy.deepcopy(x), idouble(x)):
        assert type(result) is idouble and result is not x and result.is_active()
        assert slot_of(result) not in (None, slot_of(x))
    assert (-x).val() == -3.0 and (+x).val() == 3.0 and abs(-x).val() == 3.0 and round(x / 7.0, 3).val() == 0.429
    assert type(-p) is float and -p == 2.0 and type(+p) is float and type(p.conjugate()) is float
    assert type(abs(p)) is float and abs(p) == 2.0 and type(round(p, 1)) is float
    assert same(-idouble(-0.0), 0.0)
    # Copies of a passive value are new, passive idoubles.
    for result in (copy.copy(p), copy.deepcopy(p), idouble(p)):
        assert type(result) is idouble and result is not p and not result.is_active()


def test_in_place_forms_rebind_the_name(recording):
    x = idouble(1.0)
    x.mark_as_input()
    y = x
    x += 2.5
    assert x is not y and x.val() == 3.5 and y.val() == 1.0
    x /= 2.0
    assert x.val() == 1.75
    assert x.__idiv__(idouble(0.5)).val() == 3.5
    z = idouble(4.0)
    z *= 2  # an int through the converting pass
    assert type(z) is float and z == 8.0


def test_special_values_in_a_recording(recording):
    x = idouble(1.0)
    x.mark_as_input()
    assert (x / 0.0).val() == math.inf and (-x / 0.0).val() == -math.inf
    assert math.isnan(((x - 1.0) / (x - 1.0)).val())
    assert (x * 1e308 * 10.0).val() == math.inf


def test_text_form_shows_activity_and_slot(recording):
    x = idouble(1.5)
    slot = hash(x.mark_as_input())
    assert repr(x) == f"idouble([QIV[rv] [adj] :{slot},1.50e+00])"
    n = idouble(-2.0)
    assert repr(n) == "idouble(-2.00e+00)"
    slot_n = hash(n.mark_as_input_no_diff())
    assert repr(n) == f"idouble([QIV[rv] :{slot_n},-2.00e+00])"
    d = idouble(0.0)
    slot_d = hash(d.mark_as_diff())
    assert repr(d) == f"idouble([QIV[adj] :{slot_d},0.00e+00])"
    y = x * 2.0
    assert repr(y) == repr(y) == f"idouble([QIV[rv] [adj] :{slot_of(y)},3.00e+00])"
    assert repr(y.mark_as_output()) == f"Res({slot_of(y)})"


def test_marks_return_the_slots_of_their_variables(recording):
    values = [idouble(v) for v in (1.0, 2.0, 3.0, 4.0)]
    handles = [values[0].mark_as_input(), values[1].mark_as_input_no_diff(), values[2].mark_as_diff(),
               values[3].mark_as_output()]
    assert [type(h) for h in handles] == [Argument, Argument, Argument, Result]
    slots = [hash(h) for h in handles]
    assert len(set(slots)) == 4 and all(s > 5 for s in slots)
    assert slots == [slot_of(v) for v in values]
    assert all(v.is_active() for v in values)


def test_passive_values_stay_plain(recording):
    p, q = idouble(2.0), idouble(5.0)
    assert not p.is_active() and repr(p) == "idouble(2.00e+00)"
    for result in (p + q, p * 3.0, 3.0 / p, p - 1, 1 - p):
        assert type(result) is float


def code_statistics(f):
    """The lines of the statistics that describe the compiled code."""
    keep = (" Code size forward", " Code size reverse", " Num code blocks", " Num Inputs", " Num Outputs",
            " fwd ", " rev ")
    return [line for line in f.recording_stats("").splitlines() if line.startswith(keep)]


def program(x, y, churn):
    churn()
    t = x * y + 2.5
    churn()
    u = t / (y - 0.25)
    churn()
    u -= x
    churn()
    return 1.0 - u * x


def record_program(churn):
    f = Functions()
    f.start_recording()
    x, y = idouble(0.5), idouble(1.25)
    x.mark_as_input()
    y.mark_as_input()
    z = program(x, y, churn)
    z.mark_as_output()
    f.stop_recording()
    return f


def test_passive_objects_churned_around_a_recording_leave_its_code_unchanged():
    clean = code_statistics(record_program(lambda: None))
    rng = random.Random(11)
    before = [idouble(rng.uniform(-2, 2)) for _ in range(50)]

    def churn():
        for _ in range(40):
            r = rng.random()
            if r < 0.3:
                before.append(copy.copy(rng.choice(before)) if r < 0.1 else copy.deepcopy(rng.choice(before)))
            elif r < 0.6 and len(before) > 5:
                del before[rng.randrange(len(before))]
            elif r < 0.8:
                before.append(idouble(rng.choice(before) * rng.choice(before) + 1.0))
            else:
                gc.collect()

    assert code_statistics(record_program(churn)) == clean
    del before
    gc.collect()


class Shadow:
    """One Python name: its object (idouble or float), its value, and the recording in which it is active."""

    def __init__(self, obj, value, active_in):
        self.obj, self.value, self.active_in = obj, value, active_in


def test_churn_of_objects_across_recordings():
    rng = random.Random(2024)
    names = [Shadow(idouble(v), v, None) for v in (0.5, -1.25, 3.0)]
    kernels, current, generation = None, None, 0

    def active(s):
        return current is not None and s.active_in == current

    for step in range(6000):
        r = rng.random()
        if r < 0.01:  # start or stop a recording, or drop a recording kernel set
            if current is None:
                kernels = Functions()
                kernels.start_recording()
                generation += 1
                current = generation
            elif rng.random() < 0.7:
                kernels.stop_recording()
                current = None
            else:
                kernels = None
                gc.collect()
                current = None
        elif r < 0.06:
            v = rng.uniform(-4, 4)
            names.append(Shadow(idouble(v), v, None) if rng.random() < 0.7 else Shadow(v, v, None))
        elif r < 0.09 and current is not None:
            s = rng.choice(names)
            if isinstance(s.obj, idouble):
                mark = rng.choice(["mark_as_input", "mark_as_input_no_diff", "mark_as_diff", "mark_as_output"])
                getattr(s.obj, mark)()
                for other in names:  # every name sharing the object
                    if other.obj is s.obj:
                        other.active_in = current
        elif r < 0.15:
            s = rng.choice(names)
            if isinstance(s.obj, idouble):
                how = rng.randrange(4)
                c = (copy.copy, copy.deepcopy, idouble, lambda o: o)[how](s.obj)
                assert type(c) is idouble and c.val() == s.value
                names.append(Shadow(c, s.value, s.active_in if (active(s) or how == 3) else None))
        elif r < 0.25 and len(names) > 4:
            del names[rng.randrange(len(names))]
            if rng.random() < 0.1:
                gc.collect()
        else:
            a, b = rng.choice(names), rng.choice(names)
            op = rng.choice(OPS)
            if not isinstance(a.obj, idouble) and not isinstance(b.obj, idouble):
                continue
            got = (in_place if rng.random() < 0.3 else apply)(op, a.obj, b.obj)
            want = reference(op, a.value, b.value)
            is_active = active(a) or active(b)
            assert type(got) is (idouble if is_active else float), step
            assert same(plain(got), want), step
            if isinstance(got, idouble):
                assert got.is_active() and slot_of(got) is not None
            if abs(want) < 1e6:
                names.append(Shadow(got, want, current if is_active else None))
        if step % 97 == 0:
            for s in names:
                if isinstance(s.obj, idouble):
                    assert s.obj.is_active() == active(s) and same(s.obj.val(), s.value)
    if current is not None:
        kernels.stop_recording()
    del names
    gc.collect()


def test_values_dropped_while_an_exception_propagates_keep_it(recording):
    x = idouble(2.0)
    x.mark_as_input()

    def fails():
        local = [x * float(i) for i in range(1, 50)]
        copies = [copy.deepcopy(v) for v in local]
        raise KeyError(len(copies))

    with pytest.raises(KeyError) as caught:
        fails()
    assert caught.value.args == (49,)
    gc.collect()
    assert type(x * 3.0) is idouble and (x * 3.0).val() == 6.0


def test_objects_freed_on_another_thread_leave_no_variable_for_new_ones(recording):
    # The other thread does not record, so freeing there cannot end the variables of this
    # thread's recording; new objects may then get the freed cells.
    x = idouble(1.5)
    x.mark_as_input()
    results = [x * float(k) for k in range(1, 200)]
    t = threading.Thread(target=results.clear)
    t.start()
    t.join(timeout=60)
    fresh = [idouble(2.0) for _ in range(400)]
    assert all(not p.is_active() and type(p * 3.0) is float for p in fresh)
