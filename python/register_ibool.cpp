// ibool: the Python class of the active bool, the truth value of recorded comparisons and
// logic. Its operators always give new ibool objects, whether or not the thread records,
// so that a truth value computed from inputs never silently turns into a plain one.
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>

#include "python/active_bool.h"
#include "python/conversion_guard.h"
#include "python/ibool_logic.h"
#include "python/operation_bindings.h"
#include "python/registrations.h"
#include "python/holder_first_init.h"
#include "python/retaining_dealloc.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

using IBoolClass = py::class_<ibool>;

// Operators answer NotImplemented when no overload takes the arguments, so that Python
// tries the other operand; methods (== and != among them) raise TypeError.
constexpr auto kOperator = py::is_operator();

// A new object from a truth value records nothing: the recording meets its byte as a
// passive variable at its first use.
std::unique_ptr<ibool> fromBool(bool value) {
    auto object = std::make_unique<ibool>(value);
    if (recordingHere()) CQIV_iBoolVarConstructorConstant(object->cell(), &value);
    return object;
}

// A temporary copies self, the new object takes the temporary over.
std::unique_ptr<ibool> copyOf(const ibool& self) {
    ibool copy(self);
    return handOver(copy);
}

// The plain value, refused for an active value while the thread records outside a
// passive block: every if, while, not, and, or on an ibool comes here.
bool toBool(const ibool& self) {
    if (conversionRefused(self))
        throw std::domain_error("ibool->bool conversion is found at " + pythonCallStack() +
                                "Please check pyqivo manual chapter on ibool");
    return self.value();
}

// The pickled state is the plain value alone, refused like the conversion.
py::tuple stateOf(const ibool& self) {
    if (conversionRefused(self)) throw std::domain_error("active ibool pickle is dangerous" + pythonCallStack());
    return py::make_tuple(self.value());
}

// A restored value is a new passive one. The item may be anything with a truth value.
std::unique_ptr<ibool> restoredFrom(const py::tuple& state) {
    if (state.size() != 1) throw std::runtime_error("Invalid state!");
    return fromBool(state[0].cast<bool>());
}

// Operations with an ibool, or with a plain bool, as the second operand; the typed
// parameters pick the overload of equalInto and notEqualInto.
template <void (*op)(const ibool&, const ibool&, ibool&)>
constexpr auto binary = &ResultOf<op, &handOver>::method;
template <void (*op)(const ibool&, bool, ibool&)>
constexpr auto withPlain = &ResultOf<op, &handOver>::method;

// With a plain bool, which enters the recording as a constant for this one operation:
// first or second operand as `constantFirst` says.
template <void (*op)(const ibool&, const ibool&, ibool&), bool constantFirst>
std::unique_ptr<ibool> withConstant(const ibool& self, bool other) {
    ibool r;
    {
        const BoolConstant k(other);
        if constexpr (constantFirst) op(k, self, r);
        else op(self, k, r);
    }
    return handOver(r);
}

// The class body registers in a fixed order, since overloads of a name are tried in the
// order of registration: __init__ (bool), __init__ (ibool), __copy__, __deepcopy__,
// is_active, __repr__, __bool__, __invert__; __and__ (ibool), __and__ (bool), __and__
// (bool, bool), __rand__; the same four of or; __eq__ and __ne__, each with an ibool and
// with a bool; val, __getstate__, __setstate__.
void define_ibool_class(IBoolClass& cls) {
    cls.def(py::init(&fromBool))
        .def(py::init<const ibool&>())
        .def("__copy__", &copyOf)
        .def("__deepcopy__", [](const ibool& self, const py::dict&) { return copyOf(self); })
        .def("is_active", [](const ibool& self) { return CQIV_iBoolVarIsRandom(self.cell()); })
        .def("__repr__", [](const ibool& self) { return self.value() ? "ibool(True)" : "ibool(False)"; })
        .def("__bool__", &toBool)
        .def("__invert__", &ResultOf<&notInto, &handOver>::method, kOperator);

    // The (bool, bool) forms are reached only by explicit calls whose first argument is no
    // ibool, as in ibool.__and__(True, False); they record nothing.
    cls.def("__and__", binary<andInto>, kOperator)
        .def("__and__", &withConstant<andInto, false>, kOperator)
        .def("__and__", [](bool a, bool b) { return a && b; }, kOperator)
        .def("__rand__", &withConstant<andInto, true>, kOperator)
        .def("__or__", binary<orInto>, kOperator)
        .def("__or__", &withConstant<orInto, true>, kOperator)
        .def("__or__", [](bool a, bool b) { return a || b; }, kOperator)
        .def("__ror__", &withConstant<orInto, true>, kOperator);

    cls.def("__eq__", binary<equalInto>)
        .def("__eq__", withPlain<equalInto>)
        .def("__ne__", binary<notEqualInto>)
        .def("__ne__", withPlain<notEqualInto>);

    cls.def("val", &ibool::value).def(py::pickle(&stateOf, &restoredFrom));
}

}  // namespace

void registerIBool(py::module_& m) {
    IBoolClass cls(m, "ibool");
    retainNamedCellsOnDealloc<ibool>();
    initHolderFirst<ibool>();
    define_ibool_class(cls);
}

}  // namespace qivo::python
