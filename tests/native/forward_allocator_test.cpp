// The forward allocator driven directly on hand-made variables: which registers it hands
// out and evicts, which loads and stores it writes (decoded), how it patches the last
// store of a dying value, the stack hand-over, and its bindings across a move of the
// variable table.
#include <gtest/gtest.h>

#include <bit>
#include <sstream>
#include <string>
#include <vector>

#include "support/disasm.h"
#include "support/recording.h"
#include "support/writer.h"

using namespace qivo;
using namespace qivo::test;

namespace {

class ForwardAllocator : public ::testing::Test {
protected:
    explicit ForwardAllocator(OptionList options = {}, int32_t width = 4) : rec_(options, width) {}

    IForwardCalc& calc() { return rec_.context().forwardCalc; }
    VarInfo& var(uint64_t i) { return rec_.var(i); }
    // A new random vector variable with its own slot, as an operation's result is made.
    uint64_t random() {
        const uint64_t i = rec_.context().getNextVarIndex<false, false>(false, 0);
        var(i).isRandom = 1;
        return i;
    }
    uint64_t constant(double c) {
        const uint64_t i = rec_.context().getNextVarIndex<false, false>(false, 0);
        var(i).value = c;
        return i;
    }
    // Byte offset of a variable's vector slot in the values work array.
    std::string slotOf(uint64_t i) {
        std::ostringstream s;
        s << "[rdi+0x" << std::hex << var(i).address * 32 << "]";
        return s.str();
    }
    // The forward code written from byte `mark` on, decoded.
    std::vector<std::string> code(std::size_t mark = 0) {
        const Bytes b = blockBytes(calc().writer);
        return disassemble(Bytes(b.begin() + std::ptrdiff_t(mark), b.end()));
    }
    std::size_t written() { return blockBytes(calc().writer).size(); }
    // Operations bracketed in the op history that write no bytes here.
    void padOps(int n) {
        for (int k = 0; k < n; ++k) calc().writer.assignZero(0);
    }

    ScopedRecording rec_;
};

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(ForwardAllocator, RegistersTakenFromTheTop) {
    std::vector<uint64_t> v;
    for (int k = 0; k < 13; ++k) {
        v.push_back(random());
        EXPECT_EQ((calc().reg<VarV, false, true>(var(v.back()), var(v.back()), var(v.back()))), 15 - k);
    }
    EXPECT_EQ(calc().pool().freeCount(), 0);
    EXPECT_TRUE(code().empty()) << "results are neither loaded nor stored";
}

TEST(ForwardAllocatorWidth, RegistersTakenFromTheTopWithEightLanes) {
    ScopedRecording rec({}, 8);
    IForwardCalc& calc = rec.context().forwardCalc;
    for (int k = 0; k < 29; ++k) {
        const uint64_t i = rec.context().getNextVarIndex<false, false>(false, 0);
        EXPECT_EQ((calc.reg<VarV, false, true>(rec.var(i), rec.var(i), rec.var(i))), 31 - k);
    }
}

TEST_F(ForwardAllocator, BoundVariableWritesNothing) {
    const uint64_t a = random();
    const int r = calc().reg<VarV, true, false>(var(a), var(a), var(a));
    EXPECT_EQ(code(), (Lines{"vmovupd ymm15,YMMWORD PTR " + slotOf(a)}));
    EXPECT_FALSE(calc().isDirty(r)) << "a load never makes a register dirty";
    const std::size_t mark = written();
    EXPECT_EQ((calc().reg<VarV, true, false>(var(a), var(a), var(a))), r);
    EXPECT_FALSE(calc().isDirty(r));
    EXPECT_EQ((calc().reg<VarV, false, true>(var(a), var(a), var(a))), r);
    EXPECT_TRUE(calc().isDirty(r));
    EXPECT_EQ((calc().reg<VarV, true, false>(var(a), var(a), var(a))), r);
    EXPECT_TRUE(calc().isDirty(r)) << "without Dirty the bit keeps its value";
    EXPECT_EQ(written(), mark);
}

// All 13 registers in use; the two least recently used hold the other operands, so the
// third least recently used is evicted, its modified value stored first.
TEST_F(ForwardAllocator, EvictionSkipsTheOtherOperands) {
    std::vector<uint64_t> v;
    for (int k = 0; k < 13; ++k) {
        v.push_back(random());
        calc().reg<VarV, false, true>(var(v.back()), var(v.back()), var(v.back()));
    }
    const std::size_t mark = written();
    const uint64_t w = random();
    const int r = calc().reg<VarV, true, false>(var(w), var(v[0]), var(v[1]));
    EXPECT_EQ(r, 13);  // v[2]'s register
    EXPECT_EQ(var(v[2]).fwdReg, 0);
    EXPECT_EQ(var(w).fwdReg, 13);
    EXPECT_EQ(calc().regInfo(13).var, &var(w));
    EXPECT_EQ(calc().pool().registerOfRank(0), 13);
    EXPECT_EQ(code(mark), (Lines{"vmovupd YMMWORD PTR " + slotOf(v[2]) + ",ymm13", "vmovupd ymm13,YMMWORD PTR " + slotOf(w)}));
    EXPECT_EQ(var(v[2]).fwdSaveOp, calc().writer.opCounter() - 2);
}

// A result evicting a modified value writes only that value's store: the result's
// register is left modified, and a clean value would leave without code.
TEST_F(ForwardAllocator, EvictionForAResultWritesOnlyTheStore) {
    std::vector<uint64_t> v;
    for (int k = 0; k < 13; ++k) {
        v.push_back(random());
        if (k == 1) calc().reg<VarV, true, false>(var(v.back()), var(v.back()), var(v.back()));
        else calc().reg<VarV, false, true>(var(v.back()), var(v.back()), var(v.back()));
    }
    // v[0] is the least recently used and modified; v[1], next, is clean.
    std::size_t mark = written();
    const uint64_t z = random();
    EXPECT_EQ((calc().reg<VarV, false, true>(var(z), var(v[5]), var(v[6]))), 15);
    EXPECT_EQ(var(v[0]).fwdReg, 0);
    EXPECT_EQ(calc().regInfo(15).var, &var(z));
    EXPECT_TRUE(calc().isDirty(15));
    EXPECT_EQ(code(mark), (Lines{"vmovupd YMMWORD PTR " + slotOf(v[0]) + ",ymm15"}));
    EXPECT_EQ(var(v[0]).fwdSaveOp, calc().writer.opCounter() - 1);

    mark = written();
    const uint64_t y = random();
    EXPECT_EQ((calc().reg<VarV, false, true>(var(y), var(z), var(z))), 14);
    EXPECT_EQ(var(v[1]).fwdReg, 0);
    EXPECT_TRUE(calc().isDirty(14)) << "the clean register becomes the result's";
    EXPECT_EQ(written(), mark);
}

// A recording constant comes from constant memory, in its view's type, and joins the
// constant memory the first time.
TEST_F(ForwardAllocator, ConstantsComeFromConstantMemory) {
    Constants& constants = rec_.state().constants;
    const std::size_t before = constants.values.size();
    const uint64_t c = constant(2.5);
    const int r = calc().reg<VarV, true, false>(var(c), var(c), var(c));
    ASSERT_EQ(constants.values.size(), before + 1);
    EXPECT_EQ(constants.values.back(), std::bit_cast<uint64_t>(2.5));
    EXPECT_FALSE(calc().isDirty(r));
    std::ostringstream load;
    load << "vbroadcastsd ymm15,QWORD PTR [rdx+0x" << std::hex << before * 8 << "]";
    EXPECT_EQ(code(), (Lines{load.str()}));

    // A bool true is the all-ones lane mask; an integer its 64 bits.
    const uint64_t b = constant(0.0), i = constant(0.0);
    var(b).value = std::bit_cast<double>(uint64_t(1));
    var(i).value = std::bit_cast<double>(uint64_t(-7));
    calc().reg<VarB, true, false>(var(b), var(b), var(b));
    calc().reg<VarI, true, false>(var(i), var(i), var(i));
    EXPECT_EQ(constants.values[constants.values.size() - 2], ~uint64_t(0));
    EXPECT_EQ(constants.values.back(), uint64_t(-7));
}

TEST_F(ForwardAllocator, SaveRegistersKeepsTheMostRecent) {
    calc().saveRegisters(0);
    EXPECT_TRUE(code().empty());
    // Clean registers leave without code.
    const uint64_t a = random(), b = random();
    calc().reg<VarV, true, false>(var(a), var(a), var(a));
    calc().reg<VarV, true, false>(var(b), var(b), var(b));
    std::size_t mark = written();
    calc().saveRegisters(0);
    EXPECT_EQ(written(), mark);
    EXPECT_EQ(calc().pool().inUse(), 0);
    EXPECT_EQ(var(a).fwdReg + var(b).fwdReg, 0);

    // Dirty ones are stored from the (n+1)-th most recent towards the least recent.
    std::vector<uint64_t> v;
    for (int k = 0; k < 4; ++k) {
        v.push_back(random());
        calc().reg<VarV, false, true>(var(v.back()), var(v.back()), var(v.back()));
    }
    mark = written();
    calc().saveRegisters(1);
    EXPECT_EQ(code(mark), (Lines{"vmovupd YMMWORD PTR " + slotOf(v[2]) + ",ymm13",
                                 "vmovupd YMMWORD PTR " + slotOf(v[1]) + ",ymm14",
                                 "vmovupd YMMWORD PTR " + slotOf(v[0]) + ",ymm15"}));
    EXPECT_EQ(var(v[3]).fwdReg, 12);
    EXPECT_EQ(calc().pool().inUse(), 1);
}

// The last store of a dying value that nothing reads becomes nops while it is one of the
// last 255 operations; 256 operations back it stays.
TEST_F(ForwardAllocator, DyingValueLosesItsRecentLastStore) {
    for (int back : {255, 256}) {
        const uint64_t a = random();
        var(a).allowPatch = 1;
        calc().reg<VarV, false, true>(var(a), var(a), var(a));
        const std::size_t mark = written();
        calc().saveRegisters(0);
        const uint64_t p = var(a).fwdSaveOp;
        ASSERT_EQ(p, calc().writer.opCounter() - 1);
        padOps(back - 1);
        ASSERT_EQ(calc().writer.opCounter() - p, uint64_t(back));
        calc().destruct<VarV>(var(a));
        const Lines stored = code(mark);
        if (back == 255) EXPECT_EQ(stored.front(), "nop") << back;
        else EXPECT_EQ(stored.front(), "vmovupd YMMWORD PTR " + slotOf(a) + ",ymm15") << back;
    }
}

// A value the adjoint kernel reads leaves through the stack area: its last slot store
// becomes the stack store when it may, else a separate stack store is written.
TEST_F(ForwardAllocator, DyingPendingValueGoesToTheStack) {
    const uint64_t a = random(), b = random();
    for (uint64_t i : {a, b}) {
        var(i).allowPatch = 1;
        var(i).pendingStackSave = 1;
        calc().reg<VarV, false, true>(var(i), var(i), var(i));
    }
    calc().saveRegisters(1);  // a stored, b still in its register
    const std::size_t mark = written();
    rec_.state().stackCount = 3;
    calc().destruct<VarV>(var(a));
    EXPECT_EQ(code(0).front(), "vmovupd YMMWORD PTR [rbx+0x60],ymm15") << "the store became the stack store";
    rec_.state().stackCount = 4;
    calc().destruct<VarV>(var(b));
    EXPECT_EQ(code(mark), (Lines{"vmovupd YMMWORD PTR [rbx+0x80],ymm14"}));
    EXPECT_EQ(calc().pool().inUse(), 0);
}

// A dying value the adjoint kernel reads, without a register and with a slot store that
// must stay, passes through the register a binding would take: the highest free one, or
// the least recently used one, evicted. That register ends free and clean, still naming
// the value, and the registers in use keep their ranks.
class ForwardAllocatorDyingUnbound : public ForwardAllocator, public ::testing::WithParamInterface<int> {};

TEST_P(ForwardAllocatorDyingUnbound, ValuePassesThroughTheRegisterABindingWouldTake) {
    const int held = GetParam();
    std::vector<uint64_t> v;
    for (int k = 0; k < held; ++k) {
        v.push_back(random());
        calc().reg<VarV, false, true>(var(v.back()), var(v.back()), var(v.back()));
    }
    std::vector<int> ranks;
    for (int r = 3; r < 16; ++r) ranks.push_back(calc().pool().isFree(r) ? -1 : calc().pool().rank(r));
    const uint64_t a = random();
    var(a).pendingStackSave = 1;  // allowPatch stays 0: the slot's store is kept
    const std::size_t mark = written();
    rec_.state().stackCount = 3;
    calc().destruct<VarV>(var(a));

    const bool evicts = held == 13;
    const int r = evicts ? 15 : 15 - held;
    const std::string y = "ymm" + std::to_string(r);
    Lines expected{"vmovupd " + y + ",YMMWORD PTR " + slotOf(a), "vmovupd YMMWORD PTR [rbx+0x60]," + y};
    if (evicts) expected.insert(expected.begin(), "vmovupd YMMWORD PTR " + slotOf(v[0]) + "," + y);
    EXPECT_EQ(code(mark), expected);
    EXPECT_EQ(var(a).fwdReg, 0);
    EXPECT_TRUE(calc().pool().isFree(r));
    EXPECT_FALSE(calc().isDirty(r));
    EXPECT_EQ(calc().regInfo(r).var, &var(a));
    if (evicts) {
        EXPECT_EQ(var(v[0]).fwdReg, 0);
        ranks[std::size_t(r - 3)] = -1;
    }
    for (int q = 3; q < 16; ++q)
        EXPECT_EQ(calc().pool().isFree(q) ? -1 : calc().pool().rank(q), ranks[std::size_t(q - 3)]) << q;
}

INSTANTIATE_TEST_SUITE_P(FreeOrEvicted, ForwardAllocatorDyingUnbound, ::testing::Values(0, 2, 13));

// Before a register hand-over the stack save never takes over the slot's store: the value
// is loaded from its slot right after.
TEST_F(ForwardAllocator, StackSaveBeforeAHandOverIsASeparateStore) {
    const uint64_t a = random(), n = random();
    var(a).allowPatch = 1;
    var(a).pendingStackSave = 1;
    calc().reg<VarV, false, true>(var(a), var(a), var(a));
    calc().saveRegisters(0);
    const Lines before = code();
    calc().saveValueToStackIfNeeded<VarV>(var(a));
    calc().reAssignRegToNewValue<VarV>(var(n), var(a));
    EXPECT_EQ(code(), (Lines{before[0], "vmovupd ymm15,YMMWORD PTR " + slotOf(a), "vmovupd YMMWORD PTR [rbx],ymm15"}));
    EXPECT_EQ(var(n).fwdReg, 15);
    EXPECT_EQ(var(a).fwdReg, 0);
    EXPECT_TRUE(calc().isDirty(15));
}

TEST_F(ForwardAllocator, HandOverWritesNothingAndKeepsTheRank) {
    const uint64_t a = random(), b = random(), n = random();
    calc().reg<VarV, true, false>(var(a), var(a), var(a));
    calc().reg<VarV, true, false>(var(b), var(b), var(b));
    const std::size_t mark = written();
    calc().reAssignRegToNewValue<VarV>(var(n), var(a));
    EXPECT_EQ(written(), mark);
    EXPECT_EQ(var(n).fwdReg, 15);
    EXPECT_EQ(calc().regInfo(15).var, &var(n));
    EXPECT_EQ(calc().pool().rank(15), 1);
    EXPECT_TRUE(calc().isDirty(15));
}

// A scalar variable's slot is one double: its store writes lane 0 there, never a whole
// vector at a vector slot of that number.
TEST_F(ForwardAllocator, ScalarVariableStoresOneDouble) {
    const uint64_t s = rec_.context().getNextVarIndex<false, false>(true, 0);
    var(s).isRandom = 1;
    calc().reg<VarV, true, true>(var(s), var(s), var(s));
    calc().saveRegisters(0);
    std::ostringstream entry;
    entry << "[rdi+0x" << std::hex << var(s).address * 8 << "]";
    EXPECT_EQ(code(), (Lines{"vbroadcastsd ymm15,QWORD PTR " + entry.str(), "vmovsd QWORD PTR " + entry.str() + ",xmm15"}));
}

TEST_F(ForwardAllocator, LoopPulseFreesRegistersAndSetsTheLoopIndex) {
    const uint64_t a = random(), b = random();
    calc().reg<VarV, false, true>(var(a), var(a), var(a));
    calc().reg<VarV, true, false>(var(b), var(b), var(b));
    const std::size_t mark = written();
    calc().loopPulse(5);
    EXPECT_EQ(code(mark), (Lines{"vmovupd YMMWORD PTR " + slotOf(a) + ",ymm15", "mov r14,0x5"}));
    EXPECT_EQ(calc().pool().inUse(), 0);
    calc().loopPulse(6);
    const std::size_t mark2 = written();
    calc().setLoopRegisters();
    EXPECT_EQ(code(mark2), (Lines{"mov r14,0x6", "mov r13,0x5"}));
}

TEST_F(ForwardAllocator, RegisterDump) {
    const uint64_t x = random(), c = constant(1.5);
    var(x).isDiff = 1;
    calc().reg<VarV, true, false>(var(x), var(x), var(x));
    testing::internal::CaptureStdout();
    calc().printRegistersAndVars({"x", nullptr, "c"}, {&var(x), &var(x), &var(c)});
    std::ostringstream want;
    want << "ymm15 x (null) [rv][diff][avx] 0x" << std::hex << var(x).address * 32 << "\n"
         << " c [avx] 0x" << var(c).address * 32 << " Val : 1.5 0x3ff8000000000000\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), want.str());

    // With no names, one line per register ever bound, also after it is freed.
    calc().saveRegisters(0);
    testing::internal::CaptureStdout();
    calc().printRegistersAndVars({}, {});
    EXPECT_EQ(testing::internal::GetCapturedStdout().substr(0, 6), "ymm15 ");
}

namespace {

// A variable table of one page (option slot 8): it moves while registers are bound.
class ForwardAllocatorSmallTable : public ForwardAllocator {
protected:
    ForwardAllocatorSmallTable() : ForwardAllocator({{VarTableReserve, 8}}) {}
};

}  // namespace

TEST_F(ForwardAllocatorSmallTable, BindingsFollowTheTableWhenItMoves) {
    std::vector<uint64_t> bound;
    for (int k = 0; k < 5; ++k) {
        bound.push_back(random());
        calc().reg<VarV, false, true>(var(bound.back()), var(bound.back()), var(bound.back()));
    }
    const VarInfo* const before = rec_.state().vars.data();
    for (int k = 0; k < 200; ++k) random();
    ASSERT_NE(rec_.state().vars.data(), before) << "the table moved";
    for (uint64_t i : bound) EXPECT_EQ(calc().regInfo(var(i).fwdReg).var, &var(i));
    // Flushing writes every value to its own slot and clears the bindings in the table.
    const std::size_t mark = written();
    calc().saveRegisters(0);
    EXPECT_EQ(code(mark).size(), bound.size());
    for (uint64_t i : bound) EXPECT_EQ(var(i).fwdReg, 0);
}
