"""A kernel set whose inputs the kernels also update in place as outputs, recorded through the flat API as a native
caller records one (a Python recording makes a new variable for every result)."""
import ctypes

import _qivo_core
from _qivo_core import Argument, Functions, Result


def record_updated_inputs():
    """z = a·p + b, with a and p marked as outputs and then updated in place: a += b·b, p += b. Inputs a, b and p;
    the kernel set, the handles of a, b and p, and the results z, a and p."""
    lib = ctypes.CDLL(_qivo_core.__file__)
    lib.CQIV_iVarIndex.restype = ctypes.c_uint64
    unnamed = (None, ctypes.c_int64(-1), ctypes.c_int64(-1), ctypes.c_int64(-1))
    f = Functions()
    f.start_recording()
    a, b, p, z, bb = (ctypes.c_double(v) for v in (1.0, 2.0, 10.0, 0.0, 0.0))
    for v in (a, b, p):
        lib.CQIV_iVarMarkAsInput(ctypes.byref(v), *unnamed)
    lib.CQIV_iVarMult(ctypes.byref(a), ctypes.byref(p), ctypes.byref(z), False, False)
    lib.CQIV_iVarAddAssign(ctypes.byref(b), ctypes.byref(z))  # z += b
    for v in (z, a, p):
        lib.CQIV_iVarMarkAsOutput(ctypes.byref(v), *unnamed)
    lib.CQIV_iVarMult(ctypes.byref(b), ctypes.byref(b), ctypes.byref(bb), False, False)
    lib.CQIV_iVarAddAssign(ctypes.byref(bb), ctypes.byref(a))
    lib.CQIV_iVarAddAssign(ctypes.byref(b), ctypes.byref(p))
    slots = [lib.CQIV_iVarIndex(ctypes.byref(v)) for v in (a, b, p, z)]
    f.stop_recording()
    arg_a, arg_b, arg_p = (Argument(s) for s in slots[:3])
    return f, arg_a, arg_b, arg_p, [Result(slots[3]), Result(slots[0]), Result(slots[2])]


def closed_form(a, b, p):
    """Values of z, a and p after the updates, and their derivatives by a and b."""
    return [a * p + b, a + b * b, p + b], [[p, 1.0], [1.0, 2.0 * b], [0.0, 1.0]]
