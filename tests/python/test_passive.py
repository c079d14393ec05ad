import threading

import pytest

from _qivo_core import Functions, idouble, passive


def test_docstrings_and_signatures():
    assert passive.__doc__ == "use this class as context manager. I.e. with qivo.passive():\n ..."
    assert passive.__init__.__doc__ == "__init__(self: _qivo_core.passive) -> None\n"
    assert passive.__enter__.__doc__ == (
        "__enter__(self: _qivo_core.passive) -> None\n\n"
        "Enter the runtime context in mode where active idouble -> double is allowed\n")
    assert passive.__exit__.__doc__ == (
        "__exit__(self: _qivo_core.passive, arg0: object, arg1: object, arg2: object) -> None\n")
    assert [k for k in passive.__dict__ if k in ("__init__", "__enter__", "__exit__")] == [
        "__init__", "__enter__", "__exit__"]


def test_with_binds_none_and_blocks_nest():
    outer, inner = passive(), passive()
    with outer as a:
        with inner as b:
            with inner:  # the same object entered twice
                pass
    assert a is None and b is None


def test_an_exception_leaves_the_block_unchanged():
    error = KeyError("inside")
    with pytest.raises(KeyError) as caught:
        with passive():
            raise error
    assert caught.value is error


@pytest.mark.parametrize("args", [(), (None,), (None, None), (None, None, None, None)])
def test_exit_takes_exactly_three_objects(args):
    with pytest.raises(TypeError):
        passive().__exit__(*args)


def test_exit_accepts_any_objects_and_returns_none():
    p = passive()
    p.__enter__()
    assert p.__exit__(ValueError, ValueError("x"), object()) is None
    # Leaving an object never entered is harmless.
    assert passive().__exit__(None, None, None) is None


def test_uninitialised_object_raises_type_error():
    p = passive.__new__(passive)
    with pytest.raises(TypeError, match="not initialised"):
        p.__enter__()
    with pytest.raises(TypeError, match="not initialised"):
        p.__exit__(None, None, None)


def test_a_block_on_one_thread_lifts_the_guards_of_a_recording_thread():
    entered, tried, left = threading.Event(), threading.Event(), threading.Event()
    results = []

    def record():
        f = Functions()
        f.start_recording()
        x = idouble(2.0)
        x.mark_as_input()
        try:
            if entered.wait(60):
                results.append(float(x))
            tried.set()
            if left.wait(60):
                try:
                    float(x)
                except ValueError as e:
                    results.append(str(e).split(" at ")[0])
        finally:
            f.stop_recording()

    t = threading.Thread(target=record)
    t.start()
    with passive():
        entered.set()
        assert tried.wait(60)
    left.set()
    t.join(60)
    assert results == [2.0, "idouble->double conversion is found"]
