// Recording of active bools: construction, destruction, assignment and the logic
// operations and, or, xor and not.
//
// In the kernels a bool is a lane mask: each 64-bit lane is all ones for true and all
// zeros for false, in a vector register or work-array slot like a double. At recording
// time its truth value is the first byte of the variable's value. Bools carry no adjoint.
//
// The address forms (CQIV_i...) take the address of an active bool's one byte; the index
// forms (CQIV_a...) take variable indices. While the thread does not record, everything
// here returns at once (0 where an index is returned).
#pragma once

#include "flatapi/export.h"

// Only keep the code-block reserve: the byte becomes a passive variable at its first use.
QIVO_API void CQIV_iBoolVarConstructor(const bool* value);
QIVO_API void CQIV_iBoolVarConstructorConstant(const bool* value, const bool* from);
// New passive variables holding a truth value or a double; no code-block check.
QIVO_API uint64_t CQIV_aBoolVarConstructorConstant(bool value);
QIVO_API uint64_t CQIV_aVarConstructorConstant(double value);

// End of a bool variable's life in both kernels; the address form also unbinds the
// address. Index 0 does nothing.
QIVO_API void CQIV_aBoolVarDestructor(uint64_t index);
QIVO_API void CQIV_iBoolVarDestructor(const bool* value);

// dst = src: the destination's old variable ends and the destination address names a
// new variable with the source's truth value and activity. The plain byte is the caller's
// to copy.
QIVO_API void CQIV_iBoolVarAssign(const bool* source, const bool* destination);
// The same by index (old destination 0: none); returns the new destination's index, or
// the source's when source and destination are the same. With move (and option slot 1)
// the source's forward register is handed over instead of copied, and the source index
// reads as its recording-time value.
QIVO_API uint64_t CQIV_aBoolVarAssign(uint64_t source, uint64_t oldDestination, bool move);

// Logic into new bool variables: random when an operand is random.
QIVO_API uint64_t CQIV_aVarAnd(uint64_t a, uint64_t b);
QIVO_API uint64_t CQIV_aVarOr(uint64_t a, uint64_t b);
QIVO_API uint64_t CQIV_aVarXor(uint64_t a, uint64_t b);
QIVO_API uint64_t CQIV_aVarNot(uint64_t a);
// The same by address; the result address is bound to the result unless it is bound
// already. The plain result byte is the caller's to write.
QIVO_API void CQIV_iVarAnd(const bool* a, const bool* b, const bool* result);
QIVO_API void CQIV_iVarOr(const bool* a, const bool* b, const bool* result);
QIVO_API void CQIV_iVarXor(const bool* a, const bool* b, const bool* result);
QIVO_API void CQIV_iVarNot(const bool* a, const bool* result);
