"""Python's arithmetic operators by name, and what plain Python floats give for them."""
import math

import numpy as np

OPS = ["+", "-", "*", "/", "**"]


def apply(op, a, b):
    return {"+": lambda: a + b, "-": lambda: a - b, "*": lambda: a * b, "/": lambda: a / b, "**": lambda: a ** b}[op]()


def in_place(op, a, b):
    """a op= b; the result that the name a is bound to afterwards."""
    if op == "+":
        a += b
    elif op == "-":
        a -= b
    elif op == "*":
        a *= b
    elif op == "/":
        a /= b
    else:
        a **= b
    return a


def reference(op, a, b):
    """Python float arithmetic; where Python raises or leaves the reals, IEEE and C arithmetic."""
    try:
        result = apply(op, float(a), float(b))
        if isinstance(result, float):
            return result
    except (ZeroDivisionError, OverflowError):
        pass
    with np.errstate(all="ignore"):
        return float({"/": np.divide, "**": np.power}[op](np.float64(a), np.float64(b)))


def same(got, want):
    """Equal as floats, the sign of zero included; NaN equals NaN."""
    return (math.isnan(got) and math.isnan(want)) or (got == want and math.copysign(1, got) == math.copysign(1, want))
