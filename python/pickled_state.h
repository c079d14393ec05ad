// Pickled states of the archived classes: a one-element tuple holding the text archive
// of the object.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "text_archive.h"

namespace qivo::python {

template <class T>
pybind11::tuple archiveState(const T& object) {
    return pybind11::make_tuple(pybind11::str(writeTextArchive(object)));
}

// Reads the first element of any non-empty tuple, later elements are ignored: a str (as
// UTF-8), bytes or bytearray. An empty tuple raises IndexError, another element type the
// cast error (RuntimeError), a text that is no archive the archive library's error.
template <class T>
void loadArchiveState(const pybind11::tuple& state, T& object) {
    readTextArchive(pybind11::cast<std::string>(state[0]), object);
}

}  // namespace qivo::python
