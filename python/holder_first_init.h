// The initialisation of a new instance of a bound class, with its holder made before the
// instance enters pybind11's table of instances.
//
// pybind11 enters the instance first. When that entry fails for want of memory, a value
// made by a factory is freed by the factory's own pointer while the instance still points
// at it, and freed again with the instance ("double free"); a value made by a constructor
// is never destroyed. Made first, the holder owns the value in either case, and the
// instance frees it once.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "python/initialised_caster.h"

namespace qivo::python {
namespace {

// pybind11's steps for a class held by std::unique_ptr<T>, reordered.
template <class T>
void initInstanceHolderFirst(pybind11::detail::instance* inst, const void* holderPtr) {
    namespace d = pybind11::detail;
    using Holder = std::unique_ptr<T>;
    auto v_h = inst->get_value_and_holder(registeredType<T>());
    if (!v_h.holder_constructed()) {
        if (holderPtr) {
            auto& given = *const_cast<Holder*>(static_cast<const Holder*>(holderPtr));
            new (std::addressof(v_h.template holder<Holder>())) Holder(std::move(given));
            v_h.set_holder_constructed();
        } else if (inst->owned) {
            new (std::addressof(v_h.template holder<Holder>())) Holder(v_h.template value_ptr<T>());
            v_h.set_holder_constructed();
        }
    }
    if (!v_h.instance_registered()) {
        d::register_instance(inst, v_h.value_ptr(), v_h.type);
        v_h.set_instance_registered();
    }
}

// Installs it for the bound class T, once its class object exists.
template <class T>
void initHolderFirst() {
    pybind11::detail::get_type_info(typeid(T))->init_instance = &initInstanceHolderFirst<T>;
}

}  // namespace
}  // namespace qivo::python
