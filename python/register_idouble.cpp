// idouble: the Python class of the active double, and the implicit conversions of Python
// numbers to it.
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>

#include "python/active_bool.h"
#include "python/active_double.h"
#include "python/active_integer.h"
#include "python/conversion_guard.h"
#include "python/handles.h"
#include "python/idouble_arithmetic.h"
#include "python/idouble_comparisons.h"
#include "python/idouble_fast_calls.h"
#include "python/idouble_from_number.h"
#include "python/idouble_math.h"
#include "python/idouble_text.h"
#include "python/operation_bindings.h"
#include "python/passive_value.h"
#include "python/registrations.h"
#include "python/holder_first_init.h"
#include "python/retaining_dealloc.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

using IDoubleClass = py::class_<idouble>;

// Operators answer NotImplemented when no overload takes the arguments, so that Python
// tries the other operand; methods raise TypeError. No parameter has a name.
constexpr auto kOperator = py::is_operator();

// Methods whose operation computes an idouble (or an ibool) result, handed to Python by
// the result rule.
template <auto op>
constexpr auto doubleResult = &ResultOf<op, &active_double_to_python>::method;
template <auto op>
constexpr auto boolResult = &ResultOf<op, &active_bool_to_python>::method;

// The triple of one arithmetic operator: with an idouble, with a float, and the reflected
// name with a float. An int on the right reaches the idouble overload in the converting
// pass, as an unrecorded idouble; on the left, the reflected one as a float.
template <Arith op>
void defineArithmetic(IDoubleClass& cls, const char* name, const char* reflectedName) {
    cls.def(name, doubleResult<&arith<op>>, kOperator)
        .def(name, doubleResult<&arithWithConstant<op, false>>, kOperator)
        .def(reflectedName, doubleResult<&arithWithConstant<op, true>>, kOperator);
}

// A copy is always a new idouble, recording or not: a temporary copies self, and the new
// object takes the temporary over.
idouble copyOf(const idouble& self) { return idouble(self); }

// The triple of one comparison, as for arithmetic. Python itself never calls the
// reflected names: for 2.0 < x it calls x.__gt__(2.0).
template <Cmp op>
void defineComparison(IDoubleClass& cls, const char* name, const char* reflectedName) {
    cls.def(name, boolResult<&compare<op>>, kOperator)
        .def(name, boolResult<&compareWithConstant<op, false>>, kOperator)
        .def(reflectedName, boolResult<&compareWithConstant<op, true>>, kOperator);
}

template <Arith op>
void defineInPlace(IDoubleClass& cls, const char* name) {
    cls.def(name, doubleResult<&arith<op>>, kOperator);
}

// The exponent comes by value: the copy the binding makes of it is recorded, and the
// power is taken of the copy.
py::object powerOf(const idouble& self, idouble exponent) { return doubleResult<&arith<Arith::Pow>>(self, exponent); }

// The digit count is a 32-bit int: a float, or an int out of that range, matches nothing
// and raises TypeError, as does Python's round() without digits. The result is a number
// of the operators' kind, never an int.
py::object roundTo(const idouble& self, int32_t digits) {
    idouble m, r, q;
    roundToDigits(self, digits, m, r, q);
    return active_double_to_python(q);
}

// An active value is refused while the thread records, outside a passive block.
double toFloat(const idouble& self) {
    if (conversionRefused(self))
        throw std::domain_error("idouble->double conversion is found at " + pythonCallStack() +
                                "active idouble->double is dangerous");
    return self.value();
}

// The pickled state is the plain value alone: nothing of the recording goes with it.
py::tuple stateOf(const idouble& self) {
    if (conversionRefused(self)) throw std::domain_error("active idouble pickle is dangerous" + pythonCallStack());
    return py::make_tuple(self.value());
}

// A value restored while the thread records is passive: it enters the recording as a
// temporary the recording has not seen, moved into the new object, whose cell is thereby
// bound afresh. Any number that converts to a float is taken.
std::unique_ptr<idouble> restoredFrom(const py::tuple& state) {
    if (state.size() != 1) throw std::runtime_error("Invalid state!");
    idouble temporary(state[0].cast<double>());
    return std::make_unique<idouble>(std::move(temporary));
}

// The marks make the value a kernel input or output under no name, and hand back the
// slot evaluation reads or writes (0 while the thread does not record).
template <class Handle, void (*mark)(const double*, const char*, int64_t, int64_t, int64_t)>
Handle markAs(const idouble& self) {
    mark(self.cell(), nullptr, -1, -1, -1);
    return Handle{CQIV_iVarIndex(self.cell())};
}

// The class body registers in a fixed order, since overloads of a name are tried in the
// order of registration. A member that is added later goes into its place:
//   __init__ (float), __init__ (idouble), __copy__, __deepcopy__, __float__, conjugate,
//   is_active, __repr__, __round__; the arithmetic triples of add, sub, mul, truediv; the
//   comparison triples of eq, lt, le, ne, gt, ge; __iadd__, __isub__, __imul__, __idiv__;
//   __pow__, __pow__, __rpow__; __neg__, __pos__, __abs__; __getstate__, __setstate__;
//   the math methods from exp to isinf; atan2, copysign and pow, each with an idouble and
//   with a float; to_int, val, passive and the four marks.
void define_idouble_class(IDoubleClass& cls) {
    cls.def(py::init(&fromNumber))
        .def(py::init<const idouble&>())
        .def("__copy__", &copyOf)
        .def("__deepcopy__", [](const idouble& self, const py::dict&) { return copyOf(self); })
        .def("__float__", &toFloat)
        .def("conjugate", &active_double_to_python)
        .def("is_active",
             [](const idouble& self) { return CQIV_iVarIsRandom(self.cell()) || CQIV_iVarIsDiff(self.cell()); })
        .def("__repr__", [](const idouble& self) { return idouble_repr(self.cell()); })
        .def("__round__", &roundTo);

    defineArithmetic<Arith::Add>(cls, "__add__", "__radd__");
    defineArithmetic<Arith::Sub>(cls, "__sub__", "__rsub__");
    defineArithmetic<Arith::Mult>(cls, "__mul__", "__rmul__");
    defineArithmetic<Arith::Div>(cls, "__truediv__", "__rtruediv__");

    defineComparisonOperators([&]<Cmp op>(const char* name, const char* reflectedName) {
        defineComparison<op>(cls, name, reflectedName);
    });

    // Python's division assignment looks for __itruediv__, which is not registered: it
    // falls back to __truediv__, and __idiv__ is reached only by name.
    defineInPlace<Arith::Add>(cls, "__iadd__");
    defineInPlace<Arith::Sub>(cls, "__isub__");
    defineInPlace<Arith::Mult>(cls, "__imul__");
    defineInPlace<Arith::Div>(cls, "__idiv__");

    // With a third (modulo) argument no overload matches, and Python raises TypeError.
    cls.def("__pow__", &powerOf, kOperator)
        .def("__pow__", doubleResult<&arithWithConstant<Arith::Pow, false>>, kOperator)
        .def("__rpow__", doubleResult<&arithWithConstant<Arith::Pow, true>>, kOperator);

    cls.def("__neg__", doubleResult<&negate>, kOperator)
        .def("__pos__", &active_double_to_python, kOperator)
        .def("__abs__", doubleResult<&absolute>, kOperator);

    cls.def(py::pickle(&stateOf, &restoredFrom));

    for (const MathMethod& f : kMathMethods) cls.def(f.name, [&f](const idouble& self) { return mathResult(f, self); });
    cls.def("isfinite", boolResult<&testValue<Test::Finite>>).def("isnan", boolResult<&testValue<Test::Nan>>);
    // A plain bool, also for an active value: nothing is recorded.
    cls.def("isinf", [](const idouble& self) -> py::object { return py::bool_(isInfinite(self)); });

    // The method pow records no copy of an idouble exponent, unlike the operator.
    cls.def("atan2", doubleResult<&arith<Arith::Atan2>>)
        .def("atan2", doubleResult<&arithWithConstant<Arith::Atan2, false>>)
        .def("copysign", doubleResult<&activeCopysign>)
        .def("copysign", [](const idouble& self, double c) { return doubleResult<&activeCopysign>(self, idouble(c)); })
        .def("pow", doubleResult<&arith<Arith::Pow>>)
        .def("pow", doubleResult<&arithWithConstant<Arith::Pow, false>>);

    // Always a new iint, recording or not.
    cls.def("to_int", [](const idouble& self) {
        iint i;
        toInt(self, i);
        return handOver(i);
    });

    cls.def("val", &idouble::value,
            "returns internal variable without check! Unsafe! This may lead to lost links in valuation graph!")
        .def("passive", &passiveValue,
             "returns internal variable with check. If variable is not passive, it will log this fact and "
             "printPassiveExtractLocations can be used to check print this log.")
        .def("mark_as_input", &markAs<QIVOArgument, CQIV_iVarMarkAsInput>,
             "mark variable as input to valuation graph and ask library to calculate adjoint")
        .def("mark_as_output", &markAs<QIVOResult, CQIV_iVarMarkAsOutput>, "mark variable as output to valuation graph")
        .def("mark_as_diff", &markAs<QIVOArgument, CQIV_iVarMarkAsDiff>,
             "mark variable as constant, but ask library to calculate adjoint")
        .def("mark_as_input_no_diff", &markAs<QIVOArgument, CQIV_iVarMarkAsInputNoDiff>,
             "mark variable as input to valuation graph, but do not ask library to calculate adjoint");
}

}  // namespace

void registerIDouble(py::module_& m) {
    IDoubleClass cls(m, "idouble");
    retainNamedCellsOnDealloc<idouble>();
    initHolderFirst<idouble>();
    define_idouble_class(cls);
    enterCommonCallsDirectly(cls);
}

// A float (or float subclass), then an int (bool included), becomes an idouble where an
// idouble parameter stands, in the converting pass only, by calling the class with the
// number; a failed call counts as no conversion.
void registerConversionsToIDouble() {
    py::implicitly_convertible<py::float_, idouble>();
    py::implicitly_convertible<py::int_, idouble>();
}

}  // namespace qivo::python
