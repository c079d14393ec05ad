import re
import threading

import numpy as np
import pytest

from _qivo_core import (Argument, ErrorBuffer, ErrorCollectionMode, Functions, Result, ThreadPool,
                        VectorFunctionWithAD, VectorFunctionWithJacobian, _evaluate_matrix_inputs, evaluate,
                        evaluate_sums, idouble, mark_variable_as_random_input)
from isolated import run_isolated


def f_plain(x, y):
    return (x * y + x / y) * (x - y) + y


def dfdx(x, y):
    return (y + 1 / y) * (x - y) + (x * y + x / y)


def dfdy(x, y):
    return (x - x / (y * y)) * (x - y) - (x * y + x / y) + 1


@pytest.fixture(scope="module")
def recorded():
    """f(x, y) recorded once: the kernel set and the handles of x, y, z = f(x, y) and w = x y."""
    f = Functions()
    f.start_recording()
    x, y = idouble(0.5), idouble(2.0)
    ax, ay = x.mark_as_input(), y.mark_as_input()
    z = f_plain(x, y)
    w = x * y
    rz, rw = z.mark_as_output(), w.mark_as_output()
    f.stop_recording()
    return f, ax, ay, rz, rw


def xs_of(n):
    return np.linspace(-1.5, 2.5, n) + 0.01 * np.sin(np.arange(n))


@pytest.mark.parametrize("n", [1, 3, 4, 5, 1000, 100003])
def test_values_and_derivatives_equal_the_closed_forms(recorded, n):
    f, ax, ay, rz, rw = recorded
    xs = xs_of(2 * n)[::-2]  # reversed and strided
    y = np.float64(1.25)  # 0-dimensional: the same in every sample
    values, grads, errors = evaluate(f, {rz: [ax, ay], rw: [ay]}, {ax: xs, ay: np.asarray(y)})
    np.testing.assert_array_equal(values[rz], f_plain(xs, y))
    np.testing.assert_array_equal(values[rw], xs * y)
    np.testing.assert_allclose(grads[rz][ax], dfdx(xs, y), rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(grads[rz][ay], dfdy(xs, y), rtol=1e-13, atol=1e-13)
    np.testing.assert_array_equal(grads[rw][ay], xs)
    assert values[rz].shape == (n,) and values[rz].dtype == np.float64
    assert errors.total_elements == n and errors.size() == 0

    means, mean_grads, sum_errors = evaluate_sums(f, {rz: [ax, ay], rw: [ay]}, {ax: xs, ay: y}, ThreadPool(3))
    assert means[rz].shape == (1,) and mean_grads[rz][ax].shape == (1,)
    np.testing.assert_allclose(means[rz][0], values[rz].mean(), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(mean_grads[rz][ax][0], grads[rz][ax].mean(), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(mean_grads[rz][ay][0], grads[rz][ay].mean(), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(mean_grads[rw][ay][0], xs.mean(), rtol=1e-12, atol=1e-12)
    assert sum_errors.total_elements == n


@pytest.mark.parametrize("n", [1, 5, 1000, 100003])
def test_results_do_not_depend_on_the_thread_count(recorded, n):
    f, ax, ay, rz, rw = recorded
    inputs = {ax: xs_of(n), ay: np.full(n, 0.75) + np.cos(np.arange(n))}
    requests = {rz: [ax, ay], rw: []}
    v1, g1, _ = evaluate(f, requests, inputs)
    for threads in (2, 3, 8):
        v, g, e = evaluate(f, requests, inputs, ThreadPool(threads))
        for r in (rz, rw):
            np.testing.assert_array_equal(v[r], v1[r])
        for a in (ax, ay):
            np.testing.assert_array_equal(g[rz][a], g1[rz][a])
        assert e.total_elements == n
        # The sums differ from the one-thread sums only in the order of addition.
        s, sg, _ = evaluate_sums(f, requests, inputs, ThreadPool(threads))
        np.testing.assert_allclose(s[rz][0], v1[rz].mean(), rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(sg[rz][ay][0], g1[rz][ay].mean(), rtol=1e-12, atol=1e-12)


def test_sums_of_one_thread_follow_the_sample_order(recorded):
    f, ax, ay, rz, _ = recorded
    xs = xs_of(37)
    v, g, _ = evaluate(f, {rz: [ax]}, {ax: xs, ay: 2.0})
    s, sg, _ = evaluate_sums(f, {rz: [ax]}, {ax: xs, ay: 2.0})
    total = 0.0
    for value in v[rz]:
        total += value
    assert s[rz][0] == total / 37


def test_outputs_and_their_keys(recorded):
    f, ax, ay, rz, rw = recorded
    xs = xs_of(9)
    values, grads, errors = evaluate(f, {rw: [ay, ax, ay], rz: []}, {ay: 3.0, ax: xs})
    # New handles equal to the caller's, in ascending slot order.
    assert list(values) == sorted([rz, rw], key=hash) and list(grads) == [rw]
    assert all(k == orig and k is not orig for k, orig in zip(values, sorted([rz, rw], key=hash)))
    assert list(grads[rw]) == [ax, ay]
    # Both gradient entries are column views of one (N, 3) matrix; a repeated argument
    # owns its last column, and the column it leaves is zero.
    gx, gy = grads[rw][ax], grads[rw][ay]
    assert gx.base is gy.base and gx.base.shape == (9, 3) and gx.strides == (24,)
    np.testing.assert_array_equal(gx, 3.0)
    np.testing.assert_array_equal(gy, xs)
    np.testing.assert_array_equal(gx.base[:, 0], 0.0)
    assert errors.total_elements == 9


def test_large_results_stay_right_when_their_memory_serves_later_calls(recorded):
    # Results of a megabyte and more live in memory that a dropped result hands on to the
    # next call: a kept result must not change, and a reused block must be written in full.
    f, ax, ay, rz, rw = recorded
    n = (1 << 17) + 3
    requests = {rw: [ay, ax, ay], rz: [ax, ay]}

    def check(result, xs, y):
        values, grads, _ = result
        np.testing.assert_array_equal(values[rw], xs * y)
        np.testing.assert_array_equal(grads[rw][ax], y)
        np.testing.assert_array_equal(grads[rw][ay], xs)
        np.testing.assert_array_equal(grads[rw][ax].base[:, 0], 0.0)
        np.testing.assert_allclose(grads[rz][ax], dfdx(xs, y), rtol=1e-13, atol=1e-13)

    kept_xs = xs_of(n)
    kept = evaluate(f, requests, {ax: kept_xs, ay: 2.0})
    for i, threads in enumerate([1, 3, 1]):
        xs = xs_of(n) * (i + 2) - 1.0
        check(evaluate(f, requests, {ax: xs, ay: 0.5 + i}, ThreadPool(threads)), xs, 0.5 + i)
        check(kept, kept_xs, 2.0)
    grads = kept[1]
    del kept  # the values go back; the gradient matrices stay alive through their column views
    again = evaluate(f, requests, {ax: xs_of(n) + 1.0, ay: 2.0})
    check(again, xs_of(n) + 1.0, 2.0)
    np.testing.assert_array_equal(grads[rw][ay], kept_xs)
    assert again[0][rw].flags.writeable and again[0][rw].flags.c_contiguous


def test_an_argument_the_result_does_not_read_has_zero_derivatives(recorded):
    f, ax, ay, rz, rw = recorded
    g = evaluate(f, {rw: [Argument(hash(rz))]}, {ax: xs_of(6), ay: 1.0})[1]
    np.testing.assert_array_equal(g[rw][Argument(hash(rz))], 0.0)


def test_only_broadcast_inputs_or_none_make_one_sample(recorded):
    f, ax, ay, rz, _ = recorded
    v, g, e = evaluate(f, {rz: [ax]}, {ax: 1.5, ay: np.float32(2.0)})
    assert v[rz].shape == (1,) and v[rz][0] == f_plain(1.5, 2.0) and e.total_elements == 1
    v, g, e = evaluate(f, {}, {})
    assert v == {} and g == {} and e.total_elements == 1


def test_inputs_are_converted_to_float64(recorded):
    f, ax, ay, rz, _ = recorded
    v = evaluate(f, {rz: []}, {ax: [1, 2, 3], ay: np.array([2, 4, 8], dtype=np.int32)})[0]
    np.testing.assert_array_equal(v[rz], f_plain(np.array([1.0, 2, 3]), np.array([2.0, 4, 8])))
    with pytest.raises(TypeError):
        evaluate(f, {rz: []}, {ax: np.array(["a", "b"])})
    with pytest.raises(TypeError):
        evaluate(f, {rz: []}, {ax: object()})


class _Marked(np.ndarray):
    """An ndarray subclass: taken through numpy's conversion rather than as it is."""


@pytest.mark.parametrize("make", [
    lambda a: a,
    lambda a: a.astype(np.float32),
    lambda a: a.astype(">f8"),
    lambda a: np.repeat(a, 2)[::2],
    lambda a: np.repeat(a, 2)[::-2][::-1],
    lambda a: a.view(_Marked),
    lambda a: np.ma.masked_array(a),
    lambda a: a.tolist(),
    lambda a: tuple(a.tolist()),
])
def test_every_form_of_a_float64_input_gives_the_same_bits(recorded, make):
    f, ax, ay, rz, _ = recorded
    x, y = np.linspace(0.5, 3.0, 9), np.linspace(1.0, 2.0, 9)
    want_v, want_g, _ = evaluate(f, {rz: [ax, ay]}, {ax: x, ay: y})
    v, g, _ = evaluate(f, {rz: [ax, ay]}, {ax: make(x), ay: make(y)})
    np.testing.assert_array_equal(v[rz].view(np.uint64), want_v[rz].view(np.uint64))
    for a in (ax, ay):
        np.testing.assert_array_equal(g[rz][a].view(np.uint64), want_g[rz][a].view(np.uint64))


@pytest.mark.parametrize("inputs, message", [
    (lambda ax, ay: {ax: np.ones((2, 2)), ay: np.ones(4)}, "vector inputs must be single dimension"),
    (lambda ax, ay: {ax: np.ones(3), ay: np.ones((3, 1))}, "vector inputs must be single dimension"),
    (lambda ax, ay: {ax: np.ones(1), ay: np.ones(7)}, "vector inputs must have same size"),
    (lambda ax, ay: {ax: np.ones(3), ay: np.ones(4)}, "vector inputs must have same size"),
    (lambda ax, ay: {ax: np.ones(0), ay: 1.0}, "vector inputs must not be empty"),
    (lambda ax, ay: {ax: np.ones(3), Argument(10**6): np.ones(3)},
     r"Arg\(1000000\) is not a variable of this kernel set"),
])
def test_shape_and_size_mismatches_raise_value_error(recorded, inputs, message):
    f, ax, ay, rz, _ = recorded
    for fn in (evaluate, evaluate_sums):
        with pytest.raises(ValueError, match=f"^{message}"):
            fn(f, {rz: [ax]}, inputs(ax, ay))


def test_two_to_the_31_samples_are_refused(recorded):
    f, ax, ay, rz, _ = recorded
    # A view of one element, 2^31 times: no memory behind it.
    huge = np.lib.stride_tricks.as_strided(np.ones(1), shape=(2**31,), strides=(0,))
    for fn in (evaluate, evaluate_sums):
        with pytest.raises(ValueError, match="^vector inputs must have fewer than 2\\^31 samples$"):
            fn(f, {rz: [ax]}, {ax: huge, ay: 1.0})


def test_handles_outside_the_kernel_set_raise_value_error(recorded):
    f, ax, ay, rz, _ = recorded
    with pytest.raises(ValueError, match=r"^Res\(99999\) is not a variable of this kernel set \(its work array"):
        evaluate(f, {Result(99999): []}, {ax: 1.0})
    with pytest.raises(ValueError, match=r"^Arg\(99999\) is not a variable"):
        evaluate_sums(f, {rz: [ax, Argument(99999)]}, {ax: 1.0})


def mark_on_a_thread_that_does_not_record():
    out = []
    t = threading.Thread(target=lambda: out.append(idouble(1.0).mark_as_input()))
    t.start()
    t.join(timeout=60)
    return out[0]


# Uses of a handle by every evaluator: (name, call with the handle as an input, or None, and
# as a requested result).
SCRATCH_HANDLE_USES = [
    ("evaluate input", lambda f, ax, rz, a: evaluate(f, {rz: [ax]}, {ax: 1.0, a: np.ones(3)})),
    ("evaluate argument", lambda f, ax, rz, a: evaluate(f, {rz: [ax, a]}, {ax: 1.0})),
    ("evaluate_sums argument", lambda f, ax, rz, a: evaluate_sums(f, {rz: [a]}, {ax: 1.0})),
    ("matrix input", lambda f, ax, rz, a: _evaluate_matrix_inputs(f, [(rz, [])], [([a], np.ones((5, 1)))], 1)),
    ("matrix argument", lambda f, ax, rz, a: _evaluate_matrix_inputs(f, [(rz, [[a]])], [([ax], np.ones((5, 1)))], 1)),
    ("VectorFunctionWithAD argument", lambda f, ax, rz, a: VectorFunctionWithAD(f, [a], [rz]).evaluate(np.ones((1, 1)))),
    ("VectorFunctionWithJacobian argument",
     lambda f, ax, rz, a: VectorFunctionWithJacobian(f, [a], [], [rz]).eval(np.zeros(1))),
]


@pytest.mark.parametrize("use", SCRATCH_HANDLE_USES, ids=lambda u: u[0])
@pytest.mark.parametrize("handle", [mark_on_a_thread_that_does_not_record, lambda: Argument(5)],
                         ids=["mark where the thread does not record", "Argument(5)"])
def test_handles_of_scratch_slots_are_refused(recorded, use, handle):
    """Slots 0 to 5 hold the kernels' scratch values: a handle naming one (a mark made where
    the thread does not record hands out slot 0) names no variable."""
    f, ax, ay, rz, _ = recorded
    a = handle()
    with pytest.raises(ValueError, match="^" + re.escape(repr(a)) + r" is not a variable of this kernel set \(slots 0 to 5"):
        use[1](f, ax, rz, a)


@pytest.mark.parametrize("fn", [evaluate, evaluate_sums])
def test_results_of_scratch_slots_are_refused(recorded, fn):
    f, ax, ay, rz, _ = recorded
    with pytest.raises(ValueError, match=r"^Res\(0\) is not a variable of this kernel set \(slots 0 to 5"):
        fn(f, {Result(0): []}, {ax: 1.0})


@pytest.mark.parametrize("threads", [0, -1, -(2**31)])
def test_thread_pools_without_threads_are_refused(recorded, threads):
    f, ax, ay, rz, _ = recorded
    for fn in (evaluate, evaluate_sums):
        with pytest.raises(ValueError, match=f"^ThreadPool must have at least one thread, not {threads}$"):
            fn(f, {rz: [ax]}, {ax: np.ones(5)}, ThreadPool(threads))


def test_wrong_argument_types_raise_type_error(recorded):
    f, ax, ay, rz, _ = recorded
    bad_calls = [
        (f, {rz: [ax]}, {1: np.ones(2)}),           # an int as input key
        (f, {rz: [ax]}, {rz: np.ones(2)}),          # a Result as input key
        (f, {ax: [ax]}, {ax: np.ones(2)}),          # an Argument as request key
        (f, {rz: [rz]}, {ax: np.ones(2)}),          # a Result in the list
        (f, {rz: [None]}, {ax: np.ones(2)}),
        (f, {None: []}, {ax: np.ones(2)}),
        (f, {rz: ax}, {ax: np.ones(2)}),            # no list
        (f, [(rz, [ax])], {ax: np.ones(2)}),        # no dict
        (f, {rz: [ax]}, [(ax, np.ones(2))]),
        (f, {rz: [ax]}, {ax: np.ones(2)}, None),
        (f, {rz: [ax]}, {ax: np.ones(2)}, 4),
        (f, {rz: [ax]}, {ax: np.ones(2)}, ThreadPool(1), None),
        (f, {rz: [ax]}, {ax: np.ones(2)}, ThreadPool(1), 1),
        (object(), {rz: [ax]}, {ax: np.ones(2)}),
        (f, {rz: [ax]}),                            # Inputs missing
    ]
    for args in bad_calls:
        for fn in (evaluate, evaluate_sums):
            with pytest.raises(TypeError):
                fn(*args)
    with pytest.raises(TypeError, match="not initialised"):
        evaluate(Functions.__new__(Functions), {}, {})
    with pytest.raises(TypeError, match="not initialised"):
        evaluate(f, {}, {}, ThreadPool.__new__(ThreadPool))


def test_kernel_sets_that_cannot_run_raise_runtime_error():
    with pytest.raises(RuntimeError, match="^QIVO:Cannot evaluate None: a Functions object is needed$"):
        evaluate(None, {}, {})
    with pytest.raises(RuntimeError, match="^QIVO:Cannot evaluate a kernel set without a finished recording$"):
        evaluate(Functions(), {}, {})
    f = Functions()
    f.start_recording()
    try:
        with pytest.raises(RuntimeError, match="^QIVO:Cannot evaluate while recording is active"):
            evaluate_sums(f, {}, {})
    finally:
        f.stop_recording()
    evaluate(f, {}, {})
    # Random inputs come from a caller's array that evaluation does not supply.
    f.start_recording()
    r = (mark_variable_as_random_input(1.0) * 2.0).mark_as_output()
    f.stop_recording()
    with pytest.raises(RuntimeError, match="^QIVO:Cannot evaluate a kernel set that requires random variables$"):
        evaluate(f, {r: []}, {})


def test_keyword_arguments_and_defaults(recorded):
    f, ax, ay, rz, _ = recorded
    v, _, e = evaluate(Functions=f, Requests={rz: []}, Inputs={ax: np.ones(3), ay: 2.0}, Pool=ThreadPool(2),
                       error_mode=ErrorCollectionMode.ALL_CHECKS)
    np.testing.assert_array_equal(v[rz], f_plain(1.0, 2.0))
    assert isinstance(e, ErrorBuffer) and e.size() == 0
    defaults = evaluate.__doc__.split("Pool: _qivo_core.ThreadPool = ")[1]
    assert "error_mode: _qivo_core.ErrorCollectionMode = <ErrorCollectionMode.NONE: 0>" in defaults


def test_two_python_threads_evaluate_one_kernel_set_at_once():
    out = run_isolated("""
        import threading
        import numpy as np
        from _qivo_core import Functions, ThreadPool, evaluate, evaluate_sums, idouble

        f = Functions()
        f.start_recording()
        x, y = idouble(0.5), idouble(2.0)
        ax, ay = x.mark_as_input(), y.mark_as_input()
        z = (x * y + x / y) * (x - y) + y
        rz = z.mark_as_output()
        f.stop_recording()

        results, barrier = {}, threading.Barrier(2)
        def work(name, shift, threads):
            xs = np.linspace(0.0, 1.0, 200001) + shift
            barrier.wait()
            for _ in range(5):
                v, g, _ = evaluate(f, {rz: [ax, ay]}, {ax: xs, ay: 1.5}, ThreadPool(threads))
                s, _, _ = evaluate_sums(f, {rz: [ax]}, {ax: xs, ay: 1.5}, ThreadPool(threads))
            want = (xs * 1.5 + xs / 1.5) * (xs - 1.5) + 1.5
            results[name] = bool(np.array_equal(v[rz], want) and abs(s[rz][0] - want.mean()) < 1e-9)

        threads = [threading.Thread(target=work, args=("a", 0.0, 1)), threading.Thread(target=work, args=("b", 3.0, 4))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(results["a"], results["b"])
    """)
    assert out.split() == ["True", "True"]


# Changes that the caller's own code, run while evaluate converts an entry, makes to the dicts
# of the call: the evaluation uses each dict as it was when its conversion began. (Requests are
# converted before Inputs, so a request's list can only change the requests unseen.)
DICT_CHANGES = {
    "inputs cleared": lambda inputs, requests, args: inputs.clear(),
    "another input removed": lambda inputs, requests, args: inputs.pop(args[2]),
    "another input replaced": lambda inputs, requests, args: inputs.__setitem__(args[3], 100.0),
    "inputs added": lambda inputs, requests, args: inputs.update({Argument(1000 + j): 0.0 for j in range(50)}),
    "requests cleared": lambda inputs, requests, args: requests.clear(),
}


@pytest.mark.parametrize("hook, change", [("__array__", change) for change in DICT_CHANGES] +
                         [("__getitem__ of a request's list", "requests cleared")])
def test_the_callers_code_changing_the_dicts_during_the_call_changes_nothing(hook, change):
    f = Functions()
    f.start_recording()
    xs = [idouble(1.0) for _ in range(5)]
    args = [x.mark_as_input() for x in xs]
    r = sum((x * (i + 1) for i, x in enumerate(xs)), idouble(0.0)).mark_as_output()
    f.stop_recording()
    inputs, requests, changed = {}, {}, []

    def change_once():
        if not changed:
            changed.append(1)
            DICT_CHANGES[change](inputs, requests, args)

    class Samples:
        def __array__(self, dtype=None, copy=None):
            change_once()
            return np.array([1.0, 2.0])

    class Arguments(list):
        def __getitem__(self, i):
            change_once()
            return list.__getitem__(self, i)

    inputs.update({a: np.array([1.0, 2.0]) for a in args})
    if hook == "__array__":
        inputs[args[0]] = Samples()
        requests[r] = list(args)
    else:
        requests[r] = Arguments(args)
    values, gradients, _ = evaluate(f, requests, inputs)
    assert changed
    np.testing.assert_array_equal(values[r], [15.0, 30.0])
    for i, a in enumerate(args):
        np.testing.assert_array_equal(gradients[r][a], [i + 1.0, i + 1.0])
