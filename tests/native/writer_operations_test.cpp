// Writer operations: each method writes its emitter's bytes in both directions and both
// lane counts, counts its counter, brackets itself in the op history when it carries an
// operation number, and honours bit 0x10 of the options word. Kernels written by hand
// through the writers compute the expected lanes.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <vector>

#include "core/codegen/writer_operations.h"
#include "support/bytes.h"
#include "support/cpu.h"
#include "support/writer.h"

using namespace qivo;
using namespace qivo::test;

namespace {

constexpr OpStat kNone = QIVO_LAST_OP;

struct OpRow {
    const char* what;
    std::function<void(Processor<true>&)> fwd;
    std::function<void(Processor<false>&)> bwd;
    OpStat stat;
    const char* avx2;
    const char* avx512;
    bool gated;      // writes nothing while bit 0x10 is clear
    bool bracketed;  // takes an operation number
};

#define OP(call, stat, avx2, avx512, gated, bracketed)                                                  \
    OpRow{#call, [](Processor<true>& w) { w.call; }, [](Processor<false>& w) { w.call; }, stat, avx2, avx512, \
          gated, bracketed}

const OpRow kOps[] = {
    OP(loadValue(3, IVar{2, 0}), QIVO_STAT_LOAD_VAL, "C5 FD 10 5F 40", "62 F1 FD 48 10 5F 02", true, true),
    OP(loadValue(3, IVar{2, 1}), QIVO_STAT_LOAD_DVAL, "C5 FD 10 5E 40", "62 F1 FD 48 10 5E 02", true, true),
    OP(loadValue(3, IVar{2, 2}), QIVO_STAT_LOAD_VAL, "C5 FD 10 5F 40", "62 F1 FD 48 10 5F 02", true, true),
    OP(loadValue(3, IVar{2, 3}), QIVO_STAT_LOAD_VAL, "C5 FD 10 5F 40", "62 F1 FD 48 10 5F 02", true, true),
    OP(loadValue(5, IVar{7, 1}), QIVO_STAT_LOAD_DVAL, "C5 FD 10 AE E0 00 00 00", "62 F1 FD 48 10 6E 07", true, true),
    OP(saveValue(3, IVar{2, 3}), QIVO_STAT_SAVE_VAL, "C5 FD 11 5F 40", "62 F1 FD 48 11 5F 02", false, true),
    OP(saveValue(3, IVar{2, 0}), QIVO_STAT_SAVE_VAL, "C5 FD 11 5F 40", "62 F1 FD 48 11 5F 02", false, true),
    OP(saveValue(3, IVar{2, 1}), QIVO_STAT_SAVE_DVAL, "C5 FD 11 5E 40", "62 F1 FD 48 11 5E 02", false, true),
    OP(_loadValueVAL(3, 2), QIVO_STAT_LOAD_VAL, "C5 FD 10 5F 40", "62 F1 FD 48 10 5F 02", true, false),
    OP(_loadValueDVAL(3, 2), QIVO_STAT_LOAD_DVAL, "C5 FD 10 5E 40", "62 F1 FD 48 10 5E 02", true, false),
    OP(_saveValueVAL(3, 2), QIVO_STAT_SAVE_VAL, "C5 FD 11 5F 40", "62 F1 FD 48 11 5F 02", false, false),
    OP(_saveValueDVAL(3, 2), QIVO_STAT_SAVE_DVAL, "C5 FD 11 5E 40", "62 F1 FD 48 11 5E 02", false, false),
    OP(loadArrayValueVAL(3, 2), QIVO_STAT_ARRAY_VAL_LOAD, "C4 C1 7D 10 5B 40", "62 D1 FD 48 10 5B 02", false, false),
    OP(saveValueStack(3, 2), QIVO_STAT_SAVE_STACK, "C5 FD 11 5B 40", "62 F1 FD 48 11 5B 02", false, false),
    OP(loadValueStack(3, 2), QIVO_STAT_LOAD_STACK, "C5 FD 10 5B 40", "62 F1 FD 48 10 5B 02", false, false),
    OP(varStackPush_not_used(3), kNone, "C4 C1 7D 11 18 49 83 C0 20", "62 D1 FD 48 11 18 49 83 C0 40", true, false),
    OP(varStackPop_not_used(3), kNone, "49 83 E8 20 C4 C1 7D 10 18", "49 83 E8 40 62 D1 FD 48 10 18", true, false),
    OP(_assign(3, 2, 1.5), QIVO_STAT_LOAD_CONST, "C4 E2 7D 19 5A 10", "62 F2 FD 48 19 5A 02", false, false),
    OP(_assign(4, 12, 1.5), QIVO_STAT_LOAD_CONST, "C4 E2 7D 19 62 60", "62 F2 FD 48 19 62 0C", false, false),
    OP(assignFromCMem(12, 4, 1.5), QIVO_STAT_LOAD_CONST, "C4 E2 7D 19 62 60", "62 F2 FD 48 19 62 0C", false, false),
    OP(_assignInt(3, 2), QIVO_STAT_ASSIGN_INT, "C4 E2 7D 19 5A 10", "62 F2 FD 48 19 5A 02", false, false),
    OP(assign(3, 4), QIVO_STAT_ASSIGN_REG, "C5 FD 10 DC", "62 F1 FD 48 10 DC", false, false),
    OP(assignZero(3), QIVO_STAT_ASSIGN_ZERO, "C5 E5 57 DB", "62 F1 E5 48 57 DB", false, true),
    OP(breakPoint(), kNone, "CC", "CC", true, false),
    OP(nop(), kNone, "90", "90", true, false),
    OP(ret(), kNone, "C3", "C3", true, false),
};

template <bool Forward>
void checkRow(const OpRow& row, int width, int options) {
    auto w = makeWriter<Forward>(width, options);
    if constexpr (Forward) row.fwd(*w);
    else row.bwd(*w);
    const bool writes = !row.gated || (options & kWriteAllOps);
    const char* expected = writes ? (width == 8 ? row.avx512 : row.avx2) : "";
    const std::string where = std::string(row.what) + (Forward ? " forward" : " adjoint") +
                              (width == 8 ? " 8 lanes" : " 4 lanes") + " options " + std::to_string(options);
    EXPECT_EQ(toHex(blockBytes(*w)), toHex(hex(expected))) << where;
    for (std::size_t k = 0; k < kNumOpStats; ++k) {
        EXPECT_EQ(w->opStats()[k], k == std::size_t(row.stat) ? 1u : 0u) << where << ": " << kOpStatNames[k];
    }
    EXPECT_EQ(w->opCounter(), row.bracketed ? 1u : 0u) << where;
    if (row.bracketed) {
        const auto& e = w->opHistoryEntry(0);
        EXPECT_EQ(Bytes(e.start, e.end), blockBytes(*w)) << where;
    }
}

}  // namespace

TEST(WriterOperations, EmitterCounterAndOptionsBitPerMethod) {
    for (const OpRow& row : kOps) {
        for (int width : {4, 8}) {
            for (int options : {kWriteAllOps, 7}) {
                checkRow<true>(row, width, options);
                checkRow<false>(row, width, options);
            }
        }
    }
}

TEST(WriterOperations, VectorStackPushesCountedEvenWhenNotWritten) {
    auto w = makeWriter<true>(4, 0);
    w->varStackPush_not_used(3);
    w->varStackPush_not_used(4);
    w->varStackPop_not_used(4);
    EXPECT_EQ(w->varStackPushes(), 2u);
    EXPECT_TRUE(blockBytes(*w).empty());
}

TEST(WriterOperations, OutOfRangeOperandStillCountsAndBrackets) {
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
    const uint8_t* const top = w->codeBinEnd(0) - 1;
    w->breakPoint();
    EXPECT_EQ(w->bytesLeft(), std::size_t(kTestBlockSize - 1));
    EXPECT_EQ(w->codeBinStart(0), top);
    EXPECT_EQ(*top, 0xCC);
}

TEST(WriterOperations, ConstantAppendedAndLoadedFromItsNewEntry) {
    auto w = makeWriter<true>();
    std::vector<double> c = {0.0, 1.0, 2.0};
    w->assign(c, 3, -2.75);
    w->assignInt(c, 4, 0x8000000000000001ull);
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[3], -2.75);
    EXPECT_EQ(std::bit_cast<uint64_t>(c[4]), 0x8000000000000001ull);
    EXPECT_EQ(w->opStats()[QIVO_STAT_LOAD_CONST], 1u);
    EXPECT_EQ(w->opStats()[QIVO_STAT_ASSIGN_INT], 1u);
    w->_saveValueVAL(3, 6);
    w->_saveValueVAL(4, 7);

    QIVO_REQUIRE_CPU(false);
    KernelArrays a(32, 32, c.size(), 4);
    for (std::size_t k = 0; k < c.size(); ++k) a.constants[k] = c[k];
    runBlock(*w, 0, a);
    for (int l = 0; l < 4; ++l) {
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
    w->_saveValueVAL(4, 8);
    w->assign(4, 3);
    w->_loadValueVAL(3, 6);
    KernelArrays a(16 * lanes, 16 * lanes, 4, 4);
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
