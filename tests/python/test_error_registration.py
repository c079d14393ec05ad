import gc
import threading

import numpy as np
import pytest

from _qivo_core import (ErrorCollectionMode, Functions, QIVOContext, QIVOErrorCheck, ThreadPool, VectorFunctionWithAD,
                        VectorFunctionWithJacobian, _context_begin, _context_end, _evaluate_matrix_inputs, evaluate,
                        evaluate_sums, ibool, idouble, register_error_array_with_args, register_error_with_args)

MODES = [ErrorCollectionMode.NONE, ErrorCollectionMode.ERRORS_ONLY, ErrorCollectionMode.ALL_CHECKS]


def record(body):
    """Records body(x) with x an input; the kernel set and the handle of x."""
    f = Functions()
    f.start_recording()
    x = idouble(1.0)
    ax = x.mark_as_input()
    try:
        body(x)
    finally:
        f.stop_recording()
    return f, ax


def collected(f, ax, xs, mode=ErrorCollectionMode.ALL_CHECKS, threads=1):
    """The collected checks over the samples xs as (batch_element, message, is_error) triples."""
    errors = evaluate(f, {}, {ax: np.asarray(xs, dtype=float)}, ThreadPool(threads), mode)[2]
    assert errors.total_elements == len(xs)
    return [(d["batch_element"], d["message"], d["is_error"]) for d in errors.get_all_checks()]


@pytest.mark.parametrize("threads", [1, 3])
def test_a_check_in_each_collection_mode(threads):
    f, ax = record(lambda x: register_error_with_args(QIVOErrorCheck(x < 2.0, "model.py", 42, 0), "x=", x))
    assert f.get_error_checks_num() == 1
    xs = [1, 3, 1, 3, 5]
    assert collected(f, ax, xs, ErrorCollectionMode.NONE, threads) == []
    assert collected(f, ax, xs, ErrorCollectionMode.ERRORS_ONLY, threads) == [
        (1, "x=3", True), (3, "x=3", True), (4, "x=5", True)]
    assert collected(f, ax, xs, ErrorCollectionMode.ALL_CHECKS, threads) == [
        (i, f"x={v}", v >= 2) for i, v in enumerate(xs)]
    entry = evaluate(f, {}, {ax: np.array([3.0])}, error_mode=ErrorCollectionMode.ERRORS_ONLY)[2].get_all_checks()[0]
    assert entry == {"filename": "model.py", "line": 42, "batch_element": 0, "context_chain": "", "message": "x=3",
                     "is_error": True}


# Every evaluator, given the kernel set with x an input and z an output, and an error mode.
EVALUATORS = {
    "evaluate": lambda f, ax, rz, mode: evaluate(f, {rz: [ax]}, {ax: np.array([1.0, 3.0])}, ThreadPool(1), mode),
    "evaluate_sums": lambda f, ax, rz, mode: evaluate_sums(f, {rz: [ax]}, {ax: np.array([1.0, 3.0])}, ThreadPool(1),
                                                           mode),
    "matrix inputs": lambda f, ax, rz, mode: _evaluate_matrix_inputs(f, [(rz, [ax])], [(ax, np.array([1.0, 3.0]))], 1,
                                                                     mode),
    "VectorFunctionWithAD": lambda f, ax, rz, mode: VectorFunctionWithAD(f, [ax], [rz]).evaluate(
        np.array([[1.0], [3.0]]), mode),
    "VectorFunctionWithJacobian": lambda f, ax, rz, mode: VectorFunctionWithJacobian(f, [ax], [], [rz]).eval(
        np.array([3.0]), mode),
}


@pytest.mark.parametrize("evaluator", list(EVALUATORS))
@pytest.mark.parametrize("value", [-1, 3, 7, 2**31 - 1])
def test_an_error_mode_that_is_no_member_is_refused_by_every_evaluator(evaluator, value):
    f = Functions()
    f.start_recording()
    x = idouble(1.0)
    ax = x.mark_as_input()
    register_error_with_args(QIVOErrorCheck(x < 2.0, "model.py", 42, 0), "x=", x)
    rz = (x * x).mark_as_output()
    f.stop_recording()
    with pytest.raises(ValueError, match=f"^error_mode must be ErrorCollectionMode.NONE, ERRORS_ONLY or ALL_CHECKS, "
                                         f"not {value}$"):
        EVALUATORS[evaluator](f, ax, rz, ErrorCollectionMode(value))
    # The members are taken as ever.
    errors = EVALUATORS[evaluator](f, ax, rz, ErrorCollectionMode.ERRORS_ONLY)[-1]
    assert [d["message"] for d in errors.get_all_checks()] == ["x=3"]


class Shown:
    def __str__(self):
        return "<shown>"


def test_items_of_each_kind():
    def body(x):
        passive = idouble(0.25)
        register_error_with_args(QIVOErrorCheck(x < 0.0, "k.py", 1, 0), "x=", x, " y=", 5, True, 1.5,
                                 np.float64(1e-7), np.int64(7), passive, Shown(), 123456789.0, -2**63)
    f, ax = record(body)
    assert collected(f, ax, [2.5, -1.0]) == [
        (0, "x=2.5 y=511.51e-0770.25<shown>1.23457e+08-9223372036854775808", True),
        (1, "x=-1 y=511.51e-0770.25<shown>1.23457e+08-9223372036854775808", False)]


def test_the_line_keeps_its_low_16_bits_and_the_context_argument_is_ignored():
    def body(x):
        register_error_with_args(QIVOErrorCheck(x < 0.0, "a.py", 70000, 12345), "a")
        register_error_with_args(QIVOErrorCheck(x < 0.0, "b.py", -1, 2**64 - 1), "b")
    f, ax = record(body)
    checks = evaluate(f, {}, {ax: np.array([1.0])}, error_mode=ErrorCollectionMode.ALL_CHECKS)[2].get_all_checks()
    assert [(d["filename"], d["line"], d["context_chain"]) for d in checks] == [("a.py", 4464, ""), ("b.py", 65535, "")]


def test_a_check_without_message_records_nothing():
    f, ax = record(lambda x: register_error_with_args(QIVOErrorCheck(x < 0.0, "a.py", 1, 0)))
    assert f.get_error_checks_num() == 0
    assert collected(f, ax, [1.0, -1.0]) == []


def test_contexts_nest():
    def body(x):
        book = QIVOContext(_context_begin("Book"))
        trade = _context_begin("Trade")
        leg = QIVOContext(_context_begin("Leg 2"))
        register_error_with_args(QIVOErrorCheck(x < 0.0, "c.py", 1, 0), "inner")
        del leg  # closes Leg 2
        register_error_with_args(QIVOErrorCheck(x < 0.0, "c.py", 2, 0), "trade")
        _context_end(trade)
        del book
        register_error_with_args(QIVOErrorCheck(x < 0.0, "c.py", 3, 0), "root")
    f, ax = record(body)
    checks = evaluate(f, {}, {ax: np.array([1.0])}, error_mode=ErrorCollectionMode.ALL_CHECKS)[2].get_all_checks()
    assert [(d["message"], d["context_chain"]) for d in checks] == [
        ("inner", "[Book][Trade][Leg 2]"), ("trade", "[Book][Trade]"), ("root", "")]


def test_contexts_closed_out_of_order_stay_open(capfd):
    def body(x):
        outer = _context_begin("Outer")
        inner = _context_begin("Inner")
        _context_end(outer)
        register_error_with_args(QIVOErrorCheck(x < 0.0, "c.py", 1, 0), "still inner")
        _context_end(inner)
        _context_end(outer)
    f, ax = record(body)
    assert f"Mismatched context end" in capfd.readouterr().err
    checks = evaluate(f, {}, {ax: np.array([1.0])}, error_mode=ErrorCollectionMode.ALL_CHECKS)[2].get_all_checks()
    assert checks[0]["context_chain"] == "[Outer][Inner]"


# Each of these opens a context of another recording, keeps its object alive and returns
# what makes that object go later, while the recording under test runs on this thread.
# Every recording numbers its contexts from the same start, so the other context's id is
# that of the first context of the recording under test.
def _opened_in_another_recording():
    other = Functions()
    other.start_recording()
    try:
        return [QIVOContext(_context_begin("Elsewhere"))]
    finally:
        other.stop_recording()


def _freed_in_a_later_recording():
    return _opened_in_another_recording().clear


def _left_to_the_garbage_collector():
    cycle = _opened_in_another_recording()
    cycle.append(cycle)
    del cycle
    return gc.collect


def _made_on_another_recording_thread():
    # The other thread records on until the object has gone here.
    kept, opened, freed = [], threading.Event(), threading.Event()

    def other():
        f = Functions()
        f.start_recording()
        kept.append(QIVOContext(_context_begin("Elsewhere")))
        opened.set()
        freed.wait(30)
        f.stop_recording()

    thread = threading.Thread(target=other)
    thread.start()
    opened.wait(30)

    def free():
        kept.clear()
        freed.set()
        thread.join()
    return free


@pytest.mark.parametrize("elsewhere", [_freed_in_a_later_recording, _left_to_the_garbage_collector,
                                       _made_on_another_recording_thread])
def test_a_context_object_closes_nothing_in_another_recording(elsewhere, capfd):
    gc.disable()
    try:
        free = elsewhere()

        def body(x):
            trade = QIVOContext(_context_begin("Trade"))
            free()
            register_error_with_args(QIVOErrorCheck(x < 0.0, "c.py", 1, 0), "in trade")
            del trade
            register_error_with_args(QIVOErrorCheck(x < 0.0, "c.py", 2, 0), "at the root")
        f, ax = record(body)
    finally:
        gc.enable()
    assert "Mismatched context end" not in capfd.readouterr().err
    checks = evaluate(f, {}, {ax: np.array([1.0])}, error_mode=ErrorCollectionMode.ALL_CHECKS)[2].get_all_checks()
    assert [(d["message"], d["context_chain"]) for d in checks] == [("in trade", "[Trade]"), ("at the root", "")]


def test_outside_a_recording_nothing_is_recorded():
    x = idouble(1.0)
    assert _context_begin("Book") == 0
    _context_end(0)
    QIVOContext(5)
    register_error_with_args(QIVOErrorCheck(ibool(False), "a.py", 1, 0), "x=", x)
    register_error_array_with_args([ibool(False)], [1], "a.py", 1, "x=", [x])


def test_array_checks_carry_their_positions():
    def body(x):
        values = [x, x * 2.0, x * 3.0]
        register_error_array_with_args([v < 1.0 for v in values], [3], "v.py", 9, "v=", values, [], " i=", [7, 8, 9])
    f, ax = record(body)
    assert collected(f, ax, [0.5, 2.0], ErrorCollectionMode.ERRORS_ONLY) == [
        (0, "[1]: v=1 i=8", True), (0, "[2]: v=1.5 i=9", True),
        (1, "[0]: v=2 i=7", True), (1, "[1]: v=4 i=8", True), (1, "[2]: v=6 i=9", True)]


@pytest.mark.parametrize("shape, texts", [
    ([2, 3], ["[0, 0]: ", "[0, 1]: ", "[0, 2]: ", "[1, 0]: ", "[1, 1]: ", "[1, 2]: ", "[0, 0]: "]),
    ([], ["[0]: ", "[1]: ", "[2]: "]),
    ([2, 1, 2], ["[0, 0, 0]: ", "[0, 0, 1]: ", "[1, 0, 0]: ", "[1, 0, 1]: ", "[0, 0, 0]: "]),
])
def test_position_texts(shape, texts):
    f, ax = record(lambda x: register_error_array_with_args([x < 0.0] * len(texts), shape, "p.py", 1, 0.5))
    assert [m for _, m, _ in collected(f, ax, [1.0])] == [t + "0.5" for t in texts]


def test_file_names_and_conditions_outlive_their_python_objects():
    # The file name is built at run time and the condition is a temporary: neither is
    # held by anything but the check object, which is gone before the stop.
    def body(x):
        check = QIVOErrorCheck(x < 2.0, "".join(["gen", "erated_", str(42), ".py"]), 5, 0)
        gc.collect()
        churn = [idouble(float(i)) < 0.0 for i in range(50)] + ["garbage" * i for i in range(50)]
        register_error_with_args(check, "x=", x)
        del check, churn
        register_error_array_with_args([x < 3.0], [], "".join(["arr", "ay.py"]), 6, "y=", x)
        gc.collect()
        [str(i) * 20 for i in range(1000)]
    f, ax = record(body)
    checks = evaluate(f, {}, {ax: np.array([1.0, 2.5, 5.0])}, error_mode=ErrorCollectionMode.ERRORS_ONLY)[2]
    assert [(d["filename"], d["batch_element"], d["message"]) for d in checks.get_all_checks()] == [
        ("generated_42.py", 1, "x=2.5"), ("generated_42.py", 2, "x=5"), ("array.py", 2, "[0]: y=5")]


def test_item_counts_beyond_one_byte_are_refused():
    def body(x):
        register_error_with_args(QIVOErrorCheck(x < 0.0, "n.py", 1, 0), *(["a"] * 255))
        with pytest.raises(ValueError, match="^register_error_with_args: a check takes at most 255 message items, "
                                             "not 256$"):
            register_error_with_args(QIVOErrorCheck(x < 0.0, "n.py", 2, 0), *(["b"] * 256))
        register_error_array_with_args([x < 0.0], [1], "n.py", 3, *(["c"] * 254))
        with pytest.raises(ValueError, match="^register_error_array_with_args: a check takes at most 255 message "
                                             "items, not 256$"):
            register_error_array_with_args([x < 0.0], [1], "n.py", 4, *(["d"] * 255))
    f, ax = record(body)
    assert [m for _, m, _ in collected(f, ax, [1.0])] == ["a" * 255, "[0]: " + "c" * 254]


def test_array_refusals_register_nothing():
    def body(x):
        conditions = [x < 0.0, x < 1.0]
        with pytest.raises(ValueError, match="^register_error_array_with_args: the shape must not contain 0$"):
            register_error_array_with_args(conditions, [2, 0], "r.py", 1, "m")
        with pytest.raises(ValueError, match="^register_error_array_with_args: a list argument has 1 elements, "
                                             "fewer than the 2 conditions$"):
            register_error_array_with_args(conditions, [2], "r.py", 1, "m", [x])
        with pytest.raises(RuntimeError, match="^register_error_array_with_args: Unsupported array element type$"):
            register_error_array_with_args(conditions, [2], "r.py", 1, ["a", "b"])
        for items, kind in [([1, "b"], "ints"), ([1, 2**63], "ints"), ([1.0, "b"], "floats"), ([x, "b"], "idouble")]:
            with pytest.raises(RuntimeError, match=f"^register_error_array_with_args: a list of {kind}.* holds an "):
                register_error_array_with_args(conditions, [2], "r.py", 1, items)
        with pytest.raises(RuntimeError, match="^register_error_array_with_args: an int argument lies outside the "
                                               "range of a 64-bit integer$"):
            register_error_array_with_args(conditions, [2], "r.py", 1, -2**63 - 1)
        with pytest.raises(RuntimeError, match="^register_error_array_with_args: Failed to get UTF-8 buffer "
                                               "from filename$"):
            register_error_array_with_args(conditions, [2], "\ud800", 1, "m")
        with pytest.raises(TypeError):
            register_error_array_with_args([x < 0.0, 1.0], [2], "r.py", 1, "m")
        with pytest.raises(TypeError):
            register_error_array_with_args(conditions, [-1], "r.py", 1, "m")
        # No conditions: nothing to place in the shape, nothing registered.
        register_error_array_with_args([], [0], "r.py", 1, "m", [])
    f, ax = record(body)
    assert f.get_error_checks_num() == 0


def test_refusals_of_single_checks():
    class Unprintable:
        def __str__(self):
            raise KeyError("no text")

    def body(x):
        check = QIVOErrorCheck(x < 0.0, "s.py", 1, 0)
        with pytest.raises(RuntimeError, match="^register_error_with_args: Unable to convert argument 1 that was not "
                                               r"of supported type \(string, int, double, idouble\) to string\.$") as e:
            register_error_with_args(check, "ok", Unprintable())
        assert isinstance(e.value.__cause__, KeyError)
        with pytest.raises(RuntimeError, match="^register_error_with_args: Failed to get UTF-8 buffer from Python "
                                               "string at argument 2$"):
            register_error_with_args(check, "ok", 1, "\udc80")
        with pytest.raises(RuntimeError, match="^register_error_with_args: argument 1 is an int outside the range of a "
                                               "64-bit integer$"):
            register_error_with_args(check, "big", 2**63)
        with pytest.raises(RuntimeError, match="^Failed to get UTF-8 buffer from Python string$"):
            QIVOErrorCheck(x < 0.0, "\ud800.py", 1, 0)
        with pytest.raises(RuntimeError, match="^_context_begin: Failed to get UTF-8 buffer from Python string$"):
            _context_begin("\ud800")
    f, ax = record(body)
    assert f.get_error_checks_num() == 0


def test_wrong_argument_types_raise_type_error():
    b = ibool(True)
    bad = [
        lambda: QIVOErrorCheck(True, "a.py", 1, 0),
        lambda: QIVOErrorCheck(b, b"a.py", 1, 0),
        lambda: QIVOErrorCheck(b, "a.py", 2**31, 0),
        lambda: QIVOErrorCheck(b, "a.py", 1, -1),
        lambda: QIVOErrorCheck(b, "a.py", 1),
        lambda: register_error_with_args(None, "m"),
        lambda: register_error_with_args("m"),
        lambda: register_error_array_with_args(b, [1], "a.py", 1),
        lambda: register_error_array_with_args([b], [1], "a.py", 1.5),
        lambda: _context_begin(5),
        lambda: _context_end(-1),
        lambda: QIVOContext(-1),
        lambda: QIVOContext(),
    ]
    for call in bad:
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError, match="not initialised"):
        register_error_with_args(QIVOErrorCheck.__new__(QIVOErrorCheck), "m")


def test_docstrings():
    assert register_error_with_args.__doc__.endswith("Register error with variable arguments using C API directly\n")
    assert register_error_array_with_args.__doc__.endswith("Register error checks for array arguments (vectorized)\n")
    assert _context_begin.__doc__.endswith("Begin QIVO error context with message\n")
    assert _context_end.__doc__.endswith("End QIVO error context\n")
