import itertools
import threading

import numpy as np
import pytest

import _qivo_core
from _qivo_core import (Functions, evaluate, get_array_input_argument, iand, ibool, idouble, iif, inot, ior,
                        is_recording, mark_variable_as_random_input, passive, version)
from recorded_kernels import truth_lanes


def test_registrations_follow_the_fixed_order():
    keys = list(_qivo_core.__dict__)
    assert keys.index("is_recording") < keys.index("Argument")
    names = ["passive", "inot", "iand", "ior", "iif", "version", "mark_variable_as_random_input",
             "get_array_input_argument", "ThreadPool"]
    assert [keys.index(n) for n in names] == list(range(keys.index("passive"), keys.index("passive") + len(names)))
    i, b, d = "_qivo_core.ibool", "_qivo_core.idouble", "bool"
    assert iand.__doc__ == ("iand(*args, **kwargs)\nOverloaded function.\n\n"
                            f"1. iand(arg0: bool, arg1: bool) -> bool\n\n2. iand(arg0: {i}, arg1: bool) -> {i}\n\n"
                            f"3. iand(arg0: bool, arg1: {i}) -> {i}\n\n4. iand(arg0: {i}, arg1: {i}) -> {i}\n")
    assert iif.__doc__ == ("iif(*args, **kwargs)\nOverloaded function.\n\n"
                           f"1. iif(arg0: {i}, arg1: {b}, arg2: {b}) -> {b}\n\n"
                           f"2. iif(arg0: {i}, arg1: float, arg2: {b}) -> {b}\n\n"
                           f"3. iif(arg0: {i}, arg1: {b}, arg2: float) -> {b}\n\n"
                           f"4. iif(arg0: {d}, arg1: float, arg2: float) -> float\n")
    assert inot.__doc__.endswith(f"1. inot(arg0: bool) -> bool\n\n2. inot(arg0: {i}) -> {i}\n")
    assert is_recording.__doc__ == "is_recording() -> bool\n"
    assert mark_variable_as_random_input.__doc__ == f"mark_variable_as_random_input(arg0: float) -> {b}\n"


@pytest.mark.parametrize("value,want", [(None, True), (0, True), (2.5, False), (True, False), (False, True),
                                        (np.bool_(True), False), (np.float64(0.0), True)], ids=repr)
def test_inot_of_plain_values_is_a_python_bool(value, want):
    assert inot(value) is want


def test_plain_and_active_overloads():
    for a, b in itertools.product([True, False], repeat=2):
        assert iand(a, b) is (a and b) and ior(a, b) is (a or b)
        for got, want in [(iand(ibool(a), b), a and b), (iand(a, ibool(b)), a and b), (iand(ibool(a), ibool(b)), a and b),
                          (ior(ibool(a), b), a or b), (ior(a, ibool(b)), a or b), (ior(ibool(a), ibool(b)), a or b),
                          (inot(ibool(a)), not a)]:
            assert type(got) is ibool and got.val() is want and not got.is_active()
        # In the converting pass the plain overload comes first and takes an ibool by its
        # truth value, which only an active ibool in a recording refuses.
        assert iand(ibool(a), None) is False and ior(1, ibool(b)) is True


def test_iif_overloads():
    assert iif(True, 1, 2) == 1.0 and type(iif(True, 1, 2)) is float and iif(np.bool_(False), 1.0, 2.5) == 2.5
    for args, want in [((ibool(True), 1.0, 2.0), 1.0), ((ibool(False), 1.0, idouble(2.0)), 2.0),
                       ((ibool(True), idouble(-3.0), 2.0), -3.0), ((ibool(False), 1, 2), 2.0)]:
        got = iif(*args)
        assert type(got) is idouble and got.val() == want and not got.is_active()
    # A plain condition with two idoubles goes through their float conversion.
    assert iif(False, idouble(1.0), idouble(2.0)) == 2.0


def test_wrong_arguments_raise_type_error():
    for call in (lambda: inot("text"), lambda: inot(), lambda: inot(idouble(1.0)), lambda: iand(ibool(True), "x"),
                 lambda: ior([], ibool(True)), lambda: iif(ibool(True), "a", 1.0), lambda: iif(1, 2),
                 lambda: iif(ibool(True), None, 1.0), lambda: iif(idouble(1.0), 1.0, 2.0),
                 lambda: mark_variable_as_random_input("1"), lambda: version(1), lambda: inot(a=True)):
        with pytest.raises(TypeError):
            call()


def test_utilities():
    assert version().startswith("QIVO-Zelk-1.7.6.19 Static [PROD] Linux-") and type(version()) is str
    assert get_array_input_argument() == 2 ** 62 == 4611686018427387904
    x = mark_variable_as_random_input(1.5)
    assert type(x) is idouble and x.val() == 1.5 and not x.is_active()
    assert mark_variable_as_random_input(2).val() == 2.0


def test_is_recording_answers_for_the_calling_thread_only():
    assert is_recording() is False
    f = Functions()
    f.start_recording()
    seen = []
    thread = threading.Thread(target=lambda: seen.append(is_recording()))
    thread.start()
    thread.join()
    assert is_recording() is True and seen == [False]
    f.stop_recording()
    assert is_recording() is False


def test_random_inputs_are_counted_in_call_order():
    f = Functions()
    f.start_recording()
    marked = [mark_variable_as_random_input(v) for v in (0.5, -1.0, 2.0)]
    assert all(type(v) is idouble and v.is_active() for v in marked)
    assert [v.val() for v in marked] == [0.5, -1.0, 2.0]
    assert type(marked[0] * 2.0) is idouble
    f.stop_recording()
    assert f.get_number_of_required_random_variables() == 3


def test_active_results_in_a_recording(recording):
    x = idouble(-1.0)
    x.mark_as_input()
    a = x < 0.0
    for got, want in [(inot(a), False), (iand(a, True), True), (iand(False, a), False), (iand(a, a), True),
                      (ior(a, False), True), (ior(True, a), True), (ior(a, ~a), True), (iand(a, None), False),
                      (ior(0, a), True)]:
        assert type(got) is ibool and got.is_active() and got.val() is want
    for got, want in [(iif(a, x, 2.0), -1.0), (iif(a, 2.0, x), 2.0), (iif(a, x, x * 3.0), -1.0), (iif(a, 1.0, 2.0), 1.0)]:
        assert type(got) is idouble and got.is_active() and got.val() == want
    # A passive condition selects now: the result is a new, passive idouble.
    p = iif(ibool(False), 4.0, idouble(5.0))
    assert type(p) is idouble and p.val() == 5.0 and not p.is_active()
    assert type(iif(ibool(True), x, 5.0)) is idouble
    # The plain overload refuses active values through their guarded conversions.
    with pytest.raises(TypeError):
        iif(True, x, 2.0)
    with pytest.raises(TypeError):
        iand(a, "x")
    with passive():
        assert iif(True, x, 2.0) == -1.0 and type(inot(a)) is ibool


LOGIC = {
    "inot(a)": (lambda a, b: inot(a), lambda a, b: not a),
    "iand(a, b)": (lambda a, b: iand(a, b), lambda a, b: a and b),
    "iand(a, True)": (lambda a, b: iand(a, True), lambda a, b: a),
    "iand(False, b)": (lambda a, b: iand(False, b), lambda a, b: False),
    "ior(a, b)": (lambda a, b: ior(a, b), lambda a, b: a or b),
    "ior(a, False)": (lambda a, b: ior(a, False), lambda a, b: a),
    "ior(True, b)": (lambda a, b: ior(True, b), lambda a, b: True),
    "ior(inot(a), iand(b, True))": (lambda a, b: ior(inot(a), iand(b, True)), lambda a, b: (not a) or b),
}


@pytest.mark.parametrize("name", LOGIC)
def test_logic_kernel_lanes(name):
    form, truth = LOGIC[name]
    xs, ys = np.array([-1.0, -1.0, 1.0, 1.0]), np.array([-1.0, 1.0, -1.0, 1.0])
    np.testing.assert_array_equal(truth_lanes(form, xs, ys),
                                  [1.0 if truth(a < 0, b < 0) else 0.0 for a, b in zip(xs, ys)])


SELECTS = {
    # (form, value, d/dx, d/dy)
    "iif(x < y, x, y)": (lambda x, y: iif(x < y, x, y), min, lambda x, y: float(x < y), lambda x, y: float(not x < y)),
    "iif(x < 0, 0.5, x * y)": (lambda x, y: iif(x < 0.0, 0.5, x * y), lambda x, y: 0.5 if x < 0 else x * y,
                               lambda x, y: 0.0 if x < 0 else y, lambda x, y: 0.0 if x < 0 else x),
    "iif(x < 0, -x, 2.0)": (lambda x, y: iif(x < 0.0, -x, 2.0), lambda x, y: -x if x < 0 else 2.0,
                            lambda x, y: -1.0 if x < 0 else 0.0, lambda x, y: 0.0),
}


@pytest.mark.parametrize("name", SELECTS)
def test_selects_evaluated_per_lane_with_their_derivatives(name):
    form, value, dx, dy = SELECTS[name]
    f = Functions()
    f.start_recording()
    x, y = idouble(0.5), idouble(1.5)
    ax, ay = x.mark_as_input(), y.mark_as_input()
    r = form(x, y).mark_as_output()
    f.stop_recording()
    xs, ys = np.array([-2.0, -0.5, 0.5, 3.0, 1.0, -1.0]), np.array([1.0, -1.0, 2.0, 0.25, 1.0, -3.0])
    values, grads, _ = evaluate(f, {r: [ax, ay]}, {ax: xs, ay: ys})
    np.testing.assert_array_equal(values[r], [value(a, b) for a, b in zip(xs, ys)])
    np.testing.assert_array_equal(grads[r][ax], [dx(a, b) for a, b in zip(xs, ys)])
    np.testing.assert_array_equal(grads[r][ay], [dy(a, b) for a, b in zip(xs, ys)])
