// The call policy by which a new object keeps its first argument alive: the binding
// library's keep_alive<1, 2>, with its steps in an order that a failed allocation leaves
// as they were.
//
// keep_alive marks the new object as keeping others alive before it notes which: when that
// note cannot be allocated, the object's end finds the mark without the note, and the
// library ends the process ("Invalid clear_patients() call"). Here the note comes first,
// and the mark only once it is made.
#pragma once

#include <pybind11/pybind11.h>

namespace qivo::python {

struct KeepsArgumentAlive {};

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
        with_internals([&](internals& shared) {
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
        reinterpret_cast<instance*>(nurse.ptr())->has_patients = true;
    }
};

}  // namespace pybind11::detail
