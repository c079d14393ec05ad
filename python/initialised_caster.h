// Refusal of instances whose native value was never constructed.
//
// An instance made by `cls.__new__(cls)` alone, or one whose __setstate__ failed, holds no
// native value; pybind11 would hand a method of such an instance freshly allocated,
// unconstructed memory and let it read or write whatever that holds. Classes declared with
// QIVO_REFUSE_UNINITIALISED raise TypeError for such an instance instead, wherever it is
// passed. None matches no value, reference or pointer parameter of such a class either:
// pybind11's converting pass would pass it as a null pointer, the self of a method bound
// to a member function among them. Declare it in the header that binding code includes
// for the type, so that every translation unit sees the same caster.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace qivo::python {

// pybind11's record of T, looked up once it exists: a lookup hashes the type's mangled
// name, twice, and every argument and result of T would pay it.
template <class T>
const pybind11::detail::type_info* registeredType() {
    static std::atomic<const pybind11::detail::type_info*> found{nullptr};
    const pybind11::detail::type_info* info = found.load(std::memory_order_acquire);
    if (!info) {
        info = pybind11::detail::get_type_info(typeid(T));
        if (info) found.store(info, std::memory_order_release);
    }
    return info;
}

template <class T>
void refuseUninitialised(pybind11::handle src) {
    namespace d = pybind11::detail;
    const d::type_info* info = registeredType<T>();
    // An instance that refers to a value owned elsewhere never constructs a holder.
    auto* instance = reinterpret_cast<d::instance*>(src.ptr());
    if (info && PyObject_TypeCheck(src.ptr(), info->type) && instance->owned &&
        !instance->get_value_and_holder(info).holder_constructed())
        throw pybind11::type_error(std::string(Py_TYPE(src.ptr())->tp_name) + " object is not initialised");
}

// pybind11's generic caster of T, less the type lookups.
template <class T>
class InitialisedOnlyCaster : public pybind11::detail::type_caster_generic {
    using Base = pybind11::detail::type_caster_base<T>;
    using Policy = pybind11::return_value_policy;

public:
    static constexpr auto name = Base::name;

    InitialisedOnlyCaster() : type_caster_generic(registeredType<T>()) { cpptype = &typeid(T); }

    bool load(pybind11::handle src, bool convert) {
        if (src.is_none()) return false;
        refuseUninitialised<T>(src);
        return type_caster_generic::load(src, convert);
    }

    static pybind11::handle cast(const T& src, Policy policy, pybind11::handle parent) {
        if (policy == Policy::automatic || policy == Policy::automatic_reference) policy = Policy::copy;
        return cast(std::addressof(src), policy, parent);
    }
    static pybind11::handle cast(T&& src, Policy, pybind11::handle parent) {
        return cast(std::addressof(src), Policy::move, parent);
    }
    static pybind11::handle cast(const T* src, Policy policy, pybind11::handle parent) {
        const pybind11::detail::type_info* info = registeredType<T>();
        // A polymorphic value may be of a registered derived type, which the base caster
        // finds; an unregistered type takes its error from there too.
        if (std::is_polymorphic_v<T> || !info) return Base::cast(src, policy, parent);
        return type_caster_generic::cast(src, policy, parent, info, copier(), mover());
    }

    template <class U>
    using cast_op_type = pybind11::detail::cast_op_type<U>;
    operator T*() { return static_cast<T*>(value); }
    operator T&() {
        if (!value) throw pybind11::reference_cast_error();
        return *static_cast<T*>(value);
    }

private:
    using Constructor = void* (*)(const void*);
    static Constructor copier() {
        if constexpr (std::is_copy_constructible_v<T>)
            return [](const void* from) -> void* { return new T(*static_cast<const T*>(from)); };
        else
            return nullptr;
    }
    static Constructor mover() {
        if constexpr (std::is_move_constructible_v<T>)
            return [](const void* from) -> void* { return new T(std::move(*static_cast<T*>(const_cast<void*>(from)))); };
        else
            return nullptr;
    }
};

// For a class held by std::shared_ptr: pybind11's holder casters build on its generic
// caster, lookups included.
template <class T>
class InitialisedOnlyHeldCaster : public pybind11::detail::type_caster_base<T> {
public:
    bool load(pybind11::handle src, bool convert) {
        if (src.is_none()) return false;
        refuseUninitialised<T>(src);
        return pybind11::detail::type_caster_base<T>::load(src, convert);
    }
};

// The same for a parameter that shares the object through its std::shared_ptr holder. None
// passes as an empty pointer here, which every such parameter tests and refuses by name.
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
    namespace pybind11::detail {                                                               \
    template <>                                                                                \
    class type_caster<T> : public ::qivo::python::InitialisedOnlyHeldCaster<T> {};             \
    template <>                                                                                \
    class type_caster<std::shared_ptr<T>> : public ::qivo::python::InitialisedOnlySharedCaster<T> {}; \
    }
