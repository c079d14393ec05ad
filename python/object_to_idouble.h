// Inputs of Python functions called from a recording: a list of Python objects as
// active doubles.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "python/active_double.h"

namespace qivo::python {

// `out` takes the list's length. An idouble item is copied with its activity (a recorded
// copy, assigned under the branch mask); any other item is converted to a float by the
// binding rules (RuntimeError when it cannot be) and stored as a passive value.
inline void object_to_idouble(const std::vector<pybind11::object>& items, std::vector<idouble>& out) {
    out.resize(items.size());
    const pybind11::handle idoubleType = pybind11::type::of<idouble>();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const pybind11::object& item = items[i];
        if (item.get_type().is(idoubleType)) {
            const idouble copy(item.cast<const idouble&>());
            out[i] = copy;
        } else {
            out[i] = idouble(item.cast<double>());
        }
    }
}

}  // namespace qivo::python
