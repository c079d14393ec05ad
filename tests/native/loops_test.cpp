// Recorded loops, break points and the inspection of a recording through the flat API:
// loop pulses give the iterations the same code and the kernels the same results as the
// unrolled recording; break points trap in both kernels; the register print and the
// snapshot queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/codegen/op_stats.h"
#include "support/active_double.h"
#include "support/bytes.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/recording.h"
#include "support/reference.h"

namespace {

using qivo::RecordingContext;
using qivo::test::ADouble;
using qivo::test::bits;
using qivo::test::Bytes;
using qivo::test::KernelRecording;
using qivo::test::ScopedRecording;
using qivo::test::toHex;

// Bytes written so far into the current block of a kernel's writer.
template <class Writer>
std::size_t written(const Writer& w) {
    const uint64_t b = w.numCodeBlocks() - 1;
    return std::size_t(w.codeBinEnd(b) - w.codeBinStart(b));
}
template <class Writer>
Bytes currentBlock(const Writer& w) {
    const uint64_t b = w.numCodeBlocks() - 1;
    return Bytes(w.codeBinStart(b), w.codeBinEnd(b));
}

// The immediates of the r14 moves blanked: iterations that take the same code compare equal.
Bytes blankLoopMoves(Bytes b) {
    for (std::size_t i = 0; i + 7 <= b.size(); ++i)
        if (b[i] == 0x49 && b[i + 1] == 0xC7 && b[i + 2] == 0xC6) std::fill(b.begin() + i + 3, b.begin() + i + 7, 0);
    return b;
}

template <class Vec>
struct LoopResult {
    std::vector<Bytes> forward, reverse;  // per iteration, r14 immediates blanked
    std::vector<double> results;          // outputs, then the adjoints of c and of every x
    uint64_t indexForms = 0;              // forward and adjoint accesses through r14
};

// A loop over n iterations, recorded as the module's active doubles record: c is
// loop-invariant; iteration i reads a new input x_i and yields the output
// y_i = x_i·x_i·c + x_i, whose temporaries die inside the iteration. With pulses, each
// iteration starts with CQIV_LoopPulse(first + i); with `nextBlocks`, every other one
// asks for a new pair of code blocks in its middle. The kernels run with every output's
// adjoint seeded with 1.
template <class Vec>
LoopResult<Vec> recordLoop(int n, bool pulses, uint64_t first, qivo::test::OptionList options = {},
                           bool nextBlocks = false) {
    using Run = qivo::test::BasicKernelRun<Vec>;
    constexpr int lanes = int(sizeof(Vec) / sizeof(double));
    std::vector<ADouble> xs, ys;
    xs.reserve(std::size_t(n));
    ys.reserve(std::size_t(n));
    ADouble c(0.8);
    qivo::test::BasicKernelRecording<Vec> rec(options);
    RecordingContext& ctx = rec.context();
    c.markAsInput();
    std::vector<std::size_t> fwdMarks, revMarks;
    for (int i = 0; i < n; ++i) {
        fwdMarks.push_back(written(ctx.forwardCalc.writer));
        revMarks.push_back(written(ctx.reverseCalc.writer));
        if (pulses) CQIV_LoopPulse(first + uint64_t(i));
        xs.emplace_back(0.1 * i - 0.5);
        xs.back().markAsInput();
        {
            ADouble t = xs.back() * xs.back();
            if (nextBlocks && i % 2) CQIV_NextCodeBlock();
            ADouble u = t * c;
            ys.push_back(u + xs.back());
        }
        ys.back().markAsOutput();
    }
    fwdMarks.push_back(written(ctx.forwardCalc.writer));
    revMarks.push_back(written(ctx.reverseCalc.writer));
    LoopResult<Vec> r;
    const Bytes f = currentBlock(ctx.forwardCalc.writer), b = currentBlock(ctx.reverseCalc.writer);
    // Iterations are cut out of the code when it stayed in one block.
    for (int i = 0; i < n && ctx.forwardCalc.writer.numCodeBlocks() == 1; ++i) {
        r.forward.push_back(blankLoopMoves(Bytes(f.begin() + fwdMarks[i], f.begin() + fwdMarks[i + 1])));
        r.reverse.push_back(
            blankLoopMoves(Bytes(b.end() - std::ptrdiff_t(revMarks[i + 1]), b.end() - std::ptrdiff_t(revMarks[i]))));
    }
    const qivo::OpStats& fs = ctx.forwardCalc.writer.opStats();
    const qivo::OpStats& rs = ctx.reverseCalc.writer.opStats();
    r.indexForms = fs[qivo::QIVO_STAT_LOAD_VAL_INDEX] + fs[qivo::QIVO_STAT_SAVE_VAL_INDEX] +
                   fs[qivo::QIVO_STAT_SAVE_STACK_INDEX] + rs[qivo::QIVO_STAT_LOAD_STACK_INDEX] +
                   rs[qivo::QIVO_STAT_LOAD_DVAL_INDEX] + rs[qivo::QIVO_STAT_SAVE_DVAL_INDEX] +
                   rs[qivo::QIVO_STAT_LOAD_VAL_INDEX];
    std::vector<uint64_t> xSlots, ySlots;
    for (const ADouble& x : xs) xSlots.push_back(x.slot());
    for (const ADouble& y : ys) ySlots.push_back(y.slot());
    const uint64_t cSlot = c.slot();

    Run run(rec.stop());
    const double cLanes[8] = {0.8, -1.3, 2.0, 0.5, 1.5, -0.25, 3.0, -2.0};
    for (int l = 0; l < lanes; ++l) {
        run.value(cSlot, l) = cLanes[l];
        for (int i = 0; i < n; ++i) run.value(xSlots[std::size_t(i)], l) = 0.1 * i - 0.5 + 0.37 * l;
    }
    run.forward();
    run.fillAdjoints(0.0);
    for (uint64_t s : ySlots)
        for (int l = 0; l < lanes; ++l) run.adjoint(s, l) = 1.0;
    run.reverse();
    for (int l = 0; l < lanes; ++l) {
        double dc = 0.0;  // d/dc of the sum of outputs: the sum of x_i²
        for (int i = 0; i < n; ++i) {
            const double x = 0.1 * i - 0.5 + 0.37 * l;
            const double y = run.value(ySlots[std::size_t(i)], l);
            EXPECT_EQ(bits(y), bits(x * x * cLanes[l] + x)) << "y" << i << " lane " << l;
            const double dx = 2 * x * cLanes[l] + 1;
            EXPECT_NEAR(run.adjoint(xSlots[std::size_t(i)], l), dx, 1e-14 * std::max(1.0, std::abs(dx))) << "x" << i;
            dc += x * x;
        }
        EXPECT_NEAR(run.adjoint(cSlot, l), dc, 1e-13 * std::max(1.0, dc)) << "lane " << l;
    }
    for (uint64_t s : ySlots)
        for (int l = 0; l < lanes; ++l) r.results.push_back(run.value(s, l));
    for (int l = 0; l < lanes; ++l) r.results.push_back(run.adjoint(cSlot, l));
    for (uint64_t s : xSlots)
        for (int l = 0; l < lanes; ++l) r.results.push_back(run.adjoint(s, l));
    return r;
}

// What the looped recording's code is expected to show besides its results.
enum class Code { Shared, Plain, Any };

template <class Vec>
void loopMatchesUnrolled(uint64_t first, Code code) {
    constexpr int n = 12;
    const LoopResult<Vec> unrolled = recordLoop<Vec>(n, false, 0);
    const LoopResult<Vec> looped = recordLoop<Vec>(n, true, first);
    ASSERT_EQ(looped.results.size(), unrolled.results.size());
    for (std::size_t i = 0; i < looped.results.size(); ++i)
        EXPECT_EQ(bits(looped.results[i]), bits(unrolled.results[i])) << "result " << i;
    if (code == Code::Shared) {
        // Relations need three iterations of slots that advance evenly (the first
        // iteration's temporaries come from the bump pointer, later ones are reused):
        // from then on every iteration is the same code in both kernels.
        EXPECT_GT(looped.indexForms, 0u);
        for (int i = 5; i < n; ++i) {
            EXPECT_EQ(toHex(looped.forward[std::size_t(i)]), toHex(looped.forward[4])) << "forward iteration " << i;
            EXPECT_EQ(toHex(looped.reverse[std::size_t(i)]), toHex(looped.reverse[4])) << "adjoint iteration " << i;
        }
        // Without pulses the slots are plain: the iterations differ.
        EXPECT_NE(toHex(unrolled.forward[5]), toHex(unrolled.forward[4]));
    } else if (code == Code::Plain) {
        EXPECT_EQ(looped.indexForms, 0u) << "r14 cannot hold the loop values";
    }
}

// An offset as the register print writes it.
std::string hexText(uint64_t x) {
    std::ostringstream s;
    s << std::hex << x;
    return s.str();
}

}  // namespace

TEST(Loops, LoopIterationsShareTheirCodeAndComputeAsUnrolled) {
    QIVO_REQUIRE_CPU(false);
    loopMatchesUnrolled<__m256d>(0, Code::Shared);
}

TEST(Loops, LoopIterationsShareTheirCodeAndComputeAsUnrolled8Lanes) {
    QIVO_REQUIRE_CPU(true);
    loopMatchesUnrolled<__m512d>(0, Code::Shared);
}

// A loop over many code blocks, whose closed blocks are compressed: each block sets the
// loop index registers again.
TEST(Loops, LoopOverManyCompressedBlocksComputesAsUnrolled) {
    QIVO_REQUIRE_CPU(false);
    constexpr int n = 400;
    const qivo::test::OptionList options = {{qivo::CodeBlockSize, 16384}};
    const auto unrolled = recordLoop<__m256d>(n, false, 0, options);
    const auto looped = recordLoop<__m256d>(n, true, 0, options);
    ASSERT_EQ(looped.results.size(), unrolled.results.size());
    for (std::size_t i = 0; i < looped.results.size(); ++i)
        EXPECT_EQ(bits(looped.results[i]), bits(unrolled.results[i])) << "result " << i;
    EXPECT_GT(looped.indexForms, 0u);
    EXPECT_TRUE(looped.forward.empty()) << "the recording spans several blocks";
}

// Blocks asked for between two pulses set the loop index registers like those the
// recording opens itself.
TEST(Loops, BlocksAskedForInsideALoopComputeAsUnrolled) {
    QIVO_REQUIRE_CPU(false);
    constexpr int n = 12;
    const auto unrolled = recordLoop<__m256d>(n, false, 0, {}, true);
    const auto looped = recordLoop<__m256d>(n, true, 0, {}, true);
    ASSERT_EQ(looped.results.size(), unrolled.results.size());
    for (std::size_t i = 0; i < looped.results.size(); ++i)
        EXPECT_EQ(bits(looped.results[i]), bits(unrolled.results[i])) << "result " << i;
    EXPECT_GT(looped.indexForms, 0u);
}

// Loop values that cross the range of the r14 move, lie far beyond it, or are negative
// as signed numbers: the results stay those of the unrolled recording.
TEST(Loops, LargeAndNegativeLoopValuesComputeAsUnrolled) {
    QIVO_REQUIRE_CPU(false);
    struct Case {
        uint64_t first;
        Code code;
    };
    for (const Case c : {Case{(uint64_t(1) << 24) - 6, Code::Any}, Case{uint64_t(1) << 24, Code::Plain},
                         Case{(uint64_t(1) << 31) - 4, Code::Plain}, Case{uint64_t(1) << 40, Code::Plain},
                         Case{~uint64_t(0) - 20, Code::Shared}}) {
        SCOPED_TRACE(c.first);
        loopMatchesUnrolled<__m256d>(c.first, c.code);
    }
}

TEST(Loops, PulsesLoadTheLoopIndexInBothKernels) {
    ScopedRecording rec;
    RecordingContext& c = rec.context();
    const std::size_t f0 = written(c.forwardCalc.writer), r0 = written(c.reverseCalc.writer);
    CQIV_LoopPulse(5);
    CQIV_LoopPulse(5);
    // Forward: two identical moves. Adjoint: the first pulse of a stage writes none, the
    // second the previous iteration's value.
    const Bytes f = currentBlock(c.forwardCalc.writer), r = currentBlock(c.reverseCalc.writer);
    EXPECT_EQ(toHex(Bytes(f.begin() + std::ptrdiff_t(f0), f.end())), "49 C7 C6 05 00 00 00 49 C7 C6 05 00 00 00");
    EXPECT_EQ(toHex(Bytes(r.begin(), r.end() - std::ptrdiff_t(r0))), "49 C7 C6 05 00 00 00");
    CQIV_StopPulses();
    EXPECT_EQ(currentBlock(c.forwardCalc.writer), f);
    EXPECT_EQ(currentBlock(c.reverseCalc.writer), r);
}

TEST(Loops, BreakPointAddsOneTrapToEachKernelAndKeepsTheRegisters) {
    ScopedRecording rec;
    RecordingContext& c = rec.context();
    ADouble x(2.0);
    x.markAsInput();
    ADouble y = x * x;
    const uint8_t xReg = rec.context().getVarRO(x.address()).fwdReg;
    const uint8_t yReg = rec.context().getVarRO(y.address()).fwdReg;
    ASSERT_NE(yReg, 0);
    const Bytes f = currentBlock(c.forwardCalc.writer), r = currentBlock(c.reverseCalc.writer);
    const int64_t freeRegisters = c.forwardCalc.pool().freeCount();
    CQIV_BinaryBreakPoint();
    Bytes f1 = f, r1 = r;
    f1.push_back(0xCC);
    r1.insert(r1.begin(), 0xCC);
    EXPECT_EQ(toHex(currentBlock(c.forwardCalc.writer)), toHex(f1));
    EXPECT_EQ(toHex(currentBlock(c.reverseCalc.writer)), toHex(r1));
    EXPECT_EQ(rec.context().getVarRO(x.address()).fwdReg, xReg);
    EXPECT_EQ(rec.context().getVarRO(y.address()).fwdReg, yReg);
    EXPECT_EQ(c.forwardCalc.pool().freeCount(), freeRegisters);
}

TEST(Loops, BreakPointInTheIntermediateRepresentationModeSaysSoAndIsWritten) {
    ScopedRecording rec({{qivo::UseIR, 1}});
    const std::size_t f0 = written(rec.context().forwardCalc.writer);
    testing::internal::CaptureStdout();
    CQIV_BinaryBreakPoint();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Experimental API Error: Cannot use CQIV_BinaryBreakPoint with UseIR=true\n");
    EXPECT_EQ(written(rec.context().forwardCalc.writer), f0 + 1);
}

// Without a debugger, the trap ends the thread that runs either kernel.
TEST(LoopsDeathTest, KernelsWithABreakPointTrap) {
    QIVO_REQUIRE_CPU(false);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ADouble x(2.0);
    KernelRecording rec;
    x.markAsInput();
    ADouble y = x * x;
    CQIV_BinaryBreakPoint();
    ADouble z = y * x;
    z.markAsOutput();
    qivo::test::KernelRun run(rec.stop());
    EXPECT_EXIT(run.forward(), testing::KilledBySignal(SIGTRAP), "");
    EXPECT_EXIT(run.reverse(), testing::KilledBySignal(SIGTRAP), "");
}

TEST(Loops, CpuStatePrintsTheRegistersAndTheNamedVariablesInOrder) {
    ScopedRecording rec;
    ADouble x(2.0);
    x.markAsInput();
    ADouble y = x * x;  // x in ymm15, y in ymm14
    double k = 2.5;     // bound by the print
    const uint64_t vars = rec.context().nextVarIndex;
    testing::internal::CaptureStdout();
    CQIV_CPUState(nullptr, "x", x.address(), nullptr, y.address(), "none", nullptr, "k", &k, "x again", x.address(),
                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rec.context().nextVarIndex, vars + 1);
    EXPECT_FALSE(CQIV_iVarIsRandom(&k));
    ASSERT_TRUE(rec.context().addressMap.contains(&k));
    const std::string want = "ymm14 [rv][diff][avx] 0x" + hexText(y.slot() * 32) + "\n" +
                             "ymm15 x x again [rv][diff][avx] 0x" + hexText(x.slot() * 32) + "\n" +
                             " k [avx] 0x" + hexText(CQIV_iVarIndex(&k) * 32) + " Val : 2.5 0x4004000000000000\n";
    EXPECT_EQ(out, want);
}

TEST(Loops, SnapshotQueriesListTheBoundVariablesCreatedInARange) {
    ScopedRecording rec;
    ADouble a(1.0), b(2.0);
    a.markAsInput();
    b.markAsInput();
    ADouble p = a * b;
    ADouble q = p - a;
    ADouble s = q * q;
    const std::vector<const double*> bound = {a.address(), b.address(), p.address(), q.address(), s.address()};
    const auto expected = [&](uint64_t from, uint64_t to) {
        std::multiset<int32_t> want;
        for (const auto& [address, index] : rec.context().addressMap) {
            const int64_t at = CQIV_GetVarConstructedAt(static_cast<const double*>(address));
            if (uint64_t(at) >= from && uint64_t(at) <= to) want.insert(int32_t(index));
        }
        return want;
    };
    const uint64_t pAt = uint64_t(CQIV_GetVarConstructedAt(p.address()));
    const uint64_t sAt = uint64_t(CQIV_GetVarConstructedAt(s.address()));
    struct Range {
        uint64_t from, to;
    };
    for (const Range range : {Range{0, ~uint64_t(0)}, Range{pAt, sAt}, Range{pAt, pAt}, Range{sAt + 1, ~uint64_t(0)},
                              Range{sAt, pAt}}) {
        SCOPED_TRACE(std::to_string(range.from) + ".." + std::to_string(range.to));
        const uint64_t n = CQIV_GetNumSnapshotVars(&range.from, &range.to);
        std::vector<int32_t> out(n + 1, -7), again(n + 1, -7);
        CQIV_GetSnapshotVarIndx(&range.from, &range.to, out.data());
        CQIV_GetSnapshotVarIndx(&range.from, &range.to, again.data());
        EXPECT_EQ(out.back(), -7) << "writes exactly the counted elements";
        EXPECT_EQ(out, again) << "the same order each time";
        out.pop_back();
        EXPECT_EQ(std::multiset<int32_t>(out.begin(), out.end()), expected(range.from, range.to));
    }
    const uint64_t from = pAt, to = pAt;
    const uint64_t one = CQIV_GetNumSnapshotVars(&from, &to);
    ASSERT_EQ(one, 1u);
    int32_t index = -1;
    CQIV_GetSnapshotVarIndx(&from, &to, &index);
    EXPECT_EQ(uint64_t(index), rec.context().addressMap.at(p.address()));
    const uint64_t all = 0, last = ~uint64_t(0);
    EXPECT_GE(CQIV_GetNumSnapshotVars(&all, &last), bound.size());
    const uint64_t hi = sAt, lo = pAt;
    EXPECT_EQ(CQIV_GetNumSnapshotVars(&hi, &lo), 0u);
}

TEST(Loops, CurrentOperationNumberOutlivesTheRecordingFlag) {
    {
        ScopedRecording rec;
        ADouble x(2.0);
        x.markAsInput();
        ADouble y = x * x;
        const uint64_t n = rec.state().opNumber;
        EXPECT_GT(n, 0u);
        EXPECT_EQ(CQIV_GetCurrentOpIndex(), n);
        CQIV_RecordingOff();
        EXPECT_EQ(CQIV_GetCurrentOpIndex(), n);
    }
    EXPECT_EQ(CQIV_GetCurrentOpIndex(), 0u);
}

TEST(Loops, NothingActsWhileTheThreadDoesNotRecord) {
    ScopedRecording rec;
    ADouble x(2.0);
    x.markAsInput();
    ADouble y = x * x;
    RecordingContext& c = rec.context();
    const Bytes f = currentBlock(c.forwardCalc.writer), r = currentBlock(c.reverseCalc.writer);
    const std::size_t bound = c.addressMap.size();
    CQIV_SwitchRecordingFlag(false);
    double k = 1.0;
    testing::internal::CaptureStdout();
    CQIV_LoopPulse(3);
    CQIV_BinaryBreakPoint();
    CQIV_CPUState(nullptr, "k", &k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    const uint64_t from = 0, to = ~uint64_t(0);
    int32_t untouched = -7;
    EXPECT_EQ(CQIV_GetNumSnapshotVars(&from, &to), 0u);
    CQIV_GetSnapshotVarIndx(&from, &to, &untouched);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(untouched, -7);
    CQIV_SwitchRecordingFlag(true);
    EXPECT_EQ(currentBlock(c.forwardCalc.writer), f);
    EXPECT_EQ(currentBlock(c.reverseCalc.writer), r);
    EXPECT_EQ(c.addressMap.size(), bound);
}
