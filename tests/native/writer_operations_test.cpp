// Writer operations: each method writes its emitter's bytes in both directions and both
// lane counts, counts its counter, brackets itself in the op history when it carries an
// operation number, and honours bit 0x10 of the options word. Kernels written by hand
// through the writers compute the expected lanes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <vector>

#include "core/codegen/writer_operations.h"
#include "support/bytes.h"
#include "support/cpu.h"
#include "support/writer.h"
#include "qivo.h"

using namespace qivo;
using namespace qivo::test;

namespace {

using Stats = std::vector<OpStat>;

// Each row describes one writer method. Its single call is made on a forward (Processor<true>) and
// an adjoint (Processor<false>) writer, and checkRow expects the same bytes from both.
struct OpRow {
    const char* what;
    std::function<void(Processor<true>&)> fwd;
    std::function<void(Processor<false>&)> bwd;
    Stats stats;                          // counters the method bumps by one
    std::function<Bytes(bool)> expected;  // bytes for 4 (false) or 8 (true) lanes
    bool gated;                           // writes nothing while bit 0x10 is clear
    bool bracketed;                       // takes an operation number
};

// The call is stringized for the messages and wrapped in one lambda per direction, so a single
// macro argument drives both writers.
#define CALLS(call) #call, [](Processor<true>& w) { w.call; }, [](Processor<false>& w) { w.call; }
// Bytes given literally.
#define OP(call, stats, avx2, avx512, gated, bracketed) \
    OpRow{CALLS(call), stats, [](bool w8) { return hex(w8 ? avx512 : avx2); }, gated, bracketed}
// Bytes of emitter E with the given operands, both directions checked by emitBoth.
#define OPE(call, stats, E, gated, bracketed, ...)                                                                 \
    OpRow{CALLS(call), stats,                                                                                      \
          [](bool w8) { return w8 ? emitBoth<emit::E, true>(__VA_ARGS__) : emitBoth<emit::E, false>(__VA_ARGS__); }, \
          gated, bracketed}

const Stats kNone{};
// These build a row's counter list from one, two or three counters.
Stats S(OpStat a) { return {a}; }
Stats S(OpStat a, OpStat b) { return {a, b}; }
Stats S(OpStat a, OpStat b, OpStat c) { return {a, b, c}; }

// A function's address becomes the int64 that kMath passes to UnaryDFunc and BinaryDFunc, so the
// expected bytes hold the same address the writer's math call uses.
int64_t addressOf(__m256d (*f)(__m256d)) { return int64_t(reinterpret_cast<uint64_t>(f)); }
int64_t addressOf(__m256d (*f)(__m256d, __m256d)) { return int64_t(reinterpret_cast<uint64_t>(f)); }

// The second IVar field selects the counter. In these rows 1 gives the DVAL form and 0, 2 and 3
// the VAL form, for both loadValue and saveValue. Rows marked gated must write nothing when
// options lack kWriteAllOps.
const OpRow kOps[] = {
    OP(loadValue(3, IVar{2, 0}), S(QIVO_STAT_LOAD_VAL), "C5 FD 10 5F 40", "62 F1 FD 48 10 5F 02", true, true),
    OP(loadValue(3, IVar{2, 1}), S(QIVO_STAT_LOAD_DVAL), "C5 FD 10 5E 40", "62 F1 FD 48 10 5E 02", true, true),
    OP(loadValue(3, IVar{2, 2}), S(QIVO_STAT_LOAD_VAL), "C5 FD 10 5F 40", "62 F1 FD 48 10 5F 02", true, true),
    OP(loadValue(3, IVar{2, 3}), S(QIVO_STAT_LOAD_VAL), "C5 FD 10 5F 40", "62 F1 FD 48 10 5F 02", true, true),
    OP(loadValue(5, IVar{7, 1}), S(QIVO_STAT_LOAD_DVAL), "C5 FD 10 AE E0 00 00 00", "62 F1 FD 48 10 6E 07", true, true),
    OP(saveValue(3, IVar{2, 3}), S(QIVO_STAT_SAVE_VAL), "C5 FD 11 5F 40", "62 F1 FD 48 11 5F 02", false, true),
    OP(saveValue(3, IVar{2, 0}), S(QIVO_STAT_SAVE_VAL), "C5 FD 11 5F 40", "62 F1 FD 48 11 5F 02", false, true),
    OP(saveValue(3, IVar{2, 1}), S(QIVO_STAT_SAVE_DVAL), "C5 FD 11 5E 40", "62 F1 FD 48 11 5E 02", false, true),
    OP(_loadValueVAL(3, 2), S(QIVO_STAT_LOAD_VAL), "C5 FD 10 5F 40", "62 F1 FD 48 10 5F 02", true, false),
    OP(_loadValueDVAL(3, 2), S(QIVO_STAT_LOAD_DVAL), "C5 FD 10 5E 40", "62 F1 FD 48 10 5E 02", true, false),
    OP(_saveValueVAL(3, 2), S(QIVO_STAT_SAVE_VAL), "C5 FD 11 5F 40", "62 F1 FD 48 11 5F 02", false, false),
    OP(_saveValueDVAL(3, 2), S(QIVO_STAT_SAVE_DVAL), "C5 FD 11 5E 40", "62 F1 FD 48 11 5E 02", false, false),
    OP(loadArrayValueVAL(3, 2), S(QIVO_STAT_ARRAY_VAL_LOAD), "C4 C1 7D 10 5B 40", "62 D1 FD 48 10 5B 02", false,
       false),
    OPE(loadScalarValue(3, IVar{2, 0}), S(QIVO_STAT_LOAD_SCALAR_VAL), LoadScalarValueVAL, true, true, 3, 2),
    OPE(loadScalarValue(3, IVar{2, 1}), S(QIVO_STAT_LOAD_SCALAR_DVAL), LoadScalarValueDVAL, true, true, 3, 2),
    OPE(loadScalarValue(3, IVar{2, 3}), S(QIVO_STAT_LOAD_SCALAR_VAL), LoadScalarValueVAL, true, true, 3, 2),
    OPE(saveScalarValue(3, IVar{2, 0}), S(QIVO_STAT_SAVE_SCALAR_VAL), SaveScalarValueVAL, false, true, 3, 2),
    OPE(saveScalarValue(3, IVar{2, 1}), S(QIVO_STAT_SAVE_SCALAR_DVAL), SaveScalarValueDVAL, false, true, 3, 2),
    OPE(_loadScalarValueVAL(3, 17), S(QIVO_STAT_LOAD_SCALAR_VAL), LoadScalarValueVAL, true, false, 3, 17),
    OPE(_loadScalarValueDVAL(3, 17), S(QIVO_STAT_LOAD_SCALAR_DVAL), LoadScalarValueDVAL, true, false, 3, 17),
    OPE(_saveScalarValueVAL(3, 17), S(QIVO_STAT_SAVE_SCALAR_VAL), SaveScalarValueVAL, false, false, 3, 17),
    OPE(_saveScalarValueDVAL(3, 17), S(QIVO_STAT_SAVE_SCALAR_DVAL), SaveScalarValueDVAL, false, false, 3, 17),
    OPE(_loadScalarValueVALIndex(3, 2, -1), S(QIVO_STAT_LOAD_SCALAR_VAL_INDEX), LoadScalarValueVALIndex, true, true, 3,
        2, -1),
    OPE(_loadScalarValueDVALIndex(3, 2, -1), S(QIVO_STAT_LOAD_SCALAR_DVAL_INDEX), LoadScalarValueDVALIndex, true,
        true, 3, 2, -1),
    OPE(saveScalarValueVALIndexLoop(3, 2, 9), S(QIVO_STAT_SAVE_SCALAR_VAL_INDEX), SaveScalarValueVALIndex, false, true,
        3, 2, 9),
    OPE(saveScalarValueDVALIndexLoop(3, 2, 9), S(QIVO_STAT_SAVE_SCALAR_DVAL_INDEX), SaveScalarValueDVALIndex, false,
        true, 3, 2, 9),
    OPE(_saveScalarValueVALIndexLoop(3, 2, 9), S(QIVO_STAT_SAVE_SCALAR_VAL_INDEX), SaveScalarValueVALIndex, false,
        false, 3, 2, 9),
    OPE(_saveScalarValueDVALIndexLoop(3, 2, 9), S(QIVO_STAT_SAVE_SCALAR_DVAL_INDEX), SaveScalarValueDVALIndex, false,
        false, 3, 2, 9),
    OP(_loadValueVALIndex(3, 1, 2), S(QIVO_STAT_LOAD_VAL_INDEX), "4D 6B FE 04 C4 A1 7D 10 5C FF 40",
       "4D 6B FE 08 62 B1 FD 48 10 5C FF 02", true, true),
    OPE(_loadValueDVALIndex(3, -2, 9), S(QIVO_STAT_LOAD_DVAL_INDEX), LoadValueDVALIndex, true, true, 3, -2, 9),
    OPE(saveValueVALIndexLoop(4, 3, 1), S(QIVO_STAT_SAVE_VAL_INDEX), SaveValueVALIndex, false, true, 4, 3, 1),
    OPE(saveValueDVALIndexLoop(4, 3, 1), S(QIVO_STAT_SAVE_DVAL_INDEX), SaveValueDVALIndex, false, true, 4, 3, 1),
    OPE(_saveValueVALIndexLoop(4, 3, 1), S(QIVO_STAT_SAVE_VAL_INDEX), SaveValueVALIndex, false, false, 4, 3, 1),
    OPE(_saveValueDVALIndexLoop(4, 3, 1), S(QIVO_STAT_SAVE_DVAL_INDEX), SaveValueDVALIndex, false, false, 4, 3, 1),
    OP(saveValueStack(3, 2), S(QIVO_STAT_SAVE_STACK), "C5 FD 11 5B 40", "62 F1 FD 48 11 5B 02", false, false),
    OP(loadValueStack(3, 2), S(QIVO_STAT_LOAD_STACK), "C5 FD 10 5B 40", "62 F1 FD 48 10 5B 02", false, false),
    OPE(saveValueStackIndex(5, 2, 7, 99), S(QIVO_STAT_SAVE_STACK_INDEX), SaveValueStackIndex, true, false, 5, 2, 7),
    OPE(loadValueStackIndex(5, 2, 7), S(QIVO_STAT_LOAD_STACK_INDEX), LoadValueStackIndex, true, false, 5, 2, 7),
    OP(varStackPush_not_used(3), kNone, "C4 C1 7D 11 18 49 83 C0 20", "62 D1 FD 48 11 18 49 83 C0 40", true, false),
    OP(varStackPop_not_used(3), kNone, "49 83 E8 20 C4 C1 7D 10 18", "49 83 E8 40 62 D1 FD 48 10 18", true, false),
    OP(_assign(3, 2, 1.5), S(QIVO_STAT_LOAD_CONST), "C4 E2 7D 19 5A 10", "62 F2 FD 48 19 5A 02", false, false),
    OP(_assign(4, 12, 1.5), S(QIVO_STAT_LOAD_CONST), "C4 E2 7D 19 62 60", "62 F2 FD 48 19 62 0C", false, false),
    OP(assignFromCMem(12, 4, 1.5), S(QIVO_STAT_LOAD_CONST), "C4 E2 7D 19 62 60", "62 F2 FD 48 19 62 0C", false,
       false),
    OP(_assignInt(3, 2), S(QIVO_STAT_ASSIGN_INT), "C4 E2 7D 19 5A 10", "62 F2 FD 48 19 5A 02", false, false),
    OPE(_assignIndex(6, 3, 40, 2.0), S(QIVO_STAT_ASSIGN_INDEX), AssignCMemIndex, false, false, 6, 3, 40),
    OPE(assignFromCMemIndex(6, 3, 40, 2.0), S(QIVO_STAT_ASSIGN_INDEX), AssignCMemIndex, false, false, 6, 3, 40),
    OPE(_assignIndex2(6, 3, 5, 40, 2.0), kNone, AssignCMemIndex2, false, false, 6, 3, 5, 40),
    OPE(assignFromCMemIndex2(6, 3, 5, 40, 2.0), kNone, AssignCMemIndex2, false, false, 6, 3, 5, 40),
    OP(assign(3, 4), S(QIVO_STAT_ASSIGN_REG), "C5 FD 10 DC", "62 F1 FD 48 10 DC", false, false),
    OP(assignZero(3), S(QIVO_STAT_ASSIGN_ZERO), "C5 E5 57 DB", "62 F1 E5 48 57 DB", false, true),
    OP(firstPulse(300), S(QIVO_STAT_FIRST_PULSE), "49 C7 C6 2C 01 00 00", "49 C7 C6 2C 01 00 00", false, false),
    OP(firstPulse2(-2), kNone, "49 C7 C5 FE FF FF FF", "49 C7 C5 FE FF FF FF", false, false),
    OP(loopPulse(3, 99), S(QIVO_STAT_LOOP_PULSE), "49 83 C6 03", "49 83 C6 03", false, false),
    OP(breakPoint(), kNone, "CC", "CC", true, false),
    OP(nop(), kNone, "90", "90", true, false),
    OP(ret(), kNone, "C3", "C3", true, false),
    OP(add(3, 4, 5), S(QIVO_STAT_ADD), "C5 E5 58 EC", "62 F1 E5 48 58 EC", true, false),
    OP(add(3, 12, 5), S(QIVO_STAT_ADD), "C4 C1 65 58 EC", "62 D1 E5 48 58 EC", true, false),
    OPE(sub(3, 4, 5), S(QIVO_STAT_SUB), Sub, false, false, 3, 4, 5),
    OPE(mult(3, 4, 5), S(QIVO_STAT_MULT), Mult, false, false, 3, 4, 5),
    OPE(div(3, 4, 5), S(QIVO_STAT_DIV), Div, false, false, 3, 4, 5),
    OPE(oneover(3, 5), S(QIVO_STAT_ONE_OVER), OneOver, false, false, 3, 5),
    OPE(minus(3, 5), S(QIVO_STAT_MINUS), Minus, false, false, 3, 5),
    OPE(sqrt(3, 5), S(QIVO_STAT_SQRT), Sqrt, false, false, 3, 5),
    OPE(floor(3, 5), S(QIVO_STAT_FLOOR), Floor, false, false, 3, 5),
    OPE(ceil(3, 5), S(QIVO_STAT_CEIL), Ceil, false, false, 3, 5),
    OPE(trunc(3, 5), S(QIVO_STAT_TRUNC), Trunc, false, false, 3, 5),
    OPE(addAssign(6, 3), S(QIVO_STAT_ADD_ASSIGN), AddAssign, false, false, 6, 3),
    OPE(subAssign(6, 3), S(QIVO_STAT_SUB_ASSIGN), SubAssign, false, false, 6, 3),
    OPE(multAddAssign231(6, 3, 4), S(QIVO_STAT_MULTADD_ASSIGN231), MultAddAssign231, false, false, 6, 3, 4),
    OPE(nMultAddAssign231(6, 3, 4), S(QIVO_STAT_NMULTADD_ASSIGN231), NMultAddAssign231, false, false, 6, 3, 4),
    OPE(boolAnd(3, 4, 5), S(QIVO_STAT_AND), BoolAnd, false, false, 3, 4, 5),
    OPE(boolOr(3, 4, 5), S(QIVO_STAT_OR), BoolOr, false, false, 3, 4, 5),
    OPE(boolXor(3, 4, 5), S(QIVO_STAT_XOR), BoolXor, false, false, 3, 4, 5),
    OPE(intAdd(3, 4, 5), S(QIVO_STAT_INT_ADD), IntAdd, false, false, 3, 4, 5),
    OPE(intSub(3, 4, 5), S(QIVO_STAT_INT_SUB), IntSub, false, false, 3, 4, 5),
    OPE(intMult(3, 4, 5), S(QIVO_STAT_INT_MULT), IntMult, false, false, 3, 4, 5),
    OPE(intCmpGreater(3, 4, 5), S(QIVO_STAT_CMP_GREATER), IntCmpGreater, false, false, 3, 4, 5),
    OPE(intCmpEqual(3, 4, 5), S(QIVO_STAT_CMP_EQUAL), IntCmpEqual, false, false, 3, 4, 5),
    OPE(cmp(3, 4, 5, 14), S(QIVO_STAT_CMP), Cmp, false, false, 3, 4, 5, 14),
    OPE(ifCond(3, 4, 5, 6), S(QIVO_STAT_IF_COND), IfCond, false, false, 3, 4, 5, 6),
    OPE(ifAddAssign(3, 6, 4), S(QIVO_STAT_IF_ADD_ASSIGN), IfAddAssign, false, false, 3, 6, 4),
    OPE(ifNotAddAssign(3, 6, 4), S(QIVO_STAT_IF_NOT_ADD_ASSIGN), IfNotAddAssign, false, false, 3, 6, 4),
    OPE(double2int(3, 5), S(QIVO_STAT_DOUBLE2INT), Double2Int, false, false, 3, 5),
    OPE(extFuncLinux(5, 6), S(QIVO_STAT_EXT_FUNC), ExtFuncLinux, false, false, 5, 6),
    OPE(extFuncWin(5, 6), S(QIVO_STAT_EXT_FUNC), ExtFuncWin, false, false, 5, 6),
    OPE(exp2(3, 12), S(QIVO_STAT_EXP2), Exp2, false, false, 3, 12),
    OPE(log2(9, 4), S(QIVO_STAT_LOG2), Log2, false, false, 9, 4),
    OPE(cdfnorm(3, 8, 15), S(QIVO_STAT_CDF), CDFNorm, false, false, 3, 8, 15),
};

// The named math functions and a caller's vector function (4 lanes only).
const OpRow kMath[] = {
    OPE(funcCall1Arg(0x12345678, 3, 4, "g"), S(QIVO_STAT_UNARY_FUNC), UnaryDFunc, false, false, 0x12345678, 3, 4),
    OPE(sin(3, 4), S(QIVO_STAT_UNARY_MATH, QIVO_STAT_MATH_sin), UnaryDFunc, false, false,
        addressOf(&CQIV_mm256_sin_pd), 3, 4),
    OPE(sin_code(3, 4), kNone, UnaryDFunc, false, false, addressOf(&CQIV_mm256_sin_pd), 3, 4),
    OPE(exp(5, 5), S(QIVO_STAT_UNARY_MATH, QIVO_STAT_MATH_exp), UnaryDFunc, false, false,
        addressOf(&CQIV_mm256_exp_pd), 5, 5),
    OPE(tanh(12, 3), S(QIVO_STAT_UNARY_MATH, QIVO_STAT_MATH_tanh), UnaryDFunc, false, false,
        addressOf(&CQIV_mm256_tanh_pd), 12, 3),
    OPE(round_code(3, 4), kNone, UnaryDFunc, false, false, addressOf(&CQIV_mm256_round_pd), 3, 4),
    OPE(pow(3, 4, 5), S(QIVO_STAT_BINARY_MATH, QIVO_STAT_MATH_pow, QIVO_STAT_BINARY_FUNC), BinaryDFunc, false, false,
        addressOf(&CQIV_mm256_pow_pd), 3, 4, 5),
    OPE(atan2(3, 4, 5), S(QIVO_STAT_BINARY_MATH, QIVO_STAT_MATH_atan2, QIVO_STAT_BINARY_FUNC), BinaryDFunc, false,
        false, addressOf(&CQIV_mm256_atan2_pd), 3, 4, 5),
    OPE(fmod_code(3, 4, 5), kNone, BinaryDFunc, false, false, addressOf(&CQIV_mm256_fmod_pd), 3, 4, 5),
};

// The check builds a writer of the given direction, width and options and makes the row's one
// call. It then checks the bytes, every counter, the operation counter and, for bracketed rows,
// history entry 0.
template <bool Forward>
void checkRow(const OpRow& row, int width, int options) {
    auto w = makeWriter<Forward>(width, options);
    if constexpr (Forward) row.fwd(*w);
    else row.bwd(*w);
    // Gated rows write only when options carry kWriteAllOps. The tests also pass options 7, which
    // has bit 0x10 clear, so a gated row must leave the block empty there.
    const bool writes = !row.gated || (options & kWriteAllOps);
    const Bytes expected = writes ? row.expected(width == 8) : Bytes{};
    const std::string where = std::string(row.what) + (Forward ? " forward" : " adjoint") +
                              (width == 8 ? " 8 lanes" : " 4 lanes") + " options " + std::to_string(options);
    EXPECT_EQ(toHex(blockBytes(*w)), toHex(expected)) << where;
    // This stops a row whose expected bytes are empty from passing the byte check against a writer
    // that wrote nothing.
    ASSERT_FALSE(expected.empty() && writes) << where;
    // Every counter is checked, not just the listed ones, so a method that bumps an extra counter
    // fails as surely as one that misses its own.
    for (std::size_t k = 0; k < kNumOpStats; ++k) {
        const bool counted = std::find(row.stats.begin(), row.stats.end(), OpStat(k)) != row.stats.end();
        EXPECT_EQ(w->opStats()[k], counted ? 1u : 0u) << where << ": " << kOpStatNames[k];
    }
    // A bracketed method advances the operation counter once; every other method leaves it at
    // zero.
    EXPECT_EQ(w->opCounter(), row.bracketed ? 1u : 0u) << where;
    if (row.bracketed) {
        const auto& e = w->opHistoryEntry(0);
        // The history entry must span exactly the bytes the single call wrote, no more and no
        // less.
        EXPECT_EQ(Bytes(e.start, e.end), blockBytes(*w)) << where;
    }
}

}  // namespace

TEST(WriterOperations, EmitterCounterAndOptionsBitPerMethod) {
    for (const OpRow& row : kOps) {
        for (int width : {4, 8}) {
            // kWriteAllOps and 7 cover the options bit set and clear for every row, in both widths
            // and both directions.
            for (int options : {kWriteAllOps, 7}) {
                checkRow<true>(row, width, options);
                checkRow<false>(row, width, options);
            }
        }
    }
}

// Only width 4 is checked here, because the 8-lane writer throws for these methods, as the next
// test checks.
TEST(WriterOperations, MathFunctionCallsFourLanes) {
    for (const OpRow& row : kMath) {
        for (int options : {kWriteAllOps, 7}) {
            checkRow<true>(row, 4, options);
            checkRow<false>(row, 4, options);
        }
    }
}

// The exported math functions and a caller's vector function compute 4 lanes; an 8-lane
// kernel calling them would get zeros in lanes 4 to 7, so the 8-lane writer refuses and
// writes and counts nothing.
TEST(WriterOperations, MathFunctionsRefusedWithEightLanes) {
    // The three calls cover a named math function, a _code variant and a caller's function address
    // passed to funcCall1Arg.
    auto w = makeWriter<true>(8);
    EXPECT_THROW(w->sin(3, 4), std::domain_error);
    EXPECT_THROW(w->pow_code(3, 4, 5), std::domain_error);
    EXPECT_THROW(w->funcCall1Arg(reinterpret_cast<uint64_t>(&CQIV_mm256_exp2_pd), 3, 4, "f"), std::domain_error);
    // A throwing call leaves neither bytes nor counters behind, so the block stays exactly as it
    // was before the refused call.
    EXPECT_TRUE(blockBytes(*w).empty());
    EXPECT_EQ(w->opStats(), OpStats{});
}

TEST(WriterOperations, VectorStackPushesCountedEvenWhenNotWritten) {
    // With options 0 the gated push and pop write nothing, yet varStackPushes still counts the two
    // pushes, and the pop does not lower the count.
    auto w = makeWriter<true>(4, 0);
    w->varStackPush_not_used(3);
    w->varStackPush_not_used(4);
    w->varStackPop_not_used(4);
    EXPECT_EQ(w->varStackPushes(), 2u);
    EXPECT_TRUE(blockBytes(*w).empty());
}

TEST(WriterOperations, OutOfRangeOperandStillCountsAndBrackets) {
    // The method still counts SAVE_VAL and opens a history entry for register 16, but the entry is
    // empty: start equals end because no bytes were written.
    auto w = makeWriter<false>();
    w->saveValue(16, IVar{2, 3});
    EXPECT_TRUE(blockBytes(*w).empty());
    EXPECT_EQ(w->opStats()[QIVO_STAT_SAVE_VAL], 1u);
    EXPECT_EQ(w->opCounter(), 1u);
    const auto& e = w->opHistoryEntry(0);
    EXPECT_EQ(e.start, e.end);
}

TEST(WriterOperations, BreakPointInAdjointWriterMovesCursorDownOneByte) {
    auto w = makeWriter<false>();
    // The adjoint writer fills its block from the end downward. The one breakpoint byte lands just
    // below codeBinEnd(0), and codeBinStart(0) moves down to it.
    const uint8_t* const top = w->codeBinEnd(0) - 1;
    w->breakPoint();
    EXPECT_EQ(w->bytesLeft(), std::size_t(kTestBlockSize - 1));
    EXPECT_EQ(w->codeBinStart(0), top);
    EXPECT_EQ(*top, 0xCC);
}

TEST(WriterOperations, ConstantAppendedAndLoadedFromItsNewEntry) {
    auto w = makeWriter<true>();
    std::vector<double> c = {0.0, 1.0, 2.0};
    // Given a constants vector, assign and assignInt append the value and load from the new entry.
    // With three entries already present, -2.75 becomes entry 3 and the integer entry 4.
    w->assign(c, 3, -2.75);
    w->assignInt(c, 4, 0x8000000000000001ull);
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[3], -2.75);
    // The integer is stored as raw bits. Comparing through bit_cast shows that no
    // integer-to-double conversion changed the pattern.
    EXPECT_EQ(std::bit_cast<uint64_t>(c[4]), 0x8000000000000001ull);
    EXPECT_EQ(w->opStats()[QIVO_STAT_LOAD_CONST], 1u);
    EXPECT_EQ(w->opStats()[QIVO_STAT_ASSIGN_INT], 1u);
    w->_saveValueVAL(3, 6);
    w->_saveValueVAL(4, 7);

    QIVO_REQUIRE_CPU(false);
    KernelArrays a(32, 32, c.size(), 4);
    // The kernel reads constants from the arrays' own copy, so the two entries appended above are
    // copied into it.
    for (std::size_t k = 0; k < c.size(); ++k) a.constants[k] = c[k];
    runBlock(*w, 0, a);
    for (int l = 0; l < 4; ++l) {
        // Every lane gets the same constant, because the constant is loaded into all lanes of the
        // register.
        EXPECT_EQ(a.values.lane(6, l, 4), -2.75);
        EXPECT_EQ(std::bit_cast<uint64_t>(a.values.lane(7, l, 4)), 0x8000000000000001ull);
    }
}

// The adjoint writer's code runs in the reverse of the order of writing: save, copy,
// load written in that order run as load, copy, save.
template <bool Avx512>
void reverseOrderKernel() {
    constexpr int lanes = Avx512 ? 8 : 4;
    auto w = makeWriter<false>(lanes);
    // These run backwards: load slot 6 into register 3, copy register 3 to register 4, save
    // register 4 to slot 8. Slot 8 ends equal to slot 6 only if that reversed order holds.
    w->_saveValueVAL(4, 8);
    w->assign(4, 3);
    w->_loadValueVAL(3, 6);
    KernelArrays a(16 * lanes, 16 * lanes, 4, 4);
    // Lane l gets 0.5 + l (lane 2 holds 2.5), so a lane moved or dropped in the copy shows up.
    for (int l = 0; l < lanes; ++l) a.values.lane(6, l, lanes) = 0.5 + l;
    runBlock(*w, 0, a);
    for (int l = 0; l < lanes; ++l) EXPECT_EQ(a.values.lane(8, l, lanes), 0.5 + l) << "lane " << l;
}

TEST(WriterOperations, AdjointCodeRunsInReverseOrderOfWriting) {
    QIVO_REQUIRE_CPU(false);
    reverseOrderKernel<false>();
}

TEST(WriterOperations, AdjointCodeRunsInReverseOrderOfWriting8Lanes) {
    QIVO_REQUIRE_CPU(true);
    reverseOrderKernel<true>();
}

// r14 = 2: slot 3 × 2 + 1 = 7 goes to slot 1 × 2 + 10 = 12; after r14 += 1, slot 10 goes
// to slot 13.
TEST(WriterOperations, LoopIndexFormsFollowTheLoopRegister) {
    QIVO_REQUIRE_CPU(false);
    auto w = makeWriter<true>();
    w->firstPulse(2);
    w->_loadValueVALIndex(3, 3, 1);
    w->saveValueVALIndexLoop(3, 1, 10);
    w->loopPulse(1, 0);
    w->_loadValueVALIndex(4, 3, 1);
    w->saveValueVALIndexLoop(4, 1, 10);
    KernelArrays a(64, 64, 4, 4);
    for (int l = 0; l < 4; ++l) {
        a.values.lane(7, l, 4) = 1.0 + l;
        a.values.lane(10, l, 4) = -1.0 - l;
    }
    runBlock(*w, 0, a);
    // If the loop register had stayed at 2, the second load would read slot 7 and write it to slot
    // 12 again, leaving slot 13 without slot 10's lanes.
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(a.values.lane(12, l, 4), 1.0 + l);
        EXPECT_EQ(a.values.lane(13, l, 4), -1.0 - l);
    }
}

// Vector registers other than the result do not survive a call: each result is saved
// and the arguments reloaded.
TEST(WriterOperations, MathCallComputesEveryLane) {
    QIVO_REQUIRE_CPU(false);
    auto w = makeWriter<true>();
    w->_loadValueVAL(3, 6);
    w->sin(3, 4);
    w->_saveValueVAL(4, 7);
    w->_loadValueVAL(3, 6);
    w->_loadValueVAL(5, 8);
    // Base in register 3, exponent in 5 and result in 6, which is why slot 9 is compared with
    // pow(x, y) below.
    w->pow(3, 5, 6);
    w->_saveValueVAL(6, 9);
    KernelArrays a(64, 64, 4, 4);
    const double x[4] = {0.3, -1.7, 2.5, 1e-3}, y[4] = {2.0, 3.0, 0.5, -1.0};
    for (int l = 0; l < 4; ++l) {
        a.values.lane(6, l, 4) = x[l];
        a.values.lane(8, l, 4) = y[l];
    }
    runBlock(*w, 0, a);
    for (int l = 0; l < 4; ++l) {
        // Exact equality holds because the kernel calls the exported vector functions, which match
        // the library lane by lane and bit for bit.
        EXPECT_EQ(a.values.lane(7, l, 4), std::sin(x[l])) << "lane " << l;
        EXPECT_EQ(a.values.lane(9, l, 4), std::pow(x[l], y[l])) << "lane " << l;
    }
}

// z = x·y in the forward kernel; in the adjoint kernel adj x += y·adj z and
// adj y += x·adj z, written backwards as a recording writes them.
template <bool Avx512>
void productKernels() {
    constexpr int lanes = Avx512 ? 8 : 4;
    // These are slot numbers. An IVar second field of 0 reaches the values array and 1 the
    // adjoints, as the counts at the end confirm.
    constexpr uint64_t x = 6, y = 7, z = 8;
    auto fwd = makeWriter<true>(lanes);
    fwd->loadValue(3, IVar{x, 0});
    fwd->loadValue(4, IVar{y, 0});
    fwd->mult(3, 4, 5);
    fwd->saveValue(5, IVar{z, 3});

    auto rev = makeWriter<false>(lanes);
    // Run bottom up, this loads adj z into 5, x into 3 and y into 4. Adj x then goes into 6, gets
    // 4·5 added by multiply-add and is saved; adj y follows the same way in register 7 with x.
    rev->saveValue(7, IVar{y, 1});
    rev->multAddAssign231(7, 3, 5);
    rev->loadValue(7, IVar{y, 1});
    rev->saveValue(6, IVar{x, 1});
    rev->multAddAssign231(6, 4, 5);
    rev->loadValue(6, IVar{x, 1});
    rev->loadValue(4, IVar{y, 0});
    rev->loadValue(3, IVar{x, 0});
    rev->loadValue(5, IVar{z, 1});  // written last, runs first

    KernelArrays a(16 * lanes, 16 * lanes, 4, 4);
    const double xs[] = {0.3, -1.7, 2.5, 1e-3, 4.0, -0.0, 1e10, -3.25};
    const double ys[] = {2.0, 3.0, -0.5, 7.0, 0.125, 5.0, 1e-10, 9.0};
    for (int l = 0; l < lanes; ++l) {
        a.values.lane(x, l, lanes) = xs[l];
        a.values.lane(y, l, lanes) = ys[l];
        a.adjoints.lane(z, l, lanes) = 1.0 + 0.5 * l;
        // A nonzero starting adjoint for x shows that the kernel adds to it rather than
        // overwriting it.
        a.adjoints.lane(x, l, lanes) = 0.25 * l;  // adjoints already accumulated
    }
    runBlock(*fwd, 0, a);
    runBlock(*rev, 0, a);
    for (int l = 0; l < lanes; ++l) {
        const double seed = 1.0 + 0.5 * l;
        EXPECT_EQ(a.values.lane(z, l, lanes), xs[l] * ys[l]) << "lane " << l;
        // The update is fused, so it is compared with fma and its single rounding. Lane 1 gives
        // 3.0·1.5 + 0.25 = 4.75.
        EXPECT_EQ(a.adjoints.lane(x, l, lanes), std::fma(ys[l], seed, 0.25 * l)) << "lane " << l;
        EXPECT_EQ(a.adjoints.lane(y, l, lanes), xs[l] * seed) << "lane " << l;
    }
    EXPECT_EQ(fwd->opStats()[QIVO_STAT_MULT], 1u);
    EXPECT_EQ(rev->opStats()[QIVO_STAT_MULTADD_ASSIGN231], 2u);
    // Three adjoint loads (z, x, y), two value loads (x, y) and two adjoint saves, in the adjoint
    // kernel only.
    EXPECT_EQ(rev->opStats()[QIVO_STAT_LOAD_DVAL], 3u);
    EXPECT_EQ(rev->opStats()[QIVO_STAT_LOAD_VAL], 2u);
    EXPECT_EQ(rev->opStats()[QIVO_STAT_SAVE_DVAL], 2u);
}

TEST(WriterOperations, ProductForwardAndAdjointKernels) {
    QIVO_REQUIRE_CPU(false);
    productKernels<false>();
}

TEST(WriterOperations, ProductForwardAndAdjointKernels8Lanes) {
    QIVO_REQUIRE_CPU(true);
    productKernels<true>();
}

// A scalar input x (one double for every lane) times a vector y: the adjoint kernel
// accumulates adj x += y·adj z over the lanes into the one scalar adjoint.
template <bool Avx512>
void scalarProductKernels() {
    constexpr int lanes = Avx512 ? 8 : 4;
    constexpr uint64_t xEntry = 3, y = 7, z = 8;  // x is the double at entry 3
    auto fwd = makeWriter<true>(lanes);
    fwd->loadScalarValue(3, IVar{xEntry, 0});
    fwd->loadValue(4, IVar{y, 0});
    fwd->mult(3, 4, 5);
    fwd->saveValue(5, IVar{z, 3});

    auto rev = makeWriter<false>(lanes);
    // Run bottom up, this loads adj z into 5 and y into 4, then the scalar adjoint of x into 6. It
    // accumulates y·adj z into 6 and writes the lanes back through the scalar save.
    rev->saveScalarValue(6, IVar{xEntry, 1});
    rev->multAddAssign231(6, 4, 5);
    rev->loadScalarValue(6, IVar{xEntry, 1});
    rev->loadValue(4, IVar{y, 0});
    rev->loadValue(5, IVar{z, 1});

    KernelArrays a(16 * lanes, 16 * lanes, 4, 4);
    const double xv = -1.25, adj0 = 0.5;
    const double ys[] = {0.3, -1.7, 2.5, 1e-3, 4.0, -0.0, 1e10, -3.25};
    a.values[xEntry] = xv;
    a.adjoints[xEntry] = adj0;
    for (int l = 0; l < lanes; ++l) {
        a.values.lane(y, l, lanes) = ys[l];
        a.adjoints.lane(z, l, lanes) = 1.0 + 0.5 * l;
    }
    runBlock(*fwd, 0, a);
    runBlock(*rev, 0, a);
    double t[8];
    for (int l = 0; l < lanes; ++l) {
        EXPECT_EQ(a.values.lane(z, l, lanes), xv * ys[l]) << "lane " << l;
        // The expected value puts the loaded scalar adjoint in lane 0 only and zero in the other
        // lanes, so adj0 enters the sum once rather than once per lane.
        t[l] = std::fma(ys[l], 1.0 + 0.5 * l, l == 0 ? adj0 : 0.0);
    }
    // Floating-point addition is not associative, so the sum follows a fixed pairing. Four lanes
    // give (t0+t1)+(t2+t3); eight lanes first pair lanes four apart, then two apart.
    const double sum = Avx512 ? ((t[0] + t[4]) + (t[2] + t[6])) + ((t[1] + t[5]) + (t[3] + t[7]))
                              : (t[0] + t[1]) + (t[2] + t[3]);
    EXPECT_EQ(a.adjoints[xEntry], sum);
}

TEST(WriterOperations, ScalarInputKernels) {
    QIVO_REQUIRE_CPU(false);
    scalarProductKernels<false>();
}

TEST(WriterOperations, ScalarInputKernels8Lanes) {
    QIVO_REQUIRE_CPU(true);
    scalarProductKernels<true>();
}

namespace {

// The object is the state the callback reaches through its pointer; calls shows the kernel made
// exactly one call.
struct CallbackObject {
    double addend;
    int calls;
};

// The callback reads lanes as values[slot·4 + lane] and adds addend to the four lanes of slot 9,
// leaving the adjoints untouched.
void addToSlotNine(void* object, double* values, double* /*adjoints*/) {
    auto* o = static_cast<CallbackObject*>(object);
    ++o->calls;
    for (int l = 0; l < 4; ++l) values[9 * 4 + l] += o->addend;
}

}  // namespace

// The forward kernel calls the callback whose object and address sit in constant memory;
// vector registers are scratch across the call, so the value goes through the array.
TEST(WriterOperations, ExternalFunctionCallRunsTheCallback) {
    QIVO_REQUIRE_CPU(false);
    CallbackObject object{2.5, 0};
    auto w = makeWriter<true>();
    w->_loadValueVAL(3, 6);
    w->_saveValueVAL(3, 9);
    // Constant entries 1 and 2 are the operands, holding the object pointer and the callback's
    // address, both set below.
    w->extFuncLinux(1, 2);
    w->_loadValueVAL(4, 9);
    w->_saveValueVAL(4, 10);
    KernelArrays a(64, 64, 4, 4);
    // Both pointers go into the double array bit for bit through bit_cast, so the kernel gets the
    // exact address back.
    a.constants[1] = std::bit_cast<double>(reinterpret_cast<uint64_t>(&object));
    a.constants[2] = std::bit_cast<double>(reinterpret_cast<uint64_t>(&addToSlotNine));
    for (int l = 0; l < 4; ++l) a.values.lane(6, l, 4) = 0.5 * l;
    runBlock(*w, 0, a);
    EXPECT_EQ(object.calls, 1);
    // Slot 10 holds the copy made after the call, so it shows the callback's addition: lane 2
    // gives 1.0 + 2.5 = 3.5.
    for (int l = 0; l < 4; ++l) EXPECT_EQ(a.values.lane(10, l, 4), 0.5 * l + 2.5) << "lane " << l;
}
