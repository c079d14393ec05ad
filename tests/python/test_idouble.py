import copy
import gc
import math

import numpy as np
import pytest

import _qivo_core
from _qivo_core import Argument, Result, idouble
from float_arithmetic import OPS, apply, in_place, reference, same

CLS = "_qivo_core.idouble"

# The class body's registrations in order: (name, parameter types after self, result).
# "%" is idouble itself.
MATH_NAMES = ["exp", "exp2", "expm1", "log", "log2", "log10", "log1p", "sqrt", "trunc", "floor", "ceil", "sin",
              "cos", "tan", "asin", "acos", "atan", "arcsin", "arccos", "arctan", "sinh", "cosh", "tanh", "asinh",
              "acosh", "atanh", "arcsinh", "arccosh", "arctanh", "erf", "erfc", "cbrt", "isfinite", "isnan", "isinf"]
ARITHMETIC = [("__add__", "__radd__"), ("__sub__", "__rsub__"), ("__mul__", "__rmul__"),
              ("__truediv__", "__rtruediv__")]
COMPARISONS = [("__eq__", "__req__"), ("__lt__", "__rlt__"), ("__le__", "__rle__"), ("__ne__", "__rne__"),
               ("__gt__", "__rgt__"), ("__ge__", "__rge__")]


def _triples(pairs):
    rows = []
    for name, reflected in pairs:
        rows += [(name, ["%"], "object"), (name, ["float"], "object"), (reflected, ["float"], "object")]
    return rows


REGISTRATIONS = (
    [("__init__", ["float"], "None"), ("__init__", ["%"], "None"), ("__copy__", [], "%"),
     ("__deepcopy__", ["dict"], "%"), ("__float__", [], "float"), ("conjugate", [], "object"),
     ("is_active", [], "bool"), ("__repr__", [], "str"), ("__round__", ["int"], "object")]
    + _triples(ARITHMETIC) + _triples(COMPARISONS)
    + [(n, ["%"], "object") for n in ("__iadd__", "__isub__", "__imul__", "__idiv__")]
    + _triples([("__pow__", "__rpow__")])
    + [(n, [], "object") for n in ("__neg__", "__pos__", "__abs__")]
    + [("__getstate__", [], "tuple"), ("__setstate__", ["tuple"], "None")]
    + [(n, [], "object") for n in MATH_NAMES]
    + [(n, params, "object") for n in ("atan2", "copysign", "pow") for params in (["%"], ["float"])]
    + [("to_int", [], "_qivo_core.iint"), ("val", [], "float"), ("passive", [], "float"),
       ("mark_as_input", [], "_qivo_core.Argument"), ("mark_as_output", [], "_qivo_core.Result"),
       ("mark_as_diff", [], "_qivo_core.Argument"), ("mark_as_input_no_diff", [], "_qivo_core.Argument")]
)
NAMES = list(dict.fromkeys(name for name, _, _ in REGISTRATIONS))

OPERATORS = {name for pairs in (ARITHMETIC, COMPARISONS, [("__pow__", "__rpow__")]) for pair in pairs for name in pair}
OPERATORS |= {"__iadd__", "__isub__", "__imul__", "__idiv__", "__neg__", "__pos__", "__abs__"}

DOCSTRINGS = {
    "val": "returns internal variable without check! Unsafe! This may lead to lost links in valuation graph!",
    "passive": "returns internal variable with check. If variable is not passive, it will log this fact and "
               "printPassiveExtractLocations can be used to check print this log.",
    "mark_as_input": "mark variable as input to valuation graph and ask library to calculate adjoint",
    "mark_as_output": "mark variable as output to valuation graph",
    "mark_as_diff": "mark variable as constant, but ask library to calculate adjoint",
    "mark_as_input_no_diff": "mark variable as input to valuation graph, but do not ask library to calculate adjoint",
}


def registered():
    return [k for k in idouble.__dict__ if k in NAMES]


def signature(name, params, result):
    def text(t):
        return CLS if t == "%" else t
    args = [f"self: {CLS}"] + [f"arg{i}: {text(t)}" for i, t in enumerate(params)]
    return f"{name}({', '.join(args)}) -> {text(result)}"


def expected_doc(name):
    sigs = [signature(*row) for row in REGISTRATIONS if row[0] == name]
    if len(sigs) == 1:
        doc = sigs[0] + "\n"
        return doc + f"\n{DOCSTRINGS[name]}\n" if name in DOCSTRINGS else doc
    return f"{name}(*args, **kwargs)\nOverloaded function.\n\n" + "\n".join(
        f"{i}. {s}\n" for i, s in enumerate(sigs, 1))


def test_registrations_follow_the_fixed_order():
    names = registered()
    assert names == [n for n in NAMES if n in names]
    assert {"__init__", "__copy__", "__deepcopy__", "conjugate", "is_active", "__repr__", "__round__", "__add__",
            "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__", "__rtruediv__", "__iadd__",
            "__isub__", "__imul__", "__idiv__", "__pow__", "__rpow__", "__neg__", "__pos__", "__abs__", "val",
            "mark_as_input", "mark_as_output", "mark_as_diff", "mark_as_input_no_diff", "__float__", "__getstate__",
            "__setstate__", "isinf", "atan2", "copysign", "pow", "to_int", "passive"} <= set(names)
    assert set(MATH_NAMES) - {"isnan", "isfinite"} <= set(names)


@pytest.mark.parametrize("name", [n for n in NAMES if n in idouble.__dict__])
def test_signatures_and_docstrings(name):
    assert getattr(idouble, name).__doc__ == expected_doc(name)


def test_the_class_has_no_docstring_and_no_attribute_dictionary():
    assert idouble.__doc__ is None
    with pytest.raises(AttributeError):
        idouble(1.0).anything = 1

    class Derived(idouble):
        pass

    d = Derived(2.0)
    d.anything = 1
    assert (d * 2.0, d.anything) == (4.0, 1)


def test_operators_answer_not_implemented_and_methods_raise():
    x = idouble(1.0)
    for name in registered():
        if name in OPERATORS and name not in ("__neg__", "__pos__", "__abs__"):
            assert getattr(x, name)("text") is NotImplemented, name
    for name in ("__neg__", "__pos__", "__abs__"):
        assert getattr(x, name)(1.0) is NotImplemented
    assert x.__pow__(2.0, 3.0) is NotImplemented
    for call in (lambda: x.conjugate(1.0), lambda: x.is_active(1), lambda: x.__repr__(1), lambda: x.val(1),
                 lambda: x.__round__(), lambda: x.__round__(1.5), lambda: x.__round__(2**40),
                 lambda: x.__copy__(1), lambda: x.__deepcopy__([]), lambda: x.__deepcopy__(None),
                 lambda: x.mark_as_input(1), lambda: x.mark_as_output(None)):
        with pytest.raises(TypeError):
            call()


def test_construction():
    assert idouble(2).val() == 2.0 and idouble(True).val() == 1.0
    assert idouble(np.float64(2.5)).val() == 2.5 and idouble(np.int64(-3)).val() == -3.0
    x = idouble(3.0)
    y = idouble(x)
    assert y is not x and y.val() == 3.0
    for args in [(), ("2.0",), (None,), ([1.0],), (1.0, 2.0), (Argument(1),)]:
        with pytest.raises(TypeError):
            idouble(*args)


def test_copies_are_new_objects_with_the_same_value():
    x = idouble(-0.5)
    for y in (copy.copy(x), copy.deepcopy(x), x.__copy__(), x.__deepcopy__({})):
        assert type(y) is idouble and y is not x and y.val() == -0.5
    assert copy.deepcopy([x, x])[0].val() == -0.5


OPERANDS = [0.3, -1.7, 2.5, 1e-3, -0.0, 0.0, 7.0, -1e300, math.inf, math.nan]


def operand_forms(a, b):
    """(left, right, a, b): idouble/idouble, idouble/float, float/idouble, and an int where one fits."""
    forms = [(idouble(a), idouble(b), a, b), (idouble(a), b, a, b), (a, idouble(b), a, b)]
    if math.isfinite(b) and b.is_integer():
        forms += [(idouble(a), int(b), a, float(int(b))), (int(b), idouble(a), float(int(b)), a)]
    return forms


@pytest.mark.parametrize("op", OPS)
def test_arithmetic_outside_a_recording_gives_python_floats(op):
    for a in OPERANDS:
        for b in OPERANDS:
            for left, right, p, q in operand_forms(a, b):
                want = reference(op, p, q)
                for got in (apply(op, left, right), in_place(op, left, right)):
                    assert type(got) is float and same(got, want), (left, op, right)


def test_the_in_place_names_return_new_values():
    x = idouble(1.0)
    assert x.__iadd__(idouble(2.0)) == 3.0 and x.__isub__(2.0) == -1.0
    assert x.__imul__(3) == 3.0 and x.__idiv__(4.0) == 0.25
    assert x.val() == 1.0


def test_unary_operators_and_special_values():
    assert same(-idouble(0.0), 0.0) and same(-idouble(-0.0), 0.0) and -idouble(3.0) == -3.0
    assert +idouble(-2.5) == -2.5 and idouble(-2.5).conjugate() == -2.5
    assert type(+idouble(1.0)) is float
    assert idouble(1.0) / 0.0 == math.inf and idouble(-1.0) / idouble(0.0) == -math.inf
    assert math.isnan(idouble(0.0) / 0.0) and math.isnan(0.0 / idouble(0.0))
    assert idouble(1e308) * 10.0 == math.inf


def test_powers():
    x = idouble(2.5)
    assert x ** 2 == 6.25 and x ** idouble(0.5) == math.sqrt(2.5) and 2 ** x == 2.0 ** 2.5 == 2.0 ** x
    assert math.isnan(idouble(-8.0) ** (1.0 / 3.0)) and idouble(0.0) ** -1.0 == math.inf
    with pytest.raises(TypeError):
        pow(x, 2, 3)


@pytest.mark.parametrize("value,digits,result", [(2.5, 0, 3.0), (-2.5, 0, -3.0), (0.125, 2, 0.13), (1.5, 400, math.nan),
                                                 (1.5, -400, math.nan), (1234.5678, -2, 1200.0), (-0.0, 3, -0.0)])
def test_rounding_to_digits_takes_halves_away_from_zero(value, digits, result):
    got = round(idouble(value), digits)
    assert type(got) is float and same(got, result)


def test_absolute_value():
    assert same(abs(idouble(-0.0)), 0.0) and abs(idouble(-2.0)) == 2.0 and abs(idouble(3.0)) == 3.0
    assert math.isnan(abs(idouble(math.nan))) and type(abs(idouble(-1.0))) is float


def test_truth_value_and_integer_conversion():
    assert bool(idouble(0.0)) and bool(idouble(math.nan))
    with pytest.raises(TypeError):
        int(idouble(2.0))
    with pytest.raises(TypeError):
        round(idouble(2.0))


@pytest.mark.parametrize("value,text", [(1.5, "idouble(1.50e+00)"), (-1234.5, "idouble(-1.23e+03)"),
                                        (0.0, "idouble(0.00e+00)"), (1e100, "idouble(1.00e+100)"),
                                        (1e-5, "idouble(1.00e-05)"), (math.inf, "idouble(inf)")])
def test_text_form_outside_a_recording(value, text):
    assert repr(idouble(value)) == str(idouble(value)) == text


def test_activity_and_marks_outside_a_recording():
    x = idouble(2.0)
    assert x.is_active() is False
    assert x.mark_as_input() == Argument(0) and x.mark_as_diff() == Argument(0)
    assert x.mark_as_input_no_diff() == Argument(0) and x.mark_as_output() == Result(0)
    assert x.val() == 2.0 and x.is_active() is False


BAD = [None, "1.0", b"1", [1.0], {}, object(), Argument(1), 1j]


@pytest.mark.parametrize("bad", BAD, ids=repr)
def test_wrong_operands_raise_type_error(bad):
    x = idouble(1.0)
    for op in OPS:
        for left, right in [(x, bad), (bad, x)]:
            with pytest.raises(TypeError):
                apply(op, left, right)
        with pytest.raises(TypeError):
            in_place(op, idouble(1.0), bad)
    if not isinstance(bad, Argument):  # whose own __eq__ raises
        assert (x == bad) is False and (x != bad) is True


def test_uninitialised_instances_are_refused_everywhere():
    u = idouble.__new__(idouble)
    x = idouble(1.0)
    calls = [lambda: u + 1.0, lambda: 1.0 + u, lambda: x + u, lambda: x * u, lambda: -u, lambda: +u, lambda: abs(u),
             lambda: u ** 2.0, lambda: 2.0 ** u, lambda: x ** u, lambda: round(u, 2),
             lambda: u.val(), lambda: repr(u), lambda: u.is_active(), lambda: u.mark_as_input(),
             lambda: idouble(u), lambda: copy.copy(u), lambda: copy.deepcopy(u)]
    for call in calls:
        with pytest.raises(TypeError, match="not initialised"):
            call()
    del u
    gc.collect()


def test_subclasses_that_skip_the_constructor_are_refused():
    class Lazy(idouble):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        Lazy()


def test_implicit_conversions_to_idouble():
    # A float, an int and their subclasses reach an idouble parameter in the converting pass.
    class MyFloat(float):
        pass

    x = idouble(1.0)
    for number in (2.5, 2, True, MyFloat(2.5), np.float64(2.5)):
        assert x.__add__(number) == 1.0 + float(number)
        assert x.__iadd__(number) == 1.0 + float(number)
    assert x.__iadd__("2") is NotImplemented
