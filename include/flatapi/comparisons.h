// Recording of comparisons of active doubles into active bools, and of the NaN and
// finiteness tests.
//
// Each comparison is one vcmppd with a predicate chosen so that the kernel's lanes agree
// with the plain C++ comparison, NaN operands included: the ordered predicates are false
// for NaN, and not-equal is the unordered one (true for NaN), as `!=` is. While the
// thread does not record, the index forms return 0 and the address forms do nothing.
#pragma once

#include "flatapi/export.h"

// vcmppd predicates of the comparisons.
namespace qivo {
enum ComparePredicate : int32_t {
    CmpEqualQuiet = 0,         // EQ_OQ: the finiteness test's (x - x) == 0
    CmpLess = 1,               // LT_OS
    CmpLessEqual = 2,          // LE_OS
    CmpUnordered = 3,          // UNORD_Q: the NaN test
    CmpNotEqual = 4,           // NEQ_UQ: true when either operand is NaN
    CmpGreaterEqual = 13,      // GE_OS
    CmpGreater = 14,           // GT_OS
    CmpEqual = 16,             // EQ_OS
};
}  // namespace qivo

// result = (a predicate b) into a new bool variable whose recording-time truth value is
// `plain`, the caller's plain comparison.
QIVO_API uint64_t CQIV_aVarCmp(uint64_t a, uint64_t b, int32_t predicate, bool plain);
// The same into the variable of the result address: a bound address is given the new
// variable (its old one ends), an unbound one is bound to it. The plain result byte is
// the caller's to write.
QIVO_API void CQIV_iVarCmp(const double* a, const double* b, const bool* result, int32_t predicate, bool plain);

// The six comparisons, with their predicate and the plain comparison of the objects'
// values (address forms) or of the variables' recording-time values (index forms).
QIVO_API void CQIV_iVarLess(const double* a, const double* b, const bool* result);
QIVO_API void CQIV_iVarLessEqual(const double* a, const double* b, const bool* result);
QIVO_API void CQIV_iVarEqual(const double* a, const double* b, const bool* result);
QIVO_API void CQIV_iVarNotEqual(const double* a, const double* b, const bool* result);
QIVO_API void CQIV_iVarGreaterEqual(const double* a, const double* b, const bool* result);
QIVO_API void CQIV_iVarGreater(const double* a, const double* b, const bool* result);
QIVO_API uint64_t CQIV_aVarLess(uint64_t a, uint64_t b);
QIVO_API uint64_t CQIV_aVarLessEqual(uint64_t a, uint64_t b);
QIVO_API uint64_t CQIV_aVarEqual(uint64_t a, uint64_t b);
QIVO_API uint64_t CQIV_aVarNotEqual(uint64_t a, uint64_t b);
QIVO_API uint64_t CQIV_aVarGreaterEqual(uint64_t a, uint64_t b);
QIVO_API uint64_t CQIV_aVarGreater(uint64_t a, uint64_t b);

// x is NaN.
QIVO_API void CQIV_iVarIsNan(const double* x, const bool* result);
QIVO_API uint64_t CQIV_aVarIsNan(uint64_t x);
// x is finite: recorded as (x - x) == 0, which is NaN for infinities and NaN.
QIVO_API void CQIV_iVarIsFinite(const double* x, const bool* result);
