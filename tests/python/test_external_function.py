import contextlib
import gc
import threading
import time
import weakref

import numpy as np
import pytest

import _qivo_core
from _qivo_core import (ExternalFunction, Functions, MyVornCurve, ThreadPool, VectorFunction, evaluate, idouble,
                        is_recording, least_squares, mark_variable_as_random_input, passive)
from isolated import run_isolated


class Counted(VectorFunction):
    """func(x) = [x0^2, x0 + x1, ...]: the square of the first input and the sum of all, counting its calls."""

    def __init__(self):
        super().__init__()
        self.calls = 0

    def func(self, x):
        self.calls += 1
        return np.array([x[0] * x[0], x.sum()])


def record(function, *items, inputs=1):
    """Records z = x0 * g + 2 h with (g, h) = ExternalFunction(function, [x0, ..., items...]); the first `inputs`
    items become inputs. Returns the kernel set, the inputs' handles and z's handle."""
    f = Functions()
    f.start_recording()
    xs = [idouble(v) for v in items[:inputs]]
    handles = [x.mark_as_input() for x in xs]
    g, h = ExternalFunction(function, xs + list(items[inputs:]))
    z = (xs[0] * g + h * 2.0).mark_as_output()
    f.stop_recording()
    return f, handles, z


def test_signatures_and_registration_order():
    keys = list(_qivo_core.__dict__)
    assert keys.index("is_recording") < keys.index("ExternalFunction") < keys.index("VectorFunction")
    assert keys.index("VectorFunction") < keys.index("Argument")
    assert ExternalFunction.__doc__ == ("ExternalFunction(arg0: _qivo_core.VectorFunction, arg1: list[object])"
                                        " -> list[_qivo_core.idouble]\n")
    assert VectorFunction.func.__doc__ == ("func(self: _qivo_core.VectorFunction, arg0: numpy.ndarray[numpy.float64])"
                                           " -> numpy.ndarray[numpy.float64]\n")


def test_without_recording_the_function_is_called_once_and_gives_plain_values(capfd):
    function = Counted()
    results = ExternalFunction(function, [idouble(3.0), 4, 0.5])
    assert [type(r) for r in results] == [idouble, idouble]
    assert [r.val() for r in results] == [9.0, 7.5]
    assert not any(r.is_active() for r in results)
    assert function.calls == 1
    assert capfd.readouterr().out == "pyExternalFunction \n"


def test_a_plain_vector_function_returns_its_inputs(capfd):
    assert [r.val() for r in ExternalFunction(VectorFunction(), [1.0, idouble(2.0), 3])] == [1.0, 2.0, 3.0]
    out = capfd.readouterr().out
    assert out.startswith("pyExternalFunction \n") and len(out.splitlines()) == 2
    x = np.array([1.0, 2.0])
    assert VectorFunction().func(x) is x


@pytest.mark.parametrize("n", [1, 4, 11, 1001])
def test_values_and_derivatives_inside_a_larger_expression(n):
    function = Counted()
    f, (ax,), rz = record(function, 1.5, 0.25)
    xs = np.linspace(-2.0, 3.0, n)
    values, grads, errors = evaluate(f, {rz: [ax]}, {ax: xs})
    np.testing.assert_array_equal(values[rz], xs * (xs * xs) + (xs + 0.25) * 2.0)
    # No derivative flows back through the call: dz/dx is g alone, whose value the adjoint
    # kernel reads from where the forward callback wrote it.
    np.testing.assert_array_equal(grads[rz][ax], xs * xs)
    assert errors.size() == 0
    # One call per lane, four lanes per batch; one at recording.
    assert function.calls == 1 + 4 * ((n + 3) // 4)


def test_derivatives_of_the_recorded_part_match_finite_differences():
    class Cubic(VectorFunction):
        def func(self, x):
            return np.array([x[0] ** 3, np.sin(x[1])])

    f = Functions()
    f.start_recording()
    x, y = idouble(0.7), idouble(-0.4)
    ax, ay = x.mark_as_input(), y.mark_as_input()
    c, s = ExternalFunction(Cubic(), [x * y, y])
    rz = (x * x * c + y * s).mark_as_output()
    f.stop_recording()
    xs, ys = np.linspace(-1.0, 1.0, 9), np.linspace(0.5, 2.0, 9)
    values, grads, _ = evaluate(f, {rz: [ax, ay]}, {ax: xs, ay: ys})
    np.testing.assert_allclose(values[rz], xs * xs * (xs * ys) ** 3 + ys * np.sin(ys), rtol=1e-14)

    # The external outputs as constants of the differentiation: finite differences of the
    # recorded operations around them.
    def recorded_part(x, y):
        return x * x * (xs * ys) ** 3 + y * np.sin(ys)

    h = 1e-6
    np.testing.assert_allclose(grads[rz][ax], (recorded_part(xs + h, ys) - recorded_part(xs - h, ys)) / (2 * h),
                               rtol=1e-7, atol=1e-8)
    np.testing.assert_allclose(grads[rz][ay], (recorded_part(xs, ys + h) - recorded_part(xs, ys - h)) / (2 * h),
                               rtol=1e-7, atol=1e-8)


def test_with_one_active_input_every_input_becomes_active_and_derivatives_are_zero():
    function = Counted()
    f = Functions()
    f.start_recording()
    x = idouble(2.0)
    ax = x.mark_as_input()
    g, h = ExternalFunction(function, [x, 1.0, idouble(0.5)])
    assert g.is_active() and h.is_active()
    rg, rh = g.mark_as_output(), h.mark_as_output()
    f.stop_recording()
    values, grads, _ = evaluate(f, {rg: [ax], rh: [ax]}, {ax: np.array([3.0, -1.0])})
    np.testing.assert_array_equal(values[rg], [9.0, 1.0])
    np.testing.assert_array_equal(values[rh], [4.5, 0.5])
    np.testing.assert_array_equal(grads[rg][ax], 0.0)
    np.testing.assert_array_equal(grads[rh][ax], 0.0)


@pytest.mark.parametrize("items", [[2.0, 1.0], [idouble(2.0), 1.0]], ids=["floats", "passive idouble"])
def test_inactive_inputs_record_nothing_and_the_results_are_constants(items):
    function = Counted()
    f = Functions()
    f.start_recording()
    x = idouble(5.0)
    ax = x.mark_as_input()
    g, h = ExternalFunction(function, items)
    assert not g.is_active() and not h.is_active()
    rz = (x * g + h).mark_as_output()
    f.stop_recording()
    values = evaluate(f, {rz: []}, {ax: np.array([1.0, 2.0, 3.0])})[0]
    np.testing.assert_array_equal(values[rz], [7.0, 11.0, 15.0])
    assert function.calls == 1


def test_the_instance_is_kept_alive_by_the_kernel_set():
    # A temporary instance: nothing but the recording refers to it.
    f, (ax,), rz = record(Counted(), 1.5, 0.25)
    gc.collect()
    xs = np.array([1.0, 2.0, -3.0])
    np.testing.assert_array_equal(evaluate(f, {rz: []}, {ax: xs})[0][rz], xs ** 3 + (xs + 0.25) * 2.0)


def test_the_instance_is_released_with_the_kernel_set():
    function = Counted()
    alive = weakref.ref(function)
    f, _, _ = record(function, 1.5, 0.25)
    del function, f
    # The recording's list of external functions lets go at the thread's next start.
    g = Functions()
    g.start_recording()
    g.stop_recording()
    gc.collect()
    assert alive() is None


# Recorded on a thread that then ends: its list goes with the thread, which cannot release Python objects. The next
# recording or evaluation on any thread releases them.
@pytest.mark.parametrize("then", ["start_recording", "stop_recording", "evaluate"])
def test_the_instance_of_an_ended_threads_recording_is_released(then):
    alive = []

    def record_and_end():
        function = Counted()
        alive.append(weakref.ref(function))
        record(function, 1.5, 0.25)

    thread = threading.Thread(target=record_and_end)
    thread.start()
    thread.join()
    gc.collect()
    g = Functions()
    if then == "evaluate":
        g.start_recording()
        x = idouble(1.0)
        ax, rx = x.mark_as_input(), (x * x).mark_as_output()
        g.stop_recording()
        evaluate(g, {rx: []}, {ax: np.ones(1)})
    elif then == "start_recording":
        g.start_recording()
        gc.collect()
        assert alive[0]() is None
        g.stop_recording()
    else:
        g.start_recording()
        g.stop_recording()
    gc.collect()
    assert alive[0]() is None


class Money(idouble):
    """A subclass that adds nothing: its instances are idouble values, active as the base's are."""


# Every entry point that takes a list of values keeps an active subclass instance active, also inside passive(),
# where a conversion to float would be allowed and would freeze it into a constant. Values and derivatives by x are
# those of the same program on plain idouble values: f(x) = x·(x + 1) through ExternalFunction, x·(2x + 3) through a
# curve with the active value x, √x through least_squares.
@pytest.mark.parametrize("entry", ["ExternalFunction", "ExternalFunction in passive", "MyVornCurve", "least_squares"])
def test_an_active_subclass_instance_stays_active_in_lists(entry):
    class PlusOne(VectorFunction):
        def func(self, x):
            return x + 1.0

    def program(x):
        if entry.startswith("ExternalFunction"):
            with passive() if entry.endswith("passive") else contextlib.nullcontext():
                (y,) = ExternalFunction(PlusOne(), [x])
            return y * x
        if entry == "MyVornCurve":
            return MyVornCurve([1.0], [x, 1.5])(x)
        return least_squares(lambda p: [p[0] * p[0] - x], [x]).x[0]

    xs = np.array([0.5, 2.5, 4.0])
    results = []
    for kind in (idouble, Money):
        f = Functions()
        f.start_recording()
        try:
            x = kind(1.0)
            ax = x.mark_as_input()
            rz = program(x).mark_as_output()
        finally:
            f.stop_recording()
        values, grads, _ = evaluate(f, {rz: [ax]}, {ax: xs})
        results.append((values[rz], grads[rz][ax]))
    np.testing.assert_array_equal(results[1][0], results[0][0])
    np.testing.assert_array_equal(results[1][1], results[0][1])
    assert not np.allclose(results[1][1], results[1][1][0])  # the derivative varies: nothing froze


# A func that fails to be looked up (a property that raises) raises its own exception, not the message of a class
# without func.
def test_a_func_that_fails_to_be_looked_up_raises_its_own_exception():
    class Lazy(VectorFunction):
        @property
        def func(self):
            raise ValueError("bad model file")

    with pytest.raises(ValueError, match="^bad model file$"):
        ExternalFunction(Lazy(), [idouble(1.0)])


def _raise_key_error():
    raise KeyError("not here")


@pytest.mark.parametrize("body, error, message", [
    (lambda f: _raise_key_error(), KeyError, "not here"),
    # Starting another recording inside the call would reset the one it belongs to.
    (lambda f: Functions().start_recording(), RuntimeError, "^QIVO:Attempt to start recording while already recording$"),
    # The recording is paused inside the call and goes on after it: it cannot be stopped there.
    (lambda f: f.stop_recording(), RuntimeError, "^QIVO:Attempt to stop recording while not recording$"),
    (lambda f: Functions().stop_recording(), RuntimeError, "^QIVO:Attempt to stop recording while not recording$"),
])
def test_an_exception_in_func_during_recording_propagates_and_recording_goes_on(body, error, message):
    class Failing(VectorFunction):
        def func(self, x):
            body(f)

    f = Functions()
    f.start_recording()
    x = idouble(2.0)
    ax = x.mark_as_input()
    with pytest.raises(error, match=message):
        ExternalFunction(Failing(), [x])
    assert is_recording()
    rz = (x * 3.0).mark_as_output()
    f.stop_recording()
    np.testing.assert_array_equal(evaluate(f, {rz: []}, {ax: np.array([1.0, 2.0])})[0][rz], [3.0, 6.0])


def test_refusals_during_recording(recording, capfd):
    class Missing(VectorFunction):
        pass

    x = idouble(2.0)
    x.mark_as_input()
    with pytest.raises(TypeError, match="^ExternalFunction needs a VectorFunction, not None$"):
        ExternalFunction(None, [x])
    with pytest.raises(RuntimeError, match=r"^Tried to call pure virtual function \"VectorFunction::func\"$"):
        ExternalFunction(Missing(), [x])
    with pytest.raises(RuntimeError, match=r"^Tried to call pure virtual function \"VectorFunction::func\"$"):
        Missing().func(np.ones(1))
    function = Counted()
    with pytest.raises(RuntimeError, match="str"):
        ExternalFunction(function, [x, "1.0"])
    assert function.calls == 0
    for args, message in [((x, [x]), "needs a VectorFunction, not idouble$"),
                          (("f", [x]), "needs a VectorFunction, not str$"),
                          ((function, x), "needs a list of its inputs, not idouble$"),
                          ((function, "ab"), "needs a list of its inputs, not str$"),
                          ((function, (v for v in [x])), "needs a list of its inputs, not generator$"),
                          ((function, np.array(1.0)), "needs a list of its inputs, not an unsized ndarray$"),
                          ((function,), "incompatible function arguments")]:
        with pytest.raises(TypeError, match=message) as refused:
            ExternalFunction(*args)
        assert "qivo::" not in str(refused.value)
    assert function.calls == 0

    class NoInit(VectorFunction):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="must be called when overriding __init__"):
        NoInit()
    for cls in (VectorFunction, NoInit):
        with pytest.raises(TypeError, match="object is not initialised"):
            ExternalFunction(cls.__new__(cls), [x])
    assert is_recording()


class Nested(VectorFunction):
    """Counted's function of (x0, x1) without the count. At the first level it takes x0 + 1 from an evaluation of
    `kernel`, a recording of z = x0 g + 2 h that calls this same instance again (on the thread that runs this
    call), where it is g = x0 + 1 and h = x0 + x1."""

    def __init__(self):
        super().__init__()
        self.kernel = None
        self.depth = 0

    def func(self, x):
        if self.depth or self.kernel is None:
            return np.array([x[0] + 1.0, x.sum()])
        self.depth += 1
        try:
            f, (a,), z = self.kernel
            inner = evaluate(f, {z: []}, {a: np.array([x[0]])})[0][z][0]
        finally:
            self.depth -= 1
        return np.array([inner - x[0] * x[0] - 2.0 * x.sum() + 1.0, x.sum()])


@pytest.mark.parametrize("same_kernel_set", [True, False], ids=["same kernel set", "another kernel set"])
@pytest.mark.parametrize("threads", [1, 3])
def test_an_override_evaluating_a_kernel_that_calls_it_again_is_called_again(same_kernel_set, threads):
    function = Nested()
    outer = record(function, 1.5, 0.25)
    function.kernel = outer if same_kernel_set else record(function, 1.5, 0.25)
    f, (a,), z = outer
    x = np.array([0.5, -1.0, 2.0, 3.0, 4.5])
    values, gradients, _ = evaluate(f, {z: [a]}, {a: x}, ThreadPool(threads))
    # No derivative flows through the external function: dz/dx0 = g.
    np.testing.assert_allclose(values[z], x * (x + 1.0) + 2.0 * (x + 0.25), rtol=1e-13)
    np.testing.assert_allclose(gradients[z][a], x + 1.0, rtol=1e-13)


class SuperCall(VectorFunction):
    def func(self, x):
        return super().func(x)


class SuperCallFromHelper(VectorFunction):
    def func(self, x):
        return self.helper(x)

    def helper(self, x):
        return VectorFunction.func(self, x)


def test_the_native_method_called_explicitly_calls_the_override():
    class Tripled(VectorFunction):
        def func(self, x):
            return 3.0 * x

    x = np.array([1.0, 2.0])
    np.testing.assert_array_equal(VectorFunction.func(Tripled(), x), [3.0, 6.0])


@pytest.mark.parametrize("cls", [SuperCall, SuperCallFromHelper])
def test_an_override_calling_the_native_method_finds_no_function(cls):
    with pytest.raises(RuntimeError, match=r"^Tried to call pure virtual function \"VectorFunction::func\"$"):
        cls().func(np.ones(1))
    with pytest.raises(RuntimeError, match=r"^Tried to call pure virtual function \"VectorFunction::func\"$"):
        ExternalFunction(cls(), [1.0])


@pytest.mark.parametrize("result, values", [
    (lambda x: [1, 2], [1.0, 2.0]),                                  # a list of ints, cast
    (lambda x: np.float32(2.5), [2.5]),                               # 0-dimensional: one value
    (lambda x: np.array([[1.0, 2.0], [3.0, 4.0]]), [1.0, 2.0, 3.0, 4.0]),  # flattened in C order
    (lambda x: np.arange(8.0)[::-3], [7.0, 4.0, 1.0]),                # strided
    (lambda x: np.asfortranarray(np.arange(6.0).reshape(2, 3)), [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]),
    (lambda x: np.zeros(0), []),
], ids=["list", "scalar", "matrix", "strided", "fortran", "empty"])
def test_results_of_any_shape_are_read_in_c_order(result, values):
    class Shaped(VectorFunction):
        def func(self, x):
            return result(x)

    assert [r.val() for r in ExternalFunction(Shaped(), [1.0])] == values


def test_unconvertible_results_raise_numpys_error():
    class Text(VectorFunction):
        def func(self, x):
            return "abc"

    with pytest.raises(ValueError, match="could not convert"):
        ExternalFunction(Text(), [1.0])


# A func that falls off its end returns None, which numpy would read as one NaN.
def test_a_result_of_none_is_refused_while_recording_and_in_the_kernels():
    class Partial(VectorFunction):
        def func(self, x):
            if x[0] > 0.0:
                return np.array([np.log(x[0])])

    with pytest.raises(TypeError, match="VectorFunction.func returned None instead of its values"):
        ExternalFunction(Partial(), [-1.0])
    f = Functions()
    f.start_recording()
    x = idouble(2.0)
    ax = x.mark_as_input()
    r = ExternalFunction(Partial(), [x])[0].mark_as_output()
    f.stop_recording()
    values = evaluate(f, {r: []}, {ax: np.array([1.0, 2.0])})[0][r]
    np.testing.assert_array_equal(values, np.log([1.0, 2.0]))
    for threads in (1, 3):
        with pytest.raises(TypeError, match="VectorFunction.func returned None instead of its values"):
            evaluate(f, {r: []}, {ax: np.array([1.0, -2.0, 3.0, 4.0, 5.0])}, ThreadPool(threads))


def test_a_call_without_outputs_is_recorded_and_called():
    class Observer(VectorFunction):
        def __init__(self):
            super().__init__()
            self.seen = []

        def func(self, x):
            self.seen.append(x[0])
            return np.zeros(0)

    observer = Observer()
    f = Functions()
    f.start_recording()
    x = idouble(1.0)
    ax = x.mark_as_input()
    assert ExternalFunction(observer, [x]) == []
    rz = (x + 1.0).mark_as_output()
    f.stop_recording()
    evaluate(f, {rz: []}, {ax: np.array([5.0, 6.0, 7.0])})
    # Spare lanes of the last batch repeat its last sample.
    assert observer.seen == [1.0, 5.0, 6.0, 7.0, 7.0]


def test_all_lanes_of_a_batch_share_one_argument_array():
    class Keeper(VectorFunction):
        def __init__(self):
            super().__init__()
            self.arguments = []

        def func(self, x):
            self.arguments.append((x, x[1]))
            return x[:1] * 2.0

    keeper = Keeper()
    f = Functions()
    f.start_recording()
    x, y = idouble(1.0), idouble(0.0)
    ax, ay = x.mark_as_input(), y.mark_as_input()
    (g,) = ExternalFunction(keeper, [y, x])
    rg = g.mark_as_output()
    f.stop_recording()
    values = evaluate(f, {rg: []}, {ax: np.arange(4.0), ay: 3.0})[0]
    np.testing.assert_array_equal(values[rg], 6.0)
    lanes = keeper.arguments[1:]
    assert [seen for _, seen in lanes] == [0.0, 1.0, 2.0, 3.0]
    assert all(array is lanes[0][0] for array, _ in lanes)
    np.testing.assert_array_equal(lanes[0][0], [3.0, 3.0])  # the last lane's values


def test_random_inputs_among_the_items(recording):
    r = mark_variable_as_random_input(0.5)
    (g, h) = ExternalFunction(Counted(), [r, 2.0])
    assert g.is_active() and h.is_active()


THREADED = """
    import numpy as np
    from _qivo_core import ExternalFunction, Functions, ThreadPool, VectorFunction, evaluate, idouble

    class Lanes(VectorFunction):
        def func(self, x):
            if x[0] > 1e6:
                raise ZeroDivisionError(f"lane {x[0]:g}")
            if x[0] < -1e7:
                return np.array([x[0], x[1], 0.0])  # one value too many
            if x[0] < -1e6:
                return np.array([x[0]])  # one value short
            return np.array([np.tanh(x[0]) * x[1], x[0] - x[1]])

    f = Functions()
    f.start_recording()
    x, y = idouble(0.5), idouble(1.5)
    ax, ay = x.mark_as_input(), y.mark_as_input()
    g, h = ExternalFunction(Lanes(), [x, y])
    rz = (g * y + h * x).mark_as_output()
    f.stop_recording()

    n = 4099
    xs, ys = np.linspace(-3.0, 3.0, n), np.cos(np.arange(n))
    want = np.tanh(xs) * ys * ys + (xs - ys) * xs
    runs = {}
    for threads in (1, 2, 8):
        values, grads, errors = evaluate(f, {rz: [ax, ay]}, {ax: xs, ay: ys}, ThreadPool(threads))
        np.testing.assert_allclose(values[rz], want, rtol=1e-14, atol=1e-14)
        np.testing.assert_array_equal(grads[rz][ax], xs - ys)
        np.testing.assert_array_equal(grads[rz][ay], np.tanh(xs) * ys)
        runs[threads] = (values[rz], grads[rz][ax], grads[rz][ay])
        for k in range(3):
            assert np.array_equal(runs[threads][k], runs[1][k])

        for bad, error in ((2e6, ZeroDivisionError), (-2e6, ValueError), (-2e7, ValueError)):
            for where in (0, n // 2, n - 1):
                broken = xs.copy()
                broken[where] = bad
                try:
                    evaluate(f, {rz: [ax, ay]}, {ax: broken, ay: ys}, ThreadPool(threads))
                except error as e:
                    print(threads, type(e).__name__, e)
                else:
                    raise AssertionError("no error")
        # The threads are clear again: the next evaluation succeeds.
        assert np.array_equal(evaluate(f, {rz: []}, {ax: xs, ay: ys}, ThreadPool(threads))[0][rz], runs[1][0])
"""


def test_threads_equal_one_thread_and_callback_errors_are_raised_after_the_join():
    out = run_isolated(THREADED).splitlines()
    lines = [line for line in out if line != "pyExternalFunction "]
    short = "ValueError ExternalFunction: func returned 1 values, fewer than the 2 outputs of the recorded call"
    long = "ValueError ExternalFunction: func returned 3 values, more than the 2 outputs of the recorded call"
    assert lines == [f"{t} {e}" for t in (1, 2, 8)
                     for e in ["ZeroDivisionError lane 2e+06"] * 3 + [short] * 3 + [long] * 3]


def test_kernel_sets_with_external_functions_outlive_nothing_at_exit():
    # Kept in the recording's list and in a kernel set alive at exit: the interpreter
    # finalises first, and the references are then left alone.
    out = run_isolated("""
        import threading
        import numpy as np
        from _qivo_core import ExternalFunction, Functions, VectorFunction, idouble

        class Twice(VectorFunction):
            def func(self, x):
                return 2.0 * x

        def record():
            f = Functions()
            f.start_recording()
            x = idouble(1.0)
            x.mark_as_input()
            ExternalFunction(Twice(), [x])[0].mark_as_output()
            f.stop_recording()
            return f

        kept = record()
        thread = threading.Thread(target=record)  # its list goes with the thread
        thread.start()
        thread.join()
        print("done")
    """)
    assert out.splitlines()[-1] == "done"


def test_a_thread_that_ends_leaves_its_functions_to_the_next_holder_of_the_interpreter():
    # A thread's own list ends after its Python thread state. Taking the interpreter there
    # aborts the process if shutdown begins meanwhile, so the instance is released later by
    # a thread that holds the interpreter (here the next recorded call), where its
    # finaliser runs.
    released_in = []

    class Noted(Counted):
        def __del__(self):
            released_in.append(threading.current_thread().name)

    thread = threading.Thread(target=lambda: record(Noted(), 1.5, 0.25))
    thread.start()
    thread.join()
    deadline = time.monotonic() + 30
    while not released_in and time.monotonic() < deadline:
        record(Counted(), 1.5, 0.25)
        gc.collect()
        time.sleep(0.01)
    assert released_in == [threading.current_thread().name]


def _record_with_finalised_functions(kernel, calls, finaliser):
    """Records z = x + 2x + 2x + ... over `calls` external functions held by nothing but the recording; each one's
    __del__ runs `finaliser`."""

    class Finalised(VectorFunction):
        def func(self, x):
            return np.array([2.0 * x[0]])

        def __del__(self):
            finaliser()

    kernel.start_recording()
    x = idouble(1.5)
    ax = x.mark_as_input()
    z = x
    for _ in range(calls):
        (y,) = ExternalFunction(Finalised(), [x])
        z = z + y
    rz = z.mark_as_output()
    kernel.stop_recording()
    return ax, rz


@pytest.mark.parametrize("calls", [1, 4])
@pytest.mark.parametrize("released_by", ["the next start on the thread", "the kernel set's next stop"])
def test_functions_released_by_a_start_or_stop_meet_a_finished_step(released_by, calls, capfd):
    """A function's finaliser that records finds the start or stop that releases it complete: a start has begun
    its recording (another start is refused), a stop has ended it (another recording can be made)."""
    other, events = Functions(), []

    def finaliser():
        try:
            other.start_recording()
            y = idouble(2.0)
            y.mark_as_input()
            (y * 3.0).mark_as_output()
            other.stop_recording()
            events.append("recorded")
        except RuntimeError as e:
            events.append(str(e))

    k = Functions()
    _record_with_finalised_functions(k, calls, finaliser)
    g = Functions()
    if released_by == "the next start on the thread":
        del k  # the thread's list of the recording's functions holds them now
        g.start_recording()
        want = ["QIVO:Attempt to start recording while already recording"] * calls
    else:
        # A recording on the thread in between empties its list: the kernel set holds them now.
        g.start_recording()
        g.stop_recording()
        g = k
        g.start_recording()
        want = ["recorded"] * calls
    x = idouble(3.0)
    ax = x.mark_as_input()
    rz = (x * x).mark_as_output()
    g.stop_recording()
    assert events == want
    np.testing.assert_array_equal(evaluate(g, {rz: [ax]}, {ax: np.array([1.0, 2.0])})[1][rz][ax], [2.0, 4.0])
    # Both kernel sets record on as ever.
    for kernel in (other, g):
        kernel.start_recording()
        kernel.stop_recording()
    capfd.readouterr()
