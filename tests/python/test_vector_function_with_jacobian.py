import math
import threading

import numpy as np
import pytest

from _qivo_core import (Argument, ErrorCollectionMode, ExternalFunction, Functions, Result, VectorFunction,
                        VectorFunctionWithAD, VectorFunctionWithJacobian, idouble)
from registered_checks import record_checked_kernel
from updated_outputs import closed_form, record_updated_inputs


def _record(n):
    """Outputs x0*x1 + p, sin(x2)*x3 + p*x4 and x4^2 + p over n inputs x (missing ones read as 1) and the
    parameter p."""
    f = Functions()
    f.start_recording()
    xs = [idouble(1.0 + k) for k in range(n)]
    args = [x.mark_as_input() for x in xs]
    p = idouble(0.5)
    params = [p.mark_as_input()]
    full = xs + [idouble(1.0)] * (5 - n)
    res = [(full[0] * full[1] + p).mark_as_output(),
           (full[2].sin() * full[3] + p * full[4]).mark_as_output(),
           (full[4] * full[4] + p).mark_as_output()]
    f.stop_recording()
    return f, args, params, res


def _closed_form(x, p):
    full = list(x) + [1.0] * (5 - len(x))
    values = [full[0] * full[1] + p, math.sin(full[2]) * full[3] + p * full[4], full[4] * full[4] + p]
    grads = np.zeros((3, 5))
    grads[0, 0], grads[0, 1] = full[1], full[0]
    grads[1, 2], grads[1, 3], grads[1, 4] = math.cos(full[2]) * full[3], math.sin(full[2]), p
    grads[2, 4] = 2 * full[4]
    return np.array(values), grads[:, :len(x)]


@pytest.mark.parametrize("n", [0, 3, 4, 5])
def test_outputs_and_jacobian_by_finite_differences(n):
    f, args, params, res = _record(n)
    vf = VectorFunctionWithJacobian(f, args, params, res, bump_size=1e-7)
    vf.set_params(np.array([0.25]))
    x = np.array([0.3, -1.2, 0.7, 2.0, 1.5][:n])
    outputs, jacobian, errors = vf.eval(x)
    want, grads = _closed_form(x, 0.25)
    assert outputs.shape == (3,) and jacobian.shape == (3, n)
    # The outputs come from an unbumped lane: exactly the plain values.
    assert outputs.tolist() == want.tolist()
    np.testing.assert_allclose(jacobian, grads, rtol=1e-5, atol=1e-6)
    assert errors.size() == 0 and errors.total_elements == 1


def test_one_sided_steps_of_the_given_size():
    f, args, params, res = _record(5)
    h = 0.5
    vf = VectorFunctionWithJacobian(f, args, params, res, bump_size=h, unused_option="ignored")
    vf.set_params(np.array([0.0]))
    x = np.array([0.3, -1.2, 0.7, 2.0, 1.5])
    _, jacobian, _ = vf.eval(x)
    want, _ = _closed_form(x, 0.0)
    for k in range(5):
        bumped = x.copy()
        bumped[k] += h
        assert jacobian[:, k].tolist() == ((_closed_form(bumped, 0.0)[0] - want) / h).tolist()


def test_no_outputs_and_a_zero_step():
    f, args, params, _ = _record(2)
    vf = VectorFunctionWithJacobian(f, args, params, [])
    outputs, jacobian, _ = vf.eval(np.array([1.0, 2.0]))
    assert outputs.shape == (0,) and jacobian.shape == (0, 2)

    f, args, params, res = _record(2)
    vf = VectorFunctionWithJacobian(f, args, params, res, bump_size=0)
    _, jacobian, _ = vf.eval(np.array([1.0, 2.0]))
    assert not np.isfinite(jacobian).all()


def test_parameters_stay_until_set_again():
    f, args, params, res = _record(3)
    vf = VectorFunctionWithJacobian(f, args, params, res)
    x = np.array([1.0, 2.0, 3.0])
    vf.set_params(np.array([10.0]))
    assert vf.func(x)[0] == 12.0
    assert vf.eval(x)[0][0] == 12.0
    vf.set_params(np.array([20.0]))
    # The same point evaluates again after new parameters.
    assert vf.func(x)[0] == 22.0


def test_func_and_jac_share_one_evaluation_at_the_same_point():
    f, args, params, res = _record(3)
    vf = VectorFunctionWithJacobian(f, args, params, res)
    vf.set_params(np.array([0.0]))
    x = np.array([1.0, 2.0, 3.0])
    outputs, jacobian, _ = vf.eval(x)
    # The object's own arrays: marking them shows whether a later call evaluates again.
    outputs[0], jacobian[0, 0] = -7.0, -9.0
    assert vf.func(x + 1e-17)[0] == -7.0
    assert vf.jac(x)[0, 0] == -9.0
    # func and jac hand out snapshots; eval's arrays follow every later evaluation.
    snapshot = vf.func(x)
    vf.jac(np.array([2.0, 2.0, 3.0]))
    assert outputs[0] == 4.0 and snapshot[0] == -7.0


@pytest.mark.parametrize("last, x", [(0.0, 1e-17), (1e-17, 0.0), (3e-17, 1e-16), (0.0, -0.0), (-0.0, 0.0),
                                     (5e-324, 0.0), (0.25, np.nextafter(0.25, 1.0)), (1e-300, 2e-300)])
@pytest.mark.parametrize("call", ["func", "jac"])
def test_a_point_of_other_doubles_evaluates_again_however_close(last, x, call):
    # 1/x and a x^2 scale told apart at any distance: each call gives its own point's results.
    f = Functions()
    f.start_recording()
    v = idouble(1.0)
    arg = v.mark_as_input()
    res = [(1.0 / v).mark_as_output(), (v * 1e300).mark_as_output()]
    f.stop_recording()
    reused = VectorFunctionWithJacobian(f, [arg], [], res, bump_size=1e-310)
    reused.func(np.array([last]))
    fresh = VectorFunctionWithJacobian(f, [arg], [], res, bump_size=1e-310)
    got = getattr(reused, call)(np.array([x]))
    want = getattr(fresh, call)(np.array([x]))
    np.testing.assert_array_equal(got, want)
    assert list(np.signbit(got).ravel()) == list(np.signbit(want).ravel())
    if call == "func":
        with np.errstate(divide="ignore"):
            np.testing.assert_array_equal(got, [np.divide(1.0, x), x * 1e300])


def test_a_point_with_nan_evaluates_again():
    f, args, params, res = _record(3)
    vf = VectorFunctionWithJacobian(f, args, params, res)
    x = np.array([1.0, np.nan, 3.0])
    outputs, _, _ = vf.eval(x)
    outputs[2] = -1.0
    assert vf.func(x)[2] == 1.0  # x4 = 1 and p = 0, never set


def test_a_failed_evaluation_is_not_reused():
    f, args, params, res = _record(3)
    vf = VectorFunctionWithJacobian(f, args, params, res)
    vf.set_params(np.array([0.0]))
    outputs, _, _ = vf.eval(np.array([1.0, 2.0, 3.0]))
    outputs.flags.writeable = False
    with pytest.raises(ValueError, match="made read-only"):
        vf.func(np.array([5.0, 2.0, 3.0]))
    outputs.flags.writeable = True
    assert vf.func(np.array([5.0, 2.0, 3.0]))[0] == 10.0


def test_checks_are_reported_for_bumped_lanes_only():
    f, ax = record_checked_kernel()  # checks x < 2 and x > -1
    errors_of = lambda x, h: VectorFunctionWithJacobian(f, [ax], [], [], bump_size=h).eval(
        np.array([x]), ErrorCollectionMode.ERRORS_ONLY)[2]
    bumped_fails = errors_of(1.95, 0.1)
    assert [(e["batch_element"], e["message"]) for e in bumped_fails.get_all_checks()] == [(0, "x=2.05")]
    assert bumped_fails.total_elements == 1
    assert errors_of(2.5, -1.0).size() == 0  # fails only at the unbumped point


@pytest.mark.parametrize("call, x, error, message", [
    ("eval", np.zeros((1, 3)), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    ("eval", np.zeros(2), ValueError, "x must have same size as args"),
    ("func", np.zeros(4), ValueError, "x must have same size as args"),
    ("jac", np.zeros((3, 1)), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    ("set_params", np.zeros(2), ValueError, "params must have same size as param_args"),
    ("set_params", np.zeros((1, 1)), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
])
def test_shape_errors(call, x, error, message):
    f, args, params, res = _record(3)
    vf = VectorFunctionWithJacobian(f, args, params, res)
    with pytest.raises(error, match=message):
        getattr(vf, call)(x)


def test_bad_arguments_raise_clear_errors():
    f, args, params, res = _record(3)
    for bump, kind in [("big", "str"), (None, "NoneType"), (10**400, "int"), (1j, "complex")]:
        with pytest.raises(RuntimeError, match=f"^VectorFunctionWithJacobian: cannot convert keyword 'bump_size' of "
                                               f"type {kind} to float$"):
            VectorFunctionWithJacobian(f, args, params, res, bump_size=bump)
    with pytest.raises(RuntimeError, match="Functions object is needed"):
        VectorFunctionWithJacobian(None, args, params, res)
    with pytest.raises(TypeError):
        VectorFunctionWithJacobian(f, args, params)
    vf = VectorFunctionWithJacobian(f, args, params, res)
    with pytest.raises(TypeError):
        vf.eval(np.zeros(3), None)
    with pytest.raises(ValueError, match="not a variable of this kernel set"):
        VectorFunctionWithJacobian(f, [Argument(10**6)], [], res).eval(np.zeros(1))
    with pytest.raises(ValueError, match="not a variable of this kernel set"):
        VectorFunctionWithJacobian(f, args, [], [Result(10**6)]).eval(np.zeros(3))
    outputs, jacobian, _ = vf.eval(np.zeros(3))
    jacobian.shape = (9, 1)
    with pytest.raises(ValueError, match="reshaped"):
        vf.eval(np.ones(3))


# The arrays eval hands out are the object's own, which the caller may change: given another dtype of the same width,
# or made read-only, they are refused by every later call, as reshaped ones are, rather than written into or copied as
# doubles' bits. A dtype of doubles with metadata is still one of doubles.
CHANGES = {
    "int64": (lambda a: setattr(a, "dtype", np.int64), True),
    "big-endian": (lambda a: setattr(a, "dtype", ">f8"), True),
    "read-only": (lambda a: setattr(a.flags, "writeable", False), True),
    "metadata": (lambda a: setattr(a, "dtype", np.dtype("f8", metadata={"unit": "m"})), False),
}


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("call", ["eval", "func", "jac", "func at the last point", "jac at the last point"])
def test_result_arrays_given_another_dtype_are_refused(call, change):
    f, args, params, res = _record(3)
    vf = VectorFunctionWithJacobian(f, args, params, res, bump_size=1e-7)
    reference = VectorFunctionWithJacobian(f, args, params, res, bump_size=1e-7)
    x = np.array([0.5, 1.5, 2.5])
    outputs, jacobian, _ = vf.eval(x)
    apply, refused = CHANGES[change]
    apply(outputs if call.startswith("func") else jacobian)
    at = x if call.endswith("last point") else x + 1.0
    method = call.split()[0]
    if refused:
        with pytest.raises(ValueError, match="^the result arrays of this vector function were reshaped, given another "
                                             "dtype or made read-only$"):
            getattr(vf, method)(at)
        return
    got, want = getattr(vf, method)(at), getattr(reference, method)(at)
    for g, w in zip(got[:2] if method == "eval" else [got], want[:2] if method == "eval" else [want]):
        np.testing.assert_array_equal(g, w)


# Inputs and parameters that the kernels update in place as outputs share their slots with those outputs: every run
# reads the point and the parameters given, never what an earlier run left there.
def test_inputs_and_parameters_updated_in_place_are_read_as_given():
    f, a, b, p, res = record_updated_inputs()
    vf = VectorFunctionWithJacobian(f, [a, b], [p], res, bump_size=1e-6)
    for x, param in [((1.0, 2.0), 10.0), ((3.0, -1.0), 10.0), ((0.5, 0.25), -2.5), ((0.5, 0.25), -2.5)]:
        vf.set_params(np.array([param]))
        outputs, jac, _ = vf.eval(np.array(x))
        want, want_jac = closed_form(*x, param)
        np.testing.assert_allclose(outputs, want, rtol=1e-15)
        np.testing.assert_allclose(jac, want_jac, rtol=1e-5, atol=1e-5)
        np.testing.assert_allclose(vf.func(np.array(x) + 1.0), closed_form(x[0] + 1.0, x[1] + 1.0, param)[0],
                                   rtol=1e-15)



@pytest.mark.parametrize("param_position", [0, 1])
def test_an_input_that_is_also_a_parameter_takes_the_point(param_position):
    # The two vector functions agree: the point given to eval is written after the parameters.
    f = Functions()
    f.start_recording()
    xs = [idouble(1.0), idouble(2.0)]
    args = [x.mark_as_input() for x in xs]
    res = [(xs[0] * xs[0] * xs[1]).mark_as_output()]
    f.stop_recording()
    vf = VectorFunctionWithJacobian(f, args, [args[param_position]], res, bump_size=1e-7)
    vf.set_params(np.array([7.0]))
    for x in [(3.0, 2.0), (-1.5, 0.5)]:
        outputs, jac, _ = vf.eval(np.array(x))
        assert outputs[0] == x[0] * x[0] * x[1]
        np.testing.assert_allclose(jac[0], [2 * x[0] * x[1], x[0] * x[0]], rtol=1e-5)
        ad = VectorFunctionWithAD(f, args, res, [args[param_position]], [])
        ad.set_params(np.array([7.0]))
        ad_values, ad_jac, _ = ad.evaluate(np.array([x]))
        assert ad_values[0, 0] == outputs[0]
        np.testing.assert_allclose(ad_jac[0], jac, rtol=1e-5)

# Made while its kernel set still records, the vector function evaluates the kernels of that recording once it stops.
def test_a_vector_function_made_while_its_kernel_set_records_evaluates_after_the_stop():
    f = Functions()
    f.start_recording()
    x, p = idouble(3.0), idouble(2.0)
    ax, ap = x.mark_as_input(), p.mark_as_input()
    r = (x * x * p).mark_as_output()
    vf = VectorFunctionWithJacobian(f, [ax], [ap], [r], bump_size=1e-7)
    f.stop_recording()
    vf.set_params(np.array([0.5]))
    outputs, jac, _ = vf.eval(np.array([3.0]))
    assert outputs.tolist() == [4.5]
    np.testing.assert_allclose(jac, [[3.0]], rtol=1e-6)


def _record_longer(f):
    f.start_recording()
    xs = [idouble(float(k)) for k in range(50)]
    xs[0].mark_as_input()
    total = xs[0]
    for x in xs[1:]:
        total = total * x + x
    total.mark_as_output()
    f.stop_recording()


def _record_same_sizes(f):
    """The program of _record(3) with other operations: the same slots, other kernels."""
    f.start_recording()
    xs = [idouble(1.0 + k) for k in range(3)]
    for x in xs:
        x.mark_as_input()
    p = idouble(0.5)
    p.mark_as_input()
    (xs[0] + xs[1] - p).mark_as_output()
    (xs[2] * xs[2] * p).mark_as_output()
    (xs[1] * p).mark_as_output()
    f.stop_recording()


# How the kernel set changes after the vector function was made (and, for func and jac,
# after they evaluated at the point asked for again), the refusal, and whether the kernel
# set is left recording.
_CHANGES = {
    "recorded again, longer": (_record_longer, "recorded again", False),
    "recorded again, same sizes": (_record_same_sizes, "recorded again", False),
    "recording now": (lambda f: f.start_recording(), "record", True),
}


@pytest.mark.parametrize("change", _CHANGES)
@pytest.mark.parametrize("call", ["eval", "func", "jac", "set_params"])
def test_a_kernel_set_recorded_again_is_refused(call, change):
    f, args, params, res = _record(3)
    vf = VectorFunctionWithJacobian(f, args, params, res)
    x = np.array([0.5, 1.5, 2.5])
    vf.func(x)
    vf.jac(x)
    record, message, recording = _CHANGES[change]
    record(f)
    argument = np.array([0.25]) if call == "set_params" else x
    try:
        with pytest.raises(RuntimeError, match=message):
            getattr(vf, call)(argument)
    finally:
        if recording:
            f.stop_recording()


def test_signatures_and_docstrings():
    assert VectorFunctionWithJacobian.eval.__doc__.splitlines()[0] == (
        "eval(self: _qivo_core.VectorFunctionWithJacobian, x: numpy.ndarray[numpy.float64], "
        "error_mode: _qivo_core.ErrorCollectionMode = <ErrorCollectionMode.NONE: 0>) -> tuple")
    assert "Evaluate function and Jacobian with optional error collection" in VectorFunctionWithJacobian.eval.__doc__
    assert VectorFunctionWithJacobian.func.__doc__.splitlines()[0] == (
        "func(self: _qivo_core.VectorFunctionWithJacobian, arg0: numpy.ndarray[numpy.float64]) "
        "-> numpy.ndarray[numpy.float64]")


class _Failing(VectorFunction):
    """Returns its argument; raises at the call `calls_left` counts down to, when it is set."""

    calls_left = None

    def func(self, x):
        if _Failing.calls_left is not None:
            _Failing.calls_left -= 1
            if _Failing.calls_left == 0:
                raise KeyError("failed")
        return np.array([x[0]])


def _record_linear(n):
    """f = sum of (k + 1) x_k over n inputs, through an external function that may fail."""
    f = Functions()
    f.start_recording()
    xs = [idouble(1.0) for _ in range(n)]
    args = [x.mark_as_input() for x in xs]
    (y,) = ExternalFunction(_Failing(), [xs[0]])
    total = y * 0.0
    for k, x in enumerate(xs):
        total = total + x * float(k + 1)
    res = [total.mark_as_output()]
    f.stop_recording()
    return VectorFunctionWithJacobian(f, args, [], res, bump_size=0.5)


def test_arrays_returned_earlier_hold_the_last_completed_results():
    n = 400
    vf = _record_linear(n)
    x = np.linspace(-1.0, 1.0, n)
    outputs, jacobian, _ = vf.eval(x)
    want = np.arange(1.0, n + 1.0).reshape(1, n)
    np.testing.assert_allclose(jacobian, want, rtol=1e-12)
    kept = (outputs.copy(), jacobian.copy())

    # A thread reading them while another evaluates again and again sees only completed results.
    torn, stop = [], threading.Event()

    def reader():
        while not stop.is_set():
            if not np.array_equal(jacobian, kept[1]) or not np.array_equal(outputs, kept[0]):
                torn.append(jacobian.copy())

    thread = threading.Thread(target=reader)
    thread.start()
    try:
        for _ in range(200):
            vf.eval(x)
    finally:
        stop.set()
        thread.join()
    assert not torn

    # A call that fails part way (in its third run of 4 lanes) leaves them as they were.
    _Failing.calls_left = 9
    try:
        with pytest.raises(KeyError, match="failed"):
            vf.eval(x + 1.0)
    finally:
        _Failing.calls_left = None
    np.testing.assert_array_equal(outputs, kept[0])
    np.testing.assert_array_equal(jacobian, kept[1])
