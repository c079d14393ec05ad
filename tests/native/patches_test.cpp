// In-place patches: the rewritten bytes, the fit rule, the counters, the options bit,
// the patch window, and kernels that still compute the right lanes once patched.
#include <gtest/gtest.h>

#include "core/codegen/writer_operations.h"
#include "support/bytes.h"
#include "support/cpu.h"
#include "support/writer.h"

using namespace qivo;
using namespace qivo::test;

namespace {

template <bool Forward>
Bytes opBytes(const Processor<Forward>& w, uint64_t op) {
    const auto& e = w.opHistoryEntry(op);
    return Bytes(e.start, e.end);
}

enum class Patch { SaveStack, LoadStack, Zero, Nop };

struct PatchRow {
    const char* what;
    bool forward;
    int width;
    Patch patch;
    IVar written;  // the operation written as op 0: a store (SaveStack, Nop) or a load
    uint64_t stackSlot;
    const char* before;
    const char* after;  // nullptr: does not fit, unchanged
    OpStat up, down;    // counters moved by the patch
    bool scalar = false;  // the operation is the scalar form of the transfer
};

std::string nops(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += i ? " 90" : "90";
    return s;
}
// vshuff32x4, vaddpd, vpermpd, vaddpd, vpermpd, vaddpd, vmovsd [rsi + 40], xmm1: 44 bytes.
const std::string kScalarAdjointStore8 =
    "62 F3 65 48 23 C3 EE 62 F1 FD 48 58 C3 62 F3 FD 48 01 C8 4E 62 F1 FD 48 58 C9 62 F3 FD 48 01 C1 B1 "
    "62 F1 F5 48 58 C8 C5 FB 11 4E 28";
const std::string kStackStore8 = "62 F1 FD 48 11 5B 02 " + nops(37);
const std::string kNops44 = nops(44);
const std::string kStackLoad8 = "62 F1 FD 48 10 5B 02 " + nops(10);

const PatchRow kPatches[] = {
    {"store slot 10 -> stack 2", true, 4, Patch::SaveStack, {10, 3}, 2, "C5 FD 11 9F 40 01 00 00",
     "C5 FD 11 5B 40 90 90 90", QIVO_STAT_SAVE_STACK, QIVO_STAT_SAVE_VAL},
    {"store slot 2 -> stack 10", true, 4, Patch::SaveStack, {2, 3}, 10, "C5 FD 11 5F 40", nullptr,
     QIVO_STAT_SAVE_STACK, QIVO_STAT_SAVE_VAL},
    {"store slot 2 -> stack 0", false, 4, Patch::SaveStack, {2, 3}, 0, "C5 FD 11 5F 40", "C5 FD 11 1B 90",
     QIVO_STAT_SAVE_STACK, QIVO_STAT_SAVE_VAL},
    {"store slot 2 -> stack 3", true, 4, Patch::SaveStack, {2, 3}, 3, "C5 FD 11 5F 40", "C5 FD 11 5B 60",
     QIVO_STAT_SAVE_STACK, QIVO_STAT_SAVE_VAL},
    {"store slot 10 -> stack 2, 8 lanes", true, 8, Patch::SaveStack, {10, 3}, 2, "62 F1 FD 48 11 5F 0A",
     "62 F1 FD 48 11 5B 02", QIVO_STAT_SAVE_STACK, QIVO_STAT_SAVE_VAL},
    {"value load slot 10 -> stack 2", false, 4, Patch::LoadStack, {10, 0}, 2, "C5 FD 10 9F 40 01 00 00",
     "C5 FD 10 5B 40 90 90 90", QIVO_STAT_LOAD_STACK, QIVO_STAT_LOAD_VAL},
    {"value load slot 1 -> stack 200", false, 4, Patch::LoadStack, {1, 0}, 200, "C5 FD 10 5F 20", nullptr,
     QIVO_STAT_LOAD_STACK, QIVO_STAT_LOAD_VAL},
    {"adjoint load slot 10 -> zero", false, 4, Patch::Zero, {10, 1}, 0, "C5 FD 10 9E 40 01 00 00",
     "C5 E5 57 DB 90 90 90 90", QIVO_STAT_ASSIGN_ZERO, QIVO_STAT_LOAD_DVAL},
    {"adjoint load slot 0 -> zero, 8 lanes", false, 8, Patch::Zero, {0, 1}, 0, "62 F1 FD 48 10 1E",
     "62 F1 E5 48 57 DB", QIVO_STAT_ASSIGN_ZERO, QIVO_STAT_LOAD_DVAL},
    {"store slot 10 -> nops", true, 4, Patch::Nop, {10, 3}, 0, "C5 FD 11 9F 40 01 00 00",
     "90 90 90 90 90 90 90 90", QIVO_LAST_OP, QIVO_STAT_SAVE_VAL},
    {"store slot 10 -> nops, adjoint", false, 4, Patch::Nop, {10, 3}, 0, "C5 FD 11 9F 40 01 00 00",
     "90 90 90 90 90 90 90 90", QIVO_LAST_OP, QIVO_STAT_SAVE_VAL},
    // Longer operations: the absolute form (17 bytes) and a lane sum (44 bytes).
    {"value load slot 2^26 -> stack 2, 8 lanes", false, 8, Patch::LoadStack, {uint64_t(1) << 26, 0}, 2,
     "48 B8 00 00 00 00 01 00 00 00 62 F1 FD 48 10 1C 38", kStackLoad8.c_str(), QIVO_STAT_LOAD_STACK,
     QIVO_STAT_LOAD_VAL},
    {"scalar adjoint store -> stack 2, 8 lanes", true, 8, Patch::SaveStack, {5, 1}, 2, kScalarAdjointStore8.c_str(),
     kStackStore8.c_str(), QIVO_STAT_SAVE_STACK, QIVO_STAT_SAVE_VAL, true},
    {"scalar adjoint store -> nops, 8 lanes", false, 8, Patch::Nop, {5, 1}, 0, kScalarAdjointStore8.c_str(),
     kNops44.c_str(), QIVO_LAST_OP, QIVO_STAT_SAVE_VAL, true},
};

// Writes a register copy, the operation of the row (op 0) and another copy, then
// applies the patch.
template <bool Forward>
void checkPatch(const PatchRow& row, int options) {
    auto w = makeWriter<Forward>(row.width, options);
    w->assign(5, 6);
    const bool store = row.patch == Patch::SaveStack || row.patch == Patch::Nop;
    if (store) row.scalar ? w->saveScalarValue(3, row.written) : w->saveValue(3, row.written);
    else row.scalar ? w->loadScalarValue(3, row.written) : w->loadValue(3, row.written);
    w->assign(5, 6);
    const bool writes = options & kWriteAllOps;
    const Bytes before = blockBytes(*w);
    const OpStats stats = w->opStats();

    bool result = true;
    switch (row.patch) {
        case Patch::SaveStack: result = w->patchSaveStack(0, row.stackSlot); break;
        case Patch::LoadStack: result = w->patchLoadStack(0, 99, row.stackSlot); break;
        case Patch::Zero: result = w->patchZero(0, 99); break;
        case Patch::Nop: w->SaveValueToNop(0); break;
    }
    const std::string where = std::string(row.what) + (writes ? "" : " (options bit clear)");
    // Counters move first, whatever the outcome.
    OpStats expected = stats;
    if (row.up != QIVO_LAST_OP) ++expected[row.up];
    if (expected[row.down]) --expected[row.down];
    EXPECT_EQ(w->opStats(), expected) << where;

    const bool changes = writes && row.after;
    EXPECT_EQ(result, !writes || row.after != nullptr) << where;
    const Bytes after = blockBytes(*w);
    const bool loadWritten = store || writes;
    if (!loadWritten) {
        EXPECT_EQ(after, before) << where;
        return;
    }
    EXPECT_EQ(toHex(opBytes(*w, 0)), changes ? row.after : row.before) << where;
    // Nothing outside the operation moved or changed.
    ASSERT_EQ(after.size(), before.size()) << where;
    const auto& e = w->opHistoryEntry(0);
    const std::size_t from = std::size_t(e.start - w->codeBinStart(0)), to = std::size_t(e.end - w->codeBinStart(0));
    EXPECT_EQ(Bytes(after.begin(), after.begin() + from), Bytes(before.begin(), before.begin() + from)) << where;
    EXPECT_EQ(Bytes(after.begin() + to, after.end()), Bytes(before.begin() + to, before.end())) << where;
    EXPECT_GT(from, 0u);
    EXPECT_LT(to, after.size());
}

}  // namespace

TEST(Patches, BytesFitRuleCountersAndOptionsBit) {
    for (const PatchRow& row : kPatches) {
        for (int options : {kWriteAllOps, 7}) {
            if (row.forward) checkPatch<true>(row, options);
            else checkPatch<false>(row, options);
        }
    }
}

// The same rewrite in the other writer: the replacement always starts at the
// operation's first byte in address order.
TEST(Patches, BothWritersRewriteFromTheOperationsFirstByte) {
    for (const PatchRow& row : kPatches) {
        if (row.forward) checkPatch<false>(row, kWriteAllOps);
        else checkPatch<true>(row, kWriteAllOps);
    }
}

TEST(Patches, LaterPatchRewritesTheSameBytesAgain) {
    auto w = makeWriter<true>();
    w->saveValue(3, IVar{10, 3});
    EXPECT_TRUE(w->patchSaveStack(0, 2));
    EXPECT_TRUE(w->patchSaveStack(0, 0));
    EXPECT_EQ(toHex(opBytes(*w, 0)), "C5 FD 11 1B 90 90 90 90");
    EXPECT_EQ(w->opStats()[QIVO_STAT_SAVE_STACK], 2u);
}

// Only the last 255 operations of the open block can be rewritten; anything older,
// anything not yet written and anything before a block switch is refused untouched.
TEST(Patches, WindowOfTheLast255Operations) {
    auto w = makeWriter<false>();
    w->saveValue(3, IVar{10, 3});  // op 0
    w->saveValue(4, IVar{10, 3});  // op 1
    for (int k = 0; k < 254; ++k) w->assignZero(5);
    ASSERT_EQ(w->opCounter(), 256u);
    const Bytes before = blockBytes(*w);
    const OpStats stats = w->opStats();
    EXPECT_FALSE(w->patchSaveStack(0, 2));
    w->SaveValueToNop(0);
    EXPECT_FALSE(w->patchZero(256, 0));  // not written yet
    EXPECT_EQ(blockBytes(*w), before);
    EXPECT_EQ(w->opStats(), stats);

    EXPECT_TRUE(w->patchSaveStack(1, 2));  // 255 operations back
    EXPECT_EQ(toHex(opBytes(*w, 1)), "C5 FD 11 63 40 90 90 90");

    w->closeOpWindow();
    w->nextCodeBlock();
    w->assignZero(6);
    const OpStats stats2 = w->opStats();
    EXPECT_FALSE(w->patchSaveStack(1, 2));
    EXPECT_FALSE(w->patchZero(255, 0));
    EXPECT_EQ(w->opStats(), stats2);
}

// A block switch without the op-counter jump must not let a patch reach into the closed
// block's released buffer.
TEST(Patches, NoPatchReachesAClosedBlock) {
    auto w = makeWriter<true>();
    w->saveValue(3, IVar{10, 3});
    w->nextCodeBlock();
    const Bytes block0 = blockBytes(*w, 0);
    EXPECT_FALSE(w->patchSaveStack(0, 2));
    EXPECT_EQ(blockBytes(*w, 0), block0);
    EXPECT_TRUE(blockBytes(*w, 1).empty());
}

// Starting the blocks afresh drops the code that the op history described.
TEST(Patches, NoPatchReachesDroppedBlocks) {
    auto w = makeWriter<false>();
    w->saveValue(3, IVar{10, 3});
    w->initCodeBlocks();
    EXPECT_FALSE(w->patchSaveStack(0, 2));
    w->SaveValueToNop(0);
    EXPECT_TRUE(blockBytes(*w).empty());
    EXPECT_EQ(w->opStats()[QIVO_STAT_SAVE_STACK], 0u);
    EXPECT_EQ(w->opStats()[QIVO_STAT_SAVE_VAL], 1u);
}

// A patched load counted under another counter does not wrap that counter around.
TEST(Patches, CounterDecrementStopsAtZero) {
    auto w = makeWriter<false>();
    w->loadValue(3, IVar{10, 0});  // counted as LOAD_VAL
    EXPECT_TRUE(w->patchZero(0, 0));
    EXPECT_EQ(w->opStats()[QIVO_STAT_LOAD_DVAL], 0u);
    EXPECT_EQ(w->opStats()[QIVO_STAT_ASSIGN_ZERO], 1u);
}

// Forward: x is copied to slot 10 through a store that becomes a stack save, and to
// slot 11 through a store that becomes nops. Adjoint: the load of slot 10 becomes a
// stack load and the adjoint load of slot 9 a zeroing; both are saved to adjoint slots.
template <bool Avx512>
void patchedKernels() {
    constexpr int lanes = Avx512 ? 8 : 4;
    auto fwd = makeWriter<true>(lanes);
    auto rev = makeWriter<false>(lanes);
    fwd->loadValue(3, IVar{6, 0});
    const uint64_t stored = fwd->opCounter();
    fwd->saveValue(3, IVar{10, 3});
    const uint64_t dropped = fwd->opCounter();
    fwd->saveValue(3, IVar{11, 3});
    EXPECT_TRUE(fwd->patchSaveStack(stored, 2));
    fwd->SaveValueToNop(dropped);

    rev->saveValue(4, IVar{7, 1});
    rev->saveValue(5, IVar{8, 1});
    const uint64_t valueLoad = rev->opCounter();
    rev->loadValue(4, IVar{10, 0});
    const uint64_t adjointLoad = rev->opCounter();
    rev->loadValue(5, IVar{9, 1});
    EXPECT_TRUE(rev->patchLoadStack(valueLoad, 0, 2));
    EXPECT_TRUE(rev->patchZero(adjointLoad, 0));

    KernelArrays a(16 * lanes, 16 * lanes, 4, 4 * lanes);
    for (int l = 0; l < lanes; ++l) {
        a.values.lane(6, l, lanes) = 0.25 - 1.5 * l;
        a.adjoints.lane(8, l, lanes) = 7.0;
        a.adjoints.lane(9, l, lanes) = 3.0 + l;
    }
    runBlock(*fwd, 0, a);
    runBlock(*rev, 0, a);
    for (int l = 0; l < lanes; ++l) {
        EXPECT_EQ(a.stack.lane(2, l, lanes), 0.25 - 1.5 * l) << "lane " << l;
        EXPECT_EQ(a.values.lane(10, l, lanes), 0.0) << "lane " << l;
        EXPECT_EQ(a.values.lane(11, l, lanes), 0.0) << "lane " << l;
        EXPECT_EQ(a.adjoints.lane(7, l, lanes), 0.25 - 1.5 * l) << "lane " << l;
        EXPECT_EQ(a.adjoints.lane(8, l, lanes), 0.0) << "lane " << l;
    }
}

TEST(Patches, PatchedKernelsComputeTheRightLanes) {
    QIVO_REQUIRE_CPU(false);
    patchedKernels<false>();
}

TEST(Patches, PatchedKernelsComputeTheRightLanes8Lanes) {
    QIVO_REQUIRE_CPU(true);
    patchedKernels<true>();
}
