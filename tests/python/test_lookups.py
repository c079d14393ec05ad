"""lower_bound and get: plain values, recorded kernels evaluated per sample against numpy,
gradients against finite differences, and the refusal of indices outside the table."""
import ctypes
import math

import numpy as np
import pytest

import _qivo_core
from _qivo_core import Functions, evaluate, get, idouble, iint, lower_bound

NAN = float("nan")


def reference_lower_bound(table, x):
    """The first position whose entry is not less than x (the table sorted); NaN gives 0."""
    return 0 if math.isnan(x) else int(np.searchsorted(np.asarray(table, dtype=float), x, side="left"))


def linear_lower_bound(table, x):
    """The first position whose entry is >= x, in any order; n when there is none (NaN too)."""
    return next((i for i, e in enumerate(table) if e >= x), len(table))


def record(g, inputs):
    """Records g over idouble inputs holding the given values; the kernel, input and output handles."""
    f = Functions()
    f.start_recording()
    xs = [idouble(v) for v in inputs]
    args = [x.mark_as_input() for x in xs]
    out = g(*xs).mark_as_output()
    f.stop_recording()
    return f, args, out


def run(f, args, out, samples):
    values, grads, errors = evaluate(f, {out: args}, {a: np.asarray(s, dtype=np.float64) for a, s in zip(args, samples)})
    assert errors.size() == 0
    return values[out], [grads[out][a] for a in args]


# ---- Plain values --------------------------------------------------------------------------

@pytest.mark.parametrize("x, want", [(-5.0, 0), (1.0, 0), (1.5, 1), (2.0, 1), (2.5, 3), (3.0, 3), (9.0, 4), (NAN, 0)])
def test_plain_lower_bound_of_every_form(x, want):
    table = [1.0, 2.0, 2.0, 3.0]
    assert lower_bound(table, x).val() == want
    assert lower_bound([idouble(t) for t in table], idouble(x)).val() == want
    assert [r.val() for r in lower_bound([idouble(t) for t in table], [idouble(x), idouble(0.0)])] == [want, 0]


def test_empty_tables_and_value_lists():
    assert lower_bound([], 1.0).val() == 0
    assert lower_bound([], idouble(1.0)).val() == 0
    assert [r.val() for r in lower_bound([], [idouble(1.0), idouble(NAN)])] == [0, 0]
    assert lower_bound([idouble(1.0)], []) == []


def test_results_are_new_active_objects():
    assert type(lower_bound([1.0, 2.0], 1.5)) is iint
    assert type(lower_bound([1, 2], 2)).__name__ == "iint"
    r = get([1.0, 2.5, 4.0], iint(1))
    assert type(r) is idouble and float(r) == 2.5


@pytest.mark.parametrize("index", [-1, 3, 2**40, -(2**62)])
def test_get_refuses_an_index_outside_the_table(index):
    with pytest.raises(IndexError, match=f"get: index {index} is outside a table of 3 elements"):
        get([1.0, 2.0, 3.0], iint(index))
    with pytest.raises(IndexError):
        get([], iint(0))


def test_wrong_arguments_are_type_errors():
    with pytest.raises(TypeError):
        lower_bound(1.0, 2.0)
    with pytest.raises(TypeError):
        lower_bound(["a"], 1.0)
    with pytest.raises(TypeError):
        get([1.0], 0)
    with pytest.raises(TypeError):
        get(1.0, iint(0))


# ---- Recorded look-ups ---------------------------------------------------------------------

def test_get_with_a_random_index_selects_per_sample_and_passes_the_gradient():
    # z = 3·[a·a, 5, a·b, b][int(u)] + a; u's samples select in-range, repeated and (kept
    # inside the table at kernel time) out-of-range positions.
    def g(a, b, u):
        return 3.0 * get([a * a, idouble(5.0), a * b, b], u.to_int()) + a

    f, args, out = record(g, [1.5, -2.0, 2.0])
    a = np.array([1.5, -0.5, 2.0, 0.25, 3.0, -1.0, 0.5, 1.25, 0.75])
    b = np.array([-2.0, 4.0, 0.5, -3.0, 1.0, 2.0, -0.75, 6.0, 1.5])
    u = np.array([2.7, 0.1, 2.2, 3.9, 1.5, -7.5, 42.0, 2.0, 1.0])
    values, (da, db, du) = run(f, args, out, [a, b, u])
    k = np.clip(np.trunc(u).astype(int), 0, 3)
    table = np.stack([a * a, np.full_like(a, 5.0), a * b, b])
    np.testing.assert_array_equal(values, 3.0 * table[k, np.arange(len(a))] + a)
    h = 1e-6
    for n in range(len(a)):
        def plain(x, y):
            return 3.0 * [x * x, 5.0, x * y, y][k[n]] + x
        fd_a = (plain(a[n] + h, b[n]) - plain(a[n] - h, b[n])) / (2 * h)
        fd_b = (plain(a[n], b[n] + h) - plain(a[n], b[n] - h)) / (2 * h)
        assert da[n] == pytest.approx(fd_a, rel=1e-6, abs=1e-8)
        assert db[n] == pytest.approx(fd_b, rel=1e-6, abs=1e-8)
    np.testing.assert_array_equal(du, 0.0)


@pytest.mark.parametrize("zeros", [(0.0, -0.0, 0.0), (-0.0, 0.0, -0.0)])
def test_get_of_tables_that_differ_in_the_sign_of_a_zero_reads_each_table(zeros):
    # 1 / table[int(u)] for tables [z, 7] one after the other in one recording: each sample
    # gives the infinity of its own table's zero.
    f = Functions()
    f.start_recording()
    u = idouble(0.5)
    arg = u.mark_as_input()
    outs = [(1.0 / get([z, 7.0], u.to_int())).mark_as_output() for z in zeros]
    f.stop_recording()
    us = np.array([0.5, 1.5, 0.5, 1.5, 0.5])
    values, _, errors = evaluate(f, {o: [arg] for o in outs}, {arg: us})
    assert errors.size() == 0
    for z, o in zip(zeros, outs):
        with np.errstate(divide="ignore"):
            want = 1.0 / np.where(us < 1.0, z, 7.0)
        np.testing.assert_array_equal(values[o], want)
        assert list(np.signbit(values[o])) == list(np.signbit(want))


def test_get_with_a_passive_index_records_a_copy_of_the_element(recording):
    a, b = idouble(1.0), idouble(2.0)
    a.mark_as_input()
    b.mark_as_input()
    r = get([a, b], iint(1))
    assert "rv" in repr(r) and "2.00e+00" in repr(r)


def test_get_with_a_passive_index_evaluates_the_selected_element():
    f, args, out = record(lambda a, b: get([a, b * b], iint(1)), [1.0, 2.0])
    b = np.array([0.5, -1.0, 3.0])
    values, (da, db) = run(f, args, out, [np.array([7.0, 8.0, 9.0]), b])
    np.testing.assert_array_equal(values, b * b)
    np.testing.assert_array_equal(da, 0.0)
    np.testing.assert_array_equal(db, 2 * b)


def test_get_refuses_an_out_of_range_index_while_recording(recording):
    x = idouble(5.0)
    x.mark_as_input()
    with pytest.raises(IndexError):
        get([idouble(1.0), x], x.to_int())


# ---- Recorded searches ---------------------------------------------------------------------

KNOTS = [-1.0, 0.0, 0.0, 2.5, 4.0]
COEFFICIENTS = [10.0, 20.0, 30.0, 40.0, 50.0, 60.0]


@pytest.mark.parametrize("form", ["floats", "idoubles", "list"])
def test_piecewise_constant_function_through_a_constant_table_search(form):
    def g(x):
        if form == "floats":
            k = lower_bound(KNOTS, x)
        elif form == "idoubles":
            k = lower_bound([idouble(t) for t in KNOTS], x)
        else:
            k = lower_bound([idouble(t) for t in KNOTS], [x, x])[1]
        return get(COEFFICIENTS, k) * x

    f, args, out = record(g, [0.7])
    xs = np.array([-2.0, -1.0, -0.5, 0.0, 1.0, 2.5, 3.0, 4.0, 9.0, NAN])
    values, (dx,) = run(f, args, out, [xs])
    k = np.array([reference_lower_bound(KNOTS, x) for x in xs])
    coefficient = np.array(COEFFICIENTS)[k]
    np.testing.assert_array_equal(values[:-1], (coefficient * xs)[:-1])
    np.testing.assert_array_equal(dx, coefficient)
    # Finite differences away from the knots.
    h = 1e-6
    for x, d in zip(xs, dx):
        if not math.isnan(x) and all(abs(x - t) > 1e-3 for t in KNOTS):
            fd = (COEFFICIENTS[reference_lower_bound(KNOTS, x + h)] * (x + h)
                  - COEFFICIENTS[reference_lower_bound(KNOTS, x - h)] * (x - h)) / (2 * h)
            assert d == pytest.approx(fd, rel=1e-6)


def positions(f, args, out, samples):
    """The kernel's positions, read through a look-up of (0, 1, 2, ...) as doubles."""
    values, _ = run(f, args, out, samples)
    return values


def test_search_of_a_table_with_random_entries_is_linear_per_sample():
    # Table (a, a + 1, 3): its entries are random, so the kernel searches linearly.
    def g(a, x):
        k = lower_bound([a, a + 1.0, idouble(3.0)], x)
        return get([0.0, 1.0, 2.0, 3.0], k)

    f, args, out = record(g, [0.0, 0.5])
    a = np.array([0.0, 0.0, 0.0, 0.0, 5.0, 1.0, -2.0, 0.0])
    x = np.array([-1.0, 0.5, 1.0, 10.0, 4.0, 2.0, NAN, 3.0])
    got = positions(f, args, out, [a, x])
    want = [linear_lower_bound([ai, ai + 1.0, 3.0], xi) for ai, xi in zip(a, x)]
    np.testing.assert_array_equal(got, want)
    # NaN: no entry is >= NaN, so the kernel gives n, while the plain bisection gives 0.
    assert got[6] == 3
    assert lower_bound([idouble(0.0), idouble(1.0), idouble(3.0)], idouble(NAN)).val() == 0


@pytest.mark.parametrize("reused_by", ["integers", "doubles"])
@pytest.mark.parametrize("from_before", ["value", "both"])
def test_a_search_after_a_checkpoint_finds_the_values_from_before_it_in_every_rerun(from_before, reused_by):
    # The search reads the searched value from its slot (and copies of the entries). The
    # stage after the checkpoint ends the value after the search and writes other values
    # to the freed slots; a second output with a gradient makes the adjoint pass run the
    # stage again, which must search the same numbers as the first run.
    f = Functions()
    f.start_recording()
    a, y = idouble(1.0), idouble(0.5)
    aa, ay = a.mark_as_input(), y.mark_as_input()
    other = a.mark_as_output()
    k_before, b_before = (a * 3.0).to_int(), a * 7.0
    early = {}
    if from_before in ("value", "both"):
        early["x"] = a * 1.5
    if from_before in ("entry", "both"):
        early["e"] = a * 0.5 + 1.0
    ctypes.CDLL(_qivo_core.__file__).CQIV_CheckPoint()
    x = early["x"] if "x" in early else a * 1.5
    e = early["e"] if "e" in early else a * 0.5 + 1.0
    k = lower_bound([e, idouble(2.0)], x)
    g = get([y * 0.0, y, y * 2.0], k)
    del x, e, early
    if reused_by == "integers":
        taking_freed_slots = [k_before - j for j in range(5, 9)]
    else:
        taking_freed_slots = [b_before - float(j) for j in range(5, 9)]
    out = (g + 4.0).mark_as_output()
    f.stop_recording()

    a_s = np.array([1.0, 2.0, 0.5, -1.0, 1.2, 3.0, 1.1])
    y_s = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0])
    position = np.array([linear_lower_bound([ai * 0.5 + 1.0, 2.0], ai * 1.5) for ai in a_s], dtype=float)
    inputs = {aa: a_s, ay: y_s}
    for requests in ({out: [ay, aa]}, {out: [ay, aa], other: [aa]}, {other: [aa], out: [ay, aa]}):
        values, grads, _ = evaluate(f, requests, inputs)
        np.testing.assert_array_equal(values[out], 4.0 + position * y_s)
        np.testing.assert_array_equal(grads[out][ay], position)
        np.testing.assert_array_equal(grads[out][aa], np.zeros_like(a_s))
    assert len(taking_freed_slots) == 4


@pytest.mark.parametrize("elements_end", [True, False])
@pytest.mark.parametrize("origin", ["computed", "input", "output", "constant"])
def test_a_look_up_after_a_checkpoint_finds_the_elements_from_before_it_in_every_rerun(origin, elements_end):
    # get reads copies of its elements, made after the checkpoint from the elements' slots.
    # Later values take the slots of what ends after the look-up; a second output with a
    # gradient makes the adjoint pass run the stage again, which must look up the same
    # numbers. t = (e, a·a)[int(u)], out = t·t + b.
    f = Functions()
    f.start_recording()
    a, b, u = idouble(1.5), idouble(-0.5), idouble(0.0)
    aa, ab, au = a.mark_as_input(), b.mark_as_input(), u.mark_as_input()
    other = a.mark_as_output()
    k = u.to_int()
    if origin == "input":
        e = b
    elif origin == "constant":
        e = idouble(2.5)
    else:
        e = a * b
        if origin == "output":
            e.mark_as_output()
    ctypes.CDLL(_qivo_core.__file__).CQIV_CheckPoint()
    t = get([e, a * a], k)
    if elements_end:
        del e
    taking_freed_slots = [a * float(j) for j in range(12)]
    out = (t * t + b).mark_as_output()
    f.stop_recording()

    a_s = np.array([1.5, -2.0, 0.5, 3.0, -1.25, 0.75])
    b_s = np.array([-0.5, 1.0, 2.5, -3.0, 0.25, 4.0])
    u_s = np.array([0.0, 1.0, 0.5, 1.7, -2.0, 0.0])
    first = np.clip(np.trunc(u_s), 0, 1) == 0
    zero, one = np.zeros_like(a_s), np.ones_like(a_s)
    e_value, e_da, e_db = {
        "computed": (a_s * b_s, b_s, a_s),
        "output": (a_s * b_s, b_s, a_s),
        "input": (b_s, zero, one),
        "constant": (np.full_like(a_s, 2.5), zero, zero),
    }[origin]
    t_s = np.where(first, e_value, a_s * a_s)
    want_da = 2 * t_s * np.where(first, e_da, 2 * a_s)
    want_db = 2 * t_s * np.where(first, e_db, 0.0) + 1.0
    inputs = {aa: a_s, ab: b_s, au: u_s}
    for requests in ({out: [aa, ab]}, {out: [aa, ab], other: [aa]}, {other: [aa], out: [aa, ab]}):
        values, grads, errors = evaluate(f, requests, inputs)
        assert errors.size() == 0
        np.testing.assert_array_equal(values[out], t_s * t_s + b_s)
        np.testing.assert_allclose(grads[out][aa], want_da, rtol=1e-15)
        np.testing.assert_allclose(grads[out][ab], want_db, rtol=1e-15)
    assert len(taking_freed_slots) == 12


def test_random_table_with_a_passive_value_and_the_list_form():
    def g(a):
        ks = lower_bound([idouble(-1.0), a], [idouble(0.0), idouble(5.0)])
        return get([0.0, 1.0, 2.0], ks[0]) * 10.0 + get([0.0, 1.0, 2.0], ks[1])

    f, args, out = record(g, [1.0])
    a = np.array([1.0, -0.5, 7.0, 5.0])
    got = positions(f, args, out, [a])
    want = [10 * linear_lower_bound([-1.0, ai], 0.0) + linear_lower_bound([-1.0, ai], 5.0) for ai in a]
    np.testing.assert_array_equal(got, want)


def test_float_value_gives_a_passive_position_while_recording(recording):
    k = lower_bound([1.0, 2.0, 3.0], 2.5)
    assert k.val() == 2
    assert repr(k) == "iint(2)"
    x = idouble(2.5)
    x.mark_as_input()
    assert "rv" in repr(lower_bound([1.0, 2.0, 3.0], x))
    assert [k.val() for k in lower_bound([], [x])] == [0]
