// Life of recorded active doubles: construction, assignment, destruction, forcing into
// the kernels, stack saves for the adjoint pass, and the work-array slot of a variable.
//
// The address forms (CQIV_i...) take the address of an active object's plain double and
// find its variable through the thread's address map; the index forms (CQIV_a...) take
// variable indices. Everything here acts only while the thread records; otherwise the
// functions return at once (0 where a number is returned).
#pragma once

#include "flatapi/export.h"

// The address's variable; an unbound address gets a new passive variable holding the
// object's value. The uninitialised form marks it as not yet written.
QIVO_API void CQIV_iVarConstructor(const double* value);
QIVO_API void CQIV_iVarConstructorUninitialized(const double* value);
// A constant gets no variable until an operation uses it.
QIVO_API void CQIV_iVarConstructorConstant(const double* value);
// Ends the address's variable, then binds the address to a new variable on the caller's
// work-array slot (a double index when scalar, else a vector slot).
QIVO_API void CQIV_iInitVarWithSpecificAddress(const double* value, bool scalar, uint64_t slot);

// End of a variable's life in both kernels; the address is unbound. Index 0 does nothing.
QIVO_API void CQIV_iVarDestructor(const double* value);
QIVO_API void CQIV_aVarDestructor(uint64_t index);

// dst = src as a new variable, ending the old destination (0: none); returns the new
// index, or src itself when src and the old destination are the same. With move (and
// option slot 1) the source's registers are handed over instead of copied; the source
// index then reads as its recording-time value, without derivatives.
QIVO_API uint64_t CQIV_aVarAssign(uint64_t source, uint64_t oldDestination, bool move);
// The same by address; the destination address is bound to the new variable. The plain
// value is the caller's to copy.
QIVO_API void CQIV_iVarAssign(const double* source, const double* destination, bool move);

// Makes the variable random: its value lives in the forward kernel from here on.
QIVO_API void CQIV_aVarForceVariable(uint64_t index);
QIVO_API void CQIV_iVarForceVariable(const double* value);
// Gives the variable an adjoint; writes no code.
QIVO_API void CQIV_aVarForceDiff(uint64_t index);
QIVO_API void CQIV_iVarForceDiff(const double* value);
// The adjoint kernel will read the value: it is kept in the stack area for it.
QIVO_API void CQIV_aVarSaveToStack(uint64_t index);
QIVO_API void CQIV_iVarSaveToStack(const double* value);

// Work-array slot of the variable (the slot of an earlier input of the same name when it
// was marked under a name already taken), a fresh one when it has lost its own; 0 for
// an unbound address.
QIVO_API uint64_t CQIV_iVarIndex(const double* value);
QIVO_API uint64_t CQIV_aVarIndex(uint64_t index);
// One past the highest variable index used so far; needs a recording, not its flag.
QIVO_API uint64_t CQIV_aVarMaxIndex();
