import pytest

import _qivo_core


def test_module_docstring():
    assert _qivo_core.__doc__ == "Python binding for QIVO"


def test_flat_api_is_exported_from_the_module():
    import ctypes
    import mmap

    lib = ctypes.CDLL(_qivo_core.__file__)
    lib.CQIV_MemRoundToBlockSize.restype = ctypes.c_uint64
    lib.CQIV_MemRoundToBlockSize.argtypes = [ctypes.c_uint64]
    assert lib.CQIV_MemRoundToBlockSize(1) == mmap.PAGESIZE


# The module body's fixed registration order; every name the module has appears here, and
# a name joins the module at its place in this list.
REGISTRATION_ORDER = [
    "is_recording", "ExternalFunction", "root_scalar", "OptimizationResult", "least_squares",
    "VectorFunction", "Argument", "Result", "ibool", "iint", "idouble", "passive",
    "inot", "iand", "ior", "iif", "version", "mark_variable_as_random_input", "get_array_input_argument",
    "ThreadPool", "Functions",
    "QIVOErrorType", "QIVOKernelErrorMessageItem", "QIVOKernelMessage", "QIVOErrorCheckIterator",
    "QIVOContext", "QIVOErrorCheck", "register_error_with_args", "register_error_array_with_args",
    "_context_begin", "_context_end", "ErrorCollectionMode", "ErrorBuffer",
    "VectorFunctionWithJacobian", "VectorFunctionWithAD",
    "FunctionBranchManager", "IfBranchManager", "masked_assign", "_validate_branching_args",
    "_evaluate_matrix_inputs", "Kernel", "lower_bound", "get", "evaluate", "evaluate_sums", "math",
    "MyVornCurve",
]


def test_registrations_follow_the_fixed_order():
    # Every registration, none missing and none more, each at its place.
    names = [k for k in _qivo_core.__dict__ if not (k.startswith("__") and k.endswith("__"))]
    assert names == REGISTRATION_ORDER


def test_the_common_base_of_bound_classes_cannot_be_instantiated():
    base = _qivo_core.Argument.__mro__[1]
    with pytest.raises(TypeError, match="cannot create"):
        base()

    class Derived(base):
        pass

    with pytest.raises(TypeError, match="cannot create"):
        Derived()


# A hook that runs Python code at any point (a signal handler, a garbage-collector callback) and
# calls the module while the module's first use of numpy is under way on the same thread.
# Nothing here imports numpy before that first use.
REENTRY_HOOKS = {
    "signal handler": """
        import signal
        signal.signal(signal.SIGALRM, lambda signum, frame: reenter())
        signal.setitimer(signal.ITIMER_REAL, 1e-4, 1e-4)
    """,
    "garbage-collector callback": """
        import gc
        gc.callbacks.append(lambda phase, info: phase == "start" and reenter())
        gc.set_threshold(1)
    """,
}


@pytest.mark.parametrize("hook", list(REENTRY_HOOKS))
@pytest.mark.parametrize("call", ["evaluate", "evaluate_sums"])
def test_a_call_reentered_during_the_first_use_of_numpy_returns(hook, call):
    from isolated import run_isolated

    script = f"""
        import faulthandler, textwrap
        from _qivo_core import Functions, evaluate, evaluate_sums, idouble
        faulthandler.dump_traceback_later(30, exit=True)

        f = Functions()
        f.start_recording()
        x = idouble(1.0)
        ax = x.mark_as_input()
        r = (x * x).mark_as_output()
        f.stop_recording()
        busy, reentered = [], []

        # A bounded number of times: on a loaded core a call can outlast the timer's period,
        # and the handler would then re-enter for ever.
        def reenter():
            if not busy and len(reentered) < 100:
                busy.append(1)
                reentered.append(1)
                try:
                    assert float({call}(f, {{r: [ax]}}, {{ax: 3.0}})[1][r][ax][0]) == 6.0
                finally:
                    busy.pop()

        exec(textwrap.dedent({REENTRY_HOOKS[hook]!r}))
        print(float({call}(f, {{r: []}}, {{ax: 2.0}})[0][r][0]))
        import signal
        signal.setitimer(signal.ITIMER_REAL, 0)  # its default action at exit ends the process
    """
    assert run_isolated(script, timeout=60).split() == ["4.0"]
