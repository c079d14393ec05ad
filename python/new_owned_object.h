// New Python objects of a bound class that own a value made for them, the way every
// operation result reaches Python: cheaper than pybind11's general cast, which searches
// its registry of instances for the value's address and enters the new object there (a
// table insertion now and a removal when the object goes), all for a value that no other
// object can share.
//
// The object is allocated first and the value only then: when memory runs out, nothing
// was recorded yet for a value that no object would own (MemoryError either way). The
// object is left out of pybind11's registry of instances, which serves casts of
// references to values other objects own; pybind11 frees such an object as any other.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <new>
#include <utility>

#include "python/initialised_caster.h"

namespace qivo::python {
// In each unit's own namespace, as the recording test of the value's construction reads
// the unit's flag.
namespace {

template <class T, class... Args>
pybind11::object newOwnedObject(Args&&... args) {
    namespace d = pybind11::detail;
    // An object of the class itself (not of a Python subclass) holds its value and its
    // one-pointer holder inside the object: pybind11's simple layout.
    static_assert(sizeof(std::unique_ptr<T>) <= sizeof(void*) * d::instance_simple_holder_in_ptrs());
    PyTypeObject* const type = registeredType<T>()->type;
    auto object = pybind11::reinterpret_steal<pybind11::object>(type->tp_alloc(type, 0));
    if (!object) throw pybind11::error_already_set();
    auto* instance = reinterpret_cast<d::instance*>(object.ptr());
    instance->simple_layout = true;
    instance->simple_value_holder[0] = nullptr;
    instance->simple_holder_constructed = false;
    instance->simple_instance_registered = false;
    T* value = new T(std::forward<Args>(args)...);
    instance->owned = true;
    instance->simple_value_holder[0] = value;
    new (&instance->simple_value_holder[1]) std::unique_ptr<T>(value);
    instance->simple_holder_constructed = true;
    return object;
}

}  // namespace
}  // namespace qivo::python
