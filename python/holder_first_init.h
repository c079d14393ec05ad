// The initialisation of a new instance of a bound class, with its holder made before the
// instance enters pybind11's table of instances, and without ending the process when that
// entry cannot be allocated.
//
// pybind11 enters the instance first. When that entry fails for want of memory, a value
// made by a factory is freed by the factory's own pointer while the instance still points
// at it, and freed again with the instance ("double free"); a value made by a constructor
// is never destroyed. Made first, the holder owns the value in either case, and the
// instance frees it once.
//
// pybind11 finishes the instance of a constructor (and of a factory that returns a value)
// after the call, outside the handling that turns exceptions into Python errors, where
// one ends the process. Without a holder given the failed entry is therefore left out,
// and the instance serves as usual, except where the table is asked for the Python object
// of its value by address: a cast of that value to Python makes another object, and a
// Python subclass's overrides of a virtual function are not found. With a holder given (a
// factory that returns it, a holder cast to Python) the failure leaves as MemoryError.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "python/initialised_caster.h"

namespace qivo::python {
namespace {

// pybind11's steps for a class held by Holder, reordered.
template <class T, class Holder>
void initInstanceHolderFirst(pybind11::detail::instance* inst, const void* holderPtr) {
    namespace d = pybind11::detail;
    auto v_h = inst->get_value_and_holder(registeredType<T>());
    if (!v_h.holder_constructed()) {
        if (holderPtr) {
            // As pybind11 does: a shared holder is copied (its source may be an owner's
            // member), a unique one taken over.
            const auto& given = *static_cast<const Holder*>(holderPtr);
            if constexpr (std::is_copy_constructible_v<Holder>)
                new (std::addressof(v_h.template holder<Holder>())) Holder(given);
            else
                new (std::addressof(v_h.template holder<Holder>())) Holder(std::move(const_cast<Holder&>(given)));
            v_h.set_holder_constructed();
        } else if (inst->owned) {
            try {
                new (std::addressof(v_h.template holder<Holder>())) Holder(v_h.template value_ptr<T>());
                v_h.set_holder_constructed();
            } catch (const std::bad_alloc&) {
                // A shared holder without memory for its count has freed the value: the
                // instance is left without one, which its next use reports.
                v_h.value_ptr() = nullptr;
                return;
            }
        }
    }
    if (!v_h.instance_registered()) {
        try {
            d::register_instance(inst, v_h.value_ptr(), v_h.type);
            v_h.set_instance_registered();
        } catch (const std::bad_alloc&) {
            if (holderPtr) throw;
        }
    }
}

// Installs it for the bound class T held by Holder, once its class object exists.
template <class T, class Holder = std::unique_ptr<T>>
void initHolderFirst() {
    pybind11::detail::get_type_info(typeid(T))->init_instance = &initInstanceHolderFirst<T, Holder>;
}

}  // namespace
}  // namespace qivo::python
