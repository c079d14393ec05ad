// Arithmetic on the library's idouble for native tests: a - b and a * b recorded through
// the address forms while the thread records, as the Python bindings record them.
#pragma once

#include "idouble.h"
#include "qivo.h"

namespace qivo::test {

inline idouble minus(const idouble& a, const idouble& b) {
    idouble r(a.value() - b.value());
    if (QIVO_idouble_is_recording) CQIV_iVarSub(a.cell(), b.cell(), r.cell(), false, false);
    return r;
}

inline idouble times(const idouble& a, const idouble& b) {
    idouble r(a.value() * b.value());
    if (QIVO_idouble_is_recording) CQIV_iVarMult(a.cell(), b.cell(), r.cell(), false, false);
    return r;
}

}  // namespace qivo::test
