import collections.abc
import sys

import numpy as np
import pytest

from _qivo_core import (FunctionBranchManager, Functions, IfBranchManager, OptimizationResult, ThreadPool,
                        VectorFunctionWithAD, VectorFunctionWithJacobian, _evaluate_matrix_inputs, evaluate,
                        evaluate_sums, idouble, iif, iint, is_recording, least_squares, masked_assign, root_scalar)
from _qivo_core import math as qmath


class Kernel:
    """outputs = build(*inputs) recorded with one kernel input per starting value."""

    def __init__(self, build, *starts):
        self.f = Functions()
        self.f.start_recording()
        xs = [idouble(v) for v in starts]
        self.args = [x.mark_as_input() for x in xs]
        self.recorded = build(*xs)
        self.results = [r.mark_as_output() for r in self.recorded]
        self.f.stop_recording()

    def __call__(self, *columns):
        """Values of every output and its gradient with respect to every input, per sample."""
        inputs = {a: np.asarray(c, dtype=np.float64) for a, c in zip(self.args, columns)}
        values, grads, errors = evaluate(self.f, {r: self.args for r in self.results}, inputs)
        assert errors.size() == 0
        return ([values[r] for r in self.results],
                [np.array([grads[r][a] for a in self.args]) for r in self.results])


def central_differences(kernel, columns, h):
    """d output / d input of every output by central differences of the kernel's values."""
    columns = [np.asarray(c, dtype=np.float64) for c in columns]
    out = []
    for j in range(len(columns)):
        up = [c + (h if i == j else 0.0) for i, c in enumerate(columns)]
        down = [c - (h if i == j else 0.0) for i, c in enumerate(columns)]
        out.append([(u - d) / (2 * h) for u, d in zip(kernel(*up)[0], kernel(*down)[0])])
    return np.array(out).transpose(1, 0, 2)  # [output][input][sample]


# Eight different lanes, so that lanes mixed up show.
A_SAMPLES = np.array([1.0, 2.0, 4.0, 9.0, 16.0, 25.0, 0.25, 100.0])


def test_root_scalar_recorded_solves_every_lane_with_the_implicit_derivative():
    calls = []

    def f(x):
        calls.append(type(x))
        return x * x - a

    def build(a_):
        nonlocal a
        a = a_
        return [root_scalar(f, x0=1.0)]

    a = None
    kernel = Kernel(build, 4.0)
    assert calls and all(t is idouble for t in calls)
    (r,), (g,) = kernel(A_SAMPLES)
    np.testing.assert_allclose(r, np.sqrt(A_SAMPLES), rtol=0, atol=1e-15)
    np.testing.assert_allclose(g[0], 0.5 / np.sqrt(A_SAMPLES), rtol=1e-14)


def test_every_evaluator_solves_again_for_every_sample():
    kernel = Kernel(lambda a: [root_scalar(lambda x: x * x - a, x0=1.0)], 4.0)
    (arg,), (res,) = kernel.args, kernel.results
    roots, slopes = np.sqrt(A_SAMPLES), 0.5 / np.sqrt(A_SAMPLES)
    values, jac, _ = VectorFunctionWithAD(kernel.f, [arg], [res], num_threads=3).evaluate(A_SAMPLES[:, None])
    np.testing.assert_allclose(values[:, 0], roots, rtol=0, atol=1e-15)
    np.testing.assert_allclose(jac[:, 0, 0], slopes, rtol=1e-14)
    values, derivatives, _ = _evaluate_matrix_inputs(kernel.f, [(res, [np.array([arg])])],
                                                     [(np.array([arg]), A_SAMPLES[:, None])], 2)
    np.testing.assert_allclose(values[:, 0], roots, rtol=0, atol=1e-15)
    np.testing.assert_allclose(derivatives[0][2][:, 0], slopes, rtol=1e-14)
    outputs, jacobian, _ = VectorFunctionWithJacobian(kernel.f, [arg], [], [res], bump_size=1e-7).eval(np.array([9.0]))
    assert abs(outputs[0] - 3.0) <= 1e-15 and abs(jacobian[0, 0] - 1 / 6) < 1e-6


def test_root_scalar_derivatives_with_respect_to_every_parameter():
    # x^3 + p x - q = 0 has one real root for p > 0: dx/dp = -x / f_x, dx/dq = 1 / f_x.
    kernel = Kernel(lambda p, q: [root_scalar(lambda x: x * x * x + p * x - q, x0=0.5)], 1.0, 2.0)
    ps = np.array([1.0, 0.5, 3.0, 2.0, 0.1, 7.0, 1.5, 4.0])
    qs = np.array([2.0, -1.0, 0.3, 10.0, 0.01, -5.0, 1.0, 2.5])
    (x,), (g,) = kernel(ps, qs)
    np.testing.assert_allclose(x ** 3 + ps * x - qs, 0.0, atol=1e-13)
    fx = 3 * x * x + ps
    np.testing.assert_allclose(g[0], -x / fx, rtol=1e-13)
    np.testing.assert_allclose(g[1], 1 / fx, rtol=1e-13)
    np.testing.assert_allclose(g, central_differences(kernel, [ps, qs], 1e-6)[0], rtol=1e-7, atol=1e-9)


def _marked(v):
    # The plain solve calls the function with passive values too: only active ones are marked.
    if isinstance(v, idouble) and v.is_active():
        v.mark_as_output()
    return v


# Functions of x and a whose root is the cube root of a, each marking as an output a value it
# goes on computing with.
MARKING_FUNCTIONS = {
    "the argument": lambda x, a: (_marked(x), x * x * x - a)[1],
    "a power of the argument": lambda x, a: _marked(x * x) * x - a,
    "a multiple used three times": lambda x, a: (lambda y: y * y * y - 8.0 * a)(_marked(2.0 * x)),
    "a product with the parameter": lambda x, a: _marked(x * a) * x * x - a * a,
}


@pytest.mark.parametrize("solver", ["root_scalar", "least_squares"])
@pytest.mark.parametrize("function", list(MARKING_FUNCTIONS))
def test_values_a_solvers_function_marks_as_outputs_leave_its_derivatives_alone(function, solver):
    f = MARKING_FUNCTIONS[function]

    def build(a):
        if solver == "root_scalar":
            return [root_scalar(lambda x: f(x, a), x0=1.0)]
        return [least_squares(lambda p: [f(p[0], a)], [1.0]).x[0]]

    kernel = Kernel(build, 2.0)
    (r,), (g,) = kernel(A_SAMPLES)
    roots = np.cbrt(A_SAMPLES)
    np.testing.assert_allclose(r, roots, rtol=1e-12)
    np.testing.assert_allclose(g[0], 1.0 / (3.0 * roots * roots), rtol=1e-10)


def test_root_scalar_plain_solves_and_call_counts():
    calls = []

    def f(x):
        calls.append(x)
        return x - 3.0

    root = root_scalar(f)  # from 0.0
    assert isinstance(root, idouble) and float(root) == pytest.approx(3.0, abs=1e-15)
    # Three calls per iteration: at x, then at x - h and x + h for the derivative.
    assert calls[:3] == [0.0, -1e-8, 1e-8] and len(calls) % 3 == 0
    calls.clear()
    assert float(root_scalar(f, x0=1.5, maxiter=0)) == 1.5 and calls == []
    assert float(root_scalar(lambda x: x * x - 2.0, x0=1.0)) == pytest.approx(np.sqrt(2.0), rel=1e-15)
    # Keywords the function does not read are ignored.
    assert float(root_scalar(lambda x: x * x - 2.0, x0=1.0, xtoll=0.5)) == pytest.approx(np.sqrt(2.0), rel=1e-15)


def test_recording_time_bounds_do_not_bound_the_kernels():
    calls = []

    def build(a):
        def f(x):
            calls.append(1)
            return x * x - a

        loose = root_scalar(f, x0=1.0, xtol=1e-6, maxiter=2)
        calls.clear()
        none = root_scalar(f, x0=1.0, maxiter=0)
        assert len(calls) == 2  # recorded once in the block, once after it
        return [loose, none]

    kernel = Kernel(build, 2.0)
    # Recording-time values honour the bounds: two Newton steps from 1.0 give 17/12.
    assert [float(r) for r in kernel.recorded] == [pytest.approx(17 / 12, rel=1e-8), 1.0]
    (loose, none), _ = kernel(A_SAMPLES)
    np.testing.assert_allclose(loose, np.sqrt(A_SAMPLES), rtol=0, atol=1e-15)
    np.testing.assert_allclose(none, np.sqrt(A_SAMPLES), rtol=0, atol=1e-15)


def test_root_scalar_inside_the_function_of_another():
    # y^3 = sqrt(a): y = a^(1/6), the inner root re-solved in every step of the outer one.
    def build(a):
        return [root_scalar(lambda y: y * y * y - root_scalar(lambda x: x * x - a, x0=1.0), x0=1.0)]

    (y,), (g,) = Kernel(build, 4.0)(A_SAMPLES)
    np.testing.assert_allclose(y, A_SAMPLES ** (1 / 6), rtol=0, atol=2e-15)
    np.testing.assert_allclose(g[0], A_SAMPLES ** (-5 / 6) / 6, rtol=1e-13)


def test_a_flat_function_reports_each_step(capfd):
    root = root_scalar(lambda x: 1.0, x0=1.0, maxiter=3)
    out = capfd.readouterr().out
    assert out == "Derivative too close to zero, Newton's method failed\n" * 3
    assert not np.isfinite(float(root))


@pytest.mark.parametrize("call, error, text", [
    (lambda: root_scalar(lambda x: x, method="brentq"), ValueError, "method must be 'newton'"),
    (lambda: root_scalar(lambda x: x, maxiter=2.0), RuntimeError, "keyword 'maxiter' of type float"),
    (lambda: root_scalar(lambda x: x, xtol="small"), RuntimeError, "keyword 'xtol' of type str"),
    (lambda: root_scalar(lambda x: x, maxiter=2 ** 40), RuntimeError,
     "keyword 'maxiter' = 1099511627776 lies outside the range of a 32-bit integer"),
    (lambda: root_scalar(None), TypeError, "incompatible function arguments"),
    (lambda: root_scalar(3.0), TypeError, "incompatible function arguments"),
    (lambda: root_scalar(lambda x: "zero"), RuntimeError,
     "root_scalar: the result of f must be an idouble value or a number, but is a str"),
])
def test_root_scalar_refuses_bad_arguments(call, error, text):
    with pytest.raises(error, match=text):
        call()


# Linear least squares: r = A p - b with the data b as kernel inputs.
A = np.array([[1.0, 0.5], [2.0, -1.0], [0.3, 4.0], [1.5, 1.5]])
B_SAMPLES = np.array([1.0, 2.0, -1.0, 0.5]) + np.random.default_rng(7).normal(size=(8, 4))


def linear_residuals(b):
    return lambda p: [A[k, 0] * p[0] + A[k, 1] * p[1] - b[k] for k in range(len(b))]


def test_linear_least_squares_solution_cost_and_derivatives():
    def build(*b):
        result = least_squares(linear_residuals(b), [0.0, 0.0])
        assert result.success
        return [*result.x, result.cost]

    kernel = Kernel(build, *B_SAMPLES[0])
    (p0, p1, cost), (g0, g1, gc) = kernel(*B_SAMPLES.T)
    pinv = np.linalg.pinv(A)
    solution = B_SAMPLES @ pinv.T
    np.testing.assert_allclose(np.stack([p0, p1], axis=1), solution, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(g0.T, np.broadcast_to(pinv[0], (8, 4)), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(g1.T, np.broadcast_to(pinv[1], (8, 4)), rtol=1e-9, atol=1e-12)
    residuals = solution @ A.T - B_SAMPLES
    np.testing.assert_allclose(cost, 0.5 * np.sum(residuals ** 2, axis=1), rtol=1e-10)
    # At the minimum the cost moves with the data only directly: d cost / d b = -r.
    np.testing.assert_allclose(gc.T, -residuals, rtol=1e-8, atol=1e-10)


def test_nonlinear_fit_derivatives_match_the_implicit_function_theorem_and_finite_differences():
    # y_k = c0 exp(c1 t_k) fitted exactly: dc/dy = (J^T J)^-1 J^T with J the model's Jacobian.
    t = np.array([0.0, 0.5, 1.0, 1.5])
    c_true = np.array([[2.0, -0.5], [1.0, 0.3], [0.5, 1.0], [3.0, -1.2],
                       [1.5, 0.1], [0.8, 0.7], [2.5, -0.2], [1.2, 0.4]])
    ys = c_true[:, :1] * np.exp(c_true[:, 1:] * t)

    def build(*y):
        fit = least_squares(lambda c: [c[0] * qmath.exp(c[1] * t[k]) - y[k] for k in range(4)], [1.0, 0.0])
        return list(fit.x)

    kernel = Kernel(build, *ys[0])
    (c0, c1), (g0, g1) = kernel(*ys.T)
    np.testing.assert_allclose(np.stack([c0, c1], axis=1), c_true, rtol=1e-10)
    for lane, (a, b) in enumerate(c_true):
        J = np.stack([np.exp(b * t), a * t * np.exp(b * t)], axis=1)
        expected = np.linalg.solve(J.T @ J, J.T)
        np.testing.assert_allclose(np.stack([g0[:, lane], g1[:, lane]]), expected, rtol=1e-8, atol=1e-10)
    # The kernel re-solves to about 1e-10: a larger step keeps that out of the differences.
    fd = central_differences(kernel, list(ys.T), 1e-3)
    np.testing.assert_allclose(np.array([g0, g1]), fd, rtol=1e-5, atol=1e-6)


def test_recorded_and_plain_calls_return_the_same_solution(recording):
    b = [idouble(v) for v in B_SAMPLES[3]]
    for v in b:
        v.mark_as_input()
    recorded = least_squares(linear_residuals(b), [0.0, 0.0])
    recording.stop_recording()
    plain = least_squares(linear_residuals(B_SAMPLES[3]), [0.0, 0.0])
    recording.start_recording()
    assert [float(v) for v in plain.x] == [float(v) for v in recorded.x]
    assert plain.success and plain.message == "Optimization terminated successfully."
    assert plain.iterations > 0 and plain.nfev > 2 * plain.iterations
    assert float(plain.cost) == float(recorded.cost)


def test_result_fields_refer_to_the_stored_values():
    result = least_squares(lambda p: [p[0] - 1.0, p[1] + 2.0, p[0] + p[1] + 1.0], [0.0, 0.0])
    assert isinstance(result, OptimizationResult)
    first, second = result.x, result.x
    assert first[0] is second[0]  # one object per stored value while it lives
    cost = result.cost
    held = sys.getrefcount(result)
    for _ in range(100):
        assert result.cost is cost and result.x[1] is second[1]
    assert sys.getrefcount(result) == held  # handed out again without another hold on the result
    first[0] += 5.0  # rebinds the name only
    assert [float(v) for v in result.x] == pytest.approx([1.0, -2.0], abs=1e-12)
    x = result.x[0]
    del result, first, second
    assert float(x) == pytest.approx(1.0, abs=1e-12)  # the element keeps the result alive
    with pytest.raises(TypeError):
        OptimizationResult()


def test_calls_of_the_residual_function():
    calls = []

    def fun(p):
        calls.append([type(v) for v in p])
        return [p[0] - 2.0, 3.0 * p[0] - 6.0]

    result = least_squares(fun, [1])
    assert all(types == [idouble] for types in calls)
    # The first call fixes the residual count; each Jacobian makes 2n + 1 calls.
    assert result.nfev == len(calls) - 1
    assert float(result.x[0]) == pytest.approx(2.0, abs=1e-12)


@pytest.mark.parametrize("fun, x0, message", [
    # Fewer residuals than parameters, and no parameters: no step is taken.
    (lambda p: [p[0] + p[1]], [1.0, 2.0], "ImproperInputParameters"),
    (lambda p: [], [], "ImproperInputParameters"),
    # exp has no minimiser: the evaluation limit ends the solve.
    (lambda p: [qmath.exp(p[0]), qmath.exp(p[0])], [0.0], "TooManyFunctionEvaluation"),
    (lambda p: [p[0] * float("nan")], [1.0], "not finite"),
])
def test_failed_solves_say_so(fun, x0, message):
    result = least_squares(fun, x0)
    assert not result.success
    assert result.message.startswith("Optimization failed: ") and message in result.message
    if message == "ImproperInputParameters":
        assert [float(v) for v in result.x] == x0 and result.nfev == 0 and result.iterations == 0


def test_the_keyword_options_do_not_change_the_solve():
    fun = linear_residuals(B_SAMPLES[0])
    default = least_squares(fun, [0.0, 0.0])
    other = least_squares(fun, [0.0, 0.0], max_nfev=1, ftol=0.5, xtol=0.1, gtol=0.2, verbose=2, method="lm",
                          loss="linear", not_an_option=3)
    assert [float(v) for v in other.x] == [float(v) for v in default.x]


@pytest.mark.parametrize("call, error, text", [
    (lambda: least_squares(lambda p: p, [1.0], method="trf", bounds=None), ValueError, "Only 'lm' method is supported"),
    (lambda: least_squares(lambda p: p, [1.0], bounds=None), ValueError, "'bounds' not supported with LM method"),
    (lambda: least_squares(lambda p: p, [1.0], loss="huber"), ValueError, "Only 'linear' loss function is supported"),
    (lambda: least_squares(lambda p: p, [1.0], max_nfev=1.5), RuntimeError, "keyword 'max_nfev' of type float"),
    (lambda: least_squares(None, [1.0]), TypeError, "incompatible function arguments"),
    (lambda: least_squares(lambda p: p, 1.0), TypeError, "x0 must be a sequence"),
    (lambda: least_squares(lambda p: p, np.array(1.0)), TypeError, "x0 must be a sequence .*, not an unsized"),
    (lambda: least_squares(lambda p: p, ["a"]), TypeError, "holds a str"),
    (lambda: least_squares(lambda p: p, np.zeros(2, dtype=[("a", "f8"), ("b", "i4")])), TypeError,
     "holds a void"),
    (lambda: least_squares(lambda p: p, [10 ** 400]), TypeError, "holds an int too large for a float"),
    (lambda: least_squares(lambda p: p, [1.0], max_nfev=2 ** 70), RuntimeError,
     "keyword 'max_nfev' = 1180591620717411303424 lies outside the range of a"),
    (lambda: least_squares(lambda p: 1.0, [1.0]), RuntimeError, "the result of fun must be a sequence"),
    (lambda: least_squares(lambda p: np.array(p[0] - 1.0, dtype=object), [1.0]), RuntimeError,
     "the result of fun must be a sequence .*, not an unsized"),
    # One residual at the first call, two at the next.
    (lambda: least_squares(lambda p, n=[]: p if n.append(0) or len(n) < 2 else p + p, [1.0]), ValueError,
     "residual function returned 2 values, expected 1"),
])
def test_least_squares_refuses_bad_arguments(call, error, text):
    with pytest.raises(error, match=text):
        call()


class Number:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class MadeOnAccess(collections.abc.Sequence):
    """A sequence that makes a new item on every access, which nothing else holds."""

    def __init__(self, values):
        self.values = values

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        return Number(self.values[i])


# x0 as any sequence of numbers: its items are read while they are held, also where the sequence makes them on access
# (numpy arrays, a user's sequence), and the solve starts there.
@pytest.mark.parametrize("x0", [[0.25, 0.75], (0.25, 0.75), np.array([0.25, 0.75]), MadeOnAccess([0.25, 0.75])],
                         ids=["list", "tuple", "array", "made on access"])
def test_least_squares_starts_from_any_sequence(x0):
    seen = []

    def residuals(p):
        seen.append([float(v) for v in p])
        return [p[0] - 1.0, p[1] - 2.0]

    for _ in range(20):
        seen.clear()
        fit = least_squares(residuals, x0)
        assert seen[0] == [0.25, 0.75]
        assert [float(v) for v in fit.x] == pytest.approx([1.0, 2.0], abs=1e-12)


@pytest.mark.parametrize("result, what", [("zero", "a str"), (["zero"], "a list"), ([None], "a list"),
                                          (None, "a NoneType"), ({"a": 1.0}, "a dict"), (iint(2), "a iint"),
                                          (2 ** 1100, "an int too large for a float")])
def test_both_solvers_raise_the_cast_error_for_a_result_that_does_not_convert(result, what):
    refusal = f"root_scalar: the result of f must be an idouble value or a number, but is {what}$"
    with pytest.raises(RuntimeError, match=refusal):
        root_scalar(lambda x: result, x0=1.0)
    with pytest.raises(RuntimeError, match="the result of fun must be a sequence"):
        least_squares(lambda p: result, [1.0])


@pytest.mark.parametrize("failing_call", [2, 3])  # 2: while the block is recorded, 3: in the plain solve
def test_a_failing_function_leaves_the_recording_usable(failing_call):
    def build(a, b):
        count = []

        def fun(p):
            count.append(1)
            if len(count) == failing_call:
                raise KeyError("residuals")
            return [p[0] - a]

        def f(x):
            count.append(1)
            if len(count) == failing_call + 3:
                raise KeyError("f")
            return x - a

        with pytest.raises(KeyError):
            least_squares(fun, [0.0])
        assert is_recording()
        with pytest.raises(KeyError):
            root_scalar(f)
        assert is_recording()
        # Later solves attach to the enclosing block and run.
        return [root_scalar(lambda x: x * x - b, x0=1.0), least_squares(lambda p: [p[0] - a], [0.0]).x[0]]

    (root, fitted), _ = Kernel(build, 1.0, 2.0)(A_SAMPLES, A_SAMPLES + 1)
    np.testing.assert_allclose(root, np.sqrt(A_SAMPLES + 1), rtol=4.5e-16)
    np.testing.assert_allclose(fitted, A_SAMPLES, rtol=1e-12)


def test_a_lane_without_a_jacobian_has_unknown_derivatives():
    # exp(s) overflows for s = 1000: that lane's Jacobian cannot be decomposed, although
    # the residuals' derivatives with respect to d are finite in every lane.
    def build(d, s):
        return list(least_squares(lambda p: [p[0] - d, p[0] * qmath.exp(s)], [0.0]).x)

    ds = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0])
    ss = np.array([-50.0, -40.0, 1000.0, -45.0, -60.0, -50.0, -70.0, -41.0])
    (p,), (g,) = Kernel(build, 1.0, -50.0)(ds, ss)
    good = ss < 0
    np.testing.assert_allclose(p[good], ds[good], rtol=1e-12)
    np.testing.assert_allclose(g[0][good], 1.0, rtol=1e-12)
    assert np.isnan(g[0][~good]).all()


# A solve that fails in some lanes (no real root of x² = a for a < 0; a Jacobian without a decomposition where
# exp(s) overflows), its solution, and whether a lane fails.
FAILING_SOLVES = {
    "root_scalar": (lambda a, s: root_scalar(lambda x: x * x - a, x0=1.0), lambda a, s: a < 0),
    "least_squares": (lambda a, s: least_squares(lambda p: [p[0] - a, p[0] * qmath.exp(s)], [0.0]).x[0],
                      lambda a, s: s > 700),
}
# Outputs that never read the solution in a failed lane, with their derivatives by a and by s.
UNRELATED = {
    "independent": (lambda a, s, r: a * 3.0 + s, lambda a, s: (3.0, 1.0)),
    "selected elsewhere": (lambda a, s, r: iif(a > 0.0, iif(s < 700.0, r * 0.0, a), a) + a * 3.0 + s,
                           lambda a, s: (3.0 + (not (a > 0 and s < 700)), 1.0)),
}


@pytest.mark.parametrize("use", list(UNRELATED))
@pytest.mark.parametrize("solve", list(FAILING_SOLVES))
def test_a_failed_solve_passes_no_derivative_to_outputs_that_do_not_read_it(solve, use):
    solution, failed = FAILING_SOLVES[solve]
    output, derivatives = UNRELATED[use]
    kernel = Kernel(lambda a, s: [output(a, s, solution(a, s))], 2.0, -50.0)
    a_s = np.array([4.0, -1.0, 9.0, -4.0, 2.0, 3.0, 5.0])
    s_s = np.array([-50.0, -40.0, 1000.0, 800.0, -45.0, 900.0, -60.0])
    assert any(failed(a, s) for a, s in zip(a_s, s_s))
    _, (g,) = kernel(a_s, s_s)
    want = np.array([derivatives(a, s) for a, s in zip(a_s, s_s)]).T
    np.testing.assert_array_equal(g, want)
    means = evaluate_sums(kernel.f, {kernel.results[0]: kernel.args}, dict(zip(kernel.args, (a_s, s_s))))[1]
    np.testing.assert_allclose([means[kernel.results[0]][arg][0] for arg in kernel.args], want.mean(axis=1),
                               rtol=1e-15)


def test_rank_deficient_jacobians_give_least_norm_derivatives():
    # Only p0 + p1 is determined: the solution stays on the line through the start, and
    # the adjoint solve drops the flat direction instead of failing.
    def build(d):
        return list(least_squares(lambda p: [p[0] + p[1] - d, 2.0 * (p[0] + p[1]) - 2.0 * d], [0.0, 0.0]).x)

    (p0, p1), (g0, g1) = Kernel(build, 1.0)(A_SAMPLES)
    np.testing.assert_allclose(p0 + p1, A_SAMPLES, rtol=1e-12)
    np.testing.assert_allclose(g0[0], 0.5, rtol=1e-10)
    np.testing.assert_allclose(g1[0], 0.5, rtol=1e-10)


def test_fewer_residuals_than_parameters_leave_every_lane_at_its_start():
    (p0, p1), (g0, _) = Kernel(lambda d: list(least_squares(lambda p: [p[0] + p[1] - d], [1.0, 2.0]).x), 0.5)(A_SAMPLES)
    np.testing.assert_array_equal(p0, 1.0)
    np.testing.assert_array_equal(p1, 2.0)
    assert np.isfinite(g0).all()


def test_docstrings():
    assert root_scalar.__doc__.startswith(
        "root_scalar(f: Callable[[_qivo_core.idouble], _qivo_core.idouble], **kwargs) -> _qivo_core.idouble\n\n"
        "Finds a root of a scalar function. prime function is generated automatically using QIV\n\n")
    assert root_scalar.__doc__.endswith("maxiter : int, optional\n    The maximum number of iterations.\n"
                                        "    The default is 100.\n")
    assert least_squares.__doc__.startswith(
        "least_squares(fun: Callable[[list[_qivo_core.idouble]], list[_qivo_core.idouble]], "
        "x0: list[_qivo_core.idouble], **kwargs) -> _qivo_core.OptimizationResult\n\n"
        "Solves a nonlinear least-squares problem using Levenberg-Marquardt algorithm.\n\n")
    assert least_squares.__doc__.endswith("verbose : {0, 1, 2}, optional\n    Level of algorithm's verbosity.")
    assert OptimizationResult.x.__doc__ == "(self: _qivo_core.OptimizationResult) -> list[_qivo_core.idouble]\n"
    assert OptimizationResult.nfev.__doc__ == "(self: _qivo_core.OptimizationResult) -> int\n"


def test_workers_solve_their_own_lanes():
    # Every worker keeps its own block state: any thread count gives the one-thread lanes.
    def build(a, b):
        fit = least_squares(lambda p: [p[0] * p[0] - a, p[0] - root_scalar(lambda x: x * x * x - b, x0=1.0)], [1.0])
        return [fit.x[0]]

    kernel = Kernel(build, 4.0, 8.0)
    rng = np.random.default_rng(3)
    a, b = rng.uniform(1.0, 9.0, 1003), rng.uniform(1.0, 27.0, 1003)
    inputs = {kernel.args[0]: a, kernel.args[1]: b}
    requests = {kernel.results[0]: kernel.args}
    v1, g1, _ = evaluate(kernel.f, requests, inputs, ThreadPool(1))
    v3, g3, _ = evaluate(kernel.f, requests, inputs, ThreadPool(3))
    r = kernel.results[0]
    np.testing.assert_array_equal(v3[r], v1[r])
    for arg in kernel.args:
        np.testing.assert_array_equal(g3[r][arg], g1[r][arg])
    means, mean_grads, _ = evaluate_sums(kernel.f, requests, inputs, ThreadPool(3))
    np.testing.assert_allclose(means[r][0], v1[r].mean(), rtol=1e-12)
    np.testing.assert_allclose(mean_grads[r][kernel.args[0]][0], g1[r][kernel.args[0]].mean(), rtol=1e-10)


@pytest.mark.parametrize("solver", ["root_scalar", "least_squares"])
def test_no_call_of_a_solvers_function_stops_the_recording(solver):
    """Each call of the function in turn tries to stop the recording: refused in every one, recorded or plain, the
    solve is recorded whole and the stop after it compiles kernels that solve every lane."""
    stop_at = 1
    while True:
        f = Functions()
        f.start_recording()
        a = idouble(4.0)
        arg = a.mark_as_input()
        calls, refusals = [], []

        def call():
            calls.append(1)
            if len(calls) == stop_at:
                try:
                    f.stop_recording()
                except RuntimeError as e:
                    refusals.append(str(e))

        def square(x):
            call()
            return x * x - a

        def residuals(p):
            call()
            return [p[0] * p[0] - a]

        x = root_scalar(square, x0=1.0) if solver == "root_scalar" else least_squares(residuals, [1.0]).x[0]
        inside = stop_at <= len(calls)
        assert len(refusals) == int(inside)
        assert all(r.startswith("QIVO:Attempt to stop recording") for r in refusals)
        assert is_recording()
        res = x.mark_as_output()
        f.stop_recording()
        values, grads, _ = evaluate(f, {res: [arg]}, {arg: A_SAMPLES})
        np.testing.assert_allclose(values[res], np.sqrt(A_SAMPLES), rtol=1e-9)
        np.testing.assert_allclose(grads[res][arg], 0.5 / np.sqrt(A_SAMPLES), rtol=1e-6)
        if not inside:
            break
        stop_at += 1


def _helper_leaving_a_clause(a, b, kept, how):
    """A function with its own branch managers that takes the clause a > b and leaves the function inside it; `kept`
    keeps the managers alive after it: through the raised exception's traceback, or in the list itself."""
    fm = FunctionBranchManager()
    y = a * 1.0
    ch = IfBranchManager(fm)
    if ch.if_(a > b):
        y = masked_assign(y, b)
        if how == "exception":
            raise ValueError("left inside the clause")
        kept += [fm, ch]
    return y


# Square roots of a by each solver, from a start that is a constant or depends on a.
SQUARE_ROOTS = {
    "root_scalar": lambda a: root_scalar(lambda x: x * x - a, x0=1.0),
    "least_squares": lambda a: least_squares(lambda p: [p[0] * p[0] - a], [1.0]).x[0],
    "least_squares from a": lambda a: least_squares(lambda p: [p[0] * p[0] - a], [a]).x[0],
}


@pytest.mark.parametrize("solve", list(SQUARE_ROOTS))
def test_a_solve_inside_a_clause_reaches_every_sample(solve):
    """A solver's result is an ordinary result: made inside a clause, it holds its solution in every sample."""
    def build(a):
        fm = FunctionBranchManager()
        ch = IfBranchManager(fm)
        if ch.if_(a > 3.0):
            root = SQUARE_ROOTS[solve](a)
        del ch, fm
        return [root + 0.0]

    (r,), (g,) = Kernel(build, 4.0)(A_SAMPLES)
    np.testing.assert_allclose(r, np.sqrt(A_SAMPLES), rtol=1e-10)
    np.testing.assert_allclose(g[0], 0.5 / np.sqrt(A_SAMPLES), rtol=1e-8)


# Fields of the fit of p to a and 2a (p = 1.5a, cost = 0.25a^2): value and derivative by a.
FIT_FIELDS = {
    "x": (lambda fit: fit.x[0], lambda a: 1.5 * a, lambda a: 1.5 + 0.0 * a),
    "cost": (lambda fit: fit.cost, lambda a: 0.25 * a * a, lambda a: 0.5 * a),
}


@pytest.mark.parametrize("start", ["constant", "from a"])
@pytest.mark.parametrize("field", list(FIT_FIELDS))
def test_every_field_of_a_fit_made_inside_a_clause_reaches_every_sample(field, start):
    """The solution and the cost of a fit made inside a clause are ordinary results too, not
    values that only the clause's samples hold."""
    read, value, derivative = FIT_FIELDS[field]

    def build(a):
        fm = FunctionBranchManager()
        ch = IfBranchManager(fm)
        if ch.if_(a > 3.0):
            fit = least_squares(lambda p: [p[0] - a, p[0] - 2.0 * a], [1.0 if start == "constant" else a])
        del ch, fm
        return [read(fit) + 0.0]

    (r,), (g,) = Kernel(build, 4.0)(A_SAMPLES)
    np.testing.assert_allclose(r, value(A_SAMPLES), rtol=1e-10)
    np.testing.assert_allclose(g[0], derivative(A_SAMPLES), rtol=1e-8)


@pytest.mark.parametrize("how", ["exception", "managers"])
@pytest.mark.parametrize("calls", ["first", "every"])
@pytest.mark.parametrize("solver", ["root_scalar", "least_squares"])
def test_branch_blocks_a_solvers_function_leaves_end_before_the_solver_assigns(solver, calls, how):
    """A helper called by the solver's function leaves its clause open, its managers kept alive: its blocks end when
    the function returns, so that the solver's start and solution hold in every lane."""
    def build(with_helper):
        kept = []

        def visit(x, s):
            if with_helper and (calls == "every" or not kept):
                try:
                    _helper_leaving_a_clause(x, s, kept, how)
                except ValueError as e:
                    kept.append(e)

        def record(x, s):
            def cube(r):
                visit(x, s)
                return r * r * r - (x * x + 1.0)

            def residuals(p):
                visit(x, s)
                return [p[0] * p[0] * p[0] - (x * x + 1.0)]

            r = root_scalar(cube, x0=1.0) if solver == "root_scalar" else least_squares(residuals, [1.0]).x[0]
            return [r * s + x]

        return Kernel(record, 2.0, 0.7)

    x = np.array([2.0, 0.5, 3.0, 1.5, -1.0])
    s = np.array([0.7, 1.2, -0.4, 2.0, 0.0])
    (values,), (grads,) = build(True)(x, s)
    (want,), (want_grads,) = build(False)(x, s)
    np.testing.assert_array_equal(values, want)
    np.testing.assert_array_equal(grads, want_grads)
    np.testing.assert_allclose(values, np.cbrt(x * x + 1.0) * s + x, rtol=1e-13)


class LogOfPositive:
    """log x for x > 0 only, as a kernel callback: notes every argument and raises outside its domain."""

    def __init__(self):
        from _qivo_core import VectorFunction

        class Log(VectorFunction):
            def func(inner, x):
                self.seen.append(float(x[0]))
                if not x[0] > 0.0:
                    raise ValueError(f"log of {x[0]}")
                return np.array([np.log(x[0])])

        self.seen = []
        self.function = Log()

    def __call__(self, x):
        from _qivo_core import ExternalFunction
        return ExternalFunction(self.function, [x])[0]


# While one lane of a batch is solved, the nested block computes all four: the other lanes hold points of their own
# solves (roots found so far, guesses of the lanes still to solve), never what an earlier batch or a fresh work space
# left there, so that a function the solve calls sees only points it is defined at. x³ = a, by Newton from 1 and by
# least squares from a / 2, each residual calling log x (which passes no derivative on) with weight 0.
@pytest.mark.parametrize("solver", ["root_scalar", "least_squares"])
@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize("samples", [1, 5, 9, 40])
def test_a_solve_calls_its_functions_at_points_of_the_lanes_own_solves(solver, threads, samples):
    log = LogOfPositive()

    def solve(a):
        if solver == "root_scalar":
            return [root_scalar(lambda x: x * x * x - a + 0.0 * log(x), x0=1.0)]
        return [least_squares(lambda p: [p[0] * p[0] * p[0] - a + 0.0 * log(p[0])], [a * 0.5]).x[0]]

    kernel = Kernel(solve, 2.0)
    a = np.linspace(1.5, 6.0, samples)
    log.seen.clear()
    values, grads, _ = evaluate(kernel.f, {kernel.results[0]: kernel.args}, {kernel.args[0]: a}, ThreadPool(threads))
    x = values[kernel.results[0]]
    np.testing.assert_allclose(x, np.cbrt(a), rtol=1e-12)
    np.testing.assert_allclose(grads[kernel.results[0]][kernel.args[0]], 1.0 / (3.0 * x * x), rtol=1e-9)
    assert min(log.seen) > 0.0
