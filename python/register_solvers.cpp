// The solver entry points: root_scalar, OptimizationResult and least_squares. The user's
// Python function is called with active values; while the thread records, the solve is
// recorded as a compute block that kernel runs re-solve lane by lane.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "computeblocks/least_squares.h"
#include "computeblocks/newton_root_solver.h"
#include "python/active_double.h"
#include "python/branch_blocks.h"
#include "python/holder_first_init.h"
#include "python/initialised_caster.h"
#include "python/interpreter_state.h"
#include "python/keeps_argument_alive.h"
#include "python/keyword_arguments.h"
#include "python/object_to_idouble.h"
#include "python/registrations.h"
#include "python/retaining_dealloc.h"
#include "python/sequences.h"

namespace py = pybind11;

QIVO_REFUSE_UNINITIALISED(qivo::OptimizationResult)

namespace qivo::python {
namespace {

// The function gets a new Python idouble of its own, which takes over the solver's copy.
py::object toPython(idouble x) { return py::cast(std::make_unique<idouble>(std::move(x))); }

const char* const kRootScalarDoc =
    "root_scalar(f: Callable[[_qivo_core.idouble], _qivo_core.idouble], **kwargs) -> _qivo_core.idouble\n\n"
    "Finds a root of a scalar function. prime function is generated automatically using QIV\n\n"
    "Parameters\n----------\n"
    "f : callable\n    The function whose root is sought.\n"
    "x0 : float, optional\n    Initial guess.\n    The default is 0.0.\n"
    "method : str, optional\n    The root finding method to use.\n    One of 'newton'.\n    The default is 'newton'.\n"
    "xtol : float, optional\n    The convergence tolerance.\n    The default is 1e-15.\n"
    "maxiter : int, optional\n    The maximum number of iterations.\n    The default is 100.\n";

// One object as an active value of its own; one that does not convert raises Error, whose
// text is `what`, then `rule`, then what the object is (the text is made only then).
template <class Error>
idouble activeItem(const py::handle& item, const char* what, const char* rule) {
    try {
        return to_idouble(item);
    } catch (const py::cast_error&) {
        const std::string refusal = std::string(what) + rule;
        if (PyLong_Check(item.ptr())) throw Error(refusal + " an int too large for a float");
        throw Error(refusal + " a " + typeName(item));
    }
}

py::object rootScalar(const py::function& f, const py::kwargs& kwargs) {
    const double x0 = keyword<double>(kwargs, "root_scalar", "x0", 0.0);
    const std::string method = keyword<std::string>(kwargs, "root_scalar", "method", "newton");
    const double xtol = keyword<double>(kwargs, "root_scalar", "xtol", 1e-15);
    const int32_t maxiter = keyword<int32_t>(kwargs, "root_scalar", "maxiter", 100);
    if (method != "newton") throw std::invalid_argument("method must be 'newton'");
    // After the conversions of the arguments, which may run the user's code (see
    // objects_to_idoubles).
    settleBeforeMaskedRecording();
    const ScalarFunction wrapped = [&f](idouble x) {
        idouble y = activeItem<py::cast_error>(callUserFunction(f, toPython(std::move(x))),
                                               "root_scalar: the result of f",
                                               " must be an idouble value or a number, but is");
        // After the call and the conversion of its result (which may run the user's code
        // too): the blocks of functions it left (kept alive by a caught exception, say) end
        // before the solver records the result and the start or the solution, which their mask
        // must not cover.
        settleBeforeMaskedRecording();
        return y;
    };
    return toPython(solveNewtonRoot(wrapped, idouble(x0), idouble(xtol), maxiter));
}

const char* const kLeastSquaresDoc =
    "least_squares(fun: Callable[[list[_qivo_core.idouble]], list[_qivo_core.idouble]], "
    "x0: list[_qivo_core.idouble], **kwargs) -> _qivo_core.OptimizationResult\n\n"
    "Solves a nonlinear least-squares problem using Levenberg-Marquardt algorithm.\n\n"
    "Parameters\n----------\n"
    "fun : callable\n    Function which computes the vector of residuals. Must take x as first argument.\n"
    "x0 : array_like with shape (n,)\n    Initial guess on independent variables.\n"
    "method : str, optional\n    Only 'lm' is supported for Levenberg-Marquardt.\n"
    "ftol : float, optional\n    Tolerance for termination by the change in the cost function.\n"
    "xtol : float, optional\n    Tolerance for termination by the change of the independent variables.\n"
    "gtol : float, optional\n    Tolerance for termination by the norm of the gradient.\n"
    "max_nfev : int, optional\n    Maximum number of function evaluations. -1 means no limit.\n"
    "verbose : {0, 1, 2}, optional\n    Level of algorithm's verbosity.";

// The items of a sequence (not a text) as active values of their own; anything else
// raises Error: TypeError for an argument, the cast error for a result of the user's
// function, as root_scalar raises for a result that does not convert.
template <class Error>
std::vector<idouble> activeItems(const py::handle& value, const char* what) {
    const std::optional<std::size_t> size = sequenceLength(value);
    if (!size)
        throw Error(std::string(what) + " must be a sequence of idouble values or numbers, not " + notASequence(value));
    const py::sequence items = py::reinterpret_borrow<py::sequence>(value);
    std::vector<idouble> out;
    out.reserve(*size);
    // Each item held: a sequence other than a list or a tuple (an array, say) may make it
    // on access, and then nothing else keeps it alive.
    for (const py::object item : items)
        out.push_back(activeItem<Error>(item, what, " must be a sequence of idouble values or numbers, but holds"));
    return out;
}

OptimizationResult leastSquares(const py::function& fun, const py::object& x0, const py::kwargs& kwargs) {
    const std::vector<idouble> start = activeItems<py::type_error>(x0, "least_squares: x0");
    if (kwargs.contains("method") && keyword<std::string>(kwargs, "least_squares", "method", "") != "lm")
        throw std::invalid_argument("Only 'lm' method is supported");
    if (kwargs.contains("bounds")) throw std::invalid_argument("'bounds' not supported with LM method");
    if (kwargs.contains("loss") && keyword<std::string>(kwargs, "least_squares", "loss", "") != "linear")
        throw std::invalid_argument("Only 'linear' loss function is supported");
    // Read and checked for their types only: every solve runs with the same fixed settings.
    const double ftol = keyword<double>(kwargs, "least_squares", "ftol", 1e-8);
    const double xtol = keyword<double>(kwargs, "least_squares", "xtol", 1e-8);
    const double gtol = keyword<double>(kwargs, "least_squares", "gtol", 1e-8);
    const int32_t maxNfev = keyword<int32_t>(kwargs, "least_squares", "max_nfev", -1);
    const int32_t verbose = keyword<int32_t>(kwargs, "least_squares", "verbose", 0);
    // After the conversions of the arguments, as in rootScalar.
    settleBeforeMaskedRecording();
    const ResidualFunction wrapped = [&fun](const std::vector<idouble>& x) {
        py::list arguments(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) arguments[i] = toPython(x[i]);
        std::vector<idouble> r = activeItems<py::cast_error>(callUserFunction(fun, arguments),
                                                             "least_squares: the result of fun");
        // As in rootScalar.
        settleBeforeMaskedRecording();
        return r;
    };
    return solveLeastSquares(wrapped, start, maxNfev, verbose, ftol, xtol, gtol);
}

// Called through the class, self may be any object: refused as a parameter would be.
OptimizationResult& resultOf(const py::object& self, const char* field) {
    if (!py::isinstance<OptimizationResult>(self))
        throw py::type_error(std::string(field) + ": self is not an OptimizationResult");
    return self.cast<OptimizationResult&>();
}

// x and cost hand out the stored values themselves, each keeping the result alive.
py::list resultValues(py::object self) {
    py::list values;
    for (idouble& v : resultOf(self, "x").x) values.append(referenceInside(v, self));
    return values;
}

py::object resultCost(py::object self) { return referenceInside(resultOf(self, "cost").cost, self); }

}  // namespace

void registerSolvers(py::module_& m) {
    // The signatures are written out: the module registers these before the classes they
    // take and return, which the generated text would show as C++ names.
    py::options options;
    options.disable_function_signatures();
    m.def("root_scalar", &rootScalar, py::arg("f"), kRootScalarDoc);
    py::class_<OptimizationResult>(m, "OptimizationResult")
        .def_property_readonly("x", &resultValues,
                               "(self: _qivo_core.OptimizationResult) -> list[_qivo_core.idouble]\n")
        .def_property_readonly("cost", &resultCost, "(self: _qivo_core.OptimizationResult) -> _qivo_core.idouble\n")
        .def_readonly("iterations", &OptimizationResult::iterations,
                      "(self: _qivo_core.OptimizationResult) -> int\n")
        .def_readonly("success", &OptimizationResult::success, "(self: _qivo_core.OptimizationResult) -> bool\n")
        .def_readonly("message", &OptimizationResult::message, "(self: _qivo_core.OptimizationResult) -> str\n")
        .def_readonly("nfev", &OptimizationResult::nfev, "(self: _qivo_core.OptimizationResult) -> int\n");
    initHolderFirst<OptimizationResult>();
    retainNamedCellsOnDealloc<OptimizationResult, [](const OptimizationResult& r) {
        std::vector<const void*> cells{r.cost.cell()};
        for (const idouble& x : r.x) cells.push_back(x.cell());
        return cells;
    }>();
    m.def("least_squares", &leastSquares, py::arg("fun"), py::arg("x0"), kLeastSquaresDoc);
}

}  // namespace qivo::python
