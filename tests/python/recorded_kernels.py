"""Kernel sets recorded from small functions of active values, evaluated over numpy samples."""
import numpy as np

from _qivo_core import Functions, evaluate, idouble, iif


def recorded(g, *at):
    """A kernel set with g(*xs) recorded, each x an input idouble holding its value in `at`, the result an output."""
    f = Functions()
    f.start_recording()
    xs = [idouble(v) for v in at]
    for x in xs:
        x.mark_as_input()
    g(*xs).mark_as_output()
    f.stop_recording()
    return f


def forward_count(stats, stat):
    """The forward writer's counter QIVO_STAT_<stat> in a recording's statistics; 0 where they do not list it."""
    line = f" fwd QIVO_STAT_{stat}\t: "
    return int(stats.split(line)[1].split("\n")[0]) if line in stats else 0


def recorded_with_handles(g, at):
    """z = g(x) recorded with x an input holding `at`: the kernel set and the handles of x and z."""
    f = Functions()
    f.start_recording()
    x = idouble(at)
    ax = x.mark_as_input()
    rz = g(x).mark_as_output()
    f.stop_recording()
    return f, ax, rz


def evaluated(g, xs, at):
    """z = g(x) recorded with x an input holding `at`, evaluated over the samples xs: z and dz/dx."""
    f, ax, rz = recorded_with_handles(g, at)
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
