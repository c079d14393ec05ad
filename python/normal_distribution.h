// The standard normal distribution function Phi of an active double, without Python: the
// plain value as the kernels compute it, and the recording of Phi with the normal
// density beside it, which the adjoint kernel reads.
#pragma once

#include "idouble.h"
#include "normal_values.h"

namespace qivo::python {
namespace {

// t = Phi(x). While this unit records, the operation records the normal density phi
// beside it (the derivative), which no Python value ever holds.
inline void cdfNormal(const idouble& x, idouble& t) {
    t.setValue(normalValues(x.value()).cdf);
    if (recordingHere()) CQIV_iVarCDFNorm(x.cell(), t.cell(), nullptr);
}

}  // namespace
}  // namespace qivo::python
