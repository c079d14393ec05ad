// An object of a bound class that keeps another alive, as the binding library's keep_alive
// and reference_internal do, with their steps in an order that a failed allocation leaves
// as they were; and the call policy by which a new object keeps its first argument alive
// (the library's keep_alive<1, 2>).
//
// The library marks an object as keeping others alive before it notes which: when that
// note cannot be allocated, the object's end finds the mark without the note, and the
// library ends the process ("Invalid clear_patients() call"). Here the note comes first,
// and the mark only once it is made.
#pragma once

#include <pybind11/pybind11.h>

namespace qivo::python {

struct KeepsArgumentAlive {};

// `nurse`, an instance of a bound class, keeps `patient` alive until it ends. Throws
// std::bad_alloc, with nothing changed, when the note cannot be made.
inline void keepAlive(pybind11::handle nurse, pybind11::handle patient) {
    namespace detail = pybind11::detail;
    detail::with_internals([&](detail::internals& shared) {
        auto& kept = shared.patients[nurse.ptr()];
        try {
            kept.reserve(kept.size() + 1);
        } catch (...) {
            if (kept.empty()) shared.patients.erase(nurse.ptr());
            throw;
        }
        kept.push_back(patient.ptr());
    });
    patient.inc_ref();
    reinterpret_cast<detail::instance*>(nurse.ptr())->has_patients = true;
}

// `value`, a C++ object inside `owner`'s, as a Python object that keeps `owner` alive:
// the library's reference_internal.
template <class T>
pybind11::object referenceInside(T& value, pybind11::handle owner) {
    namespace detail = pybind11::detail;
    // A value handed out before and still alive is that object again, which keeps `owner`
    // alive already.
    if (pybind11::handle found = detail::find_registered_python_instance(&value, detail::get_type_info(typeid(T))))
        return pybind11::reinterpret_steal<pybind11::object>(found);
    pybind11::object inside = pybind11::cast(&value, pybind11::return_value_policy::reference);
    keepAlive(inside, owner);
    return inside;
}

}  // namespace qivo::python

namespace pybind11::detail {

template <>
struct process_attribute<qivo::python::KeepsArgumentAlive>
    : process_attribute_default<qivo::python::KeepsArgumentAlive> {
    // Before a constructor runs, as keep_alive<1, 2> does: the new object (init_self) keeps
    // the first argument (args[1]; args[0] is the object being made).
    static void precall(function_call& call) {
        const handle nurse = call.init_self;
        const handle patient = call.args.size() > 1 ? call.args[1] : handle();
        if (!nurse || !patient || patient.is_none()) return;
        qivo::python::keepAlive(nurse, patient);
    }
};

}  // namespace pybind11::detail
