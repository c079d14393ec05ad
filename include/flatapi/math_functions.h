// Recording of the elementary math functions.
//
// Index forms take operand indices and return the result's index (0 while the thread does
// not record); address forms take the plain doubles of the operands and of the result,
// and bind the result address unless it is bound already, as the arithmetic recorders do.
// Domain errors are not detected: values follow the platform library (NaN, infinities)
// and derivatives become infinite or NaN at singular points.
//
// Square root, log2, exp2, exp, log, the absolute value and the power x^y of
// CQIV_aVarPow are computed inline in both kernels and so record in 8-lane recordings too;
// every other function calls a 4-lane vector function, which an 8-lane recording refuses
// (it fails with a message).
#pragma once

#include <cstdint>

#include "flatapi/export.h"

QIVO_API uint64_t CQIV_aVarSqrt(uint64_t x);
QIVO_API uint64_t CQIV_aVarLog2(uint64_t x);
QIVO_API uint64_t CQIV_aVarExp2(uint64_t x);
QIVO_API uint64_t CQIV_aVarLog10(uint64_t x);
QIVO_API uint64_t CQIV_aVarSin(uint64_t x);
QIVO_API uint64_t CQIV_aVarCos(uint64_t x);
QIVO_API uint64_t CQIV_aVarTan(uint64_t x);
QIVO_API uint64_t CQIV_aVarAsin(uint64_t x);
QIVO_API uint64_t CQIV_aVarAcos(uint64_t x);
QIVO_API uint64_t CQIV_aVarAtan(uint64_t x);
QIVO_API uint64_t CQIV_aVarSinh(uint64_t x);
QIVO_API uint64_t CQIV_aVarCosh(uint64_t x);
QIVO_API uint64_t CQIV_aVarTanh(uint64_t x);
QIVO_API uint64_t CQIV_aVarAsinh(uint64_t x);
QIVO_API uint64_t CQIV_aVarAcosh(uint64_t x);
QIVO_API uint64_t CQIV_aVarAtanh(uint64_t x);
QIVO_API uint64_t CQIV_aVarErf(uint64_t x);
QIVO_API uint64_t CQIV_aVarErfc(uint64_t x);
QIVO_API uint64_t CQIV_aVarCbrt(uint64_t x);
QIVO_API uint64_t CQIV_aVarExpm1(uint64_t x);
QIVO_API uint64_t CQIV_aVarLog1p(uint64_t x);
// e^x, computed in the kernel as 2^(x·log2 e) corrected for the rounding of x·log2 e.
QIVO_API uint64_t CQIV_aVarExp(uint64_t x);
// ln x, recorded as log2 x times a constant ln 2; its recording-time value is
// log2(x)·ln 2.
QIVO_API uint64_t CQIV_aVarLog(uint64_t x);

QIVO_API void CQIV_iVarSqrt(const double* x, const double* result);
QIVO_API void CQIV_iVarLog2(const double* x, const double* result);
QIVO_API void CQIV_iVarExp2(const double* x, const double* result);
QIVO_API void CQIV_iVarLog10(const double* x, const double* result);
QIVO_API void CQIV_iVarSin(const double* x, const double* result);
QIVO_API void CQIV_iVarCos(const double* x, const double* result);
QIVO_API void CQIV_iVarTan(const double* x, const double* result);
QIVO_API void CQIV_iVarAsin(const double* x, const double* result);
QIVO_API void CQIV_iVarAcos(const double* x, const double* result);
QIVO_API void CQIV_iVarAtan(const double* x, const double* result);
QIVO_API void CQIV_iVarSinh(const double* x, const double* result);
QIVO_API void CQIV_iVarCosh(const double* x, const double* result);
QIVO_API void CQIV_iVarTanh(const double* x, const double* result);
QIVO_API void CQIV_iVarAsinh(const double* x, const double* result);
QIVO_API void CQIV_iVarAcosh(const double* x, const double* result);
QIVO_API void CQIV_iVarAtanh(const double* x, const double* result);
QIVO_API void CQIV_iVarErf(const double* x, const double* result);
QIVO_API void CQIV_iVarErfc(const double* x, const double* result);
QIVO_API void CQIV_iVarCbrt(const double* x, const double* result);
QIVO_API void CQIV_iVarExpm1(const double* x, const double* result);
QIVO_API void CQIV_iVarLog1p(const double* x, const double* result);
QIVO_API void CQIV_iVarExp(const double* x, const double* result);
QIVO_API void CQIV_iVarLog(const double* x, const double* result);

// x^y, for every x and y. A constant exponent without an adjoint records a square root
// (0.5), a copy (1), the constant 1 (0) or, for another integer up to 64 in magnitude,
// products by binary powering (of 1/x when negative), within 2|y| ulp of pow. Any other
// exponent is computed as 2^(y·log2|x|) with pow's special cases lane by lane, and the
// derivatives y·x^(y-1) and x^y·ln x with it.
QIVO_API uint64_t CQIV_aVarPow(uint64_t x, uint64_t y);
QIVO_API void CQIV_iVarPow(const double* x, const double* y, const double* result);
// x^y through the vector pow function, for every x; both adjoints are updated whenever
// either operand carries one.
QIVO_API uint64_t CQIV_aVarPowO(uint64_t x, uint64_t y);
QIVO_API uint64_t CQIV_aVarAtan2(uint64_t a, uint64_t b);
QIVO_API void CQIV_iVarAtan2(const double* a, const double* b, const double* result);
// fmod(a, b): d/da = 1, d/db = -(the integer quotient rounded toward zero).
QIVO_API uint64_t CQIV_aVarFmod(uint64_t a, uint64_t b);
QIVO_API void CQIV_iVarFmod(const double* a, const double* b, const double* result);

// |x|, bit for bit as fabs; the derivative is the sign of x (+1 at +0, -1 at -0).
QIVO_API void CQIV_iVarAbs(const double* x, const double* result);
QIVO_API void CQIV_iVarFabs(const double* x, const double* result);
