import copy
import gc
import itertools
import pickle
import re

import numpy as np
import pytest

import _qivo_core
from _qivo_core import Functions, ibool, idouble, iif, passive
from recorded_kernels import truth_lanes

CLS = "_qivo_core.ibool"
GUARD_HEAD = "ibool->bool conversion is found at "
GUARD_TAIL = "Please check pyqivo manual chapter on ibool"
PICKLE_HEAD = "active ibool pickle is dangerous"

# The class body's registrations in order: (name, parameter types, result); the first
# parameter is self unless the row gives its own.
REGISTRATIONS = [
    ("__init__", ["bool"], "None"), ("__init__", ["%"], "None"), ("__copy__", [], "%"),
    ("__deepcopy__", ["dict"], "%"), ("is_active", [], "bool"), ("__repr__", [], "str"),
    ("__bool__", [], "bool"), ("__invert__", [], "%"),
    ("__and__", ["%"], "%"), ("__and__", ["bool"], "%"), ("__and__", ("bool", "bool"), "bool"),
    ("__rand__", ["bool"], "%"),
    ("__or__", ["%"], "%"), ("__or__", ["bool"], "%"), ("__or__", ("bool", "bool"), "bool"),
    ("__ror__", ["bool"], "%"),
    ("__eq__", ["%"], "%"), ("__eq__", ["bool"], "%"), ("__ne__", ["%"], "%"), ("__ne__", ["bool"], "%"),
    ("val", [], "bool"), ("__getstate__", [], "tuple"), ("__setstate__", ["tuple"], "None"),
]
NAMES = list(dict.fromkeys(name for name, _, _ in REGISTRATIONS))


def signature(name, params, result):
    def text(t):
        return CLS if t == "%" else t
    # A tuple of parameters replaces self's type: the (bool, bool) forms.
    args = [f"self: {text(params[0])}", f"arg0: {text(params[1])}"] if isinstance(params, tuple) else \
        [f"self: {CLS}"] + [f"arg{i}: {text(t)}" for i, t in enumerate(params)]
    return f"{name}({', '.join(args)}) -> {text(result)}"


def active_pair():
    """Two active ibools from comparisons of inputs, holding True and False."""
    x = idouble(-1.0)
    x.mark_as_input()
    return x < 0.0, x > 0.0


def test_registrations_follow_the_fixed_order_with_their_signatures():
    assert [k for k in ibool.__dict__ if k in NAMES] == NAMES
    for name in NAMES:
        sigs = [signature(*row) for row in REGISTRATIONS if row[0] == name]
        want = sigs[0] + "\n" if len(sigs) == 1 else f"{name}(*args, **kwargs)\nOverloaded function.\n\n" + "\n".join(
            f"{i}. {s}\n" for i, s in enumerate(sigs, 1))
        assert getattr(ibool, name).__doc__ == want
    keys = list(_qivo_core.__dict__)
    assert keys.index("Result") < keys.index("ibool") < keys.index("iint") < keys.index("idouble")


def test_the_class_has_no_docstring_no_attributes_and_no_hash():
    assert ibool.__doc__ is None and ibool.__hash__ is None
    with pytest.raises(TypeError, match="unhashable"):
        hash(ibool(True))
    with pytest.raises(TypeError):
        {ibool(True)}
    with pytest.raises(AttributeError):
        ibool(True).anything = 1


@pytest.mark.parametrize("value,want", [(True, True), (False, False), (2, True), (0, False), (0.0, False),
                                        (-0.5, True), (None, False), (np.bool_(True), True), (np.float64(0.0), False),
                                        (ibool(True), True), (ibool(False), False)], ids=repr)
def test_construction(value, want):
    b = ibool(value)
    assert type(b) is ibool and b.val() is want and repr(b) == str(b) == f"ibool({want})"


def test_construction_refuses_what_has_no_truth_value():
    for args in [(), ("True",), ([],), (idouble(1.0),), (True, False)]:
        with pytest.raises(TypeError):
            ibool(*args)


OPERANDS = [True, False, 1, 0, None, np.bool_(True)]


def test_logic_outside_a_recording_always_gives_new_ibools():
    for a, b in itertools.product([True, False], repeat=2):
        x, y = ibool(a), ibool(b)
        for got, want in [(x & y, a and b), (x | y, a or b), (~x, not a), (x == y, a == b), (x != y, a != b)]:
            assert type(got) is ibool and got.val() is want and got is not x and got is not y
        for p in OPERANDS:
            q = bool(p)
            for got, want in [(x & p, a and q), (p & x, q and a), (x | p, a or q), (p | x, q or a),
                              (x == p, a == q), (x != p, a != q)]:
                assert type(got) is ibool and got.val() is want, (a, p)
            assert not x.is_active()


def test_augmented_logic_rebinds_the_name():
    x = y = ibool(True)
    x &= False
    assert x is not y and x.val() is False and y.val() is True
    x |= ibool(True)
    assert x.val() is True


def test_the_plain_forms_are_reached_only_by_explicit_calls():
    assert ibool.__or__(False, True) is True and ibool.__and__(True, False) is False
    assert ibool.__and__(np.bool_(True), True) is True
    assert ibool(True).__and__("text") is NotImplemented and ibool(True).__ror__(b"") is NotImplemented


def test_wrong_operands():
    x = ibool(True)
    for bad in ["text", [1], idouble(1.0), object()]:
        for op in (lambda: x & bad, lambda: bad & x, lambda: x | bad, lambda: bad | x, lambda: x == bad,
                   lambda: x != bad, lambda: x.__eq__(bad), lambda: x.__ne__(bad)):
            with pytest.raises(TypeError):
                op()
        for name in ("__and__", "__rand__", "__or__", "__ror__", "__invert__"):
            assert getattr(x, name)(bad) is NotImplemented
    # equality with None compares with False; an idouble compared with an ibool is no float
    assert (x == None).val() is False and (x != None).val() is True  # noqa: E711
    with pytest.raises(TypeError):
        idouble(1.0) == x


def test_copies_are_new_objects():
    x = ibool(True)
    for y in (copy.copy(x), copy.deepcopy(x), x.__copy__(), x.__deepcopy__({}), ibool(x)):
        assert type(y) is ibool and y is not x and y.val() is True
    for call in (lambda: x.__deepcopy__([]), lambda: x.__copy__(1)):
        with pytest.raises(TypeError):
            call()


def test_pickling_keeps_the_plain_value():
    for value in (True, False):
        assert ibool(value).__getstate__() == (value,)
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            back = pickle.loads(pickle.dumps(ibool(value), protocol))
            assert type(back) is ibool and back.val() is value
    restored = ibool.__new__(ibool)
    restored.__setstate__((np.float64(2.0),))
    assert restored.val() is True
    for state in [(), (True, False)]:
        with pytest.raises(RuntimeError, match="^Invalid state!$"):
            ibool.__new__(ibool).__setstate__(state)
    with pytest.raises(TypeError):
        ibool.__new__(ibool).__setstate__([True])
    with pytest.raises(RuntimeError):
        ibool.__new__(ibool).__setstate__(("text",))


def test_uninitialised_instances_are_refused_everywhere():
    u = ibool.__new__(ibool)
    x = ibool(True)
    for call in (lambda: u & x, lambda: x & u, lambda: ~u, lambda: u == True, lambda: x == u, lambda: u.val(),  # noqa
                 lambda: repr(u), lambda: bool(u), lambda: ibool(u), lambda: copy.copy(u), lambda: u.is_active(),
                 lambda: pickle.dumps(u), lambda: iif(u, 1.0, 2.0)):
        with pytest.raises(TypeError):
            call()
    del u
    gc.collect()


def test_results_in_a_recording(recording):
    t, f = active_pair()
    assert t.is_active() and f.is_active() and t.val() is True and f.val() is False
    assert repr(t) == "ibool(True)" and repr(f) == "ibool(False)"
    for got, want in [(t & f, False), (t | f, True), (~t, False), (t == f, False), (t != f, True),
                      (True & f, False), (f | 1, True), (t == None, False), (copy.copy(t), True)]:  # noqa: E711
        assert type(got) is ibool and got.is_active() and got.val() is want
    p = ibool(True) & ibool(False)
    assert type(p) is ibool and not p.is_active()


def test_truth_value_of_an_active_ibool_is_refused_with_the_python_stack(recording):
    t, _ = active_pair()
    for use in (bool, lambda b: not b, lambda b: 1 if b else 0, lambda b: b and True, lambda b: b.__bool__()):
        with pytest.raises(ValueError) as caught:
            use(t)
        text = str(caught.value)
        assert text.startswith(GUARD_HEAD + '  File "') and text.endswith("\n\n" + GUARD_TAIL)
        assert re.search(r'File ".*test_ibool\.py", line \d+, in test_truth_value_of_an_active_ibool', text)
    assert t.val() is True and t.is_active()


def test_pickling_an_active_ibool_is_refused(recording):
    t, _ = active_pair()
    for dump in (pickle.dumps, lambda b: b.__getstate__()):
        with pytest.raises(ValueError) as caught:
            dump(t)
        assert str(caught.value).startswith(PICKLE_HEAD + '  File "') and str(caught.value).endswith("\n\n")


def test_passive_ibools_and_passive_blocks_pass_the_guards(recording):
    t, f = active_pair()
    p = ibool(True) & ibool(False)
    assert bool(p) is False and pickle.loads(pickle.dumps(p)).val() is False
    assert bool(idouble(1.0) < 2.0) is True  # comparisons of passive values are plain bools
    with passive():
        assert bool(t) is True and bool(f) is False
        back = pickle.loads(pickle.dumps(t))
        assert back.val() is True and not back.is_active()
    with pytest.raises(ValueError):
        bool(t)


def test_outside_a_recording_the_guards_are_open():
    f = Functions()
    f.start_recording()
    t, _ = active_pair()
    f.stop_recording()
    assert not t.is_active() and bool(t) is True and pickle.loads(pickle.dumps(t)).val() is True


def logic_ops(recording):
    """Bool operations counted by the adjoint-free forward code, by operation name."""
    stats = {}
    for line in recording.recording_stats("").splitlines():
        m = re.fullmatch(r" fwd QIVO_STAT_(AND|OR|XOR)\t: (\d+)", line)
        if m:
            stats[m.group(1)] = int(m.group(2))
    return stats


@pytest.mark.parametrize("op,counts", [(lambda a, b: a == b, {"AND": 2, "XOR": 2, "OR": 1}),
                                       (lambda a, b: a != b, {"AND": 2, "XOR": 2, "OR": 1}),
                                       (lambda a, b: a == True, {"AND": 2, "XOR": 1, "OR": 1}),  # noqa: E712
                                       (lambda a, b: a != False, {"AND": 2, "XOR": 1, "OR": 1})])  # noqa: E712
def test_equality_is_recorded_as_elementary_logic(op, counts):
    f = Functions()
    f.start_recording()
    x = idouble(0.5)
    x.mark_as_input()
    r = iif(op(x < 1.0, x > 0.25), 1.0, 0.0).mark_as_output()
    f.stop_recording()
    assert logic_ops(f) == counts


# Each logic form over two active conditions a = x < 0 and b = y < 0, as a kernel lane
# mask selecting 1.0 or 0.0.
FORMS = {
    "a & b": (lambda a, b: a & b, lambda a, b: a and b), "a | b": (lambda a, b: a | b, lambda a, b: a or b),
    "~a": (lambda a, b: ~a, lambda a, b: not a), "a == b": (lambda a, b: a == b, lambda a, b: a == b),
    "a != b": (lambda a, b: a != b, lambda a, b: a != b),
    "a & True": (lambda a, b: a & True, lambda a, b: a), "False | a": (lambda a, b: False | a, lambda a, b: a),
    "True & a": (lambda a, b: True & a, lambda a, b: a), "a | False": (lambda a, b: a | False, lambda a, b: a),
    "a == True": (lambda a, b: a == True, lambda a, b: a), "a == False": (lambda a, b: a == False,  # noqa: E712
                                                                        lambda a, b: not a),
    "a != True": (lambda a, b: a != True, lambda a, b: not a),  # noqa: E712
    "~(a & ~b) | (b == a)": (lambda a, b: ~(a & ~b) | (b == a), lambda a, b: not (a and not b) or b == a),
}


@pytest.mark.parametrize("name", FORMS)
def test_kernel_lanes_follow_the_truth_tables(name):
    form, truth = FORMS[name]
    xs, ys = np.array([-1.0, -1.0, 1.0, 1.0, -2.0]), np.array([-1.0, 1.0, -1.0, 1.0, 3.0])
    np.testing.assert_array_equal(truth_lanes(form, xs, ys),
                                  [1.0 if truth(a < 0, b < 0) else 0.0 for a, b in zip(xs, ys)])
