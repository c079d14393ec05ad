import pickle

import numpy as np
import pytest

from _qivo_core import ErrorBuffer, ErrorCollectionMode, Functions, evaluate, idouble


@pytest.fixture(scope="module")
def empty_buffer():
    f = Functions()
    f.start_recording()
    x = idouble(1.0)
    a = x.mark_as_input()
    r = (x * x).mark_as_output()
    f.stop_recording()
    return evaluate(f, {r: [a]}, {a: np.arange(7.0)}, error_mode=ErrorCollectionMode.ERRORS_ONLY)[2]


def test_collection_modes():
    assert [(m.name, m.value) for m in ErrorCollectionMode.__members__.values()] == [
        ("NONE", 0), ("ERRORS_ONLY", 1), ("ALL_CHECKS", 2)]
    assert int(ErrorCollectionMode.ERRORS_ONLY) == 1
    assert ErrorCollectionMode(2) == ErrorCollectionMode.ALL_CHECKS
    # Members compare equal only to members: no integers, no ordering, no arithmetic.
    assert (ErrorCollectionMode.ALL_CHECKS == 2) is False
    assert ErrorCollectionMode.ALL_CHECKS != 2
    with pytest.raises(TypeError):
        ErrorCollectionMode.NONE < ErrorCollectionMode.ALL_CHECKS
    with pytest.raises(TypeError):
        ErrorCollectionMode.NONE + 1
    # Members are attributes of the class only.
    import _qivo_core
    assert not hasattr(_qivo_core, "ALL_CHECKS")
    assert pickle.loads(pickle.dumps(ErrorCollectionMode.ERRORS_ONLY)) == ErrorCollectionMode.ERRORS_ONLY
    assert hash(ErrorCollectionMode.ERRORS_ONLY) == hash(ErrorCollectionMode(1))
    assert str(ErrorCollectionMode.NONE) == "ErrorCollectionMode.NONE"


def test_an_evaluation_without_errors(empty_buffer):
    b = empty_buffer
    assert b.size() == 0 and b.has_errors() is False
    assert b.count_errors() == 0 and b.count_info() == 0
    assert b.get_all_checks() == [] and b.get_errors_only() == []
    assert b.to_pandas() == {"message": [], "filename": [], "line": [], "batch_element": [], "context_chain": [],
                             "is_error": []}
    assert list(b.to_pandas()) == ["message", "filename", "line", "batch_element", "context_chain", "is_error"]
    assert b.memory_used == 0 and b.total_elements == 7 and b.memory_limit_reached is False


def test_the_size_attributes_are_writable(empty_buffer):
    b = empty_buffer
    try:
        b.memory_used = 12
        b.total_elements = 2**64 - 1
        b.memory_limit_reached = np.bool_(True)
        assert (b.memory_used, b.total_elements, b.memory_limit_reached) == (12, 2**64 - 1, True)
        assert b.size() == 0
        for name in ("memory_used", "total_elements"):
            for bad in (-1, 2**64, 1.5, "1"):
                with pytest.raises(TypeError):
                    setattr(b, name, bad)
    finally:
        b.memory_used, b.total_elements, b.memory_limit_reached = 0, 7, False


def test_buffers_come_only_from_evaluators():
    with pytest.raises(TypeError):
        ErrorBuffer()
    with pytest.raises(TypeError, match="not initialised"):
        ErrorBuffer.__new__(ErrorBuffer).size()
    with pytest.raises(TypeError, match="not initialised"):
        ErrorCollectionMode.__new__(ErrorCollectionMode).name


def test_no_docstrings():
    assert ErrorBuffer.__doc__ is None
    # Only the member list that the binding library writes for every enumeration.
    assert ErrorCollectionMode.__doc__ == "Members:\n\n  NONE\n\n  ERRORS_ONLY\n\n  ALL_CHECKS"
    assert ErrorBuffer.size.__doc__ == "size(self: _qivo_core.ErrorBuffer) -> int\n"
