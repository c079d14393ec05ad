#include "python/instance_base_guard.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace qivo::python {
namespace {

newfunc unguardedNew = nullptr;

PyObject* guardedNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // A type without any bound base has no native value to allocate.
    if (py::detail::all_type_info(type).empty()) {
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
        return nullptr;
    }
    return unguardedNew(type, args, kwargs);
}

}  // namespace

void guardInstanceBaseConstruction() {
    // The base class lives in pybind11's internals, which outlive a module object: wrap it
    // once per process.
    auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    if (base->tp_new == guardedNew) return;
    unguardedNew = base->tp_new;
    base->tp_new = guardedNew;
    PyType_Modified(base);
}

}  // namespace qivo::python
