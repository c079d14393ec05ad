"""Marks on values the recording has already computed: the values and every requested derivative of the
kernels equal closed forms, whatever happens between computing a value and marking it."""
import numpy as np
import pytest

from _qivo_core import Functions, evaluate, idouble

XS = np.array([1.0, 2.0, -0.5, 3.0, 0.25])  # more samples than lanes
YS = np.array([5.0, 7.0, -1.5, 0.5, 2.0])  # fed to y where y is marked as an input


def nothing(x):
    return []


def vector_math(x):
    """Calls of vector functions, which flush the registers of both kernels."""
    return [x.sin(), x.atan2(0.5)]


def rounding(x):
    return [x.floor()]


def live_values(x):
    """More live values than registers."""
    return [x * float(k + 2) for k in range(20)]


# Per mark: z = y * y and u = y * x as functions of x (and of y where y is an input), with the
# derivatives the caller reads: by x (through y unless y is an input), and by y where y carries one.
MARKS = {
    "diff": dict(fed=False, by_y=True,
                 z=lambda x, y: 9 * x * x, dzdx=lambda x, y: 18 * x, dzdy=lambda x, y: 6 * x,
                 u=lambda x, y: 3 * x * x, dudx=lambda x, y: 6 * x, dudy=lambda x, y: x),
    "input": dict(fed=True, by_y=True,
                  z=lambda x, y: y * y, dzdx=lambda x, y: 0 * x, dzdy=lambda x, y: 2 * y,
                  u=lambda x, y: y * x, dudx=lambda x, y: y, dudy=lambda x, y: x),
    "input without derivative": dict(fed=True, by_y=False,
                                     z=lambda x, y: y * y, dzdx=lambda x, y: 0 * x,
                                     u=lambda x, y: y * x, dudx=lambda x, y: y),
    "output then diff": dict(fed=False, by_y=True,
                             z=lambda x, y: 9 * x * x, dzdx=lambda x, y: 18 * x, dzdy=lambda x, y: 6 * x,
                             u=lambda x, y: 3 * x * x, dudx=lambda x, y: 6 * x, dudy=lambda x, y: x),
}


def mark(y, kind):
    """The mark's handle, and for an output marked first its result handle."""
    if kind == "diff":
        return y.mark_as_diff(), None
    if kind == "input":
        return y.mark_as_input(), None
    if kind == "input without derivative":
        return y.mark_as_input_no_diff(), None
    ry = y.mark_as_output()
    return y.mark_as_diff(), ry


@pytest.mark.parametrize("outputs", [1, 2])
@pytest.mark.parametrize("between", [nothing, vector_math, rounding, live_values])
@pytest.mark.parametrize("kind", list(MARKS))
def test_a_mark_on_a_computed_value_gives_exact_values_and_derivatives(kind, between, outputs):
    m = MARKS[kind]
    f = Functions()
    f.start_recording()
    x = idouble(1.0)
    ax = x.mark_as_input()
    y = x * 3.0
    kept = between(x)
    ay, ry = mark(y, kind)
    rz = (y * y).mark_as_output()
    ru = (y * x).mark_as_output() if outputs == 2 else None
    # Every object dies before the stop, the marked ones too.
    del y, kept
    f.stop_recording()

    wrt = [ax, ay] if m["by_y"] else [ax]
    requests = {rz: wrt}
    if ru is not None:
        requests[ru] = wrt
    if ry is not None:
        requests[ry] = [ax]
    feeds = {ax: XS, ay: YS} if m["fed"] else {ax: XS}
    values, grads, errors = evaluate(f, requests, feeds)
    assert errors.size() == 0
    y = YS if m["fed"] else 3 * XS
    np.testing.assert_allclose(values[rz], m["z"](XS, y), rtol=1e-15)
    np.testing.assert_allclose(grads[rz][ax], m["dzdx"](XS, y), rtol=1e-15, atol=0)
    if m["by_y"]:
        np.testing.assert_allclose(grads[rz][ay], m["dzdy"](XS, y), rtol=1e-15)
    if ru is not None:
        np.testing.assert_allclose(values[ru], m["u"](XS, y), rtol=1e-15)
        np.testing.assert_allclose(grads[ru][ax], m["dudx"](XS, y), rtol=1e-15)
        if m["by_y"]:
            np.testing.assert_allclose(grads[ru][ay], m["dudy"](XS, y), rtol=1e-15)
    if ry is not None:
        np.testing.assert_allclose(values[ry], 3 * XS, rtol=1e-15)
        np.testing.assert_allclose(grads[ry][ax], np.full_like(XS, 3.0), rtol=1e-15)
