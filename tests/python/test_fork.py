"""Processes forked while the module's worker threads call Python functions: the child
starts and can evaluate, whenever the fork comes."""
import os
import random
import threading
import time
import warnings

import numpy as np
import pytest

from _qivo_core import ExternalFunction, Functions, ThreadPool, VectorFunction, evaluate, idouble
from isolated import run_isolated


class Doubled(VectorFunction):
    def func(self, x):
        return np.array([2.0 * x[0]])


def record():
    f = Functions()
    f.start_recording()
    x = idouble(1.0)
    ax = x.mark_as_input()
    (g,) = ExternalFunction(Doubled(), [x])
    z = (x + g).mark_as_output()
    f.stop_recording()
    return f, ax, z


def child(f, ax, z, check):
    """The child's work: an evaluation that calls Python, checked. On the calling thread: a thread started in such a
    child may meet the C library's thread-local memory of a worker copied half set up (README)."""
    status = 0
    if check:
        xs = np.arange(9.0)
        status = 0 if np.array_equal(evaluate(f, {z: []}, {ax: xs}, ThreadPool(1))[0][z], 3.0 * xs) else 1
    os._exit(status)


def test_a_child_forked_while_workers_call_python_starts_and_evaluates(capfd):
    f, ax, z = record()
    stop = threading.Event()

    def evaluating():
        xs = np.arange(2000.0)
        while not stop.is_set():
            evaluate(f, {z: []}, {ax: xs}, ThreadPool(2))

    # On one processor the fork most often lands while a worker is inside the interpreter's
    # making of its thread state; threads started from here on inherit it.
    processors = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(processors)})
    worker = threading.Thread(target=evaluating)
    worker.start()
    statuses, rng = [], random.Random(7)
    try:
        with warnings.catch_warnings():
            # Newer interpreters warn of any fork in a process with threads.
            warnings.simplefilter("ignore", DeprecationWarning)
            for n in range(600):
                time.sleep(rng.uniform(0.0, 0.001))
                pid = os.fork()
                if pid == 0:
                    child(f, ax, z, n % 50 == 0)
                deadline = time.monotonic() + 10.0
                while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
                    time.sleep(0.001)
                if done[0] == 0:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    statuses.append("hung")
                    break
                statuses.append(os.waitstatus_to_exitcode(done[1]))
    finally:
        stop.set()
        worker.join()
        os.sched_setaffinity(0, processors)
    capfd.readouterr()
    assert statuses == [0] * 600


@pytest.mark.parametrize("hook", ["before", "after_in_parent"])
def test_a_fork_from_another_forks_handler_goes_through(hook):
    """Handlers registered before the module's run after its own before a fork and before its own after it: a fork
    made in them comes while the module's guard is held by the same thread."""
    out = run_isolated(f"""
        import os, warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        nested = []

        def fork_once():
            if not nested:
                nested.append(1)
                pid = os.fork()
                if pid == 0:
                    os._exit(0)
                nested.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))

        os.register_at_fork({hook}=fork_once)
        import _qivo_core
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        print(nested, os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    """, timeout=30)
    assert out == "[1, 0] 0\n"
