import gc
import inspect
import math
import sys
import threading

import numpy as np
import pytest

import _qivo_core
from _qivo_core import (ErrorCollectionMode, ExternalFunction, FunctionBranchManager, Functions, IfBranchManager,
                        MyVornCurve, QIVOErrorCheck, VectorFunction, evaluate, ibool, idouble, iint, is_recording,
                        least_squares, masked_assign, register_error_array_with_args, register_error_with_args,
                        root_scalar)
from isolated import run_isolated
from recorded_kernels import evaluated

validate = _qivo_core._validate_branching_args
ALLOWED = "Only Python scalars (int, float, bool) or QIVO scalars (idouble, ibool, iint) are allowed."
SAMPLES = np.array([-2.0, -1.0, 1.0, 2.0, -3.0, 3.0, 0.5, -0.5, 0.0, -0.0, -1.25, 1.25])


def test_registrations_and_signatures():
    keys = list(_qivo_core.__dict__)
    names = ["FunctionBranchManager", "IfBranchManager", "masked_assign", "_validate_branching_args"]
    start = keys.index("FunctionBranchManager")
    assert keys[start:start + 4] == names and keys.index("ErrorBuffer") < start < keys.index("Kernel")
    f, i, d = "_qivo_core.FunctionBranchManager", "_qivo_core.IfBranchManager", "_qivo_core.idouble"
    assert FunctionBranchManager.__init__.__doc__ == f"__init__(self: {f}) -> None\n"
    assert FunctionBranchManager.should_return_now.__doc__ == (
        f"should_return_now(self: {f}) -> bool\n\n"
        "Check if early return should happen now (False during recording, True during execution)\n")
    assert IfBranchManager.__init__.__doc__ == f"__init__(self: {i}, func_bm: {f}) -> None\n"
    for name, what in [("if_", ("Start an if branch", "Start an if branch")),
                       ("elif_", ("Add an elif branch", "Add an elif branch"))]:
        assert getattr(IfBranchManager, name).__doc__ == (
            f"{name}(*args, **kwargs)\nOverloaded function.\n\n"
            f"1. {name}(self: {i}, cond: _qivo_core.ibool) -> bool\n\n{what[0]} with the given condition\n\n"
            f"2. {name}(self: {i}, cond: bool) -> bool\n\n{what[1]} with a plain bool condition\n")
    assert IfBranchManager.else_.__doc__ == f"else_(self: {i}) -> bool\n\nAdd an else branch\n"
    assert masked_assign.__doc__ == (
        "masked_assign(*args, **kwargs)\nOverloaded function.\n\n"
        f"1. masked_assign(target: {d}, value: {d}) -> {d}\n\n"
        "Assign value to a copy of target using the current branch mask\n\n"
        f"2. masked_assign(target: {d}, value: float) -> {d}\n\n"
        "Assign double value to a copy of target using the current branch mask\n")
    assert validate.__doc__ == ("_validate_branching_args(args: tuple, kwargs: dict, func_name: str) -> None\n\n"
                                "Validate that all arguments are Python scalars or QIVO scalars\n")
    assert FunctionBranchManager.__doc__ is None and IfBranchManager.__doc__ is None


@pytest.mark.parametrize("conditions,answers", [
    ([True, True, None], [True, False, False]),
    ([False, False, True, None], [False, False, True, False]),
    ([False, False, None], [False, False, True]),
    ([ibool(False), ibool(True), ibool(True), None], [False, True, False, False]),
    ([1, 0.0, None], [True, False, False]),
])
def test_outside_a_recording_the_chain_is_plain_control_flow(conditions, answers):
    chain = IfBranchManager(FunctionBranchManager())
    got = [chain.if_(conditions[0])]
    got += [chain.else_() if c is None else chain.elif_(c) for c in conditions[1:]]
    assert got == answers
    assert FunctionBranchManager().should_return_now() is True


def test_masked_assign_outside_a_recording_gives_a_new_idouble():
    target = idouble(1.0)
    for value, want in [(idouble(2.5), 2.5), (-3.0, -3.0), (4, 4.0)]:
        got = masked_assign(target, value)
        assert type(got) is idouble and got is not target and got.val() == want and target.val() == 1.0


def test_validate_branching_args():
    class MyFloat(float):
        pass

    assert validate((1, 2.5, True, MyFloat(1.0), np.float64(2.0), idouble(1.0), ibool(True), iint(3)),
                    {"a": 1, "b": idouble(2.0)}, "f") is None
    with pytest.raises(TypeError) as caught:
        validate((1, "x", None), {"k": None}, "f")
    assert str(caught.value) == f"@branching_function 'f' argument 1 has invalid type 'str'. {ALLOWED}"
    with pytest.raises(TypeError) as caught:
        validate((1.0,), {"x": None}, "g")
    assert str(caught.value) == f"@branching_function 'g' keyword argument 'x' has invalid type 'NoneType'. {ALLOWED}"
    with pytest.raises(TypeError, match="argument 0 has invalid type 'int64'"):
        validate((np.int64(1),), {}, "h")
    with pytest.raises(TypeError, match="keyword argument '3' has invalid type 'list'"):
        validate((), {3: []}, "h")
    for args in [([1], {}, "f"), ((1,), [], "f"), ((1,), {}, 1), ((1,), {})]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            validate(*args)


def absolute(x):
    """y = -x if x < 0 else x, written with the managers."""
    fm = FunctionBranchManager()
    y = idouble(0.0)
    chain = IfBranchManager(fm)
    if chain.if_(x < 0.0):
        y = masked_assign(y, -x)
    if chain.else_():
        y = masked_assign(y, x)
    return y


def doubled_or_negated(x):
    """g(x) = 2x if x > 0 else -x."""
    fm = FunctionBranchManager()
    y = masked_assign(idouble(0.0), 0.0)
    chain = IfBranchManager(fm)
    if chain.if_(x > 0.0):
        y = masked_assign(y, 2.0 * x)
    if chain.else_():
        y = masked_assign(y, -x)
    return y


def test_a_recorded_absolute_value():
    for at in (0.75, -0.75):
        values, grads = evaluated(absolute, SAMPLES, at)
        np.testing.assert_array_equal(values, np.where(SAMPLES < 0, -SAMPLES, SAMPLES))
        np.testing.assert_array_equal(grads, np.where(SAMPLES < 0, -1.0, 1.0))


def test_doubled_or_negated():
    values, grads = evaluated(doubled_or_negated, SAMPLES, -1.0)
    np.testing.assert_array_equal(values[:8], [2, 1, 2, 4, 3, 6, 1, 0.5])
    np.testing.assert_array_equal(grads, np.where(SAMPLES > 0, 2.0, -1.0))


def doubled_or_negated_by_keywords(x):
    """doubled_or_negated with every argument passed by its name."""
    fm = FunctionBranchManager()
    y = masked_assign(target=idouble(0.0), value=0.0)
    chain = IfBranchManager(func_bm=fm)
    if chain.if_(cond=x > 0.0):
        y = masked_assign(target=y, value=2.0 * x)
    if chain.elif_(cond=False):
        y = masked_assign(target=y, value=x)
    if chain.else_():
        y = masked_assign(value=-x, target=y)
    return y


def test_arguments_by_name_record_what_they_record_by_position():
    for at in (-1.0, 1.0):
        np.testing.assert_array_equal(evaluated(doubled_or_negated_by_keywords, SAMPLES, at),
                                      evaluated(doubled_or_negated, SAMPLES, at))
    _qivo_core._validate_branching_args(args=(1, 2.5), kwargs={"x": True}, func_name="f")


def nested(x):
    """An if/elif/else chain with a nested chain and an early return, written as the
    managers want it: every clause is asked in turn, and a chain ends (del) before code
    that follows it."""
    fm = FunctionBranchManager()
    y = idouble(0.0)
    chain = IfBranchManager(fm)
    if chain.if_(x < -1.0):
        y = masked_assign(y, -x)
        if fm.should_return_now():
            return y
    if chain.elif_(x < 1.0):
        inner = IfBranchManager(fm)
        if inner.if_(x < 0.0):
            y = masked_assign(y, x * x)
        if inner.else_():
            y = masked_assign(y, 2.0 * x)
        del inner
    if chain.else_():
        y = masked_assign(y, x + 1.0)
    del chain
    y = masked_assign(y, y * 3.0)
    return y


def nested_reference(x):
    if x < -1.0:
        return -x, -1.0
    if x < 1.0:
        return (3 * x * x, 6 * x) if x < 0.0 else (6.0 * x, 6.0)
    return 3 * (x + 1.0), 3.0


@pytest.mark.parametrize("at", [-2.0, -0.5, 0.5, 2.0])
def test_nested_chains_with_an_early_return(at):
    values, grads = evaluated(nested, SAMPLES, at)
    want = [nested_reference(s) for s in SAMPLES]
    np.testing.assert_array_equal(values, [v for v, _ in want])
    np.testing.assert_array_equal(grads, [d for _, d in want])
    # Outside a recording the same function computes the plain values.
    for s in SAMPLES:
        assert nested(idouble(s)).val() == nested_reference(s)[0]


def test_threads_record_branches_at_once():
    """The managers of every recording thread share one record of open blocks: threads that
    record nested chains at the same time, switching often, each get their own kernels."""
    want = [nested_reference(s) for s in SAMPLES]
    failures = []

    def record_many():
        try:
            for at in (-2.0, -0.5, 0.5, 2.0) * 5:
                values, grads = evaluated(nested, SAMPLES, at)
                np.testing.assert_array_equal(values, [v for v, _ in want])
                np.testing.assert_array_equal(grads, [d for _, d in want])
        except Exception as e:  # reported on the test's thread
            failures.append(e)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=record_many) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
    finally:
        sys.setswitchinterval(interval)
    assert not failures, failures


def test_answers_in_a_recording(recording):
    x = idouble(0.5)
    x.mark_as_input()
    fm = FunctionBranchManager()
    chain = IfBranchManager(fm)
    assert chain.if_(x < 0.0) is True and chain.elif_(x > 10.0) is True and chain.else_() is True
    assert fm.should_return_now() is False
    passive = IfBranchManager(fm)
    assert passive.if_(False) is False and passive.elif_(idouble(1.0) < 2.0) is True
    assert passive.elif_(True) is False and passive.else_() is False
    del passive, chain


def test_passive_conditions_record_only_the_clause_they_take():
    def g(x):
        fm = FunctionBranchManager()
        y = idouble(0.0)
        chain = IfBranchManager(fm)
        if chain.if_(idouble(1.0) > 2.0):
            y = masked_assign(y, x * 100.0)
        if chain.elif_(True):
            y = masked_assign(y, x * 3.0)
        if chain.else_():
            y = masked_assign(y, x * 7.0)
        return y

    values, grads = evaluated(g, SAMPLES, 0.75)
    np.testing.assert_array_equal(values, 3.0 * SAMPLES)
    np.testing.assert_array_equal(grads, np.full(len(SAMPLES), 3.0))


def test_a_function_whose_every_lane_returns():
    def g(x):
        fm = FunctionBranchManager()
        y = masked_assign(idouble(0.0), x * 2.0)
        if fm.should_return_now():
            return y
        raise AssertionError("every lane has returned")

    values, grads = evaluated(g, SAMPLES, 0.75)
    np.testing.assert_array_equal(values, 2.0 * SAMPLES)


@pytest.mark.parametrize("order", ["function first", "if first", "cycle"])
def test_managers_freed_in_any_order(order):
    f = Functions()
    f.start_recording()
    x = idouble(0.5)
    ax = x.mark_as_input()
    fm = FunctionBranchManager()
    chain = IfBranchManager(fm)
    y = idouble(1.0)
    if chain.if_(x < 0.0):
        y = masked_assign(y, -x)
    if order == "function first":
        del fm
        gc.collect()
        if chain.else_():
            y = masked_assign(y, x)
        del chain
    elif order == "if first":
        del chain
        del fm
    else:
        loop = [fm, chain]
        loop.append(loop)
        del fm, chain, loop
    gc.collect()
    # The function block has ended: an assignment after it reaches every lane.
    z = masked_assign(y, y * 2.0).mark_as_output()
    f.stop_recording()
    values, _, _ = evaluate(f, {z: [ax]}, {ax: SAMPLES})
    want = np.where(SAMPLES < 0, -SAMPLES, SAMPLES if order == "function first" else 1.0)
    np.testing.assert_array_equal(values[z], 2.0 * want)


def masked_double_of_input(before):
    """A recording of z = 2x (masked_assign outside every branch), after `before()` ran at its
    start; z's lanes over SAMPLES."""
    f = Functions()
    f.start_recording()
    x = idouble(0.5)
    ax = x.mark_as_input()
    before()
    z = masked_assign(idouble(0.0), x * 2.0).mark_as_output()
    f.stop_recording()
    values, _, _ = evaluate(f, {z: [ax]}, {ax: SAMPLES})
    return values[z]


def test_managers_from_outside_the_recording_end_nothing_in_it():
    # Made before the recording, or in an earlier one, and freed in this one.
    stale = {"function": FunctionBranchManager()}
    stale["chain"] = IfBranchManager(stale["function"])
    np.testing.assert_array_equal(masked_double_of_input(lambda: stale.clear()), 2.0 * SAMPLES)

    def open_chain():
        x = idouble(1.0)
        x.mark_as_input()
        stale["function"] = FunctionBranchManager()
        stale["chain"] = IfBranchManager(stale["function"])
        stale["chain"].if_(x < 0.0)

    masked_double_of_input(open_chain)
    np.testing.assert_array_equal(masked_double_of_input(lambda: stale.clear()), 2.0 * SAMPLES)


def test_managers_from_outside_the_recording_are_refused_in_it(recording):
    fm = FunctionBranchManager()
    chain = IfBranchManager(fm)
    recording.stop_recording()
    recording.start_recording()
    x = idouble(1.0)
    x.mark_as_input()
    for call in (lambda: IfBranchManager(fm), fm.should_return_now, lambda: chain.if_(x < 0.0),
                 lambda: chain.elif_(True), chain.else_):
        with pytest.raises(RuntimeError, match="^QIVO:.* was made outside the running recording"):
            call()


def test_wrong_arguments_raise_type_error():
    fm = FunctionBranchManager()
    chain = IfBranchManager(fm)
    x = idouble(1.0)
    for call in (lambda: IfBranchManager(None), lambda: IfBranchManager(1), lambda: IfBranchManager(chain),
                 lambda: IfBranchManager(), lambda: FunctionBranchManager(fm), lambda: chain.if_(x),
                 lambda: chain.if_("yes"), lambda: chain.elif_([]), lambda: chain.if_(), lambda: chain.else_(True),
                 lambda: fm.should_return_now(1), lambda: masked_assign(None, 1.0), lambda: masked_assign(x, None),
                 lambda: masked_assign(x, "2"), lambda: masked_assign(1.0), lambda: masked_assign(x, ibool(True))):
        with pytest.raises(TypeError):
            call()


def test_uninitialised_managers_are_refused():
    fm = FunctionBranchManager.__new__(FunctionBranchManager)
    chain = IfBranchManager.__new__(IfBranchManager)
    for call in (lambda: IfBranchManager(fm), fm.should_return_now, lambda: chain.if_(True), chain.else_):
        with pytest.raises(TypeError, match="not initialised"):
            call()

    class Lazy(IfBranchManager):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        Lazy()
    del fm, chain
    gc.collect()


def test_managers_can_be_subclassed():
    class Function(FunctionBranchManager):
        pass

    class Chain(IfBranchManager):
        def __init__(self, fm):
            super().__init__(fm)
            self.note = "chain"

    def g(x):
        chain = Chain(Function())
        y = idouble(0.0)
        if chain.if_(x > 0.0):
            y = masked_assign(y, x)
        return y

    values, grads = evaluated(g, SAMPLES, 0.75)
    np.testing.assert_array_equal(values, np.where(SAMPLES > 0, SAMPLES, 0.0))
    assert not math.isnan(grads.sum())


def wrapped(init):
    """A decorator whose wrapper calls init from a frame of its own."""
    def wrapper(*args):
        return init(*args)
    return wrapper


class FunctionByWrapper(FunctionBranchManager):
    @wrapped
    def __init__(self):
        super().__init__()


class ChainByWrapper(IfBranchManager):
    @wrapped
    def __init__(self, fm):
        super().__init__(fm)


class ChainByHelper(IfBranchManager):
    def __init__(self, fm):
        self.begin(fm)

    def begin(self, fm):
        IfBranchManager.__init__(self, fm)


# Managers made in a wrapper's or a helper's frame belong to that frame, which ends at once:
# the function's blocks follow the function as long as one of its managers was made there.
XS_WRAPPED = np.array([-2.5, -0.75, 0.25, 1.5, 2.5])


@pytest.mark.parametrize("function_class, chain_class, follows_the_function", [
    (FunctionByWrapper, IfBranchManager, True),
    (FunctionBranchManager, ChainByWrapper, True),
    (FunctionBranchManager, ChainByHelper, True),
    (FunctionByWrapper, ChainByWrapper, False),
    (FunctionByWrapper, ChainByHelper, False),
])
def test_managers_made_in_a_wrapper_frame(function_class, chain_class, follows_the_function):
    def g(x):
        fm = function_class()
        ch = chain_class(fm)
        y = idouble(0.0)
        if not follows_the_function:
            with pytest.raises(RuntimeError, match=r"^QIVO:the chain made at .*test_branches\.py:\d+ has ended: the "
                                                   r"Python function that used it has returned or raised$"):
                ch.if_(x > 0.0)
            return masked_assign(y, x * 2.0)
        if ch.if_(x > 0.0):
            y = masked_assign(y, x * 2.0)
        if ch.else_():
            y = masked_assign(y, x * 3.0)
        del ch
        y = masked_assign(y, y + 1.0)
        del fm
        return y

    values, grads = evaluated(g, XS_WRAPPED, 0.5)
    if follows_the_function:
        np.testing.assert_array_equal(values, np.where(XS_WRAPPED > 0, 2.0, 3.0) * XS_WRAPPED + 1.0)
        np.testing.assert_array_equal(grads, np.where(XS_WRAPPED > 0, 2.0, 3.0))
    else:
        np.testing.assert_array_equal(values, 2.0 * XS_WRAPPED)
        np.testing.assert_array_equal(grads, np.full(len(XS_WRAPPED), 2.0))



# Misuse of the managers: what Python code naturally writes, beside the plain program it
# stands for. Samples keep away from the conditions' bounds.
XS = np.array([-2.5, -1.5, -0.75, -0.25, 0.25, 0.75, 1.5, 2.5])


def rebound_in_a_loop(x):
    fm = FunctionBranchManager()
    y = masked_assign(idouble(0.0), 0.0)
    for bound in (-1.0, 0.0, 1.0):
        ch = IfBranchManager(fm)
        if ch.if_(x > bound):
            y = masked_assign(y, y + x * bound)
        if ch.else_():
            y = masked_assign(y, y - x)
    return y


def rebound_in_a_loop_plain(x):
    y = 0.0
    for bound in (-1.0, 0.0, 1.0):
        y = y + x * bound if x > bound else y - x
    return y


def rebound_once(x):
    fm = FunctionBranchManager()
    y = masked_assign(idouble(0.0), x)
    ch = IfBranchManager(fm)
    if ch.if_(x < 0.0):
        y = masked_assign(y, -x)
    ch = IfBranchManager(fm)
    if ch.if_(x > 1.0):
        y = masked_assign(y, y * y)
    return y


def rebound_once_plain(x):
    y = -x if x < 0.0 else x
    return y * y if x > 1.0 else y


def made_first_used_in_turn(x):
    fm = FunctionBranchManager()
    first, second = IfBranchManager(fm), IfBranchManager(fm)
    y = masked_assign(idouble(0.0), x)
    if first.if_(x < 0.0):
        y = masked_assign(y, -x)
    del first
    if second.if_(x > 1.0):
        y = masked_assign(y, y * y)
    return y


def inner_made_up_front(x):
    fm = FunctionBranchManager()
    outer, inner = IfBranchManager(fm), IfBranchManager(fm)
    y = masked_assign(idouble(0.0), x)
    if outer.if_(x < 0.0):
        if inner.if_(x < -1.0):
            y = masked_assign(y, x * x)
        if inner.else_():
            y = masked_assign(y, -x)
        del inner
    return y


def inner_made_up_front_plain(x):
    if x < 0.0:
        return x * x if x < -1.0 else -x
    return x


def second_after_a_decided_chain(x):
    fm = FunctionBranchManager()
    y = masked_assign(idouble(0.0), x)
    first = IfBranchManager(fm)
    if first.if_(idouble(1.0) < 2.0):
        y = masked_assign(y, 2.0 * x)
    second = IfBranchManager(fm)
    if second.if_(x < 0.0):
        y = masked_assign(y, -y)
    return y


def second_after_a_decided_chain_plain(x):
    return -2.0 * x if x < 0.0 else 2.0 * x


def new_function_manager():
    return FunctionBranchManager()


class NamedFunction(FunctionBranchManager):
    def __init__(self, name):
        super().__init__()
        self.name = name


def absolute_with(make_function_manager):
    def absolute_by(x):
        fm = make_function_manager()
        y = masked_assign(idouble(0.0), x)
        ch = IfBranchManager(fm)
        if ch.if_(x < 0.0):
            y = masked_assign(y, -x)
        return y

    absolute_by.__name__ = f"absolute_by_{make_function_manager.__name__}"
    return absolute_by


def absolute_plain(x):
    return -x if x < 0.0 else x


def fails_before_any_chain():
    fm = FunctionBranchManager()
    raise ValueError("early")


def dropped_inside_a_later_clause(x):
    """A function manager kept by a caught exception is freed inside a clause of a later
    function."""
    kept = []
    try:
        fails_before_any_chain()
    except ValueError as e:
        kept.append(e)
    fm = FunctionBranchManager()
    ch = IfBranchManager(fm)
    y = masked_assign(idouble(0.0), x)
    if ch.if_(x < 0.0):
        kept.clear()
        y = masked_assign(y, -x)
    return y


class PayoffWithItsOwnManager:
    """Makes its function manager in __init__, which is no frame of the managers' own."""

    def __init__(self):
        self.fm = FunctionBranchManager()

    def value(self, x):
        ch = IfBranchManager(self.fm)
        y = masked_assign(idouble(0.0), x)
        if ch.if_(x < 0.0):
            y = masked_assign(y, -x)
            if self.fm.should_return_now():
                return y
        del ch
        return masked_assign(y, y * 2.0)

    def value_keeping_its_chain(self, x):
        self.ch = IfBranchManager(self.fm)
        y = masked_assign(idouble(0.0), x)
        if self.ch.if_(x < 0.0):
            y = masked_assign(y, -x)
        return y


def method_returning_early(x):
    payoff = PayoffWithItsOwnManager()
    y = payoff.value(x)
    return masked_assign(y, y + 10.0)


def method_returning_early_plain(x):
    return (-x if x < 0.0 else 2.0 * x) + 10.0


def method_keeping_its_chain(x):
    payoff = PayoffWithItsOwnManager()
    y = payoff.value_keeping_its_chain(x)
    return masked_assign(y, y * 2.0)


def method_keeping_its_chain_plain(x):
    return 2.0 * abs(x)


def chains_of_a_generator(x):
    """A generator yields between its chains; the caller records a masked assignment while it
    is suspended, and again after it has finished."""

    def steps():
        fm = FunctionBranchManager()
        ch = IfBranchManager(fm)
        y = masked_assign(idouble(0.0), x)
        if ch.if_(x < 0.0):
            y = masked_assign(y, -x)
        del ch
        yield y
        ch = IfBranchManager(fm)
        if ch.if_(y > 1.0):
            y = masked_assign(y, y * 2.0)
        del ch
        yield y

    g = steps()
    a = next(g)
    b = masked_assign(idouble(0.0), a + 1.0)
    c = next(g)
    next(g, None)
    return masked_assign(c, c + b)


def chains_of_a_generator_plain(x):
    a = abs(x)
    return (2.0 * a if a > 1.0 else a) + a + 1.0


def plain_derivative(plain, x, h=1e-6):
    return (plain(x + h) - plain(x - h)) / (2.0 * h)


@pytest.mark.parametrize("managed,plain", [
    (rebound_in_a_loop, rebound_in_a_loop_plain),
    (rebound_once, rebound_once_plain),
    (made_first_used_in_turn, rebound_once_plain),
    (inner_made_up_front, inner_made_up_front_plain),
    (second_after_a_decided_chain, second_after_a_decided_chain_plain),
    (absolute_with(new_function_manager), absolute_plain),
    (absolute_with(lambda: NamedFunction("f")), absolute_plain),
    (dropped_inside_a_later_clause, absolute_plain),
    (method_returning_early, method_returning_early_plain),
    (method_keeping_its_chain, method_keeping_its_chain_plain),
    (chains_of_a_generator, chains_of_a_generator_plain),
], ids=lambda f: f.__name__)
def test_natural_patterns_give_the_plain_programs_results(managed, plain):
    for at in (-0.5, 0.5):
        values, grads = evaluated(managed, XS, at)
        np.testing.assert_allclose(values, [plain(s) for s in XS], rtol=1e-15)
        np.testing.assert_allclose(grads, [plain_derivative(plain, s) for s in XS], rtol=1e-6)
    for s in XS:
        assert managed(idouble(s)).val() == plain(s)


def failing_in_a_clause(x, kept):
    """Raises inside a clause; the traceback, kept in `kept`, keeps the managers alive."""
    fm = FunctionBranchManager()
    ch = IfBranchManager(fm)
    kept.append(ch)
    if ch.if_(x < 0.0):
        raise ValueError("negative")
    return x


@pytest.mark.parametrize("after", ["in the handler", "after the handler", "in a new function"])
def test_code_after_a_caught_exception_runs_without_its_masks(after):
    kept = []

    def g(x):
        try:
            failing_in_a_clause(x, kept)
        except ValueError as e:
            kept.append(e)
            if after == "in the handler":
                return masked_assign(idouble(0.0), x * 2.0)
        if after == "in a new function":
            return absolute(x)
        return masked_assign(idouble(0.0), x * 2.0)

    values, grads = evaluated(g, XS, -0.5)
    want = (np.abs(XS), np.sign(XS)) if after == "in a new function" else (2.0 * XS, np.full(len(XS), 2.0))
    np.testing.assert_array_equal(values, want[0])
    np.testing.assert_array_equal(grads, want[1])


def test_a_chain_whose_function_raised_takes_no_further_clause(recording):
    x = idouble(-0.5)
    x.mark_as_input()
    kept = []
    with pytest.raises(ValueError):
        failing_in_a_clause(x, kept)
    masked_assign(idouble(0.0), x)
    with pytest.raises(RuntimeError, match=r"^QIVO:the chain made at .*test_branches\.py:\d+ has ended: the Python "
                                           r"function that used it has returned or raised$"):
        kept[0].else_()


def chain_left_by_its_function(x, kept):
    """Takes a clause and returns; `kept` keeps both managers alive after the return."""
    fm = FunctionBranchManager()
    ch = IfBranchManager(fm)
    kept += [fm, ch]
    if ch.if_(x > 0.0):
        pass
    return x


# The first use of a returned function's managers, before any masked_assign.
FIRST_USES = {
    "else": lambda fm, ch, x: ch.else_(),
    "elif": lambda fm, ch, x: ch.elif_(x > 1.0),
    "if of a new chain": lambda fm, ch, x: IfBranchManager(fm).if_(x < 0.0),
    "return": lambda fm, ch, x: fm.should_return_now(),
}


@pytest.mark.parametrize("first", list(FIRST_USES))
def test_managers_of_a_returned_function_stay_ended_whatever_uses_them_first(first):
    def g(x):
        kept = []
        chain_left_by_its_function(x, kept)
        with pytest.raises(RuntimeError, match=r"^QIVO:the (chain|function block) made at .*test_branches\.py:\d+ "
                                               r"has ended: the Python function that used it has returned or raised$"):
            FIRST_USES[first](*kept, x)
        # Recorded without the returned function's masks: it reaches every lane.
        return masked_assign(idouble(0.0), x * 2.0)

    values, grads = evaluated(g, XS, 0.5)
    np.testing.assert_array_equal(values, 2.0 * XS)
    np.testing.assert_array_equal(grads, np.full(len(XS), 2.0))


def second_chain_without_ending_the_first(x):
    fm = FunctionBranchManager()
    y = masked_assign(idouble(0.0), x)
    first = IfBranchManager(fm)
    if first.if_(x < 0.0):
        y = masked_assign(y, -x)
    second = IfBranchManager(fm)
    if second.if_(x > 1.0):
        y = masked_assign(y, y * y)
    return y


def outer_clause_while_inner_open(x):
    fm = FunctionBranchManager()
    y = masked_assign(idouble(0.0), x)
    outer = IfBranchManager(fm)
    if outer.if_(x < 0.0):
        inner = IfBranchManager(fm)
        if inner.if_(x < -1.0):
            y = masked_assign(y, x * x)
    if outer.else_():
        y = masked_assign(y, 3.0 * x)
    return y


def chain_with_an_inner_function_open(x):
    fm = FunctionBranchManager()
    inner_fm = FunctionBranchManager()
    ch = IfBranchManager(fm)
    if ch.if_(x < 0.0):
        return x
    return x


def return_with_an_inner_function_open(x):
    fm = FunctionBranchManager()
    inner_fm = FunctionBranchManager()
    if fm.should_return_now():
        return x
    return x


def suspended_inside_a_clause(x):
    """A generator suspended inside a clause while its caller records a masked assignment."""

    def steps():
        fm = FunctionBranchManager()
        ch = IfBranchManager(fm)
        y = masked_assign(idouble(0.0), x)
        if ch.if_(x < 0.0):
            yield
            y = masked_assign(y, -x)
        del ch
        yield y

    g = steps()
    next(g)
    w = masked_assign(idouble(0.0), x * 3.0)
    return w + next(g)


class Suspend:
    def __await__(self):
        yield


def awaiting_inside_a_clause(x):
    """A coroutine suspended inside a clause while its caller records a masked assignment."""

    async def steps():
        fm = FunctionBranchManager()
        ch = IfBranchManager(fm)
        y = masked_assign(idouble(0.0), x)
        if ch.if_(x < 0.0):
            await Suspend()
            y = masked_assign(y, -x)
        del ch
        return y

    c = steps()
    c.send(None)
    w = masked_assign(idouble(0.0), x * 3.0)
    c.close()
    return w


def line_of(function, text):
    lines, first = inspect.getsourcelines(function)
    return first + next(i for i, line in enumerate(lines) if text in line)


def refusal(g):
    """The RuntimeError's text that recording g(x) raises, at a call or at the stop; the
    recording is stopped either way."""
    f = Functions()
    f.start_recording()
    try:
        x = idouble(-0.5)
        x.mark_as_input()
        g(x).mark_as_output()
    except RuntimeError as e:
        f.stop_recording()
        return str(e)
    with pytest.raises(RuntimeError) as caught:
        f.stop_recording()
    return str(caught.value)


SUSPENDED = ("QIVO:the chain made at {0} is open in a generator or coroutine that is suspended inside it, and what "
             "runs meanwhile would be recorded under its mask; end (del) its managers before the generator yields or "
             "the coroutine awaits")


@pytest.mark.parametrize("managed,texts,message", [
    (second_chain_without_ending_the_first, ("first = ", "second = "),
     "QIVO:Recording failed: IfBranchManager: the chain made at {0} was freed while the chain made at {1}, begun "
     "inside it, was still open; end (del) a chain before the code that follows it, and inner blocks before outer "
     "ones"),
    (outer_clause_while_inner_open, ("outer = ", "inner = "),
     "QIVO:the chain made at {0} is used while the chain made at {1}, begun inside its clause, is still open; "
     "end (del) the inner one first"),
    (chain_with_an_inner_function_open, ("ch = ", "inner_fm = "),
     "QIVO:the chain made at {0} is used while the function block made at {1}, begun inside its function, is "
     "still open; end (del) that one first"),
    (return_with_an_inner_function_open, ("fm = ", "inner_fm = "),
     "QIVO:the function block made at {0} returns while the function block made at {1}, begun inside it, is "
     "still open; end (del) that one first"),
    (suspended_inside_a_clause, ("ch = ",), SUSPENDED),
    (awaiting_inside_a_clause, ("ch = ",), SUSPENDED),
], ids=lambda v: v.__name__ if callable(v) else "")
def test_blocks_used_out_of_order_are_refused_naming_the_open_one(managed, texts, message):
    places = [f"{managed.__code__.co_filename}:{line_of(managed, t)}" for t in texts]
    assert refusal(managed) == message.format(*places)
    # The thread records again afterwards.
    values, _ = evaluated(absolute, XS, 0.5)
    np.testing.assert_array_equal(values, np.abs(XS))


def clauses_in(order):
    """A chain whose clauses come in `order`: -x where x < 0, x where x < 1, else 2x."""

    def chain(x):
        fm = FunctionBranchManager()
        ch = IfBranchManager(fm)
        y = masked_assign(idouble(0.0), x)
        for clause in order:
            if clause == "if_" and ch.if_(x < 0.0):
                y = masked_assign(y, -x)
            if clause == "elif_" and ch.elif_(x < 1.0):
                y = masked_assign(y, x)
            if clause == "else_" and ch.else_():
                y = masked_assign(y, x * 2.0)
        del ch, fm
        return y

    return chain


NO_IF_YET = "has no if_ yet: a chain begins with if_, then takes any number of elif_, then at most one else_"
HAD_ITS_IF = ("has had its if_: a chain takes if_ once, as its first clause (make a new IfBranchManager for another "
              "chain)")
HAD_ITS_ELSE = "has had its else_: no clause follows it"


# Recorded out of the order if_, elif_..., else_, a chain would mask another branch than the one written (a second if_
# starts over without the first one's condition; a clause after the else_ takes the lanes the else_ took).
@pytest.mark.parametrize("order,message", [
    (["elif_"], NO_IF_YET),
    (["else_", "if_"], NO_IF_YET),
    (["if_", "if_"], HAD_ITS_IF),
    (["if_", "elif_", "if_"], HAD_ITS_IF),
    (["if_", "else_", "elif_"], HAD_ITS_ELSE),
    (["if_", "else_", "else_"], HAD_ITS_ELSE),
], ids=lambda v: " ".join(v) if isinstance(v, list) else "")
def test_clauses_out_of_order_are_refused(order, message):
    chain = clauses_in(order)
    assert refusal(chain) == f"QIVO:the chain made at {chain.__code__.co_filename}:{line_of(chain, 'ch = ')} {message}"
    # In order, the same clauses record the plain program.
    values, _ = evaluated(clauses_in(["if_", "elif_", "elif_", "else_"]), XS, 0.5)
    np.testing.assert_array_equal(values, np.where(XS < 0.0, -XS, np.where(XS < 1.0, XS, 2.0 * XS)))


class Collecting(VectorFunction):
    """Returns its inputs, collecting garbage first: what becomes garbage before the call
    is freed while the recording is paused."""

    def func(self, x):
        gc.collect()
        return x.copy()


def collected_in_a_plain_call(x, call):
    """|x| under a chain that becomes garbage with its clause open; call(y) runs plain code
    that collects it while the recording is paused; then 2|x| + x, outside every chain."""
    fm = FunctionBranchManager()
    ch = IfBranchManager(fm)
    y = masked_assign(idouble(0.0), x)
    if ch.if_(x < 0.0):
        y = masked_assign(y, -x)
    loop = [fm, ch]
    loop.append(loop)
    del fm, ch, loop
    call(y)
    return masked_assign(y, y * 2.0 + x)


def collecting_root(y):
    def f(t):
        if not is_recording():
            gc.collect()
        return t * t - y

    return root_scalar(f, x0=1.0)


@pytest.mark.parametrize("call", [lambda y: ExternalFunction(Collecting(), [y]), lambda y: collecting_root(y + 1.0)],
                         ids=["ExternalFunction", "root_scalar"])
def test_managers_collected_while_the_recording_is_paused_end_their_blocks(call, capfd):
    gc.collect()
    gc.disable()
    try:
        values, grads = evaluated(lambda x: collected_in_a_plain_call(x, call), XS, -0.5)
    finally:
        gc.enable()
    np.testing.assert_array_equal(values, 2.0 * np.abs(XS) + XS)
    np.testing.assert_array_equal(grads, 2.0 * np.sign(XS) + 1.0)
    capfd.readouterr()


def freed_on_another_thread(x, which, after):
    """A chain with its clause open whose managers (`which` of them) are freed on another
    thread; then `after` runs on the recording thread."""
    fm = FunctionBranchManager()
    ch = IfBranchManager(fm)
    y = masked_assign(idouble(0.0), x)
    if ch.if_(x < 0.0):
        y = masked_assign(y, -x)
    held = [fm, ch] if which == "both" else [ch]
    del ch
    if which == "both":
        del fm
    freeing = threading.Thread(target=held.clear)
    freeing.start()
    freeing.join()
    return after(y, x)


# What the recording thread does after the free: the recording must fail, not record under a mask left open.
AFTER_FREE = {
    "stop": lambda y, x: y,
    "masked_assign": lambda y, x: masked_assign(y, y + 10.0),
    "new chain": lambda y, x: y if IfBranchManager(FunctionBranchManager()).if_(x > 1.0) else y,
    "root_scalar": lambda y, x: root_scalar(lambda t: t - y, x0=0.0),
    "least_squares": lambda y, x: least_squares(lambda p: [p[0] - y], [0.0]).x[0] + 0.0,
}


@pytest.mark.parametrize("which", ["chain", "both"])
@pytest.mark.parametrize("after", list(AFTER_FREE))
def test_managers_freed_on_another_thread_fail_the_recording(which, after):
    place = f"{freed_on_another_thread.__code__.co_filename}:{line_of(freed_on_another_thread, 'ch = ')}"
    message = (f"QIVO:Recording failed: IfBranchManager: the chain made at {place} was freed on another thread "
               "while its recording was open; free branch managers on the thread that records")
    f = Functions()
    f.start_recording()
    gc.collect()
    gc.disable()
    try:
        x = idouble(-0.5)
        x.mark_as_input()
        freed_on_another_thread(x, which, AFTER_FREE[after]).mark_as_output()
    except RuntimeError as e:  # a new clause or a solve learns of the failure at once
        assert after in ("new chain", "root_scalar", "least_squares") and str(e) == message
    finally:
        gc.enable()
    with pytest.raises(RuntimeError) as caught:
        f.stop_recording()
    assert str(caught.value) == message
    # The thread records again afterwards.
    values, _ = evaluated(absolute, XS, 0.5)
    np.testing.assert_array_equal(values, np.abs(XS))


class Doubled(VectorFunction):
    def func(self, v):
        return np.array([2.0 * v[0]])


# Module functions that assign into active values of their own, and their results for x.
ASSIGNING = [
    ("ExternalFunction", lambda x: ExternalFunction(Doubled(), [x])[0], lambda xs: 2.0 * xs),
    ("least_squares", lambda x: least_squares(lambda p: [p[0] - x], [0.0]).x[0] + 0.0, lambda xs: xs),
    ("root_scalar", lambda x: root_scalar(lambda t: t - x, x0=0.0), lambda xs: xs),
    ("MyVornCurve", lambda x: MyVornCurve([x], [x, 1.0])(idouble(1.0)), lambda xs: xs + 1.0),
]


def raising_in_a_clause(x, kept):
    """Raises in the lanes where x > 1; the caller keeps the exception, whose traceback keeps
    the managers alive."""
    def payoff(x):
        function = FunctionBranchManager()
        chain = IfBranchManager(function)
        if chain.if_(x > 1.0):
            raise ValueError("not for x > 1")
        del chain, function

    try:
        payoff(x)
    except ValueError as e:
        kept.append(e)


@pytest.mark.parametrize("name, record, want", ASSIGNING, ids=[a[0] for a in ASSIGNING])
def test_module_functions_after_a_function_that_raised_in_a_clause_are_not_masked(name, record, want):
    """The raising function's blocks end before the next recorded call that assigns under
    the mask."""
    kept = []

    def g(x):
        raising_in_a_clause(x, kept)
        return record(x)

    values, _ = evaluated(g, SAMPLES, 2.0)
    np.testing.assert_allclose(values, want(SAMPLES), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("name, record, want", ASSIGNING, ids=[a[0] for a in ASSIGNING])
def test_module_functions_called_in_a_clause_give_their_results_in_every_sample(name, record, want):
    """Their results are ordinary results: made in a clause that only some samples take,
    they hold in the others too, as a product made there does."""
    def g(x):
        function = FunctionBranchManager()
        chain = IfBranchManager(function)
        if chain.if_(x > 0.6):
            y = record(x)
        del chain, function
        return y + 0.0

    values, _ = evaluated(g, SAMPLES, 2.0)
    np.testing.assert_allclose(values, want(SAMPLES), rtol=1e-12, atol=1e-12)


def returning_from_a_clause(x, kept):
    """Returns from a clause taken where x > 1, its managers freed with the call."""
    function = FunctionBranchManager()
    chain = IfBranchManager(function)
    y = idouble(0.0)
    if chain.if_(x > 1.0):
        y = masked_assign(y, x)
        if function.should_return_now():
            return y
    return y


@pytest.mark.parametrize("call", [raising_in_a_clause, returning_from_a_clause], ids=lambda c: c.__name__)
def test_checks_after_a_function_with_a_clause_are_not_masked(call):
    kept = []
    f = Functions()
    f.start_recording()
    x = idouble(2.0)
    ax = x.mark_as_input()
    call(x, kept)
    register_error_with_args(QIVOErrorCheck(x < 0.5, "pricer.py", 7, 0), "x too large: ", x)
    r = (x * 1.0).mark_as_output()
    f.stop_recording()
    _, _, errors = evaluate(f, {r: []}, {ax: SAMPLES}, error_mode=ErrorCollectionMode.ERRORS_ONLY)
    assert [e["batch_element"] for e in errors.get_all_checks()] == list(np.flatnonzero(~(SAMPLES < 0.5)))


def doubled_with_an_unused_manager(x):
    fm = FunctionBranchManager()  # made and never used: freed, and ended, at the return
    return x * 2.0


def outer_calling_a_helper_in_a_clause(x):
    fm = FunctionBranchManager()
    ch = IfBranchManager(fm)
    y = idouble(0.0)
    if ch.if_(x > 0.0):
        y = masked_assign(y, doubled_with_an_unused_manager(x))
        if fm.should_return_now():
            return y
    if ch.else_():
        y = masked_assign(y, -x)
    return y


def test_a_helper_whose_manager_was_never_used_ends_its_block_at_its_return():
    values, grads = evaluated(outer_calling_a_helper_in_a_clause, SAMPLES, 1.0)
    np.testing.assert_array_equal(values, np.where(SAMPLES > 0, 2 * SAMPLES, -SAMPLES))
    np.testing.assert_array_equal(grads, np.where(SAMPLES > 0, 2.0, -1.0))


def test_managers_collected_while_their_function_blocks_are_settled():
    """Managers that only a reference cycle keeps after their function returned are freed by the
    garbage collector whenever it runs, also inside the frame walk before a masked assignment:
    a collection started at each of the allocations around that walk."""
    out = run_isolated("""
        import gc
        import numpy as np
        from _qivo_core import Functions, evaluate, idouble, FunctionBranchManager, IfBranchManager, masked_assign

        def helper(x):
            fm = FunctionBranchManager()
            ch = IfBranchManager(fm)
            box = [fm, ch]
            box.append(box)
            if ch.if_(x < 0.0):
                pass
            return x

        T = 5000

        def work(x, offset):
            helper(x)
            pad = [[] for _ in range(T - gc.get_count()[0] - offset)]
            return masked_assign(idouble(0.0), x * 2.0)

        def deep(n, x, offset):
            return deep(n - 1, x, offset) if n else work(x, offset)

        gc.set_threshold(T)
        for offset in range(24):
            k = Functions()
            k.start_recording()
            x = idouble(1.0)
            ax = x.mark_as_input()
            gc.collect()
            r = deep(20, x, offset).mark_as_output()
            k.stop_recording()
            v, g, _ = evaluate(k, {r: [ax]}, {ax: np.array([-1.0, 2.0])})
            print(v[r].tolist(), g[r][ax].tolist())
    """)
    assert out.splitlines() == ["[-2.0, 4.0] [2.0, 2.0]"] * 24



class _OpensAClause:
    """A number or message item whose conversion (float() or str()) calls a helper that opens a clause on x > 1.9,
    keeps its managers and returns: the clause ends with the helper, before the call that converts it records."""

    def __init__(self, x, value, kept):
        self.x, self.value, self.kept = x, value, kept

    def _open(self):
        function = FunctionBranchManager()
        chain = IfBranchManager(function)
        chain.if_(self.x > 1.9)
        self.kept += [function, chain]

    def __float__(self):
        self._open()
        return self.value

    def __str__(self):
        self._open()
        return "<item>"


class _Shifted(VectorFunction):
    def func(self, v):
        return np.array([v[1] * 0.5 + v[0] - 1.0])


_SAMPLES = np.array([1.0, 1.85, 1.95, 4.0, 0.25])
_CHECKED = [1, 2, 3]  # the samples where x < 1.8 fails

# Each case records with x and an item made by item(value); it returns the output (or None) and the value and
# derivative by x that the output must have.
_CONVERTING_CALLS = {
    "ExternalFunction items": lambda x, item: (
        ExternalFunction(_Shifted(), [item(2.0), x])[0] + x, 1.5 * _SAMPLES + 1.0, 1.0),
    "least_squares x0": lambda x, item: (least_squares(lambda p: [p[0] - x], [item(1.0)]).x[0], _SAMPLES, 1.0),
    "root_scalar x0": lambda x, item: (root_scalar(lambda s: s - x, x0=item(1.0)), _SAMPLES, 1.0),
    "register_error_with_args item": lambda x, item: (
        register_error_with_args(QIVOErrorCheck(x < 1.8, "f.py", 1, 0), "x=", x, item(0.0)), None, None),
    "register_error_array_with_args item": lambda x, item: (
        register_error_array_with_args([x < 1.8], [1], "f.py", 1, "x=", item(0.0)), None, None),
}


@pytest.mark.parametrize("call", list(_CONVERTING_CALLS))
def test_a_clause_opened_while_a_call_converts_its_arguments_ends_before_the_call_records(call):
    kept = []
    f = Functions()
    f.start_recording()
    x = idouble(1.0)
    ax = x.mark_as_input()
    out, value, derivative = _CONVERTING_CALLS[call](x, lambda v: _OpensAClause(x, v, kept))
    rz = (x * 2.0).mark_as_output()
    rout = out.mark_as_output() if isinstance(out, idouble) else None
    f.stop_recording()
    del kept[:]
    results = {rz: [ax]} if rout is None else {rz: [ax], rout: [ax]}
    values, gradients, errors = evaluate(f, results, {ax: _SAMPLES}, error_mode=ErrorCollectionMode.ERRORS_ONLY)
    np.testing.assert_array_equal(values[rz], 2.0 * _SAMPLES)
    if rout is None:
        assert [e["batch_element"] for e in errors.get_all_checks()] == _CHECKED
    else:
        np.testing.assert_allclose(values[rout], value, rtol=1e-14)
        np.testing.assert_allclose(gradients[rout][ax], derivative, rtol=1e-12)
