// The extension module _qivo_core: interpreter check and the module body.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "python/fork_guard.h"
#include "python/instance_base_guard.h"
#include "python/parked_python_error.h"
#include "python/registrations.h"
#include "python/version_gate.h"

namespace py = pybind11;

namespace {

// The module body registers in one fixed order, which the Python API keeps: a default
// argument can be built only once its class exists, and `Kernel` copies the class object
// `Functions`. A new registration goes into its place in this order, never at the end:
//   the docstring; is_recording, ExternalFunction, root_scalar, OptimizationResult,
//   least_squares, VectorFunction; Argument, Result; ibool, iint, idouble; passive; inot,
//   iand, ior, iif, version, mark_variable_as_random_input, get_array_input_argument;
//   ThreadPool; Functions; the error-collection names; VectorFunctionWithJacobian;
//   VectorFunctionWithAD; the branch managers; _evaluate_matrix_inputs; Kernel; lower_bound,
//   get; evaluate, evaluate_sums; the submodule math; the implicit conversions from float,
//   then from int, to idouble; MyVornCurve. Last, the translation of the Python errors that
//   kernel callbacks park, which adds no name.
void defineModule(py::module_& m) {
    using namespace qivo::python;
    m.doc() = "Python binding for QIVO";
    registerIsRecording(m);
    registerExternalFunction(m);
    registerSolvers(m);
    registerVectorFunction(m);
    registerHandles(m);
    registerIBool(m);
    registerIInt(m);
    registerIDouble(m);
    registerPassive(m);
    registerLogicFunctions(m);
    registerThreadPool(m);
    registerFunctions(m);
    define_error_classes(m);
    registerVectorFunctionWithJacobian(m);
    registerVectorFunctionWithAD(m);
    define_branch_managers(m);
    registerMatrixEvaluation(m);
    m.attr("Kernel") = m.attr("Functions");
    registerLookups(m);
    registerEvaluate(m);
    // The submodule, "_qivo_core.math", has no docstring; its overloads rely on the
    // conversions to idouble that follow it.
    py::module_ math = m.def_submodule("math");
    define_math_functions(math);
    registerConversionsToIDouble();
    registerMyVornCurve(m);
    registerParkedPythonErrors();
}

py::module_::module_def moduleDef;

}  // namespace

// Written out instead of PYBIND11_MODULE so that the version check is our own, testable one.
extern "C" PYBIND11_EXPORT PyObject* PyInit__qivo_core() {
    static const char* compiled = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
    if (auto error = qivo::python::versionMismatch(compiled, Py_GetVersion())) {
        PyErr_SetString(PyExc_ImportError, error->c_str());
        return nullptr;
    }
    PYBIND11_ENSURE_INTERNALS_READY
    auto m = py::module_::create_extension_module("_qivo_core", nullptr, &moduleDef);
    try {
        // The binding library sets up its numpy access at the first use, running Python code
        // (numpy's import) under a once-only guard: a signal handler or garbage-collector
        // callback that ran then and called the module again on the same thread would wait
        // for that guard for ever. Done here, no later call sets it up.
        py::detail::npy_api::get();
        qivo::python::guardInstanceBaseConstruction();
        qivo::python::registerForkGuard();
        defineModule(m);
        return m.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
