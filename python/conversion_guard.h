// The refusal of active values to become plain Python values while their thread records:
// the kernels would lose the dependency. The refusal names the Python code that tried,
// and the passive context lifts it.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <string>

#include "ibool.h"
#include "idouble.h"
#include "python/passive.h"

namespace qivo::python {

// Whether the calling thread records and is not inside a passive block: the state in
// which active values are refused. Only the thread's flag is asked, not a unit's.
inline bool conversionsGuarded() {
    return QIVO_idouble_is_recording && !getActiveToPassiveAllowed()->load(std::memory_order_relaxed);
}

inline bool conversionRefused(const idouble& x) {
    return conversionsGuarded() && (CQIV_iVarIsRandom(x.cell()) || CQIV_iVarIsDiff(x.cell()));
}

inline bool conversionRefused(const ibool& b) { return conversionsGuarded() && CQIV_iBoolVarIsRandom(b.cell()); }

// The Python call stack of the calling thread, outermost frame first, each frame's text
// (which ends in a line end already) followed by one more line end. A failure to import
// traceback propagates unchanged.
inline std::string pythonCallStack() {
    std::string text;
    for (const pybind11::handle frame : pybind11::module_::import("traceback").attr("format_stack")())
        text += pybind11::cast<std::string>(frame) + '\n';
    return text;
}

}  // namespace qivo::python
