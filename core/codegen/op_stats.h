// Operation statistics of a code writer: 98 counters, each named in the statistics
// output and returned in this order by the counter-name query.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "flatapi/queries.h"

namespace qivo {

// One entry per counter, in counter order. The list is the single source of the
// enumerators and of their printed names, so the two can never drift apart.
#define QIVO_OP_STATS(X)                                                                     \
    X(ARRAY_VAL_LOAD) X(LOOP_PULSE) X(FIRST_PULSE) X(LOAD_VAL_INDEX) X(LOAD_DVAL_INDEX)       \
    X(LOAD_VAL) X(LOAD_DVAL) X(LOAD_SCALAR_VAL_INDEX) X(LOAD_SCALAR_DVAL_INDEX)              \
    X(LOAD_SCALAR_VAL) X(LOAD_SCALAR_DVAL) X(ADD) X(SUB) X(ONE_OVER) X(MULT) X(DIV) X(MINUS)  \
    X(SQRT) X(EXP2) X(LOG2) X(CDF) X(UNARY_FUNC) X(BINARY_FUNC) X(EXT_FUNC) X(ASSIGN_REG)     \
    X(ASSIGN_ZERO) X(ASSIGN_INDEX) X(LOAD_CONST) X(ASSIGN_INT) X(SAVE_STACK_INDEX)            \
    X(SAVE_STACK) X(LOAD_STACK_INDEX) X(LOAD_STACK) X(SAVE_DVAL_INDEX) X(SAVE_VAL_INDEX)      \
    X(SAVE_VAL) X(SAVE_DVAL) X(SAVE_SCALAR_VAL) X(SAVE_SCALAR_DVAL) X(SAVE_SCALAR_DVAL_INDEX) \
    X(SAVE_SCALAR_VAL_INDEX) X(ADD_ASSIGN) X(MULTADD_ASSIGN231) X(NMULTADD_ASSIGN231)         \
    X(SUB_ASSIGN) X(AND) X(OR) X(INT_ADD) X(INT_SUB) X(INT_MULT) X(DOUBLE2INT) X(INT2DOUBLE)  \
    X(XOR) X(CMP_GREATER) X(CMP_EQUAL) X(CMP) X(IF_COND) X(IF_ADD_ASSIGN) X(IF_NOT_ADD_ASSIGN) \
    X(LOOKUP_INDEX) X(LOOKUP_INDEX_FROM_CMEM) X(ADD_ASSIGN_INDEX) X(LOWER_BOUND)              \
    X(UNARY_MATH) X(BINARY_MATH) X(CEIL) X(FLOOR) X(TRUNC) X(MATH_exp) X(MATH_sin)           \
    X(MATH_cos) X(MATH_acos) X(MATH_acosh) X(MATH_asin) X(MATH_asinh) X(MATH_atan)           \
    X(MATH_atanh) X(MATH_cbrt) X(MATH_cosh) X(MATH_erf) X(MATH_erfc) X(MATH_expm1) X(MATH_log) \
    X(MATH_log10) X(MATH_log1p) X(MATH_nearbyint) X(MATH_rint) X(MATH_round) X(MATH_sinh)    \
    X(MATH_tan) X(MATH_tanh) X(MATH_pow) X(MATH_atan2) X(MATH_fmod) X(SMAT_VEC_PROD)         \
    X(SMAT_VEC_PROD_ADJ) X(ERROR_CHECKS) X(ERROR_CHECK_STRINGS)

enum OpStat : int {
#define QIVO_OP_STAT_ENUM(name) QIVO_STAT_##name,
    QIVO_OP_STATS(QIVO_OP_STAT_ENUM)
#undef QIVO_OP_STAT_ENUM
    QIVO_LAST_OP  // end marker, no counter
};

inline constexpr std::size_t kNumOpStats = QIVO_LAST_OP;
static_assert(kNumOpStats == kNumOpCounters);
static_assert(QIVO_STAT_UNARY_FUNC == opcounter::kUnaryFunc && QIVO_STAT_EXT_FUNC == opcounter::kExtFunc &&
              QIVO_STAT_UNARY_MATH == opcounter::kUnaryMath && QIVO_STAT_BINARY_MATH == opcounter::kBinaryMath);

using OpStats = std::array<uint64_t, kNumOpStats>;

// The counter names in counter order, then "QIVO_LAST_OP": 99 texts.
extern const char* const kOpStatNames[kNumOpStats + 1];

}  // namespace qivo
