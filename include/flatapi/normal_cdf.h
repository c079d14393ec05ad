// Recording of the standard normal distribution function Φ(x) together with the normal
// density φ(x), one operation with two results that both carry adjoints.
#pragma once

#include <cstdint>

#include "flatapi/export.h"

// Returns Φ's index (0 while the thread does not record) and stores the density's index
// through densityIndex (when not null). The density variable takes the value `density`,
// which the caller computed; Φ's value is the kernel's (`qivo::normalValues`).
QIVO_API uint64_t CQIV_aVarCDFNorm(uint64_t x, uint64_t* densityIndex, double density);
// By address: the density address first loses its variable, its plain double becoming
// the density's value, and is then bound to the density; `cdf` is bound unless it is
// bound already. A null density address records Φ alone, for a caller that has no use
// for the density: no address takes it, and the adjoint code of its derivative is left
// out.
QIVO_API void CQIV_iVarCDFNorm(const double* x, const double* cdf, const double* density);
