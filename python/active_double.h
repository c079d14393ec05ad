// idouble as the bindings see it, and the rule by which an operation's result comes back
// to Python. Binding code includes this header rather than idouble.h alone, so that it
// shares the class's caster.
#pragma once

#include <pybind11/pybind11.h>

#include "idouble.h"
#include "python/initialised_caster.h"

QIVO_REFUSE_UNINITIALISED(qivo::idouble)

namespace qivo::python {

namespace {

// The result temporary r of an operation becomes a new Python idouble, recorded as a copy
// of r, only while the thread records and r is random or diff; otherwise a plain float.
// The caller destroys r afterwards. (In a unit's own namespace, as the copy's recording
// test reads the unit's flag.)
inline pybind11::object active_double_to_python(const idouble& r) {
    if (QIVO_idouble_is_recording && (CQIV_iVarIsRandom(r.cell()) || CQIV_iVarIsDiff(r.cell())))
        return pybind11::cast(r, pybind11::return_value_policy::copy);
    return pybind11::float_(r.value());
}

}  // namespace

}  // namespace qivo::python
