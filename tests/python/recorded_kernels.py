"""Kernel sets recorded from small functions of active values, evaluated over numpy samples."""
import numpy as np

from _qivo_core import Functions, evaluate, idouble, iif


def evaluated(g, xs, at):
    """z = g(x) recorded with x an input holding `at`, evaluated over the samples xs: z and dz/dx."""
    f = Functions()
    f.start_recording()
    x = idouble(at)
    ax = x.mark_as_input()
    rz = g(x).mark_as_output()
    f.stop_recording()
    values, grads, errors = evaluate(f, {rz: [ax]}, {ax: np.asarray(xs, dtype=np.float64)})
    assert errors.size() == 0
    return values[rz], grads[rz][ax]


def truth_lanes(form, xs, ys):
    """iif(form(x < 0, y < 0), 1, 0) recorded with inputs x and y, evaluated over the samples xs and ys."""
    f = Functions()
    f.start_recording()
    x, y = idouble(1.0), idouble(1.0)
    ax, ay = x.mark_as_input(), y.mark_as_input()
    r = iif(form(x < 0.0, y < 0.0), 1.0, 0.0).mark_as_output()
    f.stop_recording()
    values, _, _ = evaluate(f, {r: [ax, ay]}, {ax: xs, ay: ys})
    return values[r]
