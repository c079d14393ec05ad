"""Derivatives through guards: a branch that keeps a singular expression away from some
samples gives those samples the derivative of the branch they take, finite wherever the
plain program's derivative is. A lane that does not take a clause still runs the clause's
adjoint rules, with an incoming adjoint of 0, where the rules' factors are infinite or NaN:
such a lane must add 0."""
import math

import numpy as np
import pytest

from _qivo_core import (FunctionBranchManager, Functions, IfBranchManager, ThreadPool, evaluate, idouble, iif,
                        masked_assign)
from _qivo_core import math as qmath

SAMPLES = np.array([-4.0, -1.0, -0.5, -0.0, 0.0, 1e-3, 0.25, 0.5, 1.0, 1.5, 4.0, -2.5, 0.75, -0.25, 2.0, -1e-3])

# name: (guard on x, guarded expression of an idouble, its value and derivative on floats
# where the guard holds, the other clause's value and derivative)
GUARDS = {
    "sqrt": (lambda x: x > 0.0, lambda x: x.sqrt(), lambda s: (math.sqrt(s), 0.5 / math.sqrt(s))),
    "log": (lambda x: x > 0.0, lambda x: x.log(), lambda s: (math.log(s), 1.0 / s)),
    "reciprocal": (lambda x: x != 0.0, lambda x: 1.0 / x, lambda s: (1.0 / s, -1.0 / (s * s))),
    "x_log_x": (lambda x: x > 0.0, lambda x: x * x.log(), lambda s: (s * math.log(s), math.log(s) + 1.0)),
    "sinc": (lambda x: x != 0.0, lambda x: x.sin() / x,
             lambda s: (math.sin(s) / s, math.cos(s) / s - math.sin(s) / (s * s))),
    "pow": (lambda x: x > 0.0, lambda x: x ** 1.5, lambda s: (s ** 1.5, 1.5 * math.sqrt(s))),
    "asin": (lambda x: x * x < 1.0, lambda x: x.asin(), lambda s: (math.asin(s), 1.0 / math.sqrt(1.0 - s * s))),
    "atan2": (lambda x: x != 0.0, lambda x: qmath.atan2(x, x * x),
              lambda s: (math.atan2(s, s * s), -1.0 / (1.0 + s * s))),
}


def otherwise(s):
    """The clause that the guard leaves to the other samples: -x."""
    return -s, -1.0


def chained(guard, expr, after_first_clause=False):
    """The guard as a chain's first clause, or, after_first_clause, as its elif after a
    first clause that takes the samples above 3."""
    def g(x):
        fm = FunctionBranchManager()
        y = idouble(0.0)
        chain = IfBranchManager(fm)
        guarded = chain.if_
        if after_first_clause:
            if chain.if_(x > 3.0):
                y = masked_assign(y, 2.0 * x)
            guarded = chain.elif_
        if guarded(guard(x)):
            y = masked_assign(y, expr(x))
        if chain.else_():
            y = masked_assign(y, -x)
        del chain
        return y
    return g


def with_managers(guard, expr):
    return chained(guard, expr)


def with_iif(guard, expr):
    return lambda x: iif(guard(x), expr(x), -x)


def in_an_elif(guard, expr):
    return chained(guard, expr, after_first_clause=True)


def plain_branch(form, guard, plain):
    def reference(s):
        if form == "elif" and s > 3.0:
            return 2.0 * s, 2.0
        return plain(s) if guard(s) else otherwise(s)
    return reference


FORMS = {"managers": with_managers, "iif": with_iif, "elif": in_an_elif}


def evaluated_on(g, threads):
    f = Functions()
    f.start_recording()
    x = idouble(0.5)
    ax = x.mark_as_input()
    rz = g(x).mark_as_output()
    f.stop_recording()
    values, grads, errors = evaluate(f, {rz: [ax]}, {ax: SAMPLES}, ThreadPool(threads))
    assert errors.size() == 0
    return values[rz], grads[rz][ax]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("name", list(GUARDS))
def test_a_guarded_expression_has_the_derivative_of_the_branch_taken(name, form, threads):
    guard, expr, plain = GUARDS[name]
    values, grads = evaluated_on(FORMS[form](guard, expr), threads)
    want = [plain_branch(form, guard, plain)(float(s)) for s in SAMPLES]
    want_values = np.array([v for v, _ in want])
    want_grads = np.array([d for _, d in want])
    assert np.all(np.isfinite(grads)), f"{name} {form}: {grads}"
    np.testing.assert_allclose(values, want_values, rtol=1e-13, atol=1e-15)
    # sin(x)/x near 0 takes the difference of two terms of about 1/x.
    np.testing.assert_allclose(grads, want_grads, rtol=1e-12, atol=1e-12)


EDGES = np.array([-math.inf, math.inf, 0.0, -0.0, -1.0, -3.0, 0.5, 2.0])


def two_outputs(first):
    """first(x) and 2x, both outputs, evaluated at the edge samples: the two gradients."""
    f = Functions()
    f.start_recording()
    x = idouble(0.5)
    ax = x.mark_as_input()
    r1 = first(x).mark_as_output()
    r2 = (2.0 * x).mark_as_output()
    f.stop_recording()
    _, grads, errors = evaluate(f, {r1: [ax], r2: [ax]}, {ax: EDGES})
    assert errors.size() == 0
    return grads[r1][ax], grads[r2][ax]


@pytest.mark.parametrize("first", [qmath.cdf_normal, lambda x: x.exp(), lambda x: x.log()],
                         ids=["cdf_normal", "exp", "log"])
def test_a_singular_output_leaves_the_other_outputs_gradient_finite(first):
    _, other = two_outputs(first)
    np.testing.assert_array_equal(other, np.full(EDGES.size, 2.0))


def test_the_normal_cdf_derivative_is_the_density_also_at_infinity():
    grads, _ = two_outputs(qmath.cdf_normal)
    density = np.exp(-0.5 * np.where(np.isfinite(EDGES), EDGES, 0.0) ** 2) / math.sqrt(2.0 * math.pi)
    want = np.where(np.isfinite(EDGES), density, 0.0)
    np.testing.assert_allclose(grads, want, rtol=1e-13, atol=0.0)
