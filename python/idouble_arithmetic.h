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

#include "idouble.h"

namespace qivo::python {
namespace {

enum class Arith { Add, Sub, Mult, Div };

template <Arith op>
double plainResult(double a, double b) {
    if constexpr (op == Arith::Add) return a + b;
    if constexpr (op == Arith::Sub) return a - b;
    if constexpr (op == Arith::Mult) return a * b;
    if constexpr (op == Arith::Div) return a / b;
}

template <Arith op>
void recordArith(const idouble& a, const idouble& b, const idouble& t, bool aConstant, bool bConstant) {
    if constexpr (op == Arith::Add) CQIV_iVarAdd(a.cell(), b.cell(), t.cell(), aConstant, bConstant);
    if constexpr (op == Arith::Sub) CQIV_iVarSub(a.cell(), b.cell(), t.cell(), aConstant, bConstant);
    if constexpr (op == Arith::Mult) CQIV_iVarMult(a.cell(), b.cell(), t.cell(), aConstant, bConstant);
    if constexpr (op == Arith::Div) CQIV_iVarDiv(a.cell(), b.cell(), t.cell());
}

// t = a op b for two active operands (the in-place names use this too: they never change
// their left operand).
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

// t = 0.0 - self, recorded as a subtraction from a zero temporary: -(+0.0) and -(-0.0)
// are both +0.0, in the plain value and in the kernels alike.
inline void negate(const idouble& self, idouble& t) {
    t.setValue(0.0 - self.value());
    const idouble zero;
    if (recordingHere()) recordArith<Arith::Sub>(zero, self, t, false, false);
}

}  // namespace
}  // namespace qivo::python
