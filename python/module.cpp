// The extension module _qivo_core: interpreter check and the module body.
#include <pybind11/pybind11.h>

#include "python/version_gate.h"

namespace py = pybind11;

namespace {

void defineModule(py::module_& m) { m.doc() = "Python binding for QIVO"; }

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
        defineModule(m);
        return m.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
