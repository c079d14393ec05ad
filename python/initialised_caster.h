// Refusal of instances whose native value was never constructed.
//
// An instance made by `cls.__new__(cls)` alone, or one whose __setstate__ failed, holds no
// native value; pybind11 would hand a method of such an instance freshly allocated,
// unconstructed memory and let it read or write whatever that holds. Classes declared with
// QIVO_REFUSE_UNINITIALISED raise TypeError for such an instance instead, wherever it is
// passed. Declare it in the header that binding code includes for the type, so that every
// translation unit sees the same caster.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace qivo::python {

template <class T>
void refuseUninitialised(pybind11::handle src) {
    namespace d = pybind11::detail;
    // Looked up once: a registered type stays registered while the module lives.
    static const d::type_info* const registered = d::get_type_info(typeid(T));
    const d::type_info* info = registered ? registered : d::get_type_info(typeid(T));
    // An instance that refers to a value owned elsewhere never constructs a holder.
    auto* instance = reinterpret_cast<d::instance*>(src.ptr());
    if (info && PyObject_TypeCheck(src.ptr(), info->type) && instance->owned &&
        !instance->get_value_and_holder(info).holder_constructed())
        throw pybind11::type_error(std::string(Py_TYPE(src.ptr())->tp_name) + " object is not initialised");
}

template <class T>
class InitialisedOnlyCaster : public pybind11::detail::type_caster_base<T> {
public:
    bool load(pybind11::handle src, bool convert) {
        refuseUninitialised<T>(src);
        return pybind11::detail::type_caster_base<T>::load(src, convert);
    }
};

// The same for a parameter that shares the object through its std::shared_ptr holder.
template <class T>
class InitialisedOnlySharedCaster : public pybind11::detail::copyable_holder_caster<T, std::shared_ptr<T>> {
public:
    bool load(pybind11::handle src, bool convert) {
        refuseUninitialised<T>(src);
        return pybind11::detail::copyable_holder_caster<T, std::shared_ptr<T>>::load(src, convert);
    }
};

}  // namespace qivo::python

#define QIVO_REFUSE_UNINITIALISED(T)                                                  \
    namespace pybind11::detail {                                                      \
    template <>                                                                       \
    class type_caster<T> : public ::qivo::python::InitialisedOnlyCaster<T> {};        \
    }

// For a class held by std::shared_ptr, whose holder parameters are refused alike.
#define QIVO_REFUSE_UNINITIALISED_SHARED(T)                                                    \
    QIVO_REFUSE_UNINITIALISED(T)                                                               \
    namespace pybind11::detail {                                                               \
    template <>                                                                                \
    class type_caster<std::shared_ptr<T>> : public ::qivo::python::InitialisedOnlySharedCaster<T> {}; \
    }
