// Recording of the four arithmetic operations and of in-place addition and subtraction.
//
// Each operation creates its result variable with its recording-time value, writes the
// forward instruction when the result is random, and writes the adjoint updates of the
// operands that carry adjoints. While the thread does not record, the index forms return
// 0 and the address forms do nothing.
#pragma once

#include "flatapi/export.h"

// Index forms: operand indices in, the result's index out. The two flags tell whether an
// operand is a plain number the caller wrapped; no recorder reads them, since a
// constant's variable is simply not random.
QIVO_API uint64_t CQIV_aVarAdd(uint64_t a, uint64_t b, bool aConstant, bool bConstant);
QIVO_API uint64_t CQIV_aVarSub(uint64_t a, uint64_t b, bool aConstant, bool bConstant);
QIVO_API uint64_t CQIV_aVarMult(uint64_t a, uint64_t b, bool aConstant, bool bConstant);
QIVO_API uint64_t CQIV_aVarDiv(uint64_t a, uint64_t b);

// Address forms: the plain doubles of the operands and of the result. An unbound operand
// address becomes a passive variable with the double stored there. The result address
// is bound only when it is not bound yet, so callers pass a fresh temporary and copy it
// into the destination afterwards.
QIVO_API void CQIV_iVarAdd(const double* a, const double* b, const double* result, bool aConstant, bool bConstant);
QIVO_API void CQIV_iVarSub(const double* a, const double* b, const double* result, bool aConstant, bool bConstant);
QIVO_API void CQIV_iVarMult(const double* a, const double* b, const double* result, bool aConstant, bool bConstant);
QIVO_API void CQIV_iVarDiv(const double* a, const double* b, const double* result);

// x += y and x -= y in place (the destination keeps its variable). The caller updates
// the plain value; the next lookup reads it. Where a checkpoint keeps x's old value,
// x += y prints "+= save to snap " and a line end on standard output (x -= y does not).
QIVO_API void CQIV_iVarAddAssign(const double* y, const double* x);
QIVO_API void CQIV_iVarSubAssign(const double* y, const double* x);
// x += y where y is an expiring temporary that nothing recorded later reads: y's adjoint
// is set, not accumulated.
QIVO_API void CQIV_iVarAddAssignR(const double* y, const double* x);
