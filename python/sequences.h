// Python values described for messages, and sequences as the module's functions take them.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace qivo::python {

inline std::string typeName(pybind11::handle value) {
    return pybind11::str(pybind11::type::handle_of(value).attr("__name__"));
}

// The length of a sequence other than a text; nothing for any other value. A sequence type
// may still refuse a length, as a 0-d array does: nothing for it too.
inline std::optional<std::size_t> sequenceLength(pybind11::handle value) {
    namespace py = pybind11;
    if (!py::isinstance<py::sequence>(value) || py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value))
        return std::nullopt;
    const Py_ssize_t size = PySequence_Size(value.ptr());
    if (size >= 0) return std::size_t(size);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}

// What a value that is no sequence in the above sense is, after "not ": its type's name
// ("generator"), or "an unsized ndarray" for a sequence type without a length.
inline std::string notASequence(pybind11::handle value) {
    namespace py = pybind11;
    const bool unsized = py::isinstance<py::sequence>(value) && !py::isinstance<py::str>(value) &&
                         !py::isinstance<py::bytes>(value);
    return (unsized ? "an unsized " : "") + typeName(value);
}

}  // namespace qivo::python
