"""The module at interpreter exit, with daemon threads still inside it."""
import textwrap

import pytest

from isolated import run_isolated

# What every script has: a function that sleeps (giving the interpreter up and taking it back), and
# `recordings(body)`, a thread's work that records body(y) for one input y over and over. f records the function
# times x.
PRELUDE = """
    import threading, time
    import numpy as np
    from _qivo_core import ExternalFunction, ThreadPool, VectorFunction, evaluate, least_squares, root_scalar
    from recorded_kernels import recorded_with_handles

    class Sleeping(VectorFunction):
        def func(self, x):
            time.sleep(0.0005)
            return x

    def recordings(body):
        def work():
            while True:
                recorded_with_handles(body, 1.0)
        return work

    f, ax, rz = recorded_with_handles(lambda x: ExternalFunction(Sleeping(), [x])[0] * x, 1.0)
"""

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
        g, ay, ry = recorded_with_handles(lambda y: y * y, 1.0)

        def work():
            while True:
                evaluate(g, {ry: [ay]}, {ay: np.arange(64.0)}, ThreadPool(2))
    """),
    # The failures of the workers other than the one raised are dropped as the evaluation
    # unwinds, without the interpreter, which may begin to exit meanwhile.
    "evaluations whose Python functions fail on every worker": (3, """
        class Failing(VectorFunction):
            def func(self, x):
                if x[0] != 1.0:
                    raise ValueError("failed")
                return x

        h, aw, rw = recorded_with_handles(lambda w: ExternalFunction(Failing(), [w])[0] * w, 1.0)

        def work():
            while True:
                try:
                    evaluate(h, {rw: [aw]}, {aw: np.full(16, 2.0)}, ThreadPool(4))
                except ValueError:
                    pass
    """),
    "recordings in a loop": (1, """
        work = recordings(lambda y: ExternalFunction(Sleeping(), [y])[0])
    """),
    "root_scalar recordings in a loop on four threads": (4, """
        work = recordings(lambda y: root_scalar(lambda r: time.sleep(0.0002) or r * r - y, x0=1.0))
    """),
    "least_squares recordings in a loop on four threads": (4, """
        work = recordings(
            lambda y: least_squares(lambda p: time.sleep(0.0002) or [p[0] - y, p[0] * p[1] - 2.0], [1.0, 0.5]).x[1])
    """),
}


@pytest.mark.parametrize("work", list(DAEMON_WORK))
def test_daemon_threads_in_the_module_do_not_crash_the_exit(work):
    threads, body = DAEMON_WORK[work]
    start = f"""
        for _ in range({threads}):
            threading.Thread(target=work, daemon=True).start()
        time.sleep(0.2)
        print("exiting")
    """
    script = "".join(textwrap.dedent(part) for part in (PRELUDE, body, start))
    for _ in range(3):
        # The recordings print a line each as well, through a stream of their own, which
        # may join the last line.
        assert "exiting" in run_isolated(script)


# Evaluations by a __del__ that runs while the interpreter finalises (a module global cleared at
# exit), on the thread that finalises it: no other thread holds the interpreter then, and this
# one must not wait for an exit that waits for it. f calls a Python function in its kernels.
AT_EXIT = {
    "evaluate": "evaluate(g, {ry: [ay]}, {ay: np.arange(64.0)}, ThreadPool(1))[0][ry].sum()",
    "evaluate on three threads": "evaluate(g, {ry: [ay]}, {ay: np.arange(4000.0)}, ThreadPool(3))[0][ry].sum()",
    "evaluate_sums": "evaluate_sums(g, {ry: [ay]}, {ay: np.arange(64.0)}, ThreadPool(2))[0][ry][0] * 64",
    "kernels that call Python": "evaluate(f, {rz: [ax]}, {ax: np.arange(64.0)}, ThreadPool(1))[0][rz].sum() / 2",
    # The other workers could never take the interpreter for the kernels' Python function.
    "kernels that call Python on three threads":
        "evaluate(f, {rz: [ax]}, {ax: np.arange(4000.0)}, ThreadPool(3))[0][rz].sum() / 2",
    "evaluate_sums of kernels that call Python on three threads":
        "evaluate_sums(f, {rz: [ax]}, {ax: np.arange(4000.0)}, ThreadPool(3))[0][rz][0] * 2000",
    "matrix evaluation of kernels that call Python on three threads":
        "_evaluate_matrix_inputs(f, [(rz, [])], [([ax], np.arange(4000.0)[:, None])], 3)[0].sum() / 2",
    "VectorFunctionWithAD of kernels that call Python on three threads":
        "VectorFunctionWithAD(f, [ax], [rz], num_threads=3).evaluate(np.arange(4000.0)[:, None])[0].sum() / 2",
}


@pytest.mark.parametrize("call", list(AT_EXIT))
def test_an_evaluation_made_as_the_interpreter_exits_returns(call):
    script = f"""
        import functools, os
        import numpy as np
        from _qivo_core import (ExternalFunction, ThreadPool, VectorFunction, VectorFunctionWithAD,
                                _evaluate_matrix_inputs, evaluate, evaluate_sums)
        from recorded_kernels import recorded_with_handles

        # Nothing of it refers to this module's globals: a class statement's methods would, and
        # the kernels that hold the object would keep the globals, and at_exit, from ever ending.
        Doubling = type("Doubling", (VectorFunction,), {{"func": functools.partial(np.multiply, 2.0)}})
        f, ax, rz = recorded_with_handles(lambda x: ExternalFunction(Doubling(), [x])[0] * x, 1.0)
        g, ay, ry = recorded_with_handles(lambda y: y * y, 1.0)

        # Module globals are cleared by then, and nothing can be imported any more: what the
        # call needs comes in as defaults, and it runs once before, which imports what it uses.
        def total(evaluate=evaluate, evaluate_sums=evaluate_sums, _evaluate_matrix_inputs=_evaluate_matrix_inputs,
                  VectorFunctionWithAD=VectorFunctionWithAD, ThreadPool=ThreadPool, np=np, f=f, g=g, ax=ax, ay=ay,
                  rz=rz, ry=ry):
            return round({AT_EXIT[call]})

        class AtExit:
            def __del__(self, total=total, os=os):
                os.write(1, b"sum %d at exit\\n" % total())

        total()
        at_exit = AtExit()
    """
    # 0² + 1² + ... + 63², or + 3999² on 4000 samples; f doubles the square of its input.
    expected = "sum 21325334000 at exit" if "4000" in AT_EXIT[call] else "sum 85344 at exit"
    assert expected in run_isolated(script, timeout=60)
