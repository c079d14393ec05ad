// Recording of active integers: construction, destruction, assignment, sums, differences,
// products, the comparisons greater-than and equal into active bools, the select of two integers by
// an active bool, and the conversion of an active double to an integer.
//
// An active integer is one signed 64-bit value; its address names its variable in the
// same address map as the doubles, and its variable's value holds the integer's eight
// bytes. In the kernels each lane holds one signed 64-bit integer. Integers carry no
// adjoint. While the thread does not record, everything here returns at once. With option
// slot 15 set, each function first says it cannot serve that mode, then records as usual.
#pragma once

#include <cstdint>

#include "flatapi/export.h"

// Only keep the code-block reserve: the integer becomes a passive variable at its first
// use. The constant form does not read the value either.
QIVO_API void CQIV_iIntVarConstructor(const int64_t* value);
QIVO_API void CQIV_iIntVarConstructorConstant(const int64_t* value, const int64_t* from);
// A new passive variable holding the value; 0 while the thread does not record.
QIVO_API uint64_t CQIV_aIntVarConstructorConstant(int64_t value);

// End of the address's variable in both kernels; the address is unbound. An unbound
// address is first given a passive variable, which then ends.
QIVO_API void CQIV_iIntVarDestructor(const int64_t* value);
// The end of variable `index`; index 0 and ended variables are left alone.
QIVO_API void CQIV_aIntVarDestructor(uint64_t index);

// dst = src: the destination's old variable ends and the destination address names a new
// variable with the source's value and activity. The plain value is the caller's to copy.
QIVO_API void CQIV_iIntVarAssign(const int64_t* source, const int64_t* destination);
// The same by index: the old destination (0: none) ends, and the new variable, returned,
// takes its index. With `move`, and register moves allowed, the source's forward register
// is handed over without code, and the source index reads as its recording-time value.
// A source equal to the destination returns it unchanged.
QIVO_API uint64_t CQIV_aIntVarAssign(uint64_t source, uint64_t oldDestination, bool move);

// The marks of doubles for the integer at the address: made random (its value loaded
// into the forward kernel) and never patched away, or kept for the adjoint kernel
// through the stack area.
QIVO_API void CQIV_iIntVarForceVariable(const int64_t* value);
QIVO_API void CQIV_iIntVarSaveToStack(const int64_t* value);

// Index forms: a new variable holding a + b, a - b or a * b (signed 64-bit, wrapping
// around: the low 64 bits of the product), or the bool a > b (signed) or a == b; random
// when an operand is random, and then computed by the forward kernel lane by lane, to the
// same values. They return 0 while the thread does not record.
QIVO_API uint64_t CQIV_aIntVarAdd(uint64_t a, uint64_t b);
QIVO_API uint64_t CQIV_aIntVarSub(uint64_t a, uint64_t b);
QIVO_API uint64_t CQIV_aIntVarMult(uint64_t a, uint64_t b);
QIVO_API uint64_t CQIV_aIntVarCmpGreater(uint64_t a, uint64_t b);
QIVO_API uint64_t CQIV_aIntVarCmpEqual(uint64_t a, uint64_t b);
// By address: the operands' variables (an unbound address becomes a passive variable);
// the result address is bound to the new variable unless it is bound already.
QIVO_API void CQIV_iIntVarAdd(const int64_t* a, const int64_t* b, const int64_t* result);
QIVO_API void CQIV_iIntVarSub(const int64_t* a, const int64_t* b, const int64_t* result);
QIVO_API void CQIV_iIntVarMult(const int64_t* a, const int64_t* b, const int64_t* result);
QIVO_API void CQIV_iIntVarCmpGreater(const int64_t* a, const int64_t* b, const bool* result);
QIVO_API void CQIV_iIntVarCmpEqual(const int64_t* a, const int64_t* b, const bool* result);

// n = cond ? a : b. Random when any of the three is random, and then the forward kernel
// selects lane by lane, even under a passive condition (unlike the select of doubles,
// which settles a passive condition now). The address form binds the result address
// unless it is bound already.
QIVO_API uint64_t CQIV_aIntVarIf(uint64_t cond, uint64_t a, uint64_t b);
QIVO_API void CQIV_iIntVarIf(const bool* cond, const int64_t* a, const int64_t* b, const int64_t* result);

// result = the double truncated toward zero, into the variable of the result address (an
// unbound one gets a new variable first): random when the double is random, and then
// converted by the forward kernel (4 lanes: to 32 bits, -2^31 for NaN and out of range;
// 8 lanes: to 64 bits); otherwise the recording-time value is the 64-bit truncation, with
// the most negative integer for NaN and out of range.
QIVO_API void CQIV_iIntVarDouble2Int(const double* value, const int64_t* result);
