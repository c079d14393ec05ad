#include "python/instance_base_guard.h"

#include <pybind11/pybind11.h>

#include <new>

namespace py = pybind11;

namespace qivo::python {
namespace {

// pybind11's own steps of a new instance, with the test of the allocation that they leave
// out: when memory has run out they would lay the instance out at a null address.
PyObject* guardedNew(PyTypeObject* type, PyObject*, PyObject*) {
    // A type without any bound base has no native value to allocate.
    if (py::detail::all_type_info(type).empty()) {
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;  // MemoryError is set
    try {
        reinterpret_cast<py::detail::instance*>(self)->allocate_layout();
    } catch (const std::bad_alloc&) {
        // Nothing of the layout exists yet: the bare object goes back as tp_alloc made it.
        type->tp_free(self);
        if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) Py_DECREF(type);  // taken by tp_alloc
        return PyErr_NoMemory();
    }
    return self;
}

}  // namespace

void guardInstanceBaseConstruction() {
    // The base class lives in pybind11's internals, which outlive a module object: wrap it
    // once per process.
    auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    if (base->tp_new == guardedNew) return;
    base->tp_new = guardedNew;
    PyType_Modified(base);
}

}  // namespace qivo::python
