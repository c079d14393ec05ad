"""Active values of a recording freed where that recording does not hear of it (on another
thread, or on the recording thread while user code runs inside a recorded call): new objects
made afterwards are plain values in that recording, whatever memory they get, and the
kernels compute with what the new objects hold."""
import threading

import numpy as np
import pytest

from _qivo_core import (ExternalFunction, Functions, VectorFunction, evaluate, get, ibool, idouble,
                        iif, iint, least_squares, root_scalar)

COUNT = 100
SAMPLES = np.array([1.0, 2.0, 10.0])

# Per kind: an active value of the recording (of input x, value 5), a new plain object, and
# what one new object adds to the output (1 each).
KINDS = {
    "idouble": (lambda x: x * 7.0, lambda: idouble(1.0), lambda c: c),
    "ibool": (lambda x: x > 100.0, lambda: ibool(True), lambda c: iif(c, 1.0, 0.0)),
    "iint": (lambda x: (x * 0.0).to_int(), lambda: iint(1), lambda c: get([idouble(0.0), idouble(1.0)], c)),
    # A result object keeps its active solutions in storage of its own.
    "least_squares result": (lambda x: least_squares(lambda p: [p[0] - 7.0 * x], [0.0]), lambda: idouble(1.0),
                             lambda c: c),
}


def refill(box, make_new):
    """Frees the old objects first, so that the new ones may get their memory."""
    box.clear()
    box.extend(make_new() for _ in range(COUNT))


def replace_on_another_thread(box, make_new, x):
    def work():
        refill(box, make_new)
    t = threading.Thread(target=work)
    t.start()
    t.join(timeout=60)
    return x


def replace_on_a_thread_recording_its_own(box, make_new, x):
    def work():
        own = Functions()
        own.start_recording()
        refill(box, make_new)
        z = idouble(1.0)
        z.mark_as_input()
        (z * 2.0).mark_as_output()
        own.stop_recording()
    t = threading.Thread(target=work)
    t.start()
    t.join(timeout=60)
    return x


def replace_inside_an_external_function(box, make_new, x):
    class Replacing(VectorFunction):
        def func(self, v):
            refill(box, make_new)
            return np.array([v[0]])
    (y,) = ExternalFunction(Replacing(), [x])
    return x


def replace_inside_a_solve(box, make_new, x):
    calls = []

    def f(t):
        # The second call is one of the plain solve's, made with the recording paused.
        if len(calls) == 1:
            refill(box, make_new)
        calls.append(t)
        return t - x
    return root_scalar(f, x0=1.0)


WHERE = [replace_on_another_thread, replace_on_a_thread_recording_its_own, replace_inside_an_external_function,
         replace_inside_a_solve]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("replace", WHERE, ids=lambda w: w.__name__)
def test_new_objects_are_plain_values_whatever_memory_they_get(kind, replace):
    make_active, make_new, contribution = KINDS[kind]
    kernel = Functions()
    kernel.start_recording()
    try:
        x = idouble(5.0)
        ax = x.mark_as_input()
        box = [make_active(x) for _ in range(COUNT)]
        r = replace(box, make_new, x)
        assert not any(c.is_active() for c in box if isinstance(c, idouble))
        for c in box:
            r = r + contribution(c)
        res = r.mark_as_output()
    finally:
        kernel.stop_recording()
    values, grads, _ = evaluate(kernel, {res: [ax]}, {ax: SAMPLES})
    np.testing.assert_allclose(values[res], SAMPLES + COUNT, rtol=1e-14)
    np.testing.assert_allclose(grads[res][ax], np.ones_like(SAMPLES), rtol=1e-12)

