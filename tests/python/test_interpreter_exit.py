"""The module at interpreter exit, with daemon threads still inside it."""
import pytest

from isolated import run_isolated


# Daemon threads still inside the module when the interpreter exits: before 3.14 the interpreter ends such a thread
# by unwinding it as it takes the interpreter back, which kernel code cannot take, nor native frames that hold Python
# references or a recording's state. Each: the daemon threads started, and what they run.
DAEMON_WORK = {
    "evaluate on worker threads": (1, """
        def work():
            evaluate(f, {rz: [ax]}, {ax: np.arange(4000.0)}, ThreadPool(3))
    """),
    "evaluations in a loop on three threads": (3, """
        def work():
            while True:
                evaluate(f, {rz: [ax]}, {ax: np.arange(64.0)}, ThreadPool(4))
    """),
    # Many threads waiting for the interpreter as they leave the evaluator: finalisation
    # begins while some of them wait, past any check made before.
    "evaluations without Python calls on eight threads": (8, """
        g = Functions()
        g.start_recording()
        y = idouble(1.0)
        ay = y.mark_as_input()
        ry = (y * y).mark_as_output()
        g.stop_recording()

        def work():
            while True:
                evaluate(g, {ry: [ay]}, {ay: np.arange(64.0)}, ThreadPool(2))
    """),
    "root_scalar recordings in a loop on four threads": (4, """
        def work():
            while True:
                g = Functions()
                g.start_recording()
                y = idouble(1.0)
                y.mark_as_input()
                root_scalar(lambda r: time.sleep(0.0002) or r * r - y, x0=1.0).mark_as_output()
                g.stop_recording()
    """),
    "least_squares recordings in a loop on four threads": (4, """
        def work():
            while True:
                g = Functions()
                g.start_recording()
                y = idouble(1.0)
                y.mark_as_input()
                fit = least_squares(lambda p: time.sleep(0.0002) or [p[0] - y, p[0] * p[1] - 2.0], [1.0, 0.5])
                fit.x[1].mark_as_output()
                g.stop_recording()
    """),
    "recordings in a loop": (1, """
        def work():
            while True:
                g = Functions()
                g.start_recording()
                y = idouble(1.0)
                y.mark_as_input()
                ExternalFunction(Sleeping(), [y])[0].mark_as_output()
                g.stop_recording()
    """),
}


@pytest.mark.parametrize("work", list(DAEMON_WORK))
def test_daemon_threads_in_the_module_do_not_crash_the_exit(work):
    script = """
        import threading, time
        import numpy as np
        from _qivo_core import (ExternalFunction, Functions, ThreadPool, VectorFunction, evaluate, idouble,
                                    least_squares, root_scalar)

        class Sleeping(VectorFunction):
            def func(self, x):
                time.sleep(0.0005)  # gives the interpreter up and takes it back
                return x

        f = Functions()
        f.start_recording()
        x = idouble(1.0)
        ax = x.mark_as_input()
        rz = (ExternalFunction(Sleeping(), [x])[0] * x).mark_as_output()
        f.stop_recording()
    """ + DAEMON_WORK[work][1] + f"""
        for _ in range({DAEMON_WORK[work][0]}):
            threading.Thread(target=work, daemon=True).start()
        time.sleep(0.2)
        print("exiting")
    """
    for _ in range(3):
        # The recordings print a line each as well, through a stream of their own, which
        # may join the last line.
        assert "exiting" in run_isolated(script)
