import ctypes

import numpy as np
import pytest

import _qivo_core
from _qivo_core import (Argument, ErrorCollectionMode, ExternalFunction, Functions, Result, VectorFunction,
                        VectorFunctionWithAD, VectorFunctionWithJacobian, idouble)
from isolated import run_isolated
from registered_checks import record_checked_kernel
from updated_outputs import closed_form, record_updated_inputs


@pytest.fixture(scope="module")
def recorded():
    """Outputs u = x0*x1*p + q and w = sin(x2) + x0/q over inputs x, a parameter p and a batch parameter q;
    a checkpoint between them splits the recording into two stages."""
    f = Functions()
    f.start_recording()
    x = [idouble(1.0 + k) for k in range(3)]
    args = [v.mark_as_input() for v in x]
    p, q = idouble(2.0), idouble(3.0)
    ap, aq = p.mark_as_input(), q.mark_as_input()
    ru = (x[0] * x[1] * p + q).mark_as_output()
    ctypes.CDLL(_qivo_core.__file__).CQIV_CheckPoint()
    rw = (x[2].sin() + x[0] / q).mark_as_output()
    f.stop_recording()
    return f, args, [ap], [aq], [ru, rw]


def _closed_form(x, p, q):
    x0, x1, x2 = x[:, 0], x[:, 1], x[:, 2]
    values = np.stack([x0 * x1 * p + q, np.sin(x2) + x0 / q], axis=1)
    zero = np.zeros_like(x0)
    jac = np.stack([np.stack([x1 * p, x0 * p, zero], axis=1),
                    np.stack([1 / q + zero, zero, np.cos(x2)], axis=1)], axis=1)
    return values, jac


@pytest.mark.parametrize("rows", [1, 3, 4, 5, 9, 1001])
@pytest.mark.parametrize("threads", [1, 2, 8])
def test_values_and_jacobian_of_every_row(recorded, rows, threads):
    f, args, params, batch_params, res = recorded
    vf = VectorFunctionWithAD(f, args, res, params, batch_params, threads)
    rng = np.random.default_rng(rows)
    x = rng.uniform(-2, 2, (rows, 3))
    q = rng.uniform(1, 2, (rows, 1))
    vf.set_params(np.array([1.5]))
    vf.set_batch_params(q)
    values, jac, errors = vf.evaluate(x)
    want, want_jac = _closed_form(x, 1.5, q[:, 0])
    assert values.shape == (rows, 2) and jac.shape == (rows, 2, 3)
    np.testing.assert_allclose(values, want, rtol=1e-15)
    np.testing.assert_allclose(jac, want_jac, rtol=1e-14)
    assert errors.size() == 0 and errors.total_elements == rows


def test_one_row_of_x_is_shared_by_the_rows_of_the_batch_parameters(recorded):
    f, args, params, batch_params, res = recorded
    vf = VectorFunctionWithAD(f, args, res, params, batch_params)
    vf.set_params(np.array([1.0]))
    q = np.arange(1.0, 7.0).reshape(6, 1)
    vf.set_batch_params(q)
    x = np.array([0.5, 2.0, 1.0])  # one dimension: one row
    values, jac, _ = vf.evaluate(x)
    want, want_jac = _closed_form(np.tile(x, (6, 1)), 1.0, q[:, 0])
    assert values.shape == (6, 2) and jac.shape == (6, 2, 3)
    np.testing.assert_allclose(values, want, rtol=1e-15)
    np.testing.assert_allclose(jac, want_jac, rtol=1e-14)


def test_parameters_and_batch_parameters_stay_until_set_again(recorded):
    f, args, params, batch_params, res = recorded
    vf = VectorFunctionWithAD(f, args, res, params, batch_params, 2)
    x = np.ones((5, 3))
    q = np.full((5, 1), 2.0)
    vf.set_params(np.array([10.0]))
    vf.set_batch_params(q)
    assert vf.evaluate(x)[0][:, 0].tolist() == [12.0] * 5
    assert vf.evaluate(x)[0][:, 0].tolist() == [12.0] * 5
    q[:] = 4.0  # the array itself, not a copy
    vf.set_params(np.array([20.0]))
    assert vf.evaluate(x)[0][:, 0].tolist() == [24.0] * 5



# The kept array given another dtype in place: its contents are read as numpy now sees them, as set_batch_params
# reads an array of that dtype, never as the bits of doubles.
@pytest.mark.parametrize("dtype, contents", [
    (np.int64, [4, -3, 7, 2, 1]),
    (">f8", [4.0, -3.5, 0.25, 1e300, -2.0]),
    (np.uint64, [3, 1, 2**53, 5, 6]),
    (np.dtype("f8", metadata={"unit": "m"}), [1.5, 2.5, 3.5, 4.5, 5.5]),
])
@pytest.mark.parametrize("threads", [1, 3])
def test_batch_parameters_given_another_dtype_are_read_as_such(recorded, dtype, contents, threads):
    f, args, params, batch_params, res = recorded
    vf = VectorFunctionWithAD(f, args, res, params, batch_params, threads)
    x = np.random.default_rng(5).uniform(-2, 2, (5, 3))
    q = np.full((5, 1), 2.0)
    vf.set_params(np.array([1.5]))
    vf.set_batch_params(q)
    vf.evaluate(x)
    q.dtype = dtype
    q[:, 0] = contents
    fresh = VectorFunctionWithAD(f, args, res, params, batch_params, threads)
    fresh.set_params(np.array([1.5]))
    fresh.set_batch_params(np.asarray(q, dtype=np.float64))
    for got, want in zip(vf.evaluate(x)[:2], fresh.evaluate(x)[:2]):
        np.testing.assert_array_equal(got, want)
    want_values, _ = _closed_form(x, 1.5, np.asarray(contents, dtype=np.float64))
    np.testing.assert_array_equal(vf.evaluate(x)[0][:, 0], want_values[:, 0])



# Inputs and parameters that the kernels update in place as outputs share their slots with those outputs: every call
# and every batch reads what it was given, never what an earlier run left there.
@pytest.mark.parametrize("threads", [1, 3])
def test_inputs_and_parameters_updated_in_place_are_read_as_given(threads):
    f, a, b, p, res = record_updated_inputs()
    vf = VectorFunctionWithAD(f, [a, b], res, [p], [], threads)
    rng = np.random.default_rng(3)
    for call, param in enumerate([10.0, 10.0, -2.5]):
        if call != 1:
            vf.set_params(np.array([param]))
        x = rng.uniform(-2, 2, (9, 2))
        values, jac, _ = vf.evaluate(x)
        for i, (xa, xb) in enumerate(x):
            want, want_jac = closed_form(xa, xb, param)
            np.testing.assert_allclose(values[i], want, rtol=1e-15)
            np.testing.assert_allclose(jac[i], want_jac, rtol=1e-15)


HUGE_THREAD_COUNT = """
import resource
import numpy as np
from _qivo_core import Functions, VectorFunctionWithAD, idouble

with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 512 * 2**20, resource.RLIM_INFINITY))

f = Functions()
f.start_recording()
x, p = idouble(1.0), idouble(2.0)
ax, ap = x.mark_as_input(), p.mark_as_input()
r = (x * p).mark_as_output()
f.stop_recording()
vf = VectorFunctionWithAD(f, [ax], [r], param_args=[ap], num_threads={threads})
param = 0.0  # what a fresh work space holds
for step, rows in enumerate([1, 5, 33, 2, 40, 7]):
    if step == {params_at}:
        param = 3.0
        vf.set_params(np.array([param]))
    x = np.arange(1.0, rows + 1.0).reshape(rows, 1)
    values, jac, _ = vf.evaluate(x)
    print(values[:, 0].tolist() == (param * x[:, 0]).tolist() and jac[:, 0, 0].tolist() == [param] * rows)
"""


@pytest.mark.parametrize("threads", [3, 10**6, 2**31 - 1])
@pytest.mark.parametrize("params_at", [0, 3, 4])
def test_work_spaces_follow_the_rows_not_the_thread_count(threads, params_at):
    """A work space per thread that a call runs on, each made when first needed: any thread count is accepted and
    costs what the rows need, and the spaces made after set_params hold its values as those made before do."""
    assert run_isolated(HUGE_THREAD_COUNT.format(threads=threads, params_at=params_at)).split() == ["True"] * 6


def test_checks_of_every_row():
    f, ax = record_checked_kernel()  # checks x < 2 and x > -1
    vf = VectorFunctionWithAD(f, [ax], [], num_threads=2)
    _, _, errors = vf.evaluate(np.array([[1.0], [3.0], [0.0], [-4.0], [5.0]]), ErrorCollectionMode.ERRORS_ONLY)
    assert [(e["batch_element"], e["is_error"]) for e in errors.get_all_checks()] == [
        (1, True), (3, True), (4, True)]
    assert errors.total_elements == 5


@pytest.mark.parametrize("call, array, error, message", [
    ("evaluate", np.zeros((2, 2)), ValueError, "^x must have same size as args in dimension 1$"),
    ("evaluate", np.zeros((1, 1, 3)), ValueError, "^array has incorrect number of dimensions: 3; expected 2$"),
    ("set_params", np.zeros(2), ValueError, "^params must have same size as param_args$"),
    ("set_params", np.zeros((1, 1)), ValueError, "^array has incorrect number of dimensions: 2; expected 1$"),
    ("set_batch_params", np.zeros((2, 2)), ValueError,
     "^batch_params must have same size as batch_param_args in dimension 1$"),
    ("set_batch_params", np.zeros(1), ValueError, "^array has incorrect number of dimensions: 1; expected 2$"),
])
def test_shape_errors(recorded, call, array, error, message):
    f, args, params, batch_params, res = recorded
    vf = VectorFunctionWithAD(f, args, res, params, batch_params)
    with pytest.raises(error, match=message):
        getattr(vf, call)(array)


def test_batch_parameter_rows_against_x(recorded):
    f, args, params, batch_params, res = recorded
    vf = VectorFunctionWithAD(f, args, res, params, batch_params)
    q = np.ones((1, 1))
    vf.set_batch_params(q)
    with pytest.raises(ValueError, match="^batch_params must have same batch size as x$"):
        vf.evaluate(np.ones((6, 3)))
    with pytest.raises(ValueError, match="^batch_params must have same batch size as x$"):
        vf.evaluate(np.ones((0, 3)))
    # Reshaped since it was set: checked again at every call.
    q.shape = (1, 1, 1)
    with pytest.raises(ValueError, match="expected 2"):
        vf.evaluate(np.ones((1, 3)))
    vf.set_batch_params(np.ones((0, 1)))
    with pytest.raises(ValueError, match="at least one row"):
        vf.evaluate(np.ones((1, 3)))


def test_refusals(recorded):
    f, args, params, batch_params, res = recorded
    with pytest.raises(RuntimeError, match="^No parameter arguments were specified in constructor$"):
        VectorFunctionWithAD(f, args, res).set_params(np.ones(1))
    with pytest.raises(RuntimeError, match="^No batch parameter arguments were specified in constructor$"):
        VectorFunctionWithAD(f, args, res).set_batch_params(np.ones((1, 1)))
    for threads in (0, -3):
        with pytest.raises(ValueError, match="num_threads must be at least 1"):
            VectorFunctionWithAD(f, args, res, num_threads=threads).evaluate(np.ones((2, 3)))
        # Without rows no batch runs: nothing to refuse.
        values, jac, errors = VectorFunctionWithAD(f, args, res, num_threads=threads).evaluate(np.ones((0, 3)))
        assert values.shape == (0, 2) and jac.shape == (0, 2, 3) and errors.size() == 0
    with pytest.raises(RuntimeError, match="Functions object is needed"):
        VectorFunctionWithAD(None, args, res)
    with pytest.raises(TypeError):
        VectorFunctionWithAD(f, args, res).evaluate(np.ones((1, 3)), None)
    with pytest.raises(ValueError, match="not a variable of this kernel set"):
        VectorFunctionWithAD(f, [Argument(10**6)], res).evaluate(np.ones((1, 1)))
    with pytest.raises(ValueError, match="not a variable of this kernel set"):
        VectorFunctionWithAD(f, args, [Result(10**6)]).evaluate(np.ones((1, 3)))
    with pytest.raises(RuntimeError, match="without a finished recording"):
        VectorFunctionWithAD(Functions(), [], []).evaluate(np.ones((1, 0)))


def test_edge_shapes(recorded):
    f, args, params, batch_params, res = recorded
    values, jac, errors = VectorFunctionWithAD(f, args, res).evaluate(np.ones((0, 3)))
    assert values.shape == (0, 2) and jac.shape == (0, 2, 3) and errors.total_elements == 0
    values, jac, _ = VectorFunctionWithAD(f, [], res).evaluate(np.ones((2, 0)))
    assert values.shape == (2, 2) and jac.shape == (2, 2, 0)


def test_agrees_with_finite_differences(recorded):
    f, args, params, batch_params, res = recorded
    x = np.array([0.3, -1.1, 0.8])
    ad = VectorFunctionWithAD(f, args, res, params, batch_params)
    fd = VectorFunctionWithJacobian(f, args, params + batch_params, res, bump_size=1e-7)
    ad.set_params(np.array([1.25]))
    ad.set_batch_params(np.array([[1.5]]))
    fd.set_params(np.array([1.25, 1.5]))
    values, jac, _ = ad.evaluate(x)
    np.testing.assert_allclose(values[0], fd.func(x), rtol=1e-15)
    np.testing.assert_allclose(jac[0], fd.jac(x), rtol=1e-5, atol=1e-7)


def _record_sum(f, swapped):
    """x + 10 p into f, with x marked first or p first: the same sizes, other slots."""
    f.start_recording()
    x, p = idouble(1.0), idouble(2.0)
    if swapped:
        ap, ax = p.mark_as_input(), x.mark_as_input()
    else:
        ax, ap = x.mark_as_input(), p.mark_as_input()
    r = (x + 10.0 * p).mark_as_output()
    f.stop_recording()
    return ax, ap, r


# Uses of a vector function of x with parameter p.
VECTOR_FUNCTION_USES = [
    ("VectorFunctionWithAD", lambda f, ax, ap, r: VectorFunctionWithAD(f, [ax], [r], param_args=[ap]),
     lambda vf: vf.evaluate(np.ones((3, 1)))),
    ("VectorFunctionWithJacobian", lambda f, ax, ap, r: VectorFunctionWithJacobian(f, [ax], [ap], [r]),
     lambda vf: vf.eval(np.ones(1))),
]


@pytest.mark.parametrize("make, use", [u[1:] for u in VECTOR_FUNCTION_USES], ids=[u[0] for u in VECTOR_FUNCTION_USES])
@pytest.mark.parametrize("swapped", [False, True], ids=["same program", "inputs marked in the other order"])
def test_a_kernel_set_recorded_again_with_the_same_sizes_is_refused(make, use, swapped):
    f = Functions()
    vf = make(f, *_record_sum(f, False))
    use(vf)
    _record_sum(f, swapped)
    with pytest.raises(RuntimeError, match="recorded again"):
        use(vf)


class _CallsBack(VectorFunction):
    """func(x) = [0]; on its first call it makes `call` and keeps the message it raised."""

    def __init__(self):
        super().__init__()
        self.call = None
        self.raised = []

    def func(self, x):
        if self.call is not None:
            call, self.call = self.call, None
            try:
                call()
            except RuntimeError as e:
                self.raised.append(str(e))
        return np.array([0.0])


# Calls of a vector function of z = x^2 + p q + g(x), with g(x) = 0 an external function.
_CALLS = {
    "VectorFunctionWithAD": [
        ("evaluate", lambda vf: vf.evaluate(np.ones((1, 1)))),
        ("set_params", lambda vf: vf.set_params(np.array([5.0]))),
        ("set_batch_params", lambda vf: vf.set_batch_params(np.array([[7.0]]))),
    ],
    "VectorFunctionWithJacobian": [
        ("eval", lambda vf: vf.eval(np.array([4.0]))),
        ("func", lambda vf: vf.func(np.array([4.0]))),
        ("jac", lambda vf: vf.jac(np.array([4.0]))),
        ("set_params", lambda vf: vf.set_params(np.array([5.0, 7.0]))),
    ],
}


@pytest.mark.parametrize("kind, inner, outer", [(k, i, o) for k, calls in _CALLS.items() for i in calls
                                                for o in calls if o[0] in ("evaluate", "eval", "func", "jac")],
                         ids=lambda v: v if isinstance(v, str) else v[0])
def test_a_call_made_while_the_vector_function_evaluates_is_refused(kind, inner, outer):
    back = _CallsBack()
    f = Functions()
    f.start_recording()
    x, p, q = idouble(3.0), idouble(1.0), idouble(1.0)
    ax, ap, aq = x.mark_as_input(), p.mark_as_input(), q.mark_as_input()
    (g,) = ExternalFunction(back, [x])
    r = (x * x + p * q + g).mark_as_output()
    f.stop_recording()
    if kind == "VectorFunctionWithAD":
        vf = VectorFunctionWithAD(f, [ax], [r], [ap], [aq])
        vf.set_params(np.array([2.0]))
        vf.set_batch_params(np.array([[3.0]]))
        want, want_jac = 1.0 + 6.0, 2.0
    else:
        vf = VectorFunctionWithJacobian(f, [ax], [ap, aq], [r], bump_size=1e-6)
        vf.set_params(np.array([2.0, 3.0]))
        want, want_jac = 16.0 + 6.0, 8.0
    back.call = lambda: inner[1](vf)
    result = outer[1](vf)
    assert back.raised == ["QIVO:This vector function is already in use by another call"]
    # The refused call changed nothing: the outer call saw the parameters set before it.
    if outer[0] == "evaluate":
        np.testing.assert_allclose(result[0], [[want]], rtol=1e-15)
        np.testing.assert_allclose(result[1], [[[want_jac]]], rtol=1e-15)
    elif outer[0] in ("eval", "func"):
        values = result[0] if outer[0] == "eval" else result
        np.testing.assert_allclose(values, [want], rtol=1e-15)
    else:
        np.testing.assert_allclose(result, [[want_jac]], rtol=1e-5)
