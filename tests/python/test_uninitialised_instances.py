"""Instances made by `cls.__new__(cls)` alone hold no native object: every method and property of every class of the
module must refuse them with TypeError instead of reading memory that was never constructed. So must every method
called through its class with None for the instance, which would otherwise reach native code as a null object."""
import json

from isolated import run_isolated

# Run in a fresh interpreter: a class that lets an uninitialised instance through crashes it.
SWEEP = """
import json
import numpy as np
import _qivo_core as q

# Argument lists of the shapes the methods take, so that the calls get past the argument checks.
ARGS = [(), (1.0,), ([1.0],), (np.ones((4, 1)),), (np.ones(4), np.ones(4)), ([1.0], [1.0])]
DUNDERS = {"__call__", "__getstate__", "__float__", "__int__", "__bool__", "__len__", "__iter__", "__next__",
           "__getitem__", "__repr__", "__str__", "__enter__", "__exit__"}


def outcome(call):
    try:
        call()
        return "returned"
    except Exception as e:  # what was raised, and whether it names the missing object
        return type(e).__name__ + (" (not initialised)" if "not initialised" in str(e) else "")


found = {}
for class_name in dir(q):
    cls = getattr(q, class_name)
    if not isinstance(cls, type) or class_name.startswith("_"):
        continue
    try:
        u = cls.__new__(cls)
    except TypeError:
        continue  # a class that cannot be made this way
    for name, attr in vars(cls).items():
        if name == "_pybind11_conduit_v1_" or (name.startswith("__") and name not in DUNDERS):
            continue
        if isinstance(attr, (staticmethod, classmethod)) or getattr(attr, "__self__", None) is cls:
            continue
        if isinstance(attr, property):
            found[f"{class_name}.{name}"] = [outcome(lambda: getattr(u, name)) if UNINITIALISED
                                             else outcome(lambda: attr.fget(None))]
        elif callable(attr):
            found[f"{class_name}.{name}"] = [outcome(lambda: getattr(u, name)(*a)) if UNINITIALISED
                                             else outcome(lambda: attr(None, *a)) for a in ARGS]
print(json.dumps(found))
"""


def test_every_method_and_property_refuses_an_uninitialised_instance():
    found = json.loads(run_isolated("UNINITIALISED = True\n" + SWEEP))
    classes = {key.split(".")[0] for key in found}
    # The classes whose instance methods the user calls, among them the solver result, the vector functions and
    # the native curve example.
    assert {"idouble", "Functions", "OptimizationResult", "VectorFunctionWithAD", "VectorFunctionWithJacobian",
            "MyVornCurve", "ErrorBuffer", "IfBranchManager"} <= classes
    for key, outcomes in found.items():
        assert all(o.startswith("TypeError") for o in outcomes), (key, outcomes)
    # Each class refuses by name at least once, beyond mismatched arguments.
    for cls in classes:
        refused = [o for key, outcomes in found.items() if key.split(".")[0] == cls for o in outcomes
                   if o.endswith("(not initialised)")]
        assert refused, cls


def test_every_method_and_property_refuses_none_for_the_instance():
    found = json.loads(run_isolated("UNINITIALISED = False\n" + SWEEP))
    # Among them the methods bound straight to native member functions.
    assert {"idouble.val", "iint.val", "ibool.val", "passive.__enter__", "VectorFunctionWithAD.set_params",
            "IfBranchManager.else_"} <= found.keys()
    # (pybind11's own enumeration properties answer AttributeError.)
    for key, outcomes in found.items():
        assert all(o.startswith(("TypeError", "AttributeError")) for o in outcomes), (key, outcomes)
