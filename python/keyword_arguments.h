// Keyword arguments of the module's functions, read by the binding library's rules.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>

#include "python/sequences.h"

namespace qivo::python {

// A keyword argument converted by the binding rules, or its default when absent. A value
// that does not convert raises the binding library's cast error, naming both.
template <class T>
T keyword(const pybind11::kwargs& kwargs, const char* function, const char* key, T fallback) {
    namespace py = pybind11;
    if (!kwargs.contains(key)) return fallback;
    const py::object value = kwargs[key];
    try {
        return value.cast<T>();
    } catch (const py::cast_error&) {
        if constexpr (std::is_integral_v<T>) {
            if (PyLong_Check(value.ptr()))
                throw py::cast_error(std::string(function) + ": keyword '" + key + "' = " +
                                     std::string(py::str(value)) + " lies outside the range of a " +
                                     std::to_string(8 * sizeof(T)) + "-bit integer");
        }
        throw py::cast_error(std::string(function) + ": cannot convert keyword '" + key + "' of type " +
                             typeName(value) + " to " + py::detail::make_caster<T>::name.text);
    }
}

}  // namespace qivo::python
