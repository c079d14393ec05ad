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
// outside it with 0. The floats are converted first: a conversion may run the user's code
// (a `__float__`), which may record.
inline std::vector<idouble> objects_to_idoubles(const std::vector<pybind11::object>& items) {
    std::vector<double> plain(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!isIDouble(items[i])) plain[i] = items[i].cast<double>();
    std::vector<idouble> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        out.push_back(isIDouble(items[i]) ? idouble(items[i].cast<const idouble&>()) : idouble(plain[i]));
    return out;
}

}  // namespace qivo::python
