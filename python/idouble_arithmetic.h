// Arithmetic of the Python class idouble, without Python: each operation computes its
// plain result into the caller's result temporary t and, while this unit records, records
// the same computation by address into t. The caller then hands t to Python by the result
// rule and destroys it.
//
// A float operand enters the recording as a constant temporary K holding it, made and
// destroyed inside the operation, so it is gone before the result is handed over. The two
// trailing flags of the add, subtract and multiply recorders mark which operand is such a
// constant; the recorders accept them without reading them.
#pragma once

#include <cmath>
#include <cstdint>

#include "ibool.h"
#include "idouble.h"

namespace qivo::python {
namespace {

// The operations of two operands; atan2 takes self as the ordinate, whose sign the angle
// takes.
enum class Arith { Add, Sub, Mult, Div, Pow, Atan2 };

template <Arith op>
double plainResult(double a, double b) {
    if constexpr (op == Arith::Add) return a + b;
    if constexpr (op == Arith::Sub) return a - b;
    if constexpr (op == Arith::Mult) return a * b;
    if constexpr (op == Arith::Div) return a / b;
    if constexpr (op == Arith::Pow) return std::pow(a, b);
    if constexpr (op == Arith::Atan2) return std::atan2(a, b);
}

template <Arith op>
void recordArith(const idouble& a, const idouble& b, const idouble& t, bool aConstant, bool bConstant) {
    if constexpr (op == Arith::Add) CQIV_iVarAdd(a.cell(), b.cell(), t.cell(), aConstant, bConstant);
    if constexpr (op == Arith::Sub) CQIV_iVarSub(a.cell(), b.cell(), t.cell(), aConstant, bConstant);
    if constexpr (op == Arith::Mult) CQIV_iVarMult(a.cell(), b.cell(), t.cell(), aConstant, bConstant);
    if constexpr (op == Arith::Div) CQIV_iVarDiv(a.cell(), b.cell(), t.cell());
    if constexpr (op == Arith::Pow) CQIV_iVarPow(a.cell(), b.cell(), t.cell());
    if constexpr (op == Arith::Atan2) CQIV_iVarAtan2(a.cell(), b.cell(), t.cell());
}

// t = a op b for two active operands (the in-place names use this too: they never change
// their left operand). The power takes its exponent as a copy, which its caller makes.
template <Arith op>
void arith(const idouble& a, const idouble& b, idouble& t) {
    t.setValue(plainResult<op>(a.value(), b.value()));
    if (recordingHere()) recordArith<op>(a, b, t, false, false);
}

// t = self op c, or t = c op self when `reflected`. Division by c is a true division.
template <Arith op, bool reflected>
void arithWithConstant(const idouble& self, double c, idouble& t) {
    const idouble k(c);
    if constexpr (reflected) {
        t.setValue(plainResult<op>(c, self.value()));
        if (recordingHere()) recordArith<op>(k, self, t, true, false);
    } else {
        t.setValue(plainResult<op>(self.value(), c));
        if (recordingHere()) recordArith<op>(self, k, t, false, true);
    }
}

// q = round(self * 10^digits) / 10^digits, halves of the scaled value away from zero;
// m and r are the scaled and the rounded value. A scale that overflows or underflows
// gives NaN, in the plain value and in the kernels alike.
inline void roundToDigits(const idouble& self, int32_t digits, idouble& m, idouble& r, idouble& q) {
    const double scale = std::pow(10.0, double(digits));
    {
        const idouble k(scale);
        m.setValue(scale * self.value());
        if (recordingHere()) recordArith<Arith::Mult>(self, k, m, false, true);
    }
    r.setValue(std::round(m.value()));
    if (recordingHere()) CQIV_iVarRound(m.cell(), r.cell());
    const idouble k(scale);
    q.setValue(r.value() / scale);
    if (recordingHere()) recordArith<Arith::Div>(r, k, q, false, true);
}

// t = 0.0 - self, recorded as a subtraction from a zero temporary: -(+0.0) and -(-0.0)
// are both +0.0, in the plain value and in the kernels alike.
inline void negate(const idouble& self, idouble& t) {
    t.setValue(0.0 - self.value());
    const idouble zero;
    if (recordingHere()) recordArith<Arith::Sub>(zero, self, t, false, false);
}

// t = |self| as self where -self < self, else -self: +0.0 for both zeros (the
// subtraction's zero) and NaN for NaN. Built from a recorded subtraction, comparison and
// selection, so the kernels follow the same rules lane by lane; the adjoint goes through
// the selected branch, -1 at both zeros.
inline void absolute(const idouble& self, idouble& t) {
    idouble n;
    negate(self, n);
    ibool positive;  // n < self
    if (recordingHere()) CQIV_iVarLess(n.cell(), self.cell(), positive.cell());
    positive.setValue(n.value() < self.value());
    t.setValue(positive.value() ? self.value() : n.value());
    if (recordingHere()) CQIV_iVarIf(positive.cell(), self.cell(), n.cell(), t.cell());
}

// t = the smaller (or, with Max, the larger) of a and b: b where b < a (a < b), else a,
// so ties and NaN on either side take a. Recorded as that comparison and a selection, so
// the kernels choose lane by lane, or the recording fixes the choice when the comparison
// is passive; the adjoint goes to the chosen operand.
template <bool Max>
void extremum(const idouble& a, const idouble& b, idouble& t) {
    const idouble& lower = Max ? a : b;
    const idouble& upper = Max ? b : a;
    ibool k;  // b is taken
    if (recordingHere()) CQIV_iVarLess(lower.cell(), upper.cell(), k.cell());
    k.setValue(lower.value() < upper.value());
    if (recordingHere()) CQIV_iVarIf(k.cell(), b.cell(), a.cell(), t.cell());
    t.setValue(k.value() ? b.value() : a.value());
}

}  // namespace
}  // namespace qivo::python
