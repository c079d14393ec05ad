// Inputs of Python functions called from a recording: a list of Python objects as
// active doubles.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "python/active_double.h"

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

// One active double per item, converted as above: recorded copies, not assignments into
// existing objects, which would follow the mask of an open clause and leave the samples
// outside it with 0.
inline std::vector<idouble> objects_to_idoubles(const std::vector<pybind11::object>& items) {
    std::vector<idouble> out;
    out.reserve(items.size());
    for (const pybind11::object& item : items) out.push_back(to_idouble(item));
    return out;
}

}  // namespace qivo::python
