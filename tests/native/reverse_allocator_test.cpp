// The adjoint allocator driven directly on hand-made variables. Its code is written
// backwards, so the decoded block reads in run order: what was written last comes first.
// The tests check where loads and stores land relative to the uses, which of them are
// left out, the stack hand-over, the zeroing of adjoints and the loop index moves.
#include <gtest/gtest.h>

#include <bit>
#include <sstream>
#include <string>
#include <vector>

#include "support/cpu.h"
#include "support/disasm.h"
#include "support/kernel.h"
#include "support/recording.h"
#include "support/writer.h"

using namespace qivo;
using namespace qivo::test;

namespace {

using Lines = std::vector<std::string>;

class ReverseAllocator : public ::testing::Test {
protected:
    explicit ReverseAllocator(OptionList options = {}) : rec_(options, 4) {}

    IReverseCalc& calc() { return rec_.context().reverseCalc; }
    VarInfo& var(uint64_t i) { return rec_.var(i); }
    // A random, diff vector variable whose adjoint may be left in a register until the
    // adjoint kernel reads its slot (allowPatch, nothing loaded yet).
    uint64_t diff() {
        const uint64_t i = rec_.context().getNextVarIndex<false, false>(false, 0);
        var(i).isRandom = var(i).isDiff = 1;
        var(i).allowPatch = 1;
        return i;
    }
    // The same for a variable whose adjoint slot is read after the run (an input's).
    uint64_t input() {
        const uint64_t i = diff();
        var(i).adjNotLoaded = 0;
        return i;
    }
    std::string adj(uint64_t i) { return slot("rsi", i); }
    std::string val(uint64_t i) { return slot("rdi", i); }
    std::string slot(const char* base, uint64_t i) {
        std::ostringstream s;
        s << "YMMWORD PTR [" << base << "+0x" << std::hex << var(i).address * 32 << "]";
        return s.str();
    }
    // The adjoint code in run order, of everything written since `mark` bytes.
    Lines code(std::size_t mark = 0) {
        const Bytes b = blockBytes(calc().writer);
        return disassemble(Bytes(b.begin(), b.end() - std::ptrdiff_t(mark)));
    }
    std::size_t written() { return blockBytes(calc().writer).size(); }

    // Requests, as recorders make them for one instruction.
    int adjRead(uint64_t i) { return calc().reg<true, false, VarDV, VarDV, VarDV>(var(i), var(i), var(i)); }
    int adjAccumulate(uint64_t i) { return calc().reg<true, true, VarDV, VarDV, VarDV>(var(i), var(i), var(i)); }
    int adjWrite(uint64_t i) { return calc().reg<false, true, VarDV, VarDV, VarDV>(var(i), var(i), var(i)); }
    int valRead(uint64_t i) { return calc().reg<true, false, VarV, VarDV, VarDV>(var(i), var(i), var(i)); }

    ScopedRecording rec_;
};

}  // namespace

// Read first (in writing order), accumulated later: the write-back is written with the
// accumulation and runs after it, before the read that was written first.
TEST_F(ReverseAllocator, WriteBackRunsAfterTheAccumulationBeforeTheEarlierRead) {
    const uint64_t x = input();
    calc().writer.assign(0, adjRead(x));
    calc().writer.addAssign(adjAccumulate(x), 1);
    calc().loadRegisters(0);
    EXPECT_EQ(code(), (Lines{"vmovupd ymm15," + adj(x), "vaddpd ymm15,ymm1,ymm15", "vmovupd " + adj(x) + ",ymm15",
                             "vmovupd ymm0,ymm15"}));
}

TEST_F(ReverseAllocator, OneWriteBackPerBinding) {
    const uint64_t x = input();
    calc().writer.addAssign(adjAccumulate(x), 1);
    calc().writer.addAssign(adjAccumulate(x), 2);
    calc().loadRegisters(0);
    EXPECT_EQ(code(), (Lines{"vmovupd ymm15," + adj(x), "vaddpd ymm15,ymm2,ymm15", "vaddpd ymm15,ymm1,ymm15",
                             "vmovupd " + adj(x) + ",ymm15"}));
}

// While no load of the slot is written, nothing that runs later reads it: no write-back.
// Once a release has written a load, modifying bindings write it back again.
TEST_F(ReverseAllocator, WriteBackLeftOutUntilTheSlotIsLoaded) {
    const uint64_t x = diff();
    calc().writer.addAssign(adjAccumulate(x), 1);
    calc().loadRegisters(0);
    EXPECT_EQ(code(), (Lines{"vmovupd ymm15," + adj(x), "vaddpd ymm15,ymm1,ymm15"}));
    EXPECT_EQ(var(x).adjNotLoaded, 0);
    const std::size_t mark = written();
    calc().writer.addAssign(adjAccumulate(x), 2);
    EXPECT_EQ(code(mark), (Lines{"vaddpd ymm15,ymm2,ymm15", "vmovupd " + adj(x) + ",ymm15"}));
}

TEST_F(ReverseAllocator, WriteOnlyBindingIsNotLoaded) {
    const uint64_t x = diff();
    calc().writer.assignZero(adjWrite(x));
    calc().loadRegisters(0);
    EXPECT_EQ(code(), (Lines{"vxorpd ymm15,ymm15,ymm15"}));
    EXPECT_EQ(var(x).adjNotLoaded, 1);
}

// A recording constant read by the adjoint code joins the constant memory when bound and
// is loaded from there when released, never from a work-array slot.
TEST_F(ReverseAllocator, ConstantValueComesFromConstantMemory) {
    Constants& constants = rec_.state().constants;
    const std::size_t before = constants.values.size();
    const uint64_t c = rec_.context().getNextVarIndex<false, false>(false, 0);
    var(c).value = -3.5;
    const int r = valRead(c);
    ASSERT_EQ(constants.values.size(), before + 1);
    EXPECT_EQ(constants.values.back(), std::bit_cast<uint64_t>(-3.5));
    EXPECT_EQ(calc().regInfo(r).constIndex, before);
    calc().writer.assign(0, r);
    calc().loadRegisters(0);
    std::ostringstream load;
    load << "vbroadcastsd ymm15,QWORD PTR [rdx+0x" << std::hex << before * 8 << "]";
    EXPECT_EQ(code(), (Lines{load.str(), "vmovupd ymm0,ymm15"}));
}

// Eviction passes over the other operands in the kinds they are bound as: x's value and
// x's adjoint are different bindings.
TEST_F(ReverseAllocator, EvictionSkipsOperandsOfTheirKind) {
    const uint64_t x = diff();
    const int rv = valRead(x);
    const int ra = adjRead(x);
    for (int k = 0; k < 11; ++k) adjRead(diff());
    ASSERT_EQ(calc().pool().freeCount(), 0);
    // x's value is the least recently used, x's adjoint the next: with the value named as
    // an operand, the adjoint's register is the victim.
    const uint64_t y = diff();
    const int r = calc().reg<true, false, VarDV, VarV, VarV>(var(y), var(x), var(x));
    EXPECT_EQ(r, ra);
    EXPECT_EQ(var(x).revValueReg, rv);
    EXPECT_EQ(var(x).revAdjReg, 0);
}

// The single load of a value that the forward kernel keeps in the stack area becomes the
// stack load; a value loaded twice gets a stack load, its write-back and a release.
TEST_F(ReverseAllocator, StackHandOver) {
    const uint64_t a = diff(), b = diff();
    var(a).pendingStackSave = var(b).pendingStackSave = 1;
    calc().writer.assignZero(2);  // operation 0, which is never patched
    calc().writer.assign(0, valRead(a));
    calc().loadRegisters(0);
    rec_.state().stackCount = 2;
    calc().loadFromStackIfNeeded<VarV>(var(a));
    EXPECT_EQ(code(), (Lines{"vmovupd ymm15,YMMWORD PTR [rbx+0x40]", "nop", "nop", "nop", "vmovupd ymm0,ymm15",
                             "vxorpd ymm2,ymm2,ymm2"}));

    const std::size_t mark = written();
    calc().writer.assign(0, valRead(b));
    calc().loadRegisters(0);
    calc().writer.assign(1, valRead(b));
    calc().loadRegisters(0);
    EXPECT_EQ(var(b).revValueLoadCount, 2);
    rec_.state().stackCount = 3;
    calc().loadFromStackIfNeeded<VarV>(var(b));
    EXPECT_EQ(code(mark), (Lines{"vmovupd ymm15,YMMWORD PTR [rbx+0x60]", "vmovupd " + val(b) + ",ymm15",
                                 "vmovupd ymm15," + val(b), "vmovupd ymm1,ymm15", "vmovupd ymm15," + val(b),
                                 "vmovupd ymm0,ymm15"}));
    EXPECT_EQ(calc().pool().inUse(), 0);
}

TEST_F(ReverseAllocator, ZeroInitOfARequestedAdjointNeedsOptionNine) {
    const uint64_t x = diff();
    var(x).adjointRequested = 1;
    rec_.state().options[ZeroInitRequestedAdjoints] = 0;
    calc().zeroInit(var(x));
    EXPECT_TRUE(code().empty());
    rec_.state().options[ZeroInitRequestedAdjoints] = 1;
    calc().zeroInit(var(x));
    EXPECT_EQ(code(), (Lines{"vxorpd ymm15,ymm15,ymm15"}));
}

// The one load of an adjoint becomes its zeroing; with two loads the slot itself is zeroed.
TEST_F(ReverseAllocator, ZeroInitPatchesOnlyASingleLoad) {
    const uint64_t x = diff(), y = diff();
    calc().writer.assign(0, adjRead(x));
    calc().loadRegisters(0);
    calc().zeroInit(var(x));
    EXPECT_EQ(code(), (Lines{"vxorpd ymm15,ymm15,ymm15", "nop", "nop", "nop", "vmovupd ymm0,ymm15"}));

    const std::size_t mark = written();
    calc().writer.assign(0, adjRead(y));
    calc().loadRegisters(0);
    calc().writer.assign(1, adjRead(y));
    calc().loadRegisters(0);
    calc().zeroInit(var(y));
    EXPECT_EQ(code(mark), (Lines{"vxorpd ymm15,ymm15,ymm15", "vmovupd " + adj(y) + ",ymm15", "vmovupd ymm15," + adj(y),
                                 "vmovupd ymm1,ymm15", "vmovupd ymm15," + adj(y), "vmovupd ymm0,ymm15"}));
}

TEST_F(ReverseAllocator, LoopPulsesSetThePreviousIterationsValue) {
    const uint64_t x = input();
    calc().loopPulse(7);
    EXPECT_TRUE(code().empty()) << "the first pulse of a stage writes no move";
    calc().writer.addAssign(adjAccumulate(x), 1);
    calc().loopPulse(8);
    calc().loopPulse(9);
    EXPECT_EQ(code(), (Lines{"mov r14,0x8", "mov r14,0x7", "vmovupd ymm15," + adj(x), "vaddpd ymm15,ymm1,ymm15",
                             "vmovupd " + adj(x) + ",ymm15"}));
    calc().resetLoop();
    const std::size_t mark = written();
    calc().loopPulse(10);
    EXPECT_TRUE(code(mark).empty()) << "a reset opens a new stage";
}

// An adjoint read twice with a release in between, then dying unused: its zeroing must
// reach the slot that the earlier written load (running later) reads, so y' gains
// nothing from a stale slot.
TEST_F(ReverseAllocator, AdjointReadTwiceStartsAtZeroInBothBindings) {
    QIVO_REQUIRE_CPU(false);
    const uint64_t x = diff(), y = input();
    for (int k = 0; k < 2; ++k) {
        const int rx = calc().reg<true, false, VarDV, VarDV, VarDV>(var(x), var(y), var(y));
        const int ry = calc().reg<true, true, VarDV, VarDV, VarDV>(var(y), var(x), var(x));
        calc().writer.addAssign(ry, rx);
        calc().loadRegisters(0);
    }
    calc().zeroInit(var(x));
    const std::size_t n = rec_.state().nextFreeAddress;
    KernelArrays a(n, n, rec_.state().constants.values.size(), 4);
    for (int l = 0; l < 4; ++l) {
        a.adjoints.lane(var(x).address, l, 4) = 7.0;  // left by an earlier variable
        a.adjoints.lane(var(y).address, l, 4) = 1.0 + l;
    }
    runBlock(calc().writer, 0, a);
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(a.adjoints.lane(var(y).address, l, 4), 1.0 + l) << "lane " << l;
        EXPECT_EQ(a.adjoints.lane(var(x).address, l, 4), 0.0) << "lane " << l;
    }
}
