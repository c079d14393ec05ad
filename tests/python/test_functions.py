import gc
import threading

import pytest

import _qivo_core
from _qivo_core import Functions, Kernel, idouble, is_recording
from recorded_kernels import evaluated

CLS = "_qivo_core.Functions"
LABELS = [" Compile time      : ", " Code size forward : ", " Code size reverse : ", " Work array size   : ",
          " Stack size        : ", " Const data size   : ", " CheckPoint size   : ", " Func + WS mem use : ",
          " Num code blocks   : ", " Num Inputs        : ", " Num Outputs       : ", " Num Rn Variables  : ",
          " Num Diff Variables: ", " Num Constants     : ", " Num Map Registred : ", " Num Map Free      : ",
          " Num Ops           : "]

# Members in registration order: (name, signature after the name, docstring).
MEMBERS = [
    ("__init__", f"(self: {CLS}) -> None", None),
    ("stop_on_active_to_passive", f"(self: {CLS}) -> None", None),
    ("start_recording", f"(self: {CLS}) -> None", None),
    ("stop_recording", f"(self: {CLS}) -> None", None),
    ("get_error_checks_num", f"(self: {CLS}) -> int", "Get number of registered error checks"),
    ("get_number_of_required_random_variables", f"(self: {CLS}) -> int", None),
    ("print_passive_extract_locations", f"(self: {CLS}) -> None", None),
    ("recording_stats", f"(self: {CLS}, arg0: str) -> str", "Return recording stats for the function"),
    ("__getstate__", f"(self: {CLS}) -> tuple", None),
    ("__setstate__", f"(self: {CLS}, arg0: tuple) -> None", None),
]
NAMES = [name for name, _, _ in MEMBERS]


def stats(f, prefix="k"):
    return f.recording_stats(prefix).splitlines()


def test_kernel_is_the_functions_class():
    assert Kernel is Functions
    assert isinstance(Kernel(), Functions)


def test_members_signatures_and_docstrings():
    registered = [k for k in Functions.__dict__ if k in NAMES]
    assert registered == [n for n in NAMES if n in registered]
    assert set(NAMES[:8]) <= set(registered)
    for name, sig, doc in MEMBERS:
        if name in registered:
            want = f"{name}{sig}\n" + (f"\n{doc}\n" if doc else "")
            assert getattr(Functions, name).__doc__ == want


def test_a_new_kernel_set_reports_zeros():
    f = Functions()
    assert stats(f) == ["k" + label + ("0 bytes" if "mem use" in label else "0 0" if "blocks" in label else "0")
                        for label in LABELS]
    assert all(line.startswith(" ") for line in stats(f, ""))
    assert stats(f, "é—") [0] == "é—" + LABELS[0] + "0"
    assert f.get_error_checks_num() == 0 and f.get_number_of_required_random_variables() == 0


def test_passive_extract_locations_go_to_the_process_standard_output(capfd):
    Functions().print_passive_extract_locations()
    assert capfd.readouterr().out == "Number active to passive conversions: 0 while recording Python\n"


def record(f, program):
    f.start_recording()
    try:
        program()
    finally:
        f.stop_recording()


def test_statistics_of_a_recording():
    f = Functions()
    f.start_recording()
    x, y = idouble(0.5), idouble(2.0)
    x.mark_as_input()
    y.mark_as_input()
    z = (x + y) + x
    z.mark_as_output()
    f.stop_recording()
    lines = stats(f)
    assert "k fwd QIVO_STAT_ADD\t: 2" in lines
    assert "k" + LABELS[9] + "2" in lines and "k" + LABELS[10] + "1" in lines
    assert int(lines[1].rsplit(" ", 1)[1]) > 0 and int(lines[2].rsplit(" ", 1)[1]) > 0
    assert lines[8] == "k" + LABELS[8] + "1 1"
    assert int(lines[0].rsplit(" ", 1)[1]) >= 0
    # Until it stops, a recording has taken no compile time.
    f.start_recording()
    try:
        assert stats(f)[0] == "k" + LABELS[0] + "0"
    finally:
        f.stop_recording()
    # A second recording on the same kernel set replaces the first.
    record(f, lambda: None)
    assert "k" + LABELS[9] + "0" in stats(f)


@pytest.mark.parametrize("thread_ends", [False, True], ids=["recording thread runs", "recording thread ended"])
def test_a_start_of_a_kernel_set_that_another_thread_records_is_refused(thread_ends):
    f = Functions()
    started, release = threading.Event(), threading.Event()

    def recorder():
        f.start_recording()
        idouble(1.0).mark_as_input()
        started.set()
        if not thread_ends:
            release.wait()
            f.stop_recording()

    thread = threading.Thread(target=recorder)
    thread.start()
    started.wait()
    if thread_ends:
        thread.join()
    with pytest.raises(RuntimeError, match=r"^QIVO:Attempt to start recording while another thread records this "
                                           r"kernel set \(if that thread has ended without stopping it, make a new "
                                           r"kernel set\)$"):
        f.start_recording()
    # The calling thread does not record: stopping is refused as ever.
    with pytest.raises(RuntimeError, match="^QIVO:Attempt to stop recording while not recording$"):
        f.stop_recording()
    assert not is_recording()
    release.set()
    thread.join()
    # This thread's own recordings are untouched by the refusals.
    record(Functions(), lambda: None)


def test_start_and_stop_refusals():
    f, g = Functions(), Functions()
    with pytest.raises(RuntimeError, match="^QIVO:Attempt to stop recording while not recording$"):
        f.stop_recording()
    f.start_recording()
    try:
        for k in (f, g):
            with pytest.raises(RuntimeError, match="^QIVO:Attempt to start recording while already recording$"):
                k.start_recording()
        with pytest.raises(RuntimeError, match="^QIVO:Attempt to stop recording while another instance is recording$"):
            g.stop_recording()
        f.stop_on_active_to_passive()
    finally:
        f.stop_recording()
    with pytest.raises(RuntimeError, match="^QIVO:Attempt to stop recording while not recording$"):
        f.stop_recording()
    record(g, lambda: None)


def test_a_kernel_set_dropped_while_recording_stops_its_recording():
    f = Functions()
    f.start_recording()
    x = idouble(1.0)
    x.mark_as_input()
    y = x * 2.0
    del f
    gc.collect()
    assert type(y * 2.0) is float and not y.is_active()
    record(Functions(), lambda: None)


def test_threads_record_separately():
    results = {}
    barrier = threading.Barrier(2)

    def worker(name, n):
        f = Functions()
        f.start_recording()
        x = idouble(1.0)
        x.mark_as_input()
        barrier.wait()
        for _ in range(n):
            x = x * 1.5
        x.mark_as_output()
        barrier.wait()
        f.stop_recording()
        results[name] = stats(f)

    threads = [threading.Thread(target=worker, args=(name, n)) for name, n in (("a", 3), ("b", 5))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert "k fwd QIVO_STAT_MULT\t: 3" in results["a"] and "k fwd QIVO_STAT_MULT\t: 5" in results["b"]


def test_a_recording_is_stopped_on_its_own_thread_only():
    f = Functions()
    f.start_recording()
    errors = []

    def other():
        try:
            f.stop_recording()
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    t.join(timeout=60)
    f.stop_recording()
    assert errors == ["QIVO:Attempt to stop recording while not recording"]


BAD = [None, 1, 1.5, b"k", ["k"], object(), idouble(1.0)]


def test_wrong_arguments_raise_type_error():
    f = Functions()
    for bad in BAD:
        with pytest.raises(TypeError):
            f.recording_stats(bad)
        with pytest.raises(TypeError):
            Functions(bad)
        for name in NAMES[1:8]:
            with pytest.raises(TypeError):
                getattr(Functions, name)(bad)
            with pytest.raises(TypeError):
                getattr(f, name)(bad)
    with pytest.raises(TypeError):
        f.recording_stats()


def test_uninitialised_kernel_sets_are_refused():
    u = Functions.__new__(Functions)
    for name in NAMES[1:7]:
        with pytest.raises(TypeError, match="not initialised"):
            getattr(u, name)()
    with pytest.raises(TypeError, match="not initialised"):
        u.recording_stats("k")
    del u
    gc.collect()


def test_a_recording_whose_kernel_set_is_freed_on_another_thread_is_given_up_at_the_next_start(capfd):
    held = [Functions()]
    held[0].start_recording()
    x = idouble(2.0)
    x.mark_as_input()
    freeing = threading.Thread(target=held.clear)
    freeing.start()
    freeing.join()
    assert "QIVO:Recording not stopped before destruction" in capfd.readouterr().out
    assert _qivo_core.is_recording()
    del x
    values, grads = evaluated(lambda y: y * y, [1.0, 4.0], 3.0)  # a new recording starts and stops
    assert not _qivo_core.is_recording()
    assert list(values) == [1.0, 16.0] and list(grads) == [2.0, 8.0]
