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



def test_values_of_a_recording_freed_on_its_own_thread_while_another_also_used_them():
    """Thread B records and frees its inputs, which the main recording used too: the values
    are kept for the main recording, and B, which hears of their end only when they go,
    must not take new objects made in their memory for them once the main recording has
    stopped."""
    to_main, to_b, out = [threading.Event() for _ in range(3)], [threading.Event() for _ in range(2)], {}
    shared = []

    def worker():
        kb = Functions()
        kb.start_recording()
        try:
            objs = [idouble(2.0) for _ in range(COUNT)]
            args = [o.mark_as_input() for o in objs]
            kept = objs[0] * 1.0
            shared.extend(objs)
            to_main[0].set()
            to_b[0].wait(60)  # the main recording used them
            del objs
            to_main[1].set()
            to_b[1].wait(60)  # the main recording stopped
            r = kept
            for v in [idouble(7.0) for _ in range(4 * COUNT)]:
                r = r + v
            res = r.mark_as_output()
        finally:
            kb.stop_recording()
        values, grads, _ = evaluate(kb, {res: args[:5]}, {a: 3.0 for a in args})
        out["value"], out["grads"] = values[res][0], [grads[res][a][0] for a in args[:5]]
        to_main[2].set()

    kernel = Functions()
    kernel.start_recording()
    x = idouble(1.0)
    x.mark_as_input()
    t = threading.Thread(target=worker)
    t.start()
    to_main[0].wait(60)
    used = [o * x for o in shared]
    shared.clear()
    to_b[0].set()
    to_main[1].wait(60)
    del used
    kernel.stop_recording()
    to_b[1].set()
    to_main[2].wait(60)
    t.join(timeout=60)
    assert out["value"] == 3.0 + 7.0 * 4 * COUNT
    assert out["grads"] == [1.0, 0.0, 0.0, 0.0, 0.0]
