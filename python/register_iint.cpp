// iint: the Python class of the active integer. An iint never becomes a plain Python
// number by conversion; its plain value is read through val only. Its operators always
// give a new iint and its comparisons a new ibool, whether or not the thread records, so
// that an integer computed from inputs never silently turns into a plain one.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "python/active_bool.h"
#include "python/active_integer.h"
#include "python/iint_comparisons.h"
#include "python/iint_results.h"
#include "python/registrations.h"
#include "python/holder_first_init.h"
#include "python/retaining_dealloc.h"
#include "stream_text.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

using IIntClass = py::class_<iint>;

// Operators answer NotImplemented when no overload takes the arguments, so that Python
// tries the other operand (and == and != fall back to identity); the other methods raise
// TypeError.
constexpr auto kOperator = py::is_operator();

// A new object from a number records nothing: the recording meets its cell as a passive
// variable at its first use.
std::unique_ptr<iint> fromNumber(int64_t value) {
    auto object = std::make_unique<iint>(value);
    if (recordingHere()) CQIV_iIntVarConstructorConstant(object->cell(), &value);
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
    return completeText(std::move(text));
}

// The comparison r = a op b as a new ibool.
template <Cmp op>
std::unique_ptr<ibool> comparison(const iint& a, const iint& b) {
    ibool r;
    compareIntegers<op>(a, b, r);
    return handOver(r);
}

// With a plain int, a constant of this one comparison that ends before r is handed over.
template <Cmp op>
std::unique_ptr<ibool> comparisonWithInt(const iint& a, int32_t k) {
    return withIntConstant<ibool>(a, k, &compareIntegers<op>);
}

// The triple of an arithmetic operator: with an iint, with an int, and reflected with an
// int (k - self for subtraction). An int operand must fit 32 bits; a larger one, a float
// or any other type makes the operator answer NotImplemented.
template <IntArith op>
void defineArithmetic(IIntClass& cls, const char* name, const char* reflected) {
    cls.def(name, &integerResult<op>, kOperator)
        .def(name, &integerResultWithInt<op>, kOperator)
        .def(reflected, &integerResultWithInt<op, op == IntArith::Sub>, kOperator);
}

// The triple of a comparison. The reflected name compares as the plain one, self on the
// left: Python itself turns k < x into x > k and never calls these names.
template <Cmp op>
void defineComparison(IIntClass& cls, const char* name, const char* reflected) {
    cls.def(name, &comparison<op>, kOperator)
        .def(name, &comparisonWithInt<op>, kOperator)
        .def(reflected, &comparisonWithInt<op>, kOperator);
}

// The in-place forms compute a new object and leave self's cell alone: x += y rebinds x.
template <IntArith op>
void defineInPlace(IIntClass& cls, const char* name) {
    cls.def(name, &integerResult<op>, kOperator).def(name, &integerResultWithInt<op>, kOperator);
}

// The class body registers in a fixed order, since overloads of a name are tried in the
// order of registration: __init__ (int), __init__ (iint), __copy__, __deepcopy__, __int__,
// is_active, __repr__; the triples of add, sub, mul; the triples of eq, lt, le, ne, gt,
// ge; __iadd__, __isub__, __imul__ with an iint and with an int; val.
void define_iint_class(IIntClass& cls) {
    cls.def(py::init(&fromNumber))
        .def(py::init<const iint&>())
        .def("__copy__", &copyOf)
        .def("__deepcopy__", [](const iint& self, const py::dict&) { return copyOf(self); })
        // Always refused: an integer computed from inputs would silently stop following them.
        .def("__int__", [](const iint&) { throw std::domain_error("iint->int is dangerous"); })
        .def("is_active", [](const iint&) { return true; })
        .def("__repr__", &iintRepr);

    defineArithmetic<IntArith::Add>(cls, "__add__", "__radd__");
    defineArithmetic<IntArith::Sub>(cls, "__sub__", "__rsub__");
    defineArithmetic<IntArith::Mult>(cls, "__mul__", "__rmul__");

    defineComparisonOperators([&]<Cmp op>(const char* name, const char* reflectedName) {
        defineComparison<op>(cls, name, reflectedName);
    });

    defineInPlace<IntArith::Add>(cls, "__iadd__");
    defineInPlace<IntArith::Sub>(cls, "__isub__");
    defineInPlace<IntArith::Mult>(cls, "__imul__");

    cls.def("val", &iint::value);
}

}  // namespace

void registerIInt(py::module_& m) {
    IIntClass cls(m, "iint");
    retainNamedCellsOnDealloc<iint>();
    initHolderFirst<iint>();
    define_iint_class(cls);
}

}  // namespace qivo::python
