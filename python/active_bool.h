// ibool as the bindings see it, and the rule by which a truth value computed from active
// doubles comes back to Python. Binding code includes this header rather than ibool.h
// alone, so that every unit shares the class's caster.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "ibool.h"
#include "python/initialised_caster.h"
#include "python/owned_result_caster.h"

QIVO_REFUSE_UNINITIALISED(qivo::ibool)
QIVO_OWNED_RESULTS(qivo::ibool)

namespace qivo::python {

namespace {

// b, the result of a comparison, becomes a new Python ibool, recorded as a copy of b, only
// while the thread records and b is random; otherwise a plain bool. (In a unit's own
// namespace, as the copy's recording test reads the unit's flag.)
inline pybind11::object active_bool_to_python(const ibool& b) {
    if (QIVO_idouble_is_recording && CQIV_iBoolVarIsRandom(b.cell())) return pybind11::cast(std::make_unique<ibool>(b));
    return pybind11::bool_(b.value());
}

// The result of an ibool operation: always a new Python ibool, which takes r over (the
// move is recorded as an assignment while this unit records).
inline std::unique_ptr<ibool> handOver(ibool& r) { return std::make_unique<ibool>(std::move(r)); }

}  // namespace

}  // namespace qivo::python
