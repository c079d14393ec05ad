// idouble as the bindings see it, and the rule by which an operation's result comes back
// to Python. Binding code includes this header rather than idouble.h alone, so that it
// shares the class's caster.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "idouble.h"
#include "python/initialised_caster.h"
#include "python/new_owned_object.h"
#include "python/owned_result_caster.h"

QIVO_REFUSE_UNINITIALISED(qivo::idouble)
QIVO_OWNED_RESULTS(qivo::idouble)

namespace qivo::python {

namespace {

// r, the result of an operation, becomes a new Python idouble, recorded as a copy of r,
// only while the thread records and r is random or diff; otherwise a plain float. A new
// object even when r is itself a Python object's value (unary plus), which a cast of r
// would hand back. (In a unit's own namespace, as the copy's recording test reads the
// unit's flag.)
inline pybind11::object active_double_to_python(const idouble& r) {
    if (QIVO_idouble_is_recording && (CQIV_iVarIsRandom(r.cell()) || CQIV_iVarIsDiff(r.cell())))
        return newOwnedObject<idouble>(r);
    return pybind11::float_(r.value());
}

// t, an operation's result, handed to Python as a new idouble whatever its activity: the
// new object takes t over (recorded as a move while this unit records). The caller still
// destroys t. (The copying counterpart is the rule above.)
inline std::unique_ptr<idouble> cast_idouble(idouble& t) { return std::make_unique<idouble>(std::move(t)); }

}  // namespace

}  // namespace qivo::python
