// Argument and Result: comparable, hashable, picklable handles of a kernel set's inputs
// and outputs.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "python/handles.h"
#include "python/pickled_state.h"
#include "python/registrations.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

// __eq__ and __lt__ are plain methods, not operators: a handle compared with anything but
// a handle of its own class raises TypeError instead of falling back to Python's default.
// Their parameters carry no names; only the constructor's `index` is named.
template <class Handle>
void registerHandle(py::module_& m, const char* name, const char* reprName) {
    py::class_<Handle>(m, name)
        .def(py::init([](uint64_t index) { return Handle{index}; }), py::arg("index"))
        .def("__eq__", [](const Handle& a, const Handle& b) { return a == b; })
        .def("__lt__", [](const Handle& a, const Handle& b) { return a < b; })
        // Registered after __eq__, which clears the class's hash.
        .def("__hash__", [](const Handle& h) { return h.slot; })
        .def("__repr__",
             [reprName](const Handle& h) { return std::string(reprName) + "(" + std::to_string(h.slot) + ")"; })
        .def(py::pickle([](const Handle& h) { return archiveState(h); },
                        [](const py::tuple& state) {
                            Handle h;
                            loadArchiveState(state, h);
                            return h;
                        }));
}

}  // namespace

void registerHandles(py::module_& m) {
    registerHandle<QIVOArgument>(m, "Argument", "Arg");
    registerHandle<QIVOResult>(m, "Result", "Res");
}

}  // namespace qivo::python
