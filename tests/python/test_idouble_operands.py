"""Every arithmetic form of idouble (operator, reflected, in place, and the names called
directly) with every kind of second operand, outside a recording, with active values in
one and with passive values in one: the number plain floats give, as an idouble or a
float by the result rule, or the refusal."""
import math

import numpy as np
import pytest

from _qivo_core import Functions, ibool, idouble, iint
from float_arithmetic import reference, same

X = 0.75
NAMES = {"+": ("__add__", "__radd__", "__iadd__"), "-": ("__sub__", "__rsub__", "__isub__"),
         "*": ("__mul__", "__rmul__", "__imul__"), "/": ("__truediv__", "__rtruediv__", "__idiv__")}


class MyFloat(float):
    pass


class Derived(idouble):
    pass


class Foreign:
    """Answers every arithmetic operator itself, reflected ones included."""

    def _answer(self, other):
        return "foreign"

    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = _answer


# Operands that take part as numbers: (kind, its value, whether the in-place name called
# directly takes it). The in-place names have the idouble overload alone, which a float or
# an int reaches through the implicit conversions and other numbers do not.
NUMBERS = [("idouble", 2.5, True), ("other passive idouble", 1.25, True), ("derived idouble", 2.5, True),
           ("float", 2.5, True), ("float subclass", 2.5, True), ("negative float", -0.0, True),
           ("int", 3, True), ("negative int", -7, True), ("bool", True, True), ("numpy float64", 2.5, True),
           ("numpy float32", 2.5, False), ("numpy int64", 3, False)]
# Operands that take no part: operators raise TypeError, the names return NotImplemented.
# The int is too large for a double.
REFUSED = ["big int", "iint", "ibool", "str", "None", "object"]


def make(kind, active):
    """The operand of the kind; an idouble of the first kind is an input when `active`."""
    if kind == "idouble":
        y = idouble(2.5)
        if active:
            y.mark_as_input()
        return y
    return {"other passive idouble": lambda: idouble(1.25), "derived idouble": lambda: Derived(2.5),
            "float": lambda: 2.5, "float subclass": lambda: MyFloat(2.5), "negative float": lambda: -0.0,
            "int": lambda: 3, "negative int": lambda: -7, "bool": lambda: True,
            "numpy float64": lambda: np.float64(2.5), "numpy float32": lambda: np.float32(2.5),
            "numpy int64": lambda: np.int64(3), "big int": lambda: 2**1100, "iint": lambda: iint(3),
            "ibool": lambda: ibool(True), "str": lambda: "text", "None": lambda: None, "object": object,
            "foreign": Foreign, "uninitialised": lambda: idouble.__new__(idouble),
            "uninitialised derived": lambda: Derived.__new__(Derived)}[kind]()


def in_place(op, a, b):
    scope = {"a": a, "b": b}
    exec(f"a {op}= b", scope)
    return scope["a"]


def forms(op, x, o):
    """Each form by name with its call; the reflected name takes o as its left operand."""
    name, reflected, in_place_name = NAMES[op]
    return {"x op o": lambda: eval(f"x {op} o", {"x": x, "o": o}),
            "o op x": lambda: eval(f"o {op} x", {"x": x, "o": o}),
            "x op= o": lambda: in_place(op, x, o),
            "x.name(o)": lambda: getattr(x, name)(o),
            "idouble.name(x, o)": lambda: getattr(idouble, name)(x, o),
            "x.reflected(o)": lambda: getattr(x, reflected)(o),
            "x.in_place_name(o)": lambda: getattr(x, in_place_name)(o)}


@pytest.fixture(params=["outside", "active", "passive"])
def state(request):
    """Outside a recording, or inside one with x an input ("active") or with nothing marked."""
    if request.param == "outside":
        yield request.param
        return
    f = Functions()
    f.start_recording()
    yield request.param
    f.stop_recording()


def left(state):
    x = idouble(X)
    if state == "active":
        x.mark_as_input()
    return x


def outcome(call):
    try:
        return call()
    except TypeError as e:
        return e


@pytest.mark.parametrize("op", list(NAMES))
@pytest.mark.parametrize("kind,value,in_place_takes", NUMBERS)
def test_numbers_give_what_floats_give(state, op, kind, value, in_place_takes):
    x = left(state)
    o = make(kind, state == "active")
    o_active = isinstance(o, idouble) and o.is_active()
    for form, call in forms(op, x, o).items():
        got = outcome(call)
        # The reflected name takes a float, which an idouble becomes by its float
        # conversion: refused for an active value while recording.
        if (form == "x.in_place_name(o)" and not in_place_takes) or (form == "x.reflected(o)" and o_active):
            assert got is NotImplemented, (form, kind)
            continue
        want = reference(op, value, X) if form in ("o op x", "x.reflected(o)") else reference(op, X, value)
        assert type(got) is (idouble if state == "active" else float), (form, kind, got)
        assert same(got.val() if isinstance(got, idouble) else got, want), (form, kind, got)
        if isinstance(got, idouble):
            assert got.is_active() and got is not x and got is not o


@pytest.mark.parametrize("op", list(NAMES))
@pytest.mark.parametrize("kind", REFUSED + ["foreign"])
def test_other_objects_are_refused_or_answer_themselves(state, op, kind):
    x = left(state)
    o = make(kind, False)
    for form, call in forms(op, x, o).items():
        got = outcome(call)
        if form in ("x op o", "o op x", "x op= o"):
            if kind == "foreign":
                assert got == "foreign", form
            else:
                assert isinstance(got, TypeError), (form, kind)
        else:
            assert got is NotImplemented, (form, kind)


@pytest.mark.parametrize("op", list(NAMES))
@pytest.mark.parametrize("kind", ["uninitialised", "uninitialised derived"])
def test_uninitialised_operands_are_refused(state, op, kind):
    x = left(state)
    u = make(kind, False)
    type_name = "_qivo_core.idouble" if kind == "uninitialised" else "Derived"
    for form, call in forms(op, x, u).items():
        got = outcome(call)
        if form == "x.reflected(o)":  # its float parameter finds no conversion
            assert got is NotImplemented
        else:
            assert isinstance(got, TypeError) and str(got) == f"{type_name} object is not initialised", form
    for form, call in forms(op, u, 2.5).items():
        if form not in ("o op x", "x.reflected(o)"):
            with pytest.raises(TypeError, match="not initialised"):
                call()


@pytest.mark.parametrize("name", ["exp", "log", "sqrt", "sin", "erfc", "cbrt"])
def test_math_methods_by_operand(state, name):
    x = left(state)
    got = getattr(x, name)()
    assert type(got) is (idouble if state == "active" else float)
    assert same(got.val() if isinstance(got, idouble) else got, getattr(math, name)(X))
    derived = getattr(Derived(X), name)()
    assert type(derived) is float and same(derived, getattr(idouble(X), name)())
    assert same(getattr(idouble, name)(X), getattr(idouble(X), name)())  # the float through the conversion
    for call in (lambda: getattr(x, name)(1.0), lambda: getattr(idouble, name)("text"),
                 lambda: getattr(idouble.__new__(idouble), name)()):
        with pytest.raises(TypeError):
            call()


def recorded_state(cls):
    """The pickled kernel set of one operation of every form on two inputs of the class."""
    f = Functions()
    f.start_recording()
    a, b = cls(0.75), cls(2.5)
    a.mark_as_input()
    b.mark_as_input()
    results = [a.exp(), a.log(), b.sqrt()]
    for op, (name, reflected, in_place_name) in NAMES.items():
        results += [getattr(a, name)(b), getattr(a, name)(1.5), getattr(a, name)(3), getattr(a, reflected)(1.5),
                    getattr(a, reflected)(3), getattr(a, in_place_name)(b), getattr(a, in_place_name)(1.5),
                    getattr(a, in_place_name)(3)]
    for r in results:
        r.mark_as_output()
    f.stop_recording()
    return f.__getstate__()[0].split()


def test_objects_of_the_class_record_what_derived_objects_record():
    # Operations on objects of the class itself take a shorter way than on derived ones;
    # the recorded kernels must not tell them apart. Two recordings differ in their times.
    first, again, derived = recorded_state(idouble), recorded_state(idouble), recorded_state(Derived)
    times = {i for i, (p, q) in enumerate(zip(first, again)) if p != q}
    assert len(first) == len(derived) and len(times) <= 2
    assert [p for i, p in enumerate(first) if i not in times] == [q for i, q in enumerate(derived) if i not in times]
