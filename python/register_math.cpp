// The submodule math: comparisons, add and subtract, the two-argument functions, min, max
// and abs, the one-argument math functions, cdf_normal and sign, over idouble, iint, ibool
// and plain numbers.
//
// Every name is a chain of overloads, tried in registration order: first with no
// conversion, then with the implicit conversions of Python floats and ints to idouble
// (registered by the module body right after this submodule). So plain numbers that no
// plain overload takes exactly, such as two ints for pow, reach the all-idouble overload,
// which heads every chain. No parameter has a name: keyword arguments match nothing.
//
// Results: the comparisons, add, subtract, cdf_normal and sign return active objects only
// while the thread records and the result is active; equal_to and not_equal of ibool
// values always return an ibool, add and subtract of iint values always an iint; the other
// functions return a new idouble or iint for any idouble or iint argument.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string_view>

#include "python/active_bool.h"
#include "python/active_double.h"
#include "python/active_integer.h"
#include "python/ibool_logic.h"
#include "python/idouble_arithmetic.h"
#include "python/idouble_comparisons.h"
#include "python/idouble_math.h"
#include "python/iint_arithmetic.h"
#include "python/iint_comparisons.h"
#include "python/iint_results.h"
#include "python/normal_distribution.h"
#include "python/operation_bindings.h"
#include "python/registrations.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

using IDoubleResult = std::unique_ptr<idouble>;
using IIntResult = std::unique_ptr<iint>;

// Functions whose operation computes into a result temporary: comparisons and add and
// subtract of doubles hand it over by the result rules, the others always as a new
// idouble.
template <auto op>
constexpr auto boolResult = &ResultOf<op, &active_bool_to_python>::method;
template <auto op>
constexpr auto doubleResult = &ResultOf<op, &active_double_to_python>::method;
template <auto op>
constexpr auto newDouble = &ResultOf<op, &cast_idouble>::method;

// ---- comparisons ----------------------------------------------------------------------

// The constant outlives the result temporary.
template <Cmp op>
py::object compareIntWithInt(const iint& a, int32_t n) {
    const IntConstant k(n);
    ibool r;
    compareIntegers<op>(a, k, r);
    return active_bool_to_python(r);
}

template <void (*op)(const ibool&, const ibool&, ibool&)>
std::unique_ptr<ibool> bools(const ibool& a, const ibool& b) {
    ibool r;
    op(a, b, r);
    return handOver(r);
}

template <void (*op)(const ibool&, bool, ibool&)>
std::unique_ptr<ibool> boolWithBool(const ibool& a, bool v) {
    ibool r;
    op(a, v, r);
    return handOver(r);
}

// The four overloads every comparison has.
template <Cmp op>
void defineComparison(py::module_& math, const char* name) {
    math.def(name, boolResult<&compare<op>>);
    math.def(name, boolResult<&compareWithConstant<op, false>>);
    math.def(name, boolResult<&compareIntegers<op>>);
    math.def(name, &compareIntWithInt<op>);
}

// ---- add and subtract -----------------------------------------------------------------

template <Arith op, IntArith intOp>
void defineArithmetic(py::module_& math, const char* name) {
    math.def(name, doubleResult<&arith<op>>);
    math.def(name, doubleResult<&arithWithConstant<op, false>>);
    math.def(name, &integerResult<intOp>);
    math.def(name, &integerResultWithInt<intOp>);
}

// ---- functions of two doubles ---------------------------------------------------------

// t = f(a, b) for two idouble operands, with a float made a constant that is gone before
// the result is handed over; always a new idouble.
template <void (*f)(const idouble&, const idouble&, idouble&)>
IDoubleResult floatFirst(double a, const idouble& b) {
    idouble t;
    {
        const idouble c(a);
        f(c, b, t);
    }
    return cast_idouble(t);
}

template <void (*f)(const idouble&, const idouble&, idouble&)>
IDoubleResult floatSecond(const idouble& a, double b) {
    idouble t;
    {
        const idouble c(b);
        f(a, c, t);
    }
    return cast_idouble(t);
}

// The four overloads of a function of two doubles: the three with an idouble, then the
// plain one.
template <void (*f)(const idouble&, const idouble&, idouble&), double (*plain)(double, double)>
void defineTwoArgument(py::module_& math, const char* name) {
    math.def(name, newDouble<f>);
    math.def(name, &floatFirst<f>);
    math.def(name, &floatSecond<f>);
    math.def(name, plain);
}

double plainAtan2(double a, double b) { return std::atan2(a, b); }
double plainPow(double a, double b) { return std::pow(a, b); }
// The sign bit of b on the magnitude of a: -0.0 and NaN signs are copied as they are,
// where the active form tests b >= 0.
double plainCopysign(double a, double b) { return std::copysign(a, b); }
// Ties and NaN take a, as in the active forms.
double plainMin(double a, double b) { return b < a ? b : a; }
double plainMax(double a, double b) { return a < b ? b : a; }

// ---- min and max of integers ----------------------------------------------------------

template <bool Max>
IIntResult intExtremum(const iint& a, const iint& b) {
    iint t;
    integerExtremum<Max>(a, b, t);
    return handOver(t);
}

template <bool Max>
IIntResult intExtremumIntFirst(int32_t a, const iint& b) {
    return withIntConstant<iint, true>(b, a, &integerExtremum<Max>);
}

template <bool Max>
IIntResult intExtremumIntSecond(const iint& a, int32_t b) {
    return withIntConstant<iint>(a, b, &integerExtremum<Max>);
}

template <bool Max>
void defineExtremum(py::module_& math, const char* name) {
    defineTwoArgument<extremum<Max>, Max ? plainMax : plainMin>(math, name);
    math.def(name, &intExtremum<Max>);
    math.def(name, &intExtremumIntFirst<Max>);
    math.def(name, &intExtremumIntSecond<Max>);
    math.def(name, [](int32_t a, int32_t b) { return Max ? std::max(a, b) : std::min(a, b); });
}

// ---- functions of one double ----------------------------------------------------------

py::object cdfNormalOf(const idouble& x) {
    idouble t;
    cdfNormal(x, t);
    return active_double_to_python(t);
}

py::object signOf(const idouble& x) {
    ibool k;
    idouble t;
    sign(x, k, t);
    return active_double_to_python(t);
}

// The functions of the idouble math methods, under their own names only (the methods'
// arc- aliases are not repeated here).
void defineUnaryFunctions(py::module_& math) {
    for (const MathMethod& f : kMathMethods) {
        if (std::string_view(f.name).starts_with("arc")) continue;
        math.def(f.name, [&f](const idouble& x) {
            idouble t;
            applyMath(f, x, t);
            return cast_idouble(t);
        });
        math.def(f.name, [&f](double x) { return f.plain(x); });
    }
}

}  // namespace

// The 120 overloads of 42 names, in the order in which they are tried; a later overload
// goes into its place, never at the end.
void define_math_functions(py::module_& math) {
    defineComparison<Cmp::Equal>(math, "equal_to");
    math.def("equal_to", &bools<equalInto>);
    math.def("equal_to", &boolWithBool<equalInto>);
    defineComparison<Cmp::NotEqual>(math, "not_equal");
    math.def("not_equal", &bools<notEqualInto>);
    math.def("not_equal", &boolWithBool<notEqualInto>);
    defineComparison<Cmp::Less>(math, "less");
    defineComparison<Cmp::Greater>(math, "greater");
    defineComparison<Cmp::GreaterEqual>(math, "geq");
    defineComparison<Cmp::LessEqual>(math, "leq");

    defineArithmetic<Arith::Add, IntArith::Add>(math, "add");
    defineArithmetic<Arith::Sub, IntArith::Sub>(math, "subtract");

    defineTwoArgument<arith<Arith::Atan2>, plainAtan2>(math, "atan2");
    defineTwoArgument<activeCopysign, plainCopysign>(math, "copysign");
    defineTwoArgument<arith<Arith::Pow>, plainPow>(math, "pow");
    defineExtremum<false>(math, "min");
    defineExtremum<true>(math, "max");

    math.def("abs", newDouble<&absolute>);
    math.def("abs", [](double x) { return std::fabs(x); });
    defineUnaryFunctions(math);
    math.def("cdf_normal", &cdfNormalOf);
    math.def("sign", &signOf);
}

}  // namespace qivo::python
