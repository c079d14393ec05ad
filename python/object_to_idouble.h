// Inputs of Python functions called from a recording: a list of Python objects as
// active doubles.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "python/active_double.h"
#include "python/branch_blocks.h"

namespace qivo::python {

// An idouble or an instance of a subclass: a subclass's value is active as the base's is,
// and the float conversion would lose that (or be refused by the conversion guard).
inline bool isIDouble(const pybind11::handle& item) { return pybind11::isinstance<idouble>(item); }

// One Python object as an active double of its own: an idouble is copied with its activity
// (a recorded copy); any other object is converted to a float by the binding rules
// (RuntimeError when it cannot be) and becomes a passive value.
inline idouble to_idouble(const pybind11::handle& item) {
    if (isIDouble(item)) return idouble(item.cast<const idouble&>());
    return idouble(item.cast<double>());
}

// `out` takes the list's length; each item is converted as above and assigned under the
// branch mask. The plain values come first: their conversions may run the user's code (a
// `__float__`), which may open a clause and return, and the mask of the assignments must
// not include it.
inline void object_to_idouble(const std::vector<pybind11::object>& items, std::vector<idouble>& out) {
    std::vector<double> plain(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!isIDouble(items[i])) plain[i] = items[i].cast<double>();
    settleBeforeMaskedRecording();
    out.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        out[i] = isIDouble(items[i]) ? idouble(items[i].cast<const idouble&>()) : idouble(plain[i]);
}

}  // namespace qivo::python
