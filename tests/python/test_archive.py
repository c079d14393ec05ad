"""Pickling of kernel sets: the state is the text archive of the kernel set, compiled code
included, and an unpickled kernel set evaluates like the one it was pickled from."""
import copy
import pickle

import numpy as np
import pytest

from _qivo_core import (ErrorCollectionMode, ExternalFunction, Functions, VectorFunction, evaluate, get, idouble, iif,
                        lower_bound)
from _qivo_core import math as qmath
from archive_format import HEADER, archive_version
from isolated import run_isolated
from registered_checks import record_checked_kernel

MATH = "QIVO:Serialization of unary and binary math operations is not supported yet."
RECORDING = "QIVO:Cannot serialize while recording is active. Please stop recording first."


def record():
    """Two outputs of two inputs: arithmetic with constants, the math functions that the
    kernels compute inline, a recorded branch."""
    f = Functions()
    f.start_recording()
    x, y = idouble(1.5), idouble(-0.5)
    ax, ay = x.mark_as_input(), y.mark_as_input()
    a = x * y + 3.25 * x / (y * y + 1.0)
    b = abs(a - 2.0) * (x - y) ** 2 + qmath.sqrt(x * x + 1.0) * qmath.exp(y / 4.0)
    b = b + qmath.log(1.0 + qmath.cdf_normal(x)) - qmath.pow(qmath.max(x, y) * 0.5 + 2.0, qmath.min(x, y) / 3.0)
    z = iif(x < y, b + y * 7.0, b - x)
    rz = z.mark_as_output()
    rw = (a * b - 0.125).mark_as_output()
    f.stop_recording()
    return f, ax, ay, rz, rw


def evaluated(f, ax, ay, rz, rw, xs, ys):
    values, grads, errors = evaluate(f, {rz: [ax, ay], rw: [ax, ay]}, {ax: xs, ay: ys})
    assert errors.size() == 0
    return [values[rz], values[rw], grads[rz][ax], grads[rz][ay], grads[rw][ax], grads[rw][ay]]


@pytest.fixture(scope="module")
def recorded():
    return record()


def record_search():
    """Outputs selected by searches of a table with random entries, which the kernels call
    back for every batch: the position of x times x, plus a, and the position of x / 2."""
    f = Functions()
    f.start_recording()
    a, x = idouble(0.0), idouble(0.5)
    aa, ax = a.mark_as_input(), x.mark_as_input()
    table = [a, a + 1.0, idouble(3.0)]
    k = lower_bound(table, x)
    rz = (get([0.0, 1.0, 2.0, 3.0], k) * x + a).mark_as_output()
    rw = get([0.0, 1.0, 2.0, 3.0], lower_bound(table, [x * 0.5])[0]).mark_as_output()
    f.stop_recording()
    return f, aa, ax, rz, rw


def kernel_sets():
    """Kernel sets with what they are evaluated for: (f, requests, inputs)."""
    rng = np.random.default_rng(5)
    f, ax, ay, rz, rw = record()
    xs, ys = rng.uniform(-3, 3, 37), rng.uniform(-3, 3, 37)
    plain = (f, {rz: [ax, ay], rw: [ax, ay]}, {ax: xs, ay: ys})
    f, aa, ax, rz, rw = record_search()
    a, x = rng.uniform(-2, 2, 37), rng.uniform(-3, 5, 37)
    x[:4] = [np.nan, 10.0, a[2], a[3] + 1.0]
    return [plain, (f, {rz: [aa, ax], rw: [aa, ax]}, {aa: a, ax: x})]


def results(f, requests, inputs):
    """Values and gradients of every request, and the statistics."""
    values, grads, errors = evaluate(f, requests, inputs)
    assert errors.size() == 0
    return ([values[r] for r in requests] + [grads[r][a] for r in requests for a in requests[r]]
            + [f.recording_stats("k")])


def assert_same_results(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        if isinstance(w, str):
            assert g == w
        else:
            np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("kernels", kernel_sets(), ids=["arithmetic", "search of a random table"])
def test_a_kernel_set_unpickled_in_a_fresh_process_evaluates_like_the_original(kernels, tmp_path):
    # What workers and stored models do: the pickle is all the new process has.
    path = tmp_path / "kernels.pickle"
    path.write_bytes(pickle.dumps(kernels))
    out = run_isolated(f"""
        import pickle
        from test_archive import results
        with open({str(path)!r}, "rb") as file:
            kernels = pickle.load(file)
        print(pickle.dumps(results(*kernels)).hex())
    """)
    assert_same_results(pickle.loads(bytes.fromhex(out)), results(*kernels))


def test_an_unpickled_search_calls_its_own_objects():
    f, aa, ax, rz, rw = record_search()
    a, x = np.array([0.0, 0.0, 5.0, 1.0, -2.0]), np.array([0.5, 1.0, 4.0, 2.0, np.nan])
    requests = {rz: [aa, ax], rw: [aa, ax]}
    want = results(f, requests, {aa: a, ax: x})
    back = pickle.loads(pickle.dumps(f))
    del f  # with it the objects its kernels call
    assert_same_results(results(back, requests, {aa: a, ax: x}), want)
    # Searches for x and x / 2 in (a, a + 1, 3); NaN is above no entry.
    np.testing.assert_array_equal(want[0], [1 * 0.5 + 0.0, 1 * 1.0 + 0.0, 0 * 4.0 + 5.0, 1 * 2.0 + 1.0, np.nan])
    np.testing.assert_array_equal(want[1], [1, 1, 0, 0, 3])


def test_an_unpickled_kernel_set_evaluates_like_the_original(recorded):
    f, ax, ay, rz, rw = recorded
    rng = np.random.default_rng(3)
    xs, ys = rng.uniform(-3, 3, 103), rng.uniform(-3, 3, 103)
    want = evaluated(f, ax, ay, rz, rw, xs, ys)
    for back in (pickle.loads(pickle.dumps(f)), copy.copy(f), copy.deepcopy(f)):
        assert back is not f
        got = evaluated(back, ax, ay, rz, rw, xs, ys)
        for w, g in zip(want, got):
            np.testing.assert_array_equal(g, w)
        assert back.recording_stats("k") == f.recording_stats("k")
        assert back.get_error_checks_num() == f.get_error_checks_num()
        assert back.get_number_of_required_random_variables() == f.get_number_of_required_random_variables()


def test_an_unpickled_kernel_set_reports_the_same_checks():
    f, ax = record_checked_kernel()
    back = pickle.loads(pickle.dumps(f))
    assert back.get_error_checks_num() == 2
    xs = np.array([1.0, 3.0, -2.0, 0.5, 2.5])
    for mode in (ErrorCollectionMode.ERRORS_ONLY, ErrorCollectionMode.ALL_CHECKS):
        want = evaluate(f, {}, {ax: xs}, error_mode=mode)[2].get_all_checks()
        assert evaluate(back, {}, {ax: xs}, error_mode=mode)[2].get_all_checks() == want
        assert any(entry["context_chain"] == "[Book]" for entry in want)


def test_a_kernel_set_with_a_python_external_function_is_refused_and_stays_usable():
    f = Functions()
    f.start_recording()
    x = idouble(2.0)
    ax = x.mark_as_input()
    (g,) = ExternalFunction(VectorFunction(), [x])
    rz = (g * x).mark_as_output()
    f.stop_recording()
    with pytest.raises(RuntimeError, match="^unregistered class"):
        pickle.dumps(f)
    values = evaluate(f, {rz: [ax]}, {ax: np.array([1.0, 3.0])})[0]
    np.testing.assert_array_equal(values[rz], [1.0, 9.0])


def test_the_state_is_the_archive_text(recorded):
    f = recorded[0]
    state = f.__getstate__()
    assert isinstance(state, tuple) and len(state) == 1
    text = state[0]
    assert isinstance(text, str)
    assert text.startswith(HEADER + "0 4 ")
    assert text.endswith("\n")
    # Writing only reads the kernel set: the same text again, and the same statistics.
    stats = f.recording_stats("")
    assert f.__getstate__() == state
    assert f.recording_stats("") == stats
    # An unpickled kernel set pickles to the same text.
    assert pickle.loads(pickle.dumps(f)).__getstate__() == state


@pytest.mark.parametrize("state", [
    lambda text: (text,),
    lambda text: (text.encode(),),
    lambda text: (bytearray(text.encode()),),
    lambda text: (text, "ignored"),
])
def test_setstate_reads_the_first_element(recorded, state):
    f, ax, ay, rz, rw = recorded
    g = Functions.__new__(Functions)
    assert g.__setstate__(state(f.__getstate__()[0])) is None
    xs = np.linspace(-2, 2, 9)
    np.testing.assert_array_equal(evaluated(g, ax, ay, rz, rw, xs, xs)[0], evaluated(f, ax, ay, rz, rw, xs, xs)[0])


def test_a_kernel_set_that_never_recorded_round_trips():
    f = Functions()
    back = pickle.loads(pickle.dumps(f))
    assert back.recording_stats("k") == f.recording_stats("k")
    assert back.__getstate__() == f.__getstate__()


@pytest.mark.parametrize("vector_math", [lambda x, y: qmath.sin(x) + y, lambda x, y: x.atan2(y)])
def test_writing_is_refused_while_recording_and_after_vector_math(vector_math):
    f = Functions()
    f.start_recording()
    try:
        with pytest.raises(RuntimeError, match="^" + RECORDING + "$"):
            pickle.dumps(f)
        x, y = idouble(2.0), idouble(3.0)
        x.mark_as_input()
        y.mark_as_input()
        vector_math(x, y).mark_as_output()
    finally:
        f.stop_recording()
    # The vector math call is refused after the stop, and before a new recording's refusal.
    with pytest.raises(RuntimeError, match="^" + MATH + "$"):
        pickle.dumps(f)
    f.start_recording()
    try:
        with pytest.raises(RuntimeError, match="^" + MATH + "$"):
            copy.copy(f)
    finally:
        f.stop_recording()


def test_states_that_are_not_tuples_or_texts_are_refused(recorded):
    g = Functions.__new__(Functions)
    with pytest.raises(TypeError):
        g.__setstate__([recorded[0].__getstate__()[0]])
    with pytest.raises(IndexError):
        g.__setstate__(())
    with pytest.raises(RuntimeError):
        g.__setstate__((5,))
    # A failed load leaves the object uninitialised.
    with pytest.raises(TypeError, match="not initialised"):
        g.recording_stats("k")


def test_cut_and_altered_archives_raise_runtime_error(recorded):
    text = recorded[0].__getstate__()[0]
    cuts = [0, 10, 40, len(text) // 3, len(text) // 2, len(text) - 40, len(text) - 3]
    for n in cuts:
        with pytest.raises(RuntimeError):
            Functions.__new__(Functions).__setstate__((text[:n],))
    # A newer format than the library reads, and a class version it does not know.
    version = archive_version()
    with pytest.raises(RuntimeError):
        Functions.__new__(Functions).__setstate__((text.replace(f" {version} ", f" {version + 1} ", 1),))
    # A kernel set whose checkpoint variable or check result lies outside its work array
    # never loads: the stored numbers are checked before anything runs.
    with pytest.raises(RuntimeError, match="^QIVO:Corrupted kernel archive"):
        Functions.__new__(Functions).__setstate__((text.replace(" 10 Sequential", " 2147483648 Sequential"),))


# Lengths of the strings the archive library reads itself, altered: the header's signature is refused before anything
# is sized by its length, and a class name longer than any string is refused, not sized (the search's objects are held
# through pointers, the first of which carries its class name). A shorter class name is sized before the library
# refuses it, beyond reach here.
SIGNATURE, CLASS_NAME = "22 serialization::archive", "34 qivo::RandomLowerBoundLinearSearch"


@pytest.mark.parametrize("old, length", [(SIGNATURE, "1000000000"), (SIGNATURE, "4294967301"),
                                         (SIGNATURE, "18446744073709551615"), (CLASS_NAME, "18446744073709551615")])
def test_altered_lengths_of_the_library_strings_are_refused(old, length):
    text = record_search()[0].__getstate__()[0]
    assert old in text
    altered = text.replace(old, length + old[old.index(" "):], 1)
    with pytest.raises(RuntimeError, match="^QIVO:Corrupted kernel archive: "):
        Functions.__new__(Functions).__setstate__((altered,))


# A pointer's class number -1 marks a null pointer (a kernel set that never recorded has two), and no lower number names
# a class: the archive library would index its table of classes by it.
@pytest.mark.parametrize("number", ["-2", "-190", "-32768"])
def test_negative_class_numbers_are_refused(number):
    tokens = Functions().__getstate__()[0].split(" ")
    places = [i for i, t in enumerate(tokens) if t == "-1"]
    assert len(places) == 2
    for i in places:
        altered = " ".join(tokens[:i] + [number] + tokens[i + 1:])
        with pytest.raises(RuntimeError, match="^QIVO:Corrupted kernel archive: class number " + number + "$"):
            Functions.__new__(Functions).__setstate__((altered,))


def test_pickles_load_into_new_objects_only(recorded):
    f = recorded[0]
    g = Functions()
    # A second initialisation is ignored by the binding library.
    assert g.__setstate__(f.__getstate__()) is None
    assert g.recording_stats("k") == Functions().recording_stats("k")
