// Recording of lane-wise selects of active values by an active bool, and of assignments
// under the branch mask of recorded branches (see flatapi/branches.h).
//
// While the thread does not record, the index form returns 0 and the address forms do
// nothing.
#pragma once

#include <cstdint>

#include "flatapi/export.h"

// n = cond ? a : b lane by lane, into a new double variable. The adjoint of n reaches a
// in the lanes where cond holds and b in the others; a passive condition is decided now,
// and only the chosen operand is recorded and gets an adjoint.
QIVO_API uint64_t CQIV_aVarIf(uint64_t cond, uint64_t a, uint64_t b);
// The same by address; the result address is bound to the select unless it is bound
// already. The plain result is the caller's to write.
QIVO_API void CQIV_iVarIf(const bool* cond, const double* a, const double* b, const double* result);

// destination = source under the current branch mask: the destination's lanes take the
// source where the mask holds and keep their old value elsewhere. `old` is the
// destination's plain value before the assignment. Afterwards the destination's plain
// value is the source's when the mask holds at recording time, else `old`. Without a
// mask in force this is the plain assignment (move as in CQIV_iVarAssign; under a mask
// it is not used).
QIVO_API void CQIV_iVarMaskAssign(const double* source, double* destination, bool move, double old);
QIVO_API void CQIV_iBoolVarMaskAssign(const bool* source, bool* destination, bool old);
QIVO_API void CQIV_iIntVarMaskAssign(const int64_t* source, int64_t* destination, int64_t old);
