// iint: the Python class of the active integer. An iint never becomes a plain Python
// number by conversion; its plain value is read through val only.
#include <pybind11/pybind11.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "python/active_integer.h"
#include "python/registrations.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

// A new object from a number records nothing and its cell must start unbound; a variable
// left at the cell by an object of this thread's recording that another thread freed is
// forgotten (as for idouble).
std::unique_ptr<iint> fromNumber(int64_t value) {
    auto object = std::make_unique<iint>(value);
    if (recordingHere()) {
        if (CQIV_iVarIsRandom(object->cellAsDouble())) CQIV_iIntVarDestructor(object->cell());
        CQIV_iIntVarConstructorConstant(object->cell(), &value);
    }
    return object;
}

// A new object: a temporary copies self, the new object takes the temporary over.
std::unique_ptr<iint> copyOf(const iint& self) {
    iint copy(self);
    return handOver(copy);
}

// "iint(-7)"; while the calling thread records and the value is random,
// "iint([QIV[rv] :12,42])" with its work-array slot, which showing it assigns.
std::string iintRepr(const iint& self) {
    std::ostringstream text;
    text << "iint(";
    if (QIVO_idouble_is_recording && CQIV_iVarIsRandom(self.cellAsDouble()))
        text << "[QIV[rv] :" << CQIV_iVarIndex(self.cellAsDouble()) << ',' << self.value() << ']';
    else
        text << self.value();
    text << ')';
    return text.str();
}

}  // namespace

// The class body registers in a fixed order: __init__ (int), __init__ (iint), __copy__,
// __deepcopy__, __int__, is_active, __repr__; the arithmetic triples of add, sub, mul; the
// comparison triples of eq, lt, le, ne, gt, ge; __iadd__, __isub__, __imul__ with an iint
// and with an int; val. A member that is added later goes into its place.
void registerIInt(py::module_& m) {
    py::class_<iint>(m, "iint")
        .def(py::init(&fromNumber))
        .def(py::init<const iint&>())
        .def("__copy__", &copyOf)
        .def("__deepcopy__", [](const iint& self, const py::dict&) { return copyOf(self); })
        // Always refused: an integer computed from inputs would silently stop following them.
        .def("__int__", [](const iint&) { throw std::domain_error("iint->int is dangerous"); })
        .def("is_active", [](const iint&) { return true; })
        .def("__repr__", &iintRepr)
        .def("val", &iint::value);
}

}  // namespace qivo::python
