"""A kernel set with checks registered through the flat API, as a native caller registers them."""
import ctypes

import _qivo_core
from _qivo_core import Argument, Functions, QIVOErrorType


class _Check(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("kind", ctypes.c_uint8), ("condition", ctypes.c_void_p), ("filename", ctypes.c_char_p),
                ("line", ctypes.c_int16), ("context", ctypes.c_uint64)]


class _Item(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("type", ctypes.c_uint8), ("payload", ctypes.c_uint64)]


def _items(*pairs):
    return (_Item * len(pairs))(*[_Item(int(t), p) for t, p in pairs])


def record_checked_kernel():
    """x < 2 inside the context "Book", with the message "x=<x>", and x > -1 outside it; the
    kernel set and the input handle of x."""
    lib = ctypes.CDLL(_qivo_core.__file__)
    lib.CQIV_iVarIndex.restype = ctypes.c_uint64
    lib.CQIV_RegisterErrorCheckContextBegin.restype = ctypes.c_uint64
    texts = [ctypes.create_string_buffer(t) for t in (b"Book", b"x=", b"x > -1 fails")]
    f = Functions()
    f.start_recording()
    x, two, minus_one = ctypes.c_double(1.0), ctypes.c_double(2.0), ctypes.c_double(-1.0)
    below, above = ctypes.c_bool(True), ctypes.c_bool(True)
    lib.CQIV_iVarMarkAsInput(ctypes.byref(x), None, ctypes.c_int64(-1), ctypes.c_int64(-1), ctypes.c_int64(-1))
    lib.CQIV_iVarLess(ctypes.byref(x), ctypes.byref(two), ctypes.byref(below))
    lib.CQIV_iVarGreater(ctypes.byref(x), ctypes.byref(minus_one), ctypes.byref(above))
    book = lib.CQIV_RegisterErrorCheckContextBegin(ctypes.c_uint8(1), _items((QIVOErrorType.STATIC_MSG,
                                                                              ctypes.addressof(texts[0]))))
    first = _items((QIVOErrorType.STATIC_MSG, ctypes.addressof(texts[1])),
                   (QIVOErrorType.IDOUBLE_MSG_REC, ctypes.addressof(x)))
    lib.CQIV_RegisterErrorCheck(ctypes.byref(_Check(0, ctypes.addressof(below), b"model.py", 42, 0)),
                                ctypes.c_uint8(2), first)
    lib.CQIV_RegisterErrorCheckContextEnd(ctypes.c_uint64(book))
    second = _items((QIVOErrorType.STATIC_MSG, ctypes.addressof(texts[2])))
    lib.CQIV_RegisterErrorCheck(ctypes.byref(_Check(0, ctypes.addressof(above), b"other.py", 7, 0)),
                                ctypes.c_uint8(1), second)
    slot = lib.CQIV_iVarIndex(ctypes.byref(x))
    f.stop_recording()
    assert f.get_error_checks_num() == 2
    return f, Argument(slot)
