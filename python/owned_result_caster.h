// Results handed to Python by std::unique_ptr, safe when memory runs out.
//
// pybind11 adopts a std::unique_ptr result in steps: it allocates the Python object (and
// does not check that allocation), points it at the value, registers it (which allocates)
// and only then moves the pointer into the object's holder. When the registration fails,
// the object it drops frees the value, which the unique_ptr still owns and frees again. The
// caster of QIVO_OWNED_RESULTS makes sure the object's own allocation can succeed, then
// gives pybind11 the sole ownership of the value before any step that can fail: a failure
// raises MemoryError and frees the value once (without its destructor, so its variable
// stays bound in the recording until another value takes its address).
#pragma once

#include <pybind11/pybind11.h>

#include "python/initialised_caster.h"

#include <memory>

namespace qivo::python {

template <class T>
class OwnedResultCaster {
public:
    static constexpr auto name = pybind11::detail::type_caster_base<T>::name;

    static pybind11::handle cast(std::unique_ptr<T>&& src, pybind11::return_value_policy, pybind11::handle parent) {
        if (!src) return pybind11::none().release();
        // Allocating an object of the type and freeing it again leaves a free block of its
        // size with the object allocator, which (under the GIL) serves the allocation
        // that pybind11 makes next.
        PyTypeObject* const type = registeredType<T>()->type;
        PyObject* room = type->tp_alloc(type, 0);
        if (!room) throw pybind11::error_already_set();
        if (PyObject_IS_GC(room)) PyObject_GC_UnTrack(room);
        if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) Py_DECREF(type);  // taken by tp_alloc
        type->tp_free(room);
        return pybind11::detail::make_caster<T>::cast(src.release(), pybind11::return_value_policy::take_ownership,
                                                      parent);
    }
};

}  // namespace qivo::python

// Declare it where the type's QIVO_REFUSE_UNINITIALISED is, so that every unit sees it.
#define QIVO_OWNED_RESULTS(T)                                                                       \
    namespace pybind11::detail {                                                                    \
    template <>                                                                                     \
    class type_caster<std::unique_ptr<T>> : public ::qivo::python::OwnedResultCaster<T> {};         \
    }
