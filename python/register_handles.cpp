// Argument and Result: comparable, hashable, picklable handles of a kernel set's inputs
// and outputs.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "python/handles.h"
#include "python/holder_first_init.h"
#include "python/pickled_state.h"
#include "python/registrations.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

// __eq__ and __lt__ are plain methods, not operators: a handle compared with anything but
// a handle of its own class raises TypeError instead of falling back to Python's default.
// Their parameters carry no names; only the constructor's `index` is named.
// Dicts keyed by handles hash them at every insertion and look-up, and a call of the bound
// __hash__ goes through the binding's dispatcher (about a third of a microsecond, several
// per evaluation). The type's hash slot therefore reads the slot directly, giving what the
// method gives; an instance whose value was never constructed takes the method's path and
// its error.
template <class Handle>
void hashSlotDirectly(py::class_<Handle>& cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    static hashfunc throughMethod = type->tp_hash;
    type->tp_hash = [](PyObject* self) -> Py_hash_t {
        auto* instance = reinterpret_cast<py::detail::instance*>(self);
        const py::detail::value_and_holder vh = instance->get_value_and_holder();
        if (!vh.holder_constructed() || !vh.value_ptr()) return throughMethod(self);
        const uint64_t slot = static_cast<const Handle*>(vh.value_ptr())->slot;
        // As Python hashes the int the method returns.
        if (slot <= uint64_t(PY_SSIZE_T_MAX)) return Py_hash_t(slot);
        PyObject* asInt = PyLong_FromUnsignedLongLong(slot);
        if (!asInt) return -1;
        const Py_hash_t h = PyObject_Hash(asInt);
        Py_DECREF(asInt);
        return h;
    };
}

template <class Handle>
void registerHandle(py::module_& m, const char* name, const char* reprName) {
    py::class_<Handle> cls(m, name);
    cls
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
    initHolderFirst<Handle>();
    hashSlotDirectly(cls);
}

}  // namespace

void registerHandles(py::module_& m) {
    registerHandle<QIVOArgument>(m, "Argument", "Arg");
    registerHandle<QIVOResult>(m, "Result", "Res");
}

}  // namespace qivo::python
