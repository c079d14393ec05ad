// Recording of the rounding functions. Results never carry an adjoint (the derivative is
// zero); the forward kernel computes ceil, floor and trunc inline and round, rint and
// nearbyint by calls of 4-lane vector functions, which an 8-lane recording refuses.
// Index and address forms as in math_functions.h.
#pragma once

#include <cstdint>

#include "flatapi/export.h"

QIVO_API uint64_t CQIV_aVarCeil(uint64_t x);
QIVO_API uint64_t CQIV_aVarFloor(uint64_t x);
QIVO_API uint64_t CQIV_aVarTrunc(uint64_t x);
// Halves away from zero: trunc(x + copysign(0.49999999999999994, x)).
QIVO_API uint64_t CQIV_aVarRound(uint64_t x);
// The current rounding mode; nearbyint never raises the inexact flag.
QIVO_API uint64_t CQIV_aVarRint(uint64_t x);
QIVO_API uint64_t CQIV_aVarNearbyint(uint64_t x);

QIVO_API void CQIV_iVarCeil(const double* x, const double* result);
QIVO_API void CQIV_iVarFloor(const double* x, const double* result);
QIVO_API void CQIV_iVarTrunc(const double* x, const double* result);
QIVO_API void CQIV_iVarRound(const double* x, const double* result);
QIVO_API void CQIV_iVarRint(const double* x, const double* result);
QIVO_API void CQIV_iVarNearbyint(const double* x, const double* result);
