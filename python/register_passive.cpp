// passive: the context manager under which active values may become plain Python values.
#include <pybind11/pybind11.h>

#include "python/holder_first_init.h"
#include "python/initialised_caster.h"
#include "python/passive.h"
#include "python/registrations.h"

QIVO_REFUSE_UNINITIALISED(qivo::python::WithQIVOPassive)

namespace py = pybind11;

namespace qivo::python {

// __enter__ returns None, so `with passive() as p` binds None; __exit__ returns None, so
// an exception raised in the block passes through after the byte is restored.
void registerPassive(py::module_& m) {
    py::class_<WithQIVOPassive>(m, "passive", "use this class as context manager. I.e. with qivo.passive():\n ...")
        .def(py::init<>())
        .def("__enter__", &WithQIVOPassive::enter,
             "Enter the runtime context in mode where active idouble -> double is allowed")
        .def("__exit__", [](WithQIVOPassive& p, const py::object&, const py::object&, const py::object&) { p.exit(); });
    initHolderFirst<WithQIVOPassive>();
}

}  // namespace qivo::python
