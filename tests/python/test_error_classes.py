import pickle

import numpy as np
import pytest

import _qivo_core
from _qivo_core import (ErrorBuffer, ErrorCollectionMode, Functions, QIVOErrorType, ThreadPool, evaluate,
                        evaluate_sums, idouble)
from registered_checks import record_checked_kernel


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


# ---- Checks registered through the flat API, evaluated from Python -----------------------------

@pytest.fixture(scope="module")
def checked():
    return record_checked_kernel()


def _entry(filename, line, element, chain, message, is_error):
    return {"filename": filename, "line": line, "batch_element": element, "context_chain": chain,
            "message": message, "is_error": is_error}


def _all_checks(xs):
    out = []
    for i, x in enumerate(xs):
        out.append(_entry("model.py", 42, i, "[Book]", f"x={x:g}", not x < 2))
        out.append(_entry("other.py", 7, i, "", "x > -1 fails", not x > -1))
    return out


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_collection_modes_on_registered_checks(checked, threads):
    f, ax = checked
    xs = np.array([1.0, 3.0, -2.0, 0.5, 2.5])
    none = evaluate(f, {}, {ax: xs}, ThreadPool(threads))[2]
    assert none.size() == 0 and none.memory_used == 0 and none.total_elements == 5

    every = evaluate(f, {}, {ax: xs}, ThreadPool(threads), ErrorCollectionMode.ALL_CHECKS)[2]
    want = _all_checks(xs)
    assert every.get_all_checks() == want
    assert [list(d) for d in every.get_all_checks()] == [list(want[0])] * len(want)
    assert every.size() == 10 and every.count_errors() == 3 and every.count_info() == 7 and every.has_errors()
    assert every.get_errors_only() == [d for d in want if d["is_error"]]
    assert every.memory_used == sum(len(d["message"]) + len(d["filename"]) + len(d["context_chain"]) + 64
                                    for d in want)
    columns = every.to_pandas()
    assert list(columns) == ["message", "filename", "line", "batch_element", "context_chain", "is_error"]
    assert columns["message"] == [d["message"] for d in want]
    assert columns["is_error"] == [d["is_error"] for d in want]
    assert columns["batch_element"] == [d["batch_element"] for d in want]

    errors = evaluate_sums(f, {}, {ax: xs}, ThreadPool(threads), ErrorCollectionMode.ERRORS_ONLY)[2]
    assert errors.get_all_checks() == [d for d in want if d["is_error"]]
    assert errors.total_elements == 5 and not errors.memory_limit_reached


def test_the_walker_classes_are_only_made_natively():
    from _qivo_core import QIVOErrorCheckIterator, QIVOKernelErrorMessageItem, QIVOKernelMessage
    for cls in (QIVOErrorCheckIterator, QIVOKernelMessage, QIVOKernelErrorMessageItem):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError, match="not initialised"):
        QIVOErrorCheckIterator.__new__(QIVOErrorCheckIterator).line()
    with pytest.raises(TypeError, match="not initialised"):
        QIVOKernelMessage.__new__(QIVOKernelMessage).numItems()
    names = [k for k in QIVOErrorCheckIterator.__dict__ if not k.startswith("_") or k in ("__init__", "__next__",
                                                                                          "__ne__", "__str__")]
    assert names == ["__init__", "isFailed", "filename", "line", "getErrorMessage", "getContextDepth",
                     "getContextMessage", "getErrorID", "getCtxID", "__next__", "__ne__", "__str__"]
    assert [k for k in QIVOKernelMessage.__dict__ if k in ("numItems", "getItem", "__str__")] == [
        "numItems", "getItem", "__str__"]


def test_item_types():
    assert [(m.name, m.value) for m in QIVOErrorType.__members__.values()] == [
        ("CHECK_REC", 0), ("CHECK", 1), ("DYNAMIC_CHECK", 2), ("STATIC_MSG", 3), ("DYNAMIC_MSG_REC", 4),
        ("DYNAMIC_MSG", 5), ("INT_MSG", 6), ("DOUBLE_MSG", 7), ("IDOUBLE_MSG_REC", 8), ("IDOUBLE_MSG", 9)]
    assert QIVOErrorType.INT_MSG == 6 and int(QIVOErrorType.IDOUBLE_MSG) == 9
    assert not hasattr(_qivo_core, "INT_MSG")
