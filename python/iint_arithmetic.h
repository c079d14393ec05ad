// Arithmetic of active integers, without Python: each operation computes its plain result
// into the caller's result temporary t and, while this unit records, records the same
// computation by address into t. The caller then hands t to Python and destroys it.
//
// A plain int operand enters the recording as an IntConstant, made and destroyed around
// the one operation that uses it, before the result is handed over.
#pragma once

#include <cstdint>

#include "ibool.h"
#include "iint.h"

namespace qivo::python {
namespace {

// A temporary holding a plain integer. Announcing it only keeps room in the code blocks:
// the recording meets it as a passive variable at its first use.
class IntConstant : public iint {
public:
    explicit IntConstant(int64_t value) : iint(value) {
        if (recordingHere()) CQIV_iIntVarConstructorConstant(cell(), &value);
    }
};

enum class IntArith { Add, Sub, Mult };

// t = a + b, a - b or a * b on signed 64 bits, wrapping around on overflow as the kernel's
// lanes do (computed in unsigned arithmetic, where the wrap is defined).
template <IntArith op>
void integerArith(const iint& a, const iint& b, iint& t) {
    if (recordingHere()) {
        CQIV_iIntVarConstructor(t.cell());
        if constexpr (op == IntArith::Add) CQIV_iIntVarAdd(a.cell(), b.cell(), t.cell());
        else if constexpr (op == IntArith::Sub) CQIV_iIntVarSub(a.cell(), b.cell(), t.cell());
        else CQIV_iIntVarMult(a.cell(), b.cell(), t.cell());
    }
    const uint64_t x = uint64_t(a.value()), y = uint64_t(b.value());
    t.setValue(int64_t(op == IntArith::Add ? x + y : op == IntArith::Sub ? x - y : x * y));
}

// r = a > b, signed: with equality the one integer comparison the recording knows.
inline void integerGreater(const iint& a, const iint& b, ibool& r) {
    if (recordingHere()) CQIV_iIntVarCmpGreater(a.cell(), b.cell(), r.cell());
    r.setValue(a.value() > b.value());
}

inline void integerEqual(const iint& a, const iint& b, ibool& r) {
    if (recordingHere()) CQIV_iIntVarCmpEqual(a.cell(), b.cell(), r.cell());
    r.setValue(a.value() == b.value());
}

// t = the smaller (or, with Max, the larger) of a and b, chosen by the recorded a > b
// lane by lane in the kernels. Equal operands give a's value for the minimum and b's for
// the maximum.
template <bool Max>
void integerExtremum(const iint& a, const iint& b, iint& t) {
    ibool k;
    integerGreater(a, b, k);
    const iint& taken = Max ? a : b;
    const iint& other = Max ? b : a;
    if (recordingHere()) {
        CQIV_iIntVarConstructor(t.cell());
        CQIV_iIntVarIf(k.cell(), taken.cell(), other.cell(), t.cell());
    }
    t.setValue(k.value() ? taken.value() : other.value());
}

}  // namespace
}  // namespace qivo::python
