// Recording of a call of a caller-given vector function of one argument. The function
// takes its argument in ymm0 and returns in ymm0 (the System V convention of __m256d, as
// the vector math functions); the forward kernel calls it by absolute address. The
// result carries no adjoint. It computes 4 lanes: an 8-lane recording that would write the
// call fails instead ("QIVO:Calls of a caller's vector function are available for 4 lanes only").
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "flatapi/export.h"

typedef __m256d (*QIVOVectorFunction)(__m256d);

// Prints "Adding function call to <name>" ("(null)" for a null name). The result's
// recording-time value is lane 0 of function(x in every lane), NaN for a null function;
// the call is written only when x is random, and a null function fails the recording then
// ("the function is missing"). The address form, as every address form, reads the
// result's value from the caller's double at `result` at its next use: the caller stores
// that value there, which the kernels take for the result where x is passive.
QIVO_API uint64_t CQIV_aVarFuncCall1Arg(const char* name, QIVOVectorFunction function, uint64_t x);
QIVO_API void CQIV_iVarFuncCall1Arg(const char* name, QIVOVectorFunction function, const double* x,
                                    const double* result);
