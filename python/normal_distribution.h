// The standard normal distribution function Phi of an active double, without Python: the
// plain values as the kernels compute them, and the recording of Phi together with the
// normal density, which the adjoint kernel reads.
#pragma once

#include "idouble.h"
#include "normal_values.h"

namespace qivo::python {
namespace {

// t = Phi(x) with the density d = phi(x) beside it. While this unit records, one
// operation with both results: t and d are bound to them, d's value entering as the
// density's. The caller destroys t, then d.
inline void cdfNormal(const idouble& x, idouble& t, idouble& d) {
    const NormalValues v = normalValues(x.value());
    d.setValue(v.density);
    t.setValue(v.cdf);
    if (recordingHere()) CQIV_iVarCDFNorm(x.cell(), t.cell(), d.cell());
}

}  // namespace
}  // namespace qivo::python
