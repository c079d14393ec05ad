import copy
import decimal
import pickle

import numpy as np
import pytest

from _qivo_core import Argument, Result
import _qivo_core
from archive_format import HEADER, archive_version

HANDLES = [(Argument, "Arg"), (Result, "Res")]


def archive_text(slot):
    return f"{HEADER}0 0 {slot}\n"


@pytest.mark.parametrize("cls", [Argument, Result])
def test_signatures_and_no_docstrings(cls):
    n = f"_qivo_core.{cls.__name__}"
    assert cls.__doc__ is None
    assert cls.__init__.__doc__ == f"__init__(self: {n}, index: int) -> None\n"
    assert cls.__eq__.__doc__ == f"__eq__(self: {n}, arg0: {n}) -> bool\n"
    assert cls.__lt__.__doc__ == f"__lt__(self: {n}, arg0: {n}) -> bool\n"
    assert cls.__hash__.__doc__ == f"__hash__(self: {n}) -> int\n"
    assert cls.__repr__.__doc__ == f"__repr__(self: {n}) -> str\n"
    assert cls.__getstate__.__doc__ == f"__getstate__(self: {n}) -> tuple\n"
    assert cls.__setstate__.__doc__ == f"__setstate__(self: {n}, arg0: tuple) -> None\n"
    own = [k for k in cls.__dict__ if k in ("__init__", "__eq__", "__lt__", "__hash__", "__repr__",
                                            "__getstate__", "__setstate__", "__str__", "__ne__",
                                            "__le__", "__gt__", "__ge__")]
    assert own == ["__init__", "__eq__", "__hash__", "__lt__", "__repr__", "__getstate__", "__setstate__"]


@pytest.mark.parametrize("cls,prefix", HANDLES)
def test_text_form_and_hash_show_the_slot(cls, prefix):
    for slot in (0, 5, 2**63 - 1, 2**63, 2**64 - 1):
        h = cls(slot)
        assert repr(h) == str(h) == f"{prefix}({slot})"
        # As Python hashes what __hash__ returns: as it is while it fits a hash value.
        assert hash(h) == (slot if slot < 2**63 else hash(slot))
    assert hash(cls(5)) == 5
    assert repr(cls(index=7)) == f"{prefix}(7)"


@pytest.mark.parametrize("cls", [Argument, Result])
def test_equality_ordering_and_containers(cls):
    assert cls(5) == cls(5)
    assert not (cls(5) == cls(6))
    assert cls(5) != cls(6) and not (cls(5) != cls(5))
    assert cls(1) < cls(2**64 - 1) and not (cls(2) < cls(2))
    assert cls(2**64 - 1) > cls(2**63)  # through the reflection to __lt__
    assert len({cls(5), cls(5), cls(6)}) == 2
    assert {cls(1): "a", cls(2): "b"}[cls(2)] == "b"
    slots = [9, 2**64 - 1, 0, 2**63, 3]
    assert sorted(cls(s) for s in slots) == [cls(s) for s in sorted(slots)]
    with pytest.raises(TypeError):
        cls(1) <= cls(2)
    with pytest.raises(TypeError):
        cls(1) >= cls(2)


@pytest.mark.parametrize("other", [Result(5), None, 5, 5.0, "Arg(5)", object()])
def test_comparisons_with_other_objects_raise_type_error(other):
    a = Argument(5)
    with pytest.raises(TypeError):
        a == other
    with pytest.raises(TypeError):
        a < other
    # A method, not an operator: no NotImplemented that would let Python fall back.
    with pytest.raises(TypeError):
        a.__eq__(other)
    with pytest.raises(TypeError):
        a in [other]


def test_an_int_key_with_the_same_hash_makes_dict_access_raise():
    d = {5: "int"}
    with pytest.raises(TypeError):
        d[Argument(5)]
    with pytest.raises(TypeError):
        d[Argument(5)] = "handle"
    assert Argument(6) not in d  # different hash: no comparison


@pytest.mark.parametrize("bad", [-1, 2**64, 1.0, np.float64(1.0), "5", None, [5], object()])
def test_constructor_refuses_what_is_not_a_slot(bad):
    with pytest.raises(TypeError):
        Argument(bad)


def test_constructor_converts_objects_with_an_integer_form():
    assert Argument(np.uint64(2**64 - 1)) == Argument(2**64 - 1)
    assert Argument(decimal.Decimal(7)) == Argument(7)


@pytest.mark.parametrize("cls", [Argument, Result])
def test_state_is_the_archive_text(cls):
    for slot in (0, 5, 2**64 - 1):
        state = cls(slot).__getstate__()
        assert type(state) is tuple and state == (archive_text(slot),)
    # Boost 1.74 writes format 18; the expectation follows whatever the linked library writes.
    assert Argument(5).__getstate__() == (f"22 serialization::archive {archive_version()} 0 0 5\n",)


@pytest.mark.parametrize("cls", [Argument, Result])
def test_pickle_and_copy_round_trips(cls):
    for slot in (0, 5, 2**64 - 1):
        h = cls(slot)
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            back = pickle.loads(pickle.dumps(h, protocol))
            assert type(back) is cls and back == h
        assert copy.copy(h) == h and copy.deepcopy(h) == h
        assert copy.deepcopy([h, {h: h}]) == [h, {h: h}]


@pytest.mark.parametrize("protocol", [0, 1])
def test_pickle_protocols_without_new_objects_raise_type_error(protocol):
    # They would construct the bound classes' common base, which holds no native value.
    with pytest.raises(TypeError, match="cannot create 'pybind11_object' instances"):
        pickle.dumps(Argument(5), protocol)


class TupleSubclass(tuple):
    pass


@pytest.mark.parametrize("state", [
    (archive_text(9),),
    (archive_text(9), "ignored", 3),
    (archive_text(9).encode(),),
    (bytearray(archive_text(9).encode()),),
    TupleSubclass((archive_text(9),)),
    Argument(9).__getstate__(),
])
def test_setstate_reads_the_first_element(state):
    r = Result.__new__(Result)
    assert r.__setstate__(state) is None
    assert r == Result(9)


def test_setstate_on_an_initialised_object_does_nothing():
    a = Argument(3)
    assert a.__setstate__((archive_text(9),)) is None
    assert a == Argument(3)


@pytest.mark.parametrize("state,error,text", [
    ([archive_text(1)], TypeError, "incompatible constructor arguments"),
    (archive_text(1), TypeError, "incompatible constructor arguments"),
    (None, TypeError, "incompatible constructor arguments"),
    ((), IndexError, "tuple index out of range"),
    ((1,), RuntimeError, "Unable to cast"),
    ((None,), RuntimeError, "Unable to cast"),
    (("\ud800",), RuntimeError, "Unable to cast"),
    (("",), RuntimeError, None),
    (("garbage",), RuntimeError, None),
    ((f"22 serialization::archive {archive_version() + 1} 0 0 5\n",), RuntimeError, "unsupported version"),
    ((HEADER + "0 0\n",), RuntimeError, None),
    ((HEADER + "0 0 x\n",), RuntimeError, None),
    ((HEADER + "0 0 99999999999999999999\n",), RuntimeError, None),
])
def test_setstate_failures(state, error, text):
    a = Argument.__new__(Argument)
    with pytest.raises(error, match=text):
        a.__setstate__(state)
    # The object stays uninitialised and is refused wherever it goes.
    with pytest.raises(TypeError, match="not initialised"):
        repr(a)


@pytest.mark.parametrize("use", [
    repr, hash, lambda h: h == Argument(1), lambda h: Argument(1) == h, lambda h: h < h,
    lambda h: h.__getstate__(), pickle.dumps, copy.copy,
])
def test_uninitialised_handles_raise_type_error(use):
    h = Argument.__new__(Argument)
    with pytest.raises(TypeError):
        use(h)
