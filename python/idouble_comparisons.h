// Comparisons of the Python class idouble, without Python: each computes the plain
// comparison into the caller's result temporary r and, while this unit records, records
// it by address into r, so that the kernels compare lane by lane. The caller hands r to
// Python by the result rule and destroys it.
//
// The operands are recorded in the order of the called entry: self first, or the float's
// constant first for the reflected names. The plain comparisons are IEEE ones, and so are
// the kernels': false when an operand is NaN, except != which is then true.
#pragma once

#include "ibool.h"
#include "idouble.h"

namespace qivo::python {
namespace {

enum class Cmp { Equal, Less, LessEqual, NotEqual, Greater, GreaterEqual };

// The comparison operators of the active classes, each with its reflected name, in the
// order of registration: define.template operator()<op>(name, reflectedName).
template <class Define>
void defineComparisonOperators(Define define) {
    define.template operator()<Cmp::Equal>("__eq__", "__req__");
    define.template operator()<Cmp::Less>("__lt__", "__rlt__");
    define.template operator()<Cmp::LessEqual>("__le__", "__rle__");
    define.template operator()<Cmp::NotEqual>("__ne__", "__rne__");
    define.template operator()<Cmp::Greater>("__gt__", "__rgt__");
    define.template operator()<Cmp::GreaterEqual>("__ge__", "__rge__");
}

template <Cmp op>
bool plainComparison(double a, double b) {
    if constexpr (op == Cmp::Equal) return a == b;
    if constexpr (op == Cmp::Less) return a < b;
    if constexpr (op == Cmp::LessEqual) return a <= b;
    if constexpr (op == Cmp::NotEqual) return a != b;
    if constexpr (op == Cmp::Greater) return a > b;
    if constexpr (op == Cmp::GreaterEqual) return a >= b;
}

template <Cmp op>
void recordComparison(const idouble& a, const idouble& b, const ibool& r) {
    if constexpr (op == Cmp::Equal) CQIV_iVarEqual(a.cell(), b.cell(), r.cell());
    if constexpr (op == Cmp::Less) CQIV_iVarLess(a.cell(), b.cell(), r.cell());
    if constexpr (op == Cmp::LessEqual) CQIV_iVarLessEqual(a.cell(), b.cell(), r.cell());
    if constexpr (op == Cmp::NotEqual) CQIV_iVarNotEqual(a.cell(), b.cell(), r.cell());
    if constexpr (op == Cmp::Greater) CQIV_iVarGreater(a.cell(), b.cell(), r.cell());
    if constexpr (op == Cmp::GreaterEqual) CQIV_iVarGreaterEqual(a.cell(), b.cell(), r.cell());
}

// r = a op b.
template <Cmp op>
void compare(const idouble& a, const idouble& b, ibool& r) {
    if (recordingHere()) recordComparison<op>(a, b, r);
    r.setValue(plainComparison<op>(a.value(), b.value()));
}

// r = self op c, or r = c op self when `reflected`; the constant's temporary is gone when
// this returns.
template <Cmp op, bool reflected>
void compareWithConstant(const idouble& self, double c, ibool& r) {
    const idouble k(c);
    if constexpr (reflected) compare<op>(k, self, r);
    else compare<op>(self, k, r);
}

}  // namespace
}  // namespace qivo::python
