import numpy as np
import pytest

from _qivo_core import FunctionBranchManager, Functions, IfBranchManager, MyVornCurve, evaluate, idouble


@pytest.mark.parametrize("first, second", [
    ([1.0, 2.0], [3.0, 4.0, 5.0]),                      # lists of floats
    ((1.0, 2.0), (3.0, 4.0, 5.0)),                      # tuples
    (np.array([1.0, 2.0]), np.array([3.0, 4.0, 5.0])),  # float64 arrays
    ([1, 2], [3, 4, 5]),                                # ints, through the object overload
    (np.array([1, 2]), np.array([3, 4, 5])),            # int arrays
    ([idouble(1.0), 2.0], [idouble(3.0), 4.0, 5.0]),    # idouble and floats mixed
    ([], [3.0, 5.0]),                                   # the first sequence never counts
])
def test_the_call_outside_a_recording(first, second):
    curve = MyVornCurve(first, second)
    assert curve(idouble(2.0)) == 16.0
    assert curve(2.0) == 16.0 and curve(2) == 16.0
    assert type(curve(idouble(2.0))) is float


def test_one_element_counts_twice():
    assert MyVornCurve([9.0], [1.5])(idouble(4.0)) == 2 * 1.5 * 4.0


def test_refusals():
    with pytest.raises(TypeError):
        MyVornCurve([1.0])
    with pytest.raises(TypeError):
        MyVornCurve("ab", "cd")
    with pytest.raises(RuntimeError):
        MyVornCurve([1.0], [object()])
    with pytest.raises(RuntimeError):
        MyVornCurve(np.array([[1.0], [2.0]]), np.array([[3.0]]))  # the items of a matrix are rows
    with pytest.raises(TypeError):
        MyVornCurve(1.0, 2.0)  # zero-dimensional arrays cannot be iterated
    with pytest.raises(ValueError, match="at least one element"):
        MyVornCurve([1.0], [])
    with pytest.raises(TypeError):
        MyVornCurve([1.0], [2.0])("x")


def test_the_call_is_recorded():
    f = Functions()
    f.start_recording()
    t = idouble(2.0)
    at = t.mark_as_input()
    e = idouble(3.0)
    ae = e.mark_as_input()
    curve = MyVornCurve([0.0], [e, 7.0, 4.0])
    z = curve(t)
    assert isinstance(z, idouble)
    assert MyVornCurve([0.0], [3.0, 4.0])(idouble(2.0)) == 14.0  # all passive: a float
    rz = z.mark_as_output()
    f.stop_recording()
    ts, es = np.array([1.0, -2.0, 0.5]), np.array([3.0, 1.0, -4.0])
    values, grads, _ = evaluate(f, {rz: [at, ae]}, {at: ts, ae: es})
    assert values[rz].tolist() == ((es + 4.0) * ts).tolist()
    assert grads[rz][at].tolist() == (es + 4.0).tolist()
    assert grads[rz][ae].tolist() == ts.tolist()


# Second sequences by constructor; e is an active element (absent from the float forms).
SECOND_SEQUENCES = [
    ("floats", lambda e: [3.0, 2.0], lambda es: 5.0 + 0 * es),
    ("float tuple", lambda e: (3.0, 2.0), lambda es: 5.0 + 0 * es),
    ("float64 array", lambda e: np.array([3.0, 2.0]), lambda es: 5.0 + 0 * es),
    ("int array", lambda e: np.array([3, 2]), lambda es: 5.0 + 0 * es),
    ("idouble and float", lambda e: [e, 2.0], lambda es: es + 2.0),
    ("idouble values", lambda e: [e, e * 2.0], lambda es: 3.0 * es),
]


@pytest.mark.parametrize("name, second, want", SECOND_SEQUENCES, ids=[c[0] for c in SECOND_SEQUENCES])
def test_a_curve_made_inside_a_clause_holds_its_elements_in_every_sample(name, second, want):
    """Making a curve is no masked assignment: like any new value made in a clause, its
    elements reach the samples outside the clause too."""
    f = Functions()
    f.start_recording()
    x, e = idouble(1.0), idouble(3.0)
    ax, ae = x.mark_as_input(), e.mark_as_input()
    function = FunctionBranchManager()
    chain = IfBranchManager(function)
    if chain.if_(x > 0.0):
        curve = MyVornCurve([1.0], second(e))
    del chain, function
    z = curve(x).mark_as_output()
    f.stop_recording()
    xs, es = np.array([-2.0, -0.5, 0.5, 2.0, 0.0]), np.array([3.0, -1.0, 4.0, 0.5, 2.0])
    values, grads, _ = evaluate(f, {z: [ax, ae]}, {ax: xs, ae: es})
    np.testing.assert_allclose(values[z], want(es) * xs, rtol=1e-15)
    np.testing.assert_allclose(grads[z][ax], want(es), rtol=1e-15)
    np.testing.assert_allclose(grads[z][ae], (want(es + 1.0) - want(es)) * xs, rtol=1e-15)


def test_no_docstring_copy_or_pickle():
    import copy
    import pickle
    assert MyVornCurve.__doc__ is None
    curve = MyVornCurve([1.0], [2.0])
    with pytest.raises(TypeError):
        pickle.dumps(curve)
    with pytest.raises(TypeError):
        copy.copy(curve)
