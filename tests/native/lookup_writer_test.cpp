// The code writers' look-up and search operations (bytes in both directions and widths,
// counters, the entries a search appends, its halving steps) and the allocators' part of
// them: registers holding table elements are stored and released around a look-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/emitters/lookups.h"
#include "support/bytes.h"
#include "support/disasm.h"
#include "support/recording.h"
#include "support/writer.h"

using namespace qivo;
using namespace qivo::test;

namespace {

template <bool Forward, bool Avx512>
void checkLookUps() {
    const int width = Avx512 ? 8 : 4;
    for (int options : {kWriteAllOps, 7}) {
        auto w = makeWriter<Forward>(width, options);
        w->lookupByIndxFromCMem(5, 4, 3, 6);
        w->lookupByIndx(9, 2, 7, 8);
        w->addAssignByIndx(11, 3, 12, 13);
        // Each runs the clamp of its index lanes into register 0 first, in either direction.
        const Bytes expected = concat({emitBoth<emit::ClampIndex, Avx512>(4, 3),
                                       emitBoth<emit::LookUpByIndxFromCMem, Avx512>(5, 0, 6),
                                       emitBoth<emit::ClampIndex, Avx512>(2, 7), emitBoth<emit::LookUpByIndx, Avx512>(9, 0, 8),
                                       emitBoth<emit::ClampIndex, Avx512>(3, 12),
                                       emitBoth<emit::AddAssignByIndx, Avx512>(11, 0, 13)});
        const Bytes got = blockBytes(*w);
        if constexpr (Forward) {
            EXPECT_EQ(toHex(got), toHex(expected)) << options;
        } else {
            // Written backwards: the last operation lies first in address order.
            const Bytes reversedOps = concat({emitBoth<emit::ClampIndex, Avx512>(3, 12),
                                              emitBoth<emit::AddAssignByIndx, Avx512>(11, 0, 13),
                                              emitBoth<emit::ClampIndex, Avx512>(2, 7),
                                              emitBoth<emit::LookUpByIndx, Avx512>(9, 0, 8),
                                              emitBoth<emit::ClampIndex, Avx512>(4, 3),
                                              emitBoth<emit::LookUpByIndxFromCMem, Avx512>(5, 0, 6)});
            EXPECT_EQ(toHex(got), toHex(reversedOps)) << options;
        }
        EXPECT_EQ(w->opStats()[QIVO_STAT_LOOKUP_INDEX_FROM_CMEM], 1u);
        EXPECT_EQ(w->opStats()[QIVO_STAT_LOOKUP_INDEX], 1u);
        EXPECT_EQ(w->opStats()[QIVO_STAT_ADD_ASSIGN_INDEX], 1u);
        EXPECT_EQ(w->opCounter(), 0u);
        EXPECT_THROW(w->lookupByIndx(9, 0, 7, 8), std::invalid_argument);
    }
}

TEST(LookupWriter, LookUpsClampTheirIndexFirst) {
    checkLookUps<true, false>();
    checkLookUps<false, false>();
    checkLookUps<true, true>();
    checkLookUps<false, true>();
}

// The search appends the entry numbers of its first and last table entries and passes the
// byte offset of the first of them and the number of halvings for its size.
TEST(LookupWriter, SearchAppendsItsPairAndHalvesOftenEnough) {
    struct Case {
        int size;
        int steps;
    };
    for (const Case k : {Case{5, 4}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 3}, Case{8, 4}, Case{9, 5}}) {
        for (bool avx512 : {false, true}) {
            auto w = makeWriter<true>(avx512 ? 8 : 4);
            std::vector<uint64_t> c(300, 0);
            w->lowerBound(c, 40, k.size, 3, 4, 5, 6, 7, 8);
            ASSERT_EQ(c.size(), 302u);
            EXPECT_EQ(c[300], 40u);
            EXPECT_EQ(c[301], 40u + uint64_t(k.size) - 1);
            const Bytes want = avx512 ? emitBoth<emit::LowerBound, true>(2400, k.steps, 3, 4, 5, 6, 7, 8)
                                      : emitBoth<emit::LowerBound, false>(2400, k.steps, 3, 4, 5, 6, 7, 8);
            EXPECT_EQ(toHex(blockBytes(*w)), toHex(want)) << k.size;
            EXPECT_EQ(w->opStats()[QIVO_STAT_LOWER_BOUND], 1u);
        }
    }
    // Without bit 0x10 the search counts and appends, and writes nothing.
    auto quiet = makeWriter<true>(4, 7);
    std::vector<uint64_t> c(10, 0);
    quiet->lowerBound(c, 2, 3, 3, 4, 5, 6, 7, 8);
    EXPECT_EQ(c.size(), 12u);
    EXPECT_TRUE(blockBytes(*quiet).empty());
    EXPECT_EQ(quiet->opStats()[QIVO_STAT_LOWER_BOUND], 1u);
    // An empty range has no halving that would end: the result is zeroed instead.
    auto empty = makeWriter<true>(4);
    empty->lowerBound(c, 2, 0, 3, 4, 5, 6, 7, 8);
    EXPECT_EQ(disassembleText(blockBytes(*empty)), "vxorpd ymm4,ymm4,ymm4");
}

// ---- Allocators ---------------------------------------------------------------------------

class LookupAllocators : public ::testing::Test {
protected:
    IForwardCalc& fwd() { return rec_.context().forwardCalc; }
    IReverseCalc& rev() { return rec_.context().reverseCalc; }
    VarInfo& var(uint64_t i) { return rec_.var(i); }
    uint64_t random() {
        const uint64_t i = rec_.context().getNextVarIndex<false, false>(false, 0);
        var(i).isRandom = 1;
        return i;
    }
    std::string slotOf(uint64_t i) {
        std::ostringstream s;
        s << "[rdi+0x" << std::hex << var(i).address * 32 << "]";
        return s.str();
    }
    // A table of the elements' positions appended to constant memory; its first entry.
    uint64_t table(const std::vector<uint64_t>& elements) {
        std::vector<uint64_t>& values = rec_.state().constants.values;
        const uint64_t offset = values.size();
        for (uint64_t e : elements) values.push_back(rec_.state().varAddress(var(e)) * 4);
        return offset;
    }
    template <bool Forward>
    std::vector<std::string> code(std::size_t mark) {
        const Bytes b = Forward ? blockBytes(fwd().writer) : blockBytes(rev().writer);
        return Forward ? disassemble(Bytes(b.begin() + std::ptrdiff_t(mark), b.end()))
                       : disassemble(Bytes(b.begin(), b.end() - std::ptrdiff_t(mark)));
    }

    ScopedRecording rec_;
};

TEST_F(LookupAllocators, ElementRegistersAreStoredWhenModifiedAndReleased) {
    const uint64_t a = random(), b = random(), other = random(), index = random(), result = random();
    const int ra = fwd().reg<VarV, true, false>(var(a), var(a), var(a));  // loaded: clean
    const int rb = fwd().reg<VarV, false, true>(var(b), var(b), var(b));  // computed: dirty
    const int ro = fwd().reg<VarV, false, true>(var(other), var(other), var(other));
    const uint64_t t = table({a, b});
    const std::size_t mark = blockBytes(fwd().writer).size();
    fwd().lookupByIndx(rec_.state().constants.values, t, 2, var(index), var(result));
    const std::vector<std::string> lines = code<true>(mark);
    ASSERT_GE(lines.size(), 2u);
    // Only b's store, then the index's load, before the clamp and the look-up.
    EXPECT_EQ(lines[0], "vmovupd YMMWORD PTR " + slotOf(b) + ",ymm" + std::to_string(rb));
    EXPECT_EQ(lines[1].rfind("vmovupd ymm", 0), 0u);
    EXPECT_NE(lines[1].find(slotOf(index)), std::string::npos);
    EXPECT_EQ(var(a).fwdReg, 0);
    EXPECT_EQ(var(b).fwdReg, 0);
    EXPECT_EQ(var(other).fwdReg, ro) << "registers of other variables stay";
    EXPECT_TRUE(fwd().isDirty(var(result).fwdReg));
    (void)ra;
}

TEST_F(LookupAllocators, NoStoreWhenNoElementIsInARegister) {
    const uint64_t a = random(), b = random(), index = random(), result = random();
    const uint64_t t = table({a, b});
    fwd().reg<VarI, true, false>(var(index), var(index), var(index));
    const std::size_t mark = blockBytes(fwd().writer).size();
    fwd().lookupByIndx(rec_.state().constants.values, t, 2, var(index), var(result));
    const std::vector<std::string> lines = code<true>(mark);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "mov rax,0x1") << "the clamp comes first";
    for (const std::string& l : lines) EXPECT_EQ(l.find("YMMWORD PTR [rdi"), std::string::npos) << l;
}

TEST_F(LookupAllocators, ElementAdjointRegistersAreReleasedWithTheirLoads) {
    const uint64_t a = random(), b = random(), index = random(), result = random();
    var(a).isDiff = var(b).isDiff = var(result).isDiff = 1;
    // a's adjoint is read by code written so far: its release writes its load.
    const int ra = rev().reg<true, false, VarDV, VarDV, VarDV>(var(a), var(a), var(a));
    const uint64_t t = table({a, b});
    const std::size_t mark = blockBytes(rev().writer).size();
    rev().addAssignByIndx(rec_.state().constants.values, t, 2, var(index), var(result));
    EXPECT_EQ(var(a).revAdjReg, 0);
    const std::vector<std::string> lines = code<false>(mark);
    // In run order the scatter-add comes first and a's load last.
    ASSERT_FALSE(lines.empty());
    std::ostringstream adj;
    adj << "vmovupd ymm" << ra << ",YMMWORD PTR [rsi+0x" << std::hex << var(a).address * 32 << "]";
    EXPECT_EQ(lines.back(), adj.str());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "vaddpd ymm0,ymm" + std::to_string(var(result).revAdjReg) + ",ymm0"),
              lines.end());
}

TEST_F(LookupAllocators, SearchWorksInTheScratchRecordsRegisters) {
    const uint64_t x = random(), result = random();
    std::vector<uint64_t>& values = rec_.state().constants.values;
    const uint64_t t = values.size();
    for (double v : {1.0, 2.0, 3.0, 4.0}) values.push_back(std::bit_cast<uint64_t>(v));
    fwd().lowerBound(values, t, 4, var(x), var(result));
    for (uint64_t k = 0; k < 4; ++k) {
        EXPECT_NE(var(k).fwdReg, 0) << k;
        EXPECT_FALSE(fwd().isDirty(var(k).fwdReg)) << k;
    }
    EXPECT_TRUE(fwd().isDirty(var(result).fwdReg));
    EXPECT_EQ(values.size(), t + 6);
    EXPECT_EQ(values[t + 4], t);
    EXPECT_EQ(values[t + 5], t + 3);
}

}  // namespace
