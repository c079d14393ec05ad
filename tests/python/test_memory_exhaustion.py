"""Recording while memory runs out, in a child interpreter whose address space is limited: the recording ends in
MemoryError or in RuntimeError "QIVO:...", whichever allocation fails and on whichever thread (the recording thread or
a background compression thread), and the interpreter goes on and records again once memory is back."""
import os
import subprocess
import sys

import pytest

from isolated import run_isolated

SCRIPT = """
import resource
from _qivo_core import Functions, idouble

with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + {budget} * 2**20, resource.RLIM_INFINITY))

kernel = Functions()
kept = []
try:
    kernel.start_recording()
    x = idouble(1.5)
    x.mark_as_input()
    y = x
    for i in range(10_000_000):
        y = y * x + 0.25
        kept.append(y)
    y.mark_as_output()
    kernel.stop_recording()
    print("completed")
except MemoryError:
    print("MemoryError")
except RuntimeError as e:
    print("RuntimeError", e)
kept.clear()
try:
    kernel.stop_recording()
except (MemoryError, RuntimeError):
    pass
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

again = Functions()
again.start_recording()
a = idouble(2.0)
a.mark_as_input()
(a * a).mark_as_output()
again.stop_recording()
print("recorded again")
"""


@pytest.mark.parametrize("budget_mib", [96, 192, 320])
def test_exhausted_memory_while_recording_raises_and_the_interpreter_goes_on(budget_mib):
    lines = run_isolated(SCRIPT.format(budget=budget_mib)).splitlines()
    assert lines[0] == "MemoryError" or lines[0].startswith("RuntimeError QIVO:"), lines
    assert lines[-1] == "recorded again"


# Runs a call with the address space limited to what the process uses and a budget more, and says what happened.
LIMITED = """
import ctypes, gc, resource


def limited(budget_mib, call):
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + budget_mib * 2**20, resource.RLIM_INFINITY))
    try:
        call()
        return "completed"
    except MemoryError:
        return "MemoryError"
    except RuntimeError as e:
        return "RuntimeError " + str(e)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""


def run_limited(script):
    return run_isolated(LIMITED + script).splitlines()


# Evaluations and a start of recording with no address space left beyond what the process uses, then with a few
# MiB more: each call raises MemoryError or RuntimeError "QIVO:..." (a worker thread that cannot be started, say),
# never ends the process, and once memory is back gives exact results again. Worker threads that run out of memory
# at their first use of thread-local state would otherwise make the C library abort the process.
EVALUATIONS = """
import numpy as np
from _qivo_core import Functions, idouble, evaluate, evaluate_sums, ThreadPool, VectorFunctionWithAD

f = Functions()
f.start_recording()
x, y = idouble(0.5), idouble(2.0)
ax, ay = x.mark_as_input(), y.mark_as_input()
z = (x * y + x / y) * (x - y) + y
for k in range(20):
    z = z * 0.5 + x * (y - k)
rz = z.mark_as_output()
f.stop_recording()
n = 300001
xs, ys = np.linspace(-1.5, 2.5, n), np.cos(np.arange(n)) + 2.0
pool = ThreadPool(3)
expected = evaluate(f, {{rz: [ax, ay]}}, {{ax: xs, ay: ys}})[0][rz]
vf = VectorFunctionWithAD(f, [ax, ay], [rz], [], [], 3)
calls = {{
    "evaluate": lambda: evaluate(f, {{rz: [ax, ay]}}, {{ax: xs, ay: ys}}, pool),
    "evaluate_sums": lambda: evaluate_sums(f, {{rz: [ax, ay]}}, {{ax: xs, ay: ys}}, pool),
    "VectorFunctionWithAD": lambda: vf.evaluate(np.stack([xs, ys], axis=1)),
    "start_recording": lambda: Functions().start_recording(),
}}
print(limited({budget}, calls["{call}"]))
print("exact again", np.array_equal(evaluate(f, {{rz: [ax, ay]}}, {{ax: xs, ay: ys}}, pool)[0][rz], expected))
"""


@pytest.mark.parametrize("call", ["evaluate", "evaluate_sums", "VectorFunctionWithAD", "start_recording"])
@pytest.mark.parametrize("budget_mib", [0, 4, 12])
def test_exhausted_memory_in_evaluations_raises_and_the_interpreter_goes_on(call, budget_mib):
    lines = run_limited(EVALUATIONS.format(budget=budget_mib, call=call))
    assert lines[0] in ("completed", "MemoryError") or lines[0].startswith("RuntimeError QIVO:"), lines
    assert lines[-1] == "exact again True"


# Many active objects made while memory runs out: MemoryError, never the end of the process (a value freed twice, or
# laid out at a null address).
CONSTRUCTIONS = """
from _qivo_core import idouble, iint

ctypes.CDLL("libc.so.6").mallopt(-8, 1)  # one arena: the limit meets the allocations sooner
table = [float(i) for i in range(300000)]
make = {{"idouble": lambda: [idouble(t) for t in table], "iint": lambda: [iint(int(t)) for t in table]}}
print(limited({budget}, make["{form}"]))
print("goes on", float(idouble(2.0) * 3.0))
"""


@pytest.mark.parametrize("form", ["idouble", "iint"])
@pytest.mark.parametrize("budget_mib", [4, 8, 12, 24])
def test_exhausted_memory_while_making_active_objects_raises(form, budget_mib):
    lines = run_limited(CONSTRUCTIONS.format(budget=budget_mib, form=form))
    assert lines[0] in ("completed", "MemoryError"), lines
    assert lines[-1] == "goes on 6.0"


# A kernel set pickled while memory runs out: MemoryError (the archive library would report its string stream's
# failure as "output stream error"), and the kernel set pickles once memory is back.
PICKLING = """
import pickle
from _qivo_core import Functions, idouble

ctypes.CDLL("libc.so.6").mallopt(-8, 1)
f = Functions()
f.start_recording()
x = idouble(0.75)
x.mark_as_input()
y = x
for i in range(200000):
    y = y * 0.999 + x * (0.001 + i * 1e-9)
y.mark_as_output()
f.stop_recording()
first = pickle.dumps(f)  # kept, so that the next text cannot take its memory
print(limited({budget}, lambda: pickle.dumps(f)))
print("pickles again", pickle.dumps(f) == first)
"""


@pytest.mark.parametrize("budget_mib", [4, 8])
def test_exhausted_memory_while_pickling_raises_memory_error(budget_mib):
    lines = run_limited(PICKLING.format(budget=budget_mib))
    assert lines[0] in ("completed", "MemoryError"), lines
    assert lines[-1] == "pickles again True"


# The tail of the scripts below: the call named {call} of their table `calls`, with one allocation failing at each
# position in turn, until the call no longer reaches the failing one; prints the outcomes seen.
EACH_FAILURE_IN_TURN = """
call, right = calls["{call}"]
outcomes = set()
for n in range(100000):
    injector.allocation_injector_arm(n)
    try:
        got = call()
        failed = injector.allocation_injector_disarm()
        outcomes.add("same" if right(got) else "different")
    except MemoryError:
        failed = injector.allocation_injector_disarm()
        outcomes.add("MemoryError")
    if not failed:
        break
print(sorted(outcomes))
"""

# Objects made, unpickled, copied and freed while one allocation fails, for each allocation in turn (a malloc family
# preloaded into the child that fails the n-th allocation from its arming): every call raises MemoryError or gives what
# it gives without the failure. The binding library enters a new object in its table of instances, after the call for
# a constructor; when that entry failed, the process ended (an exception where nothing catches it, or a value freed
# twice), and so did a branch manager whose end was the first to ask for the list of open blocks, and an object that
# keeps its argument (or a value of a solver's result, the result) alive and could not note it.
EACH_ALLOCATION = """
import copy, ctypes, pickle
from _qivo_core import (Functions, FunctionBranchManager, IfBranchManager, QIVOErrorCheck, ThreadPool, ibool, idouble,
                        least_squares, passive)

kernel = Functions()
kernel.start_recording()
x = idouble(1.5)
x.mark_as_input()
(x * x + x).mark_as_output()
kernel.stop_recording()
state = pickle.dumps(kernel)
fit = least_squares(lambda p: [p[0] - 1.0, p[1] - 2.0], [0.0, 0.0])
calls = {{
    "Functions": (Functions, lambda made: pickle.dumps(made) == pickle.dumps(Functions())),
    "loads": (lambda: pickle.loads(state), lambda made: pickle.dumps(made) == state),
    "copy": (lambda: copy.copy(kernel), lambda made: pickle.dumps(made) == state),
    "deepcopy": (lambda: copy.deepcopy(kernel), lambda made: pickle.dumps(made) == state),
    "idouble copy": (lambda: idouble(x), lambda made: float(made) == 1.5),
    "ThreadPool": (lambda: ThreadPool(3), lambda made: made.num_threads() == 3),
    "passive": (passive, lambda made: made is not None),
    "FunctionBranchManager, freed": (lambda: [FunctionBranchManager()].clear(), lambda made: made is None),
    "IfBranchManager": (lambda: IfBranchManager(FunctionBranchManager()), lambda made: made.if_(True)),
    "QIVOErrorCheck": (lambda: QIVOErrorCheck(ibool(True), "f.py", 3, 0), lambda made: made is not None),
    "OptimizationResult.x": (lambda: fit.x, lambda made: [v.val() for v in made] == [1.0, 2.0]),
    "OptimizationResult.cost": (lambda: fit.cost, lambda made: made.val() == 0.0),
}}
""" + EACH_FAILURE_IN_TURN


def with_injector(script):
    """Runs a script in a child interpreter with the allocation injector preloaded; returns its standard output."""
    build = os.environ.get("QIVO_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
    injector = os.path.abspath(os.path.join(build, "tests", "liballocation_injector.so"))
    if not os.path.exists(injector):
        pytest.skip("the allocation injector is built with the native tests")
    # The script reaches the injector's switches as `injector`.
    code = ("import ctypes, sys\nsys.path[:0] = " + repr(sys.path) + "\ninjector = ctypes.CDLL(None)\n"
            "injector.allocation_injector_arm.argtypes = [ctypes.c_long]\n" + script)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "LD_PRELOAD": injector})
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("call", ["Functions", "loads", "copy", "deepcopy", "idouble copy", "ThreadPool", "passive",
                                  "FunctionBranchManager, freed", "IfBranchManager", "QIVOErrorCheck",
                                  "OptimizationResult.x", "OptimizationResult.cost"])
def test_each_failing_allocation_of_a_new_object_raises_memory_error(call):
    out = with_injector(EACH_ALLOCATION.format(call=call))
    assert out.split("\n")[0] in ("['MemoryError', 'same']", "['same']"), out


# The first evaluation of a thread, with one allocation failing at each position in turn: MemoryError or the right
# results, never the end of the process. The thread's first kernel run set up its place for failed callbacks; as a
# thread-local variable with a destructor, whose registration the C library does not let fail, it ended the process.
FIRST_EVALUATION = """
import ctypes
import numpy as np
from _qivo_core import (ErrorCollectionMode, Functions, VectorFunctionWithAD, VectorFunctionWithJacobian, evaluate,
                        evaluate_sums, idouble)

kernel = Functions()
kernel.start_recording()
x = idouble(0.3)
ax = x.mark_as_input()
r = (x * x + 2.0 * x).mark_as_output()
kernel.stop_recording()
xs = np.array([0.3, -1.5, 2.0])
jacobian = VectorFunctionWithJacobian(kernel, [ax], [], [r], bump_size=1e-7)
with_ad = VectorFunctionWithAD(kernel, [ax], [r], [], [], 1)
calls = {{
    "evaluate": (lambda: evaluate(kernel, {{r: [ax]}}, {{ax: xs}}, error_mode=ErrorCollectionMode.ALL_CHECKS),
                 lambda got: np.allclose(got[0][r], xs * xs + 2 * xs) and np.allclose(got[1][r][ax], 2 * xs + 2)),
    "evaluate_sums": (lambda: evaluate_sums(kernel, {{r: [ax]}}, {{ax: xs}}),
                      lambda got: np.isclose(got[1][r][ax][0], np.mean(2 * xs + 2))),
    "VectorFunctionWithJacobian": (lambda: [a.copy() for a in jacobian.eval(np.array([0.3]))[:2]],
                                   lambda got: np.isclose(got[0][0], 0.69) and np.isclose(np.ravel(got[1])[0], 2.6)),
    "VectorFunctionWithAD": (lambda: with_ad.evaluate(xs.reshape(-1, 1)),
                             lambda got: np.allclose(np.ravel(got[1]), 2 * xs + 2)),
}}
""" + EACH_FAILURE_IN_TURN


@pytest.mark.parametrize("call", ["evaluate", "evaluate_sums", "VectorFunctionWithJacobian", "VectorFunctionWithAD"])
def test_each_failing_allocation_of_a_first_evaluation_raises_memory_error(call):
    out = with_injector(FIRST_EVALUATION.format(call=call))
    assert out.split("\n")[0] in ("['MemoryError', 'same']", "['same']"), out


# A kernel callback fails and arms the injector, so that an allocation later in the same run fails too (the solver
# block's state, say) and the run leaves by that exception before its caller has raised the callback's failure: for
# each allocation in turn, the call raises, and the next call on the thread raises nothing of it: a failure left
# parked would be raised by the next call instead of its result, whose callbacks it would skip as well.
FAILED_CALLBACK_THEN_ALLOCATION = """
import ctypes
import numpy as np
from _qivo_core import (ExternalFunction, Functions, ThreadPool, VectorFunction, VectorFunctionWithAD,
                        VectorFunctionWithJacobian, evaluate, idouble, root_scalar)

state = {{"fail at": None}}


class Shift(VectorFunction):
    def func(self, x):
        if state["fail at"] is not None:
            injector.allocation_injector_arm(state["fail at"])
            state["fail at"] = None
            raise KeyError("failed call")
        return np.array([0.0])


f = Functions()
f.start_recording()
a = idouble(8.0)
ra = a.mark_as_input()
root = root_scalar(lambda t: t * t * t - a + ExternalFunction(Shift(), [t])[0], x0=1.0)
rr = root.mark_as_output()
f.stop_recording()
jacobian = VectorFunctionWithJacobian(f, [ra], [], [rr], bump_size=1e-6)
with_ad = VectorFunctionWithAD(f, [ra], [rr], [], [], 1)
calls = {{
    "VectorFunctionWithJacobian.eval": lambda p: jacobian.eval(np.array([p]))[0],
    "VectorFunctionWithJacobian.func": lambda p: jacobian.func(np.array([p]))[0],
    "VectorFunctionWithAD": lambda p: with_ad.evaluate(np.array([[p]]))[0][0, 0],
    "evaluate": lambda p: evaluate(f, {{rr: []}}, {{ra: np.array([p])}}, ThreadPool(1))[0][rr][0],
}}
failing, following = calls["{failing}"], calls["{following}"]
outcomes = set()
for n in range(100000):
    state["fail at"] = n
    try:
        failing(27.0 + n)
        outcomes.add("no failure")
    except (KeyError, MemoryError) as e:
        outcomes.add(type(e).__name__)
    reached = injector.allocation_injector_disarm()
    state["fail at"] = None
    try:
        if abs(following(8.0) - 2.0) > 1e-12:
            outcomes.add("next call wrong")
    except BaseException as e:
        outcomes.add("next call raised " + type(e).__name__ + " " + str(e))
    if not reached:
        break
print(sorted(outcomes))
"""


# The failing call and the next one on the thread, of the same kind or another (the calling thread runs the first
# worker of an evaluation).
@pytest.mark.parametrize("failing,following", [
    ("VectorFunctionWithJacobian.eval", "VectorFunctionWithJacobian.eval"),
    ("VectorFunctionWithJacobian.func", "VectorFunctionWithJacobian.func"),
    ("VectorFunctionWithAD", "VectorFunctionWithAD"),
    ("evaluate", "evaluate"),
    ("evaluate", "VectorFunctionWithJacobian.eval"),
    ("VectorFunctionWithAD", "VectorFunctionWithJacobian.func"),
    ("VectorFunctionWithJacobian.eval", "evaluate"),
])
def test_a_call_whose_run_fails_after_a_callback_failed_leaves_nothing_for_the_next_call(failing, following):
    script = FAILED_CALLBACK_THEN_ALLOCATION.format(failing=failing, following=following)
    outcomes = eval(with_injector(script).strip().split("\n")[-1])
    assert set(outcomes) <= {"KeyError", "MemoryError"}, outcomes


# Calls that start threads, with one allocation failing at each position in turn, on whichever thread makes it:
# evaluations whose workers start for the call, and a recording long enough that its stop compresses code blocks on
# threads of their own. Each raises MemoryError (a refused recording: RuntimeError "QIVO:...") or gives what it gives
# without the failure, and never ends the process.
THREADED = """
import numpy as np
from _qivo_core import Functions, VectorFunctionWithAD, ThreadPool, evaluate, evaluate_sums, idouble, is_recording

xs = np.linspace(-1.0, 1.0, 41)


def program(x):
    z = x
    for k in range(60):
        z = z * 0.999 + x * (0.001 * k)
    return z


plain = program(xs)
kernel = Functions()
kernel.start_recording()
x = idouble(0.3)
ax = x.mark_as_input()
r = program(x).mark_as_output()
kernel.stop_recording()
with_ad = VectorFunctionWithAD(kernel, [ax], [r], [], [], 3)


def record():
    again = Functions()
    try:
        again.start_recording()
        y = idouble(0.5)
        ay = y.mark_as_input()
        ry = program(y).mark_as_output()
        again.stop_recording()
    except RuntimeError as e:
        if not str(e).startswith("QIVO:"):
            raise
        return "refused"
    finally:
        if is_recording():  # a MemoryError between the start and the stop
            try:
                again.stop_recording()
            except RuntimeError:
                pass
    return evaluate(again, {{ry: [ay]}}, {{ay: xs}})[0][ry]


calls = {{
    "evaluate": (lambda: evaluate(kernel, {{r: [ax]}}, {{ax: xs}}, ThreadPool(3))[0][r],
                 lambda got: np.allclose(got, plain, rtol=1e-13)),
    "evaluate_sums": (lambda: evaluate_sums(kernel, {{r: [ax]}}, {{ax: xs}}, ThreadPool(3))[0][r][0],
                      lambda got: np.isclose(got, plain.mean(), rtol=1e-13)),
    "VectorFunctionWithAD": (lambda: with_ad.evaluate(xs.reshape(-1, 1))[0][:, 0].copy(),
                             lambda got: np.allclose(got, plain, rtol=1e-13)),
    "recording": (record, lambda got: isinstance(got, str) or np.allclose(got, plain, rtol=1e-13)),
}}
""" + EACH_FAILURE_IN_TURN


@pytest.mark.parametrize("call", ["evaluate", "evaluate_sums", "VectorFunctionWithAD", "recording"])
def test_each_failing_allocation_of_a_call_that_starts_threads_raises_memory_error(call):
    out = with_injector(THREADED.format(call=call))
    assert out.split("\n")[0] in ("['MemoryError', 'same']", "['same']"), out
