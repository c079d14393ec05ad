import numpy as np
import pytest

from _qivo_core import (Argument, ErrorBuffer, ErrorCollectionMode, Functions, QIVOErrorCheck, Result,
                        _evaluate_matrix_inputs, idouble, register_error_with_args)
from isolated import run_isolated


# u = W x for a 2x3 matrix W and a 3-vector x; p = u0 u1 + s x0 and q = u0 / (1 + x1 x1).
def plain(x, W, s):
    u = np.einsum("bij,bj->bi", W, x)
    return u[:, 0] * u[:, 1] + s * x[:, 0], u[:, 0] / (1 + x[:, 1] * x[:, 1]), u


def derivatives(x, W, s):
    """dp/dx (B, 3), dp/dW (B, 2, 3), dp/ds (B,) and dq/dx (B, 3)."""
    p, q, u = plain(x, W, s)
    dp_du = np.stack([u[:, 1], u[:, 0]], axis=1)
    dp_dx = np.einsum("bi,bij->bj", dp_du, W)
    dp_dx[:, 0] += s
    dp_dW = dp_du[:, :, None] * x[:, None, :]
    d = 1 + x[:, 1] * x[:, 1]
    dq_dx = W[:, 0, :] / d[:, None]
    dq_dx[:, 1] -= u[:, 0] * 2 * x[:, 1] / d ** 2
    return dp_dx, dp_dW, x[:, 0], dq_dx


@pytest.fixture(scope="module")
def recorded():
    """The kernel set of p and q, and the handles of x (3,), W (2, 3), s, p and q as object arrays."""
    f = Functions()
    f.start_recording()
    x = [idouble(0.5 + i) for i in range(3)]
    W = [[idouble(0.1 * (i + j)) for j in range(3)] for i in range(2)]
    s = idouble(2.0)
    ax = np.array([v.mark_as_input() for v in x], dtype=object)
    aW = np.array([[v.mark_as_input() for v in row] for row in W], dtype=object)
    a_s = s.mark_as_input()
    u = [W[i][0] * x[0] + W[i][1] * x[1] + W[i][2] * x[2] for i in range(2)]
    rp = (u[0] * u[1] + s * x[0]).mark_as_output()
    rq = (u[0] / (1.0 + x[1] * x[1])).mark_as_output()
    f.stop_recording()
    return f, ax, aW, a_s, rp, rq


def samples(B, seed=1):
    rng = np.random.default_rng(seed)
    return rng.uniform(-2, 2, (B, 3)), rng.uniform(-1, 1, (B, 2, 3))


def request_of(ax, aW, a_s, rp, rq):
    return [(rp, [ax, aW, [a_s]]), (rq, [aW[1], ax])]


@pytest.mark.parametrize("B", [1, 3, 4, 5, 10, 1001])
def test_values_and_derivatives_equal_the_closed_forms(recorded, B):
    f, ax, aW, a_s, rp, rq = recorded
    x, W = samples(B)
    s = 0.75
    # x is read through a reversed, strided view; W comes as (B, 2, 3) beside handles of shape (2, 3).
    big = np.empty((2 * B, 3))
    big[::-2] = x
    inputs = [(ax, big[::-2]), (aW, W), (np.array([a_s], dtype=object), np.array([s]))]
    values, per_request, errors = _evaluate_matrix_inputs(f, request_of(ax, aW, a_s, rp, rq), inputs, 1)

    p, q, _ = plain(x, W, s)
    assert values.shape == (B, 2) and values.dtype == np.float64
    np.testing.assert_allclose(values[:, 0], p, rtol=1e-14, atol=1e-14)
    np.testing.assert_allclose(values[:, 1], q, rtol=1e-14, atol=1e-14)

    dp_dx, dp_dW, dp_ds, dq_dx = derivatives(x, W, s)
    (r0, args0, d0), (r1, args1, d1) = per_request
    assert r0 == rp and r0 is not rp and r1 == rq
    assert args0 == list(ax) + list(aW.ravel()) + [a_s] and args1 == list(aW[1]) + list(ax)
    assert d0.shape == (B, 10) and d1.shape == (B, 6)
    np.testing.assert_allclose(d0[:, :3], dp_dx, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(d0[:, 3:9], dp_dW.reshape(B, 6), rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(d0[:, 9], dp_ds, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(d1[:, 3:], dq_dx, rtol=1e-13, atol=1e-13)
    np.testing.assert_array_equal(d1[:, :3], 0.0)  # q does not read W[1]
    assert isinstance(errors, ErrorBuffer) and errors.total_elements == B and errors.size() == 0

    # The same bits on any number of threads.
    for threads in (2, 8):
        v, per, e = _evaluate_matrix_inputs(f, request_of(ax, aW, a_s, rp, rq), inputs, threads)
        np.testing.assert_array_equal(v, values)
        for (_, _, d), (_, _, want) in zip(per, per_request):
            np.testing.assert_array_equal(d, want)
        assert e.total_elements == B


def test_broadcast_pairs_feed_every_sample(recorded):
    f, ax, aW, a_s, rp, rq = recorded
    x, W = samples(10)
    # x feeds each sample; W[0] varies per sample, W[1] and s are the same in every sample.
    W[:, 1, :] = [0.3, -0.2, 0.9]
    inputs = [(ax, x), (aW[0], W[:, 0, :]), (aW[1], np.array([[0.3, -0.2, 0.9]])), (a_s, np.array([1.25]))]
    values, _, e = _evaluate_matrix_inputs(f, [(rp, []), (rq, [])], inputs, 3)
    p, q, _ = plain(x, W, 1.25)
    np.testing.assert_allclose(values, np.stack([p, q], axis=1), rtol=1e-14, atol=1e-14)
    assert e.total_elements == 10


def test_edge_shapes(recorded):
    f, ax, aW, a_s, rp, rq = recorded
    # No inputs: one sample, in which every input not fed reads 0.
    values, per, e = _evaluate_matrix_inputs(f, [(rp, [ax])], [], 1)
    assert values.shape == (1, 1) and per[0][2].shape == (1, 3) and e.total_elements == 1
    assert values[0, 0] == 0.0
    # A first dimension of 0: no batch, outputs without rows.
    values, per, e = _evaluate_matrix_inputs(f, [(rp, [ax])], [(ax, np.empty((0, 3))), (a_s, [2.0])], 2,
                                             ErrorCollectionMode.ALL_CHECKS)
    assert values.shape == (0, 1) and per[0][2].shape == (0, 3) and e.total_elements == 0 and e.size() == 0
    # A request with an empty list, one with an empty array, and an argument listed twice.
    x, W = samples(6)
    inputs = [(ax, x), (aW, W), (a_s, np.array([0.5]))]
    values, per, _ = _evaluate_matrix_inputs(f, [(rp, []), (rq, [np.empty((0,), dtype=object)]),
                                                 (rp, [[ax[0], a_s, ax[0]]])], inputs, 2)
    assert per[0][1] == [] and per[0][2].shape == (6, 0) and per[1][2].shape == (6, 0)
    assert per[2][1] == [ax[0], a_s, ax[0]]
    np.testing.assert_array_equal(per[2][2][:, 0], per[2][2][:, 2])
    np.testing.assert_allclose(per[2][2][:, 0], derivatives(x, W, 0.5)[0][:, 0], rtol=1e-13)
    # No requests at all.
    values, per, _ = _evaluate_matrix_inputs(f, [], inputs, 1)
    assert values.shape == (6, 0) and per == []


def test_checks_are_collected_per_sample():
    f = Functions()
    f.start_recording()
    x, y = idouble(1.0), idouble(1.0)
    handles = np.array([x.mark_as_input(), y.mark_as_input()], dtype=object)
    register_error_with_args(QIVOErrorCheck(x < y, "pair.py", 3, 0), "x=", x, " y=", y)
    r = (x - y).mark_as_output()
    f.stop_recording()
    xy = np.array([[1, 2], [3, 2], [0, 5], [4, 4], [6, 1], [0, 1]], dtype=float)
    for threads in (1, 2, 4):
        _, _, none = _evaluate_matrix_inputs(f, [(r, [])], [(handles, xy)], threads)
        assert none.size() == 0 and none.total_elements == 6
        _, _, errors = _evaluate_matrix_inputs(f, [(r, [])], [(handles, xy)], threads, ErrorCollectionMode.ERRORS_ONLY)
        assert [(d["batch_element"], d["message"]) for d in errors.get_all_checks()] == [
            (1, "x=3 y=2"), (3, "x=4 y=4"), (4, "x=6 y=1")]
        _, _, every = _evaluate_matrix_inputs(f, [(r, [])], [(handles, xy)], threads, ErrorCollectionMode.ALL_CHECKS)
        assert [d["is_error"] for d in every.get_all_checks()] == [False, True, False, True, True, False]
        assert every.get_all_checks()[0] == {"filename": "pair.py", "line": 3, "batch_element": 0,
                                             "context_chain": "", "message": "x=1 y=2", "is_error": False}


def test_first_dimensions_must_agree(recorded):
    f, ax, aW, a_s, rp, rq = recorded
    with pytest.raises(ValueError, match=r"^First input array dimension must be equal either to batch size, "
                                         r"or to one\.$"):
        _evaluate_matrix_inputs(f, [(rp, [])], [(ax, np.ones((10, 3))), (aW, np.ones((12, 2, 3)))], 1)
    with pytest.raises(ValueError, match=r"^First input array dimension must be equal"):
        _evaluate_matrix_inputs(f, [(rp, [])], [(ax, np.ones((1, 3))), (aW, np.ones((0, 6))), (a_s, np.ones(3))], 1)


def test_refusals(recorded):
    f, ax, aW, a_s, rp, rq = recorded
    good = [(ax, np.ones((5, 3)))]
    with pytest.raises(IndexError, match=r"^invalid axis: 0 \(ndim = 0\)$"):
        _evaluate_matrix_inputs(f, [(rp, [])], [(a_s, np.float64(1.0))], 1)
    # Element counts that do not fit (B, f), or f for a broadcast pair: numpy's reshape error.
    with pytest.raises(ValueError, match="cannot reshape array of size 10 into shape"):
        _evaluate_matrix_inputs(f, [(rp, [])], [(ax, np.ones((5, 2)))], 1)
    with pytest.raises(ValueError, match="cannot reshape array of size 2 into shape"):
        _evaluate_matrix_inputs(f, [(rp, [])], good + [(aW, np.ones((1, 2)))], 1)
    # Elements that are not Argument handles, in a request or in an input, whatever the thread count.
    for threads in (1, 4):
        with pytest.raises(RuntimeError, match="^element 1 of array 0 of request 0 is not an Argument but _qivo_core.Result$"):
            _evaluate_matrix_inputs(f, [(rp, [[ax[0], rp]])], good, threads)
        with pytest.raises(RuntimeError, match="^element 2 of the handle array of input 1 is not an Argument but str$"):
            _evaluate_matrix_inputs(f, [(rp, [])], good + [(np.array([ax[0], ax[1], "x"], dtype=object),
                                                            np.ones((5, 3)))], threads)
        with pytest.raises(RuntimeError, match="is not an Argument but NoneType$"):
            _evaluate_matrix_inputs(f, [(rp, [])], [(np.empty(3, dtype=object), np.ones((5, 3)))], threads)
    for threads in (0, -1, -(2**31)):
        with pytest.raises(ValueError, match=f"^num_threads must be at least 1, not {threads}$"):
            _evaluate_matrix_inputs(f, [(rp, [ax])], good, threads)
        # Without samples no batch runs: nothing to refuse.
        values, ((_, _, derivatives),), errors = _evaluate_matrix_inputs(f, [(rp, [ax])], [(ax, np.ones((0, 3)))],
                                                                         threads)
        assert values.shape == (0, 1) and derivatives.shape == (0, 3) and errors.size() == 0
    with pytest.raises(ValueError, match=r"^Arg\(100000\) is not a variable of this kernel set"):
        _evaluate_matrix_inputs(f, [(rp, [])], [([Argument(100000)], np.ones((5, 1)))], 1)
    with pytest.raises(ValueError, match=r"^Arg\(100000\) is not a variable of this kernel set"):
        _evaluate_matrix_inputs(f, [(rp, [[Argument(100000)]])], good, 1)
    with pytest.raises(ValueError, match=r"^Res\(100000\) is not a variable of this kernel set"):
        _evaluate_matrix_inputs(f, [(Result(100000), [])], good, 1)
    # A view of one element, 2^31 times: no memory behind it.
    huge = np.lib.stride_tricks.as_strided(np.ones(1), shape=(2**31, 1), strides=(0, 0))
    with pytest.raises(ValueError, match=r"^First input array dimension must be below 2\^31, not 2147483648$"):
        _evaluate_matrix_inputs(f, [(rp, [])], [(ax[:1], huge)], 1)


def test_kernel_sets_that_cannot_run_are_refused(recorded):
    with pytest.raises(RuntimeError, match="^QIVO:Cannot evaluate None: a Functions object is needed$"):
        _evaluate_matrix_inputs(None, [], [], 1)
    with pytest.raises(RuntimeError, match="^QIVO:Cannot evaluate a kernel set without a finished recording$"):
        _evaluate_matrix_inputs(Functions(), [], [], 1)
    g = Functions()
    g.start_recording()
    try:
        with pytest.raises(RuntimeError, match="^QIVO:Cannot evaluate while recording is active"):
            _evaluate_matrix_inputs(g, [], [], 1)
    finally:
        g.stop_recording()


def test_wrong_argument_types_raise_type_error(recorded):
    f, ax, aW, a_s, rp, rq = recorded
    good = [(ax, np.ones((5, 3)))]
    bad_calls = [
        (object(), [], good, 1),
        (f, {rp: []}, good, 1),              # a dict, not a list of pairs
        (f, [(ax, [])], good, 1),            # an Argument where a Result belongs
        (f, [(rp, 5)], good, 1),             # no list of arrays
        (f, [(rp, [])], [(ax, np.array(["a", "b"]))], 1),
        (f, [(rp, [])], [(ax,)], 1),
        (f, [(rp, [])], good, 1.0),
        (f, [(rp, [])], good, 2**31),
        (f, [(rp, [])], good, 1, None),
        (f, [(rp, [])], good, 1, 2),
        (f, [(rp, [])], good),               # num_threads missing
    ]
    for args in bad_calls:
        with pytest.raises(TypeError):
            _evaluate_matrix_inputs(*args)
    with pytest.raises(TypeError, match="not initialised"):
        _evaluate_matrix_inputs(f, [(rp, [[Argument.__new__(Argument)]])], good, 1)


def test_keyword_arguments_and_defaults(recorded):
    f, ax, aW, a_s, rp, rq = recorded
    values, _, e = _evaluate_matrix_inputs(f=f, request=[(rp, [])], inputs=[(ax, np.ones((2, 3)))], num_threads=2)
    assert values.shape == (2, 1) and e.size() == 0
    assert "error_mode: _qivo_core.ErrorCollectionMode = <ErrorCollectionMode.NONE: 0>" in _evaluate_matrix_inputs.__doc__


def test_python_callbacks_on_worker_threads():
    # A kernel that calls back into Python from every worker: the same bits on 1 and 4
    # threads, and a failing callback raised in the caller, never a deadlock or a crash.
    out = run_isolated("""
        import numpy as np
        from _qivo_core import ExternalFunction, Functions, VectorFunction, _evaluate_matrix_inputs, idouble

        class Cubed(VectorFunction):
            def func(self, x):
                if x[0] == 13.0:
                    raise ZeroDivisionError("at 13")
                return x ** 3

        f = Functions()
        f.start_recording()
        x = [idouble(1.0), idouble(2.0)]
        handles = np.array([v.mark_as_input() for v in x], dtype=object)
        cubes = ExternalFunction(Cubed(), x)
        r = (cubes[0] * x[1] + cubes[1]).mark_as_output()
        f.stop_recording()

        xs = np.stack([np.linspace(-2, 2, 1001), np.linspace(0, 1, 1001)], axis=1)
        one = _evaluate_matrix_inputs(f, [(r, [handles])], [(handles, xs)], 1)
        four = _evaluate_matrix_inputs(f, [(r, [handles])], [(handles, xs)], 4)
        print(np.array_equal(one[0][:, 0], xs[:, 0] ** 3 * xs[:, 1] + xs[:, 1] ** 3),
              np.array_equal(one[0], four[0]), np.array_equal(one[1][0][2], four[1][0][2]))
        xs[700, 0] = 13.0
        for threads in (1, 4):
            try:
                _evaluate_matrix_inputs(f, [(r, [])], [(handles, xs)], threads)
            except ZeroDivisionError as e:
                print(threads, e)
    """)
    lines = [line for line in out.splitlines() if line != "pyExternalFunction "]
    assert lines == ["True True True", "1 at 13", "4 at 13"]
