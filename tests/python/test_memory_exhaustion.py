"""Recording while memory runs out, in a child interpreter whose address space is limited: the recording ends in
MemoryError or in RuntimeError "QIVO:...", whichever allocation fails and on whichever thread (the recording thread or
a background compression thread), and the interpreter goes on and records again once memory is back."""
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
