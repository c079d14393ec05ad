// Comparisons of active integers, without Python: each computes the signed 64-bit
// comparison into the caller's result temporary r and, while this unit records, records
// it by address into r. The recording knows only a > b and a == b; the others swap the
// operands, and negate an intermediate truth value e where needed. The caller hands r to
// Python by the result rule and destroys it.
#pragma once

#include "ibool.h"
#include "iint.h"
#include "python/ibool_logic.h"
#include "python/idouble_comparisons.h"
#include "python/iint_arithmetic.h"

namespace qivo::python {
namespace {

template <Cmp op>
void compareIntegers(const iint& a, const iint& b, ibool& r) {
    if constexpr (op == Cmp::Equal) integerEqual(a, b, r);
    else if constexpr (op == Cmp::Greater) integerGreater(a, b, r);
    else if constexpr (op == Cmp::Less) integerGreater(b, a, r);
    else {
        ibool e;  // the comparison that r negates
        if constexpr (op == Cmp::NotEqual) integerEqual(a, b, e);
        else if constexpr (op == Cmp::LessEqual) integerGreater(a, b, e);
        else integerGreater(b, a, e);
        notInto(e, r);
    }
}

}  // namespace
}  // namespace qivo::python
