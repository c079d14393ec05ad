// Paired code blocks, checkpoints, finalisation and the queries that read a finished
// recording back.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <limits>
#include <vector>

#include "core/codegen/op_stats.h"
#include "support/active_double.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/random_graph.h"
#include "support/recording.h"

namespace {

using qivo::test::ADouble;
using qivo::test::Dual;
using qivo::test::KernelRecording;
using qivo::test::KernelRun;
using qivo::test::ScopedRecording;

TEST(CodeBlocks, FreshRecordingHasOneBlockPairAndSixReservedSlots) {
    ScopedRecording rec;
    EXPECT_EQ(CQIV_VDWorkArraySize(), 6u);
    EXPECT_EQ(CQIV_GetNumCodeBlocks(), 1u);
    EXPECT_EQ(CQIV_GetAVXSize(), 4);
    EXPECT_EQ(CQIV_StackSize(), 0u);
    EXPECT_EQ(CQIV_GetNumCheckPoints(), 0u);
}

TEST(CodeBlocks, AdjointOverflowSwitchesBothKernelsTogether) {
    KernelRecording rec({{qivo::CodeBlockSize, 16384}});
    ADouble x(1.5), y(2.5);
    x.markAsInput();
    y.markAsInput();
    // Quotients write five adjoint operations for one forward one.
    std::vector<ADouble> q;
    q.reserve(4000);
    while (CQIV_GetNumCodeBlocks() == 1) q.push_back(x / y);
    EXPECT_EQ(rec.context().forwardCalc.writer.numCodeBlocks(), rec.context().reverseCalc.writer.numCodeBlocks());
    // The forward block was far from full when the pair switched.
    const auto& f = rec.context().forwardCalc.writer;
    EXPECT_LT(f.codeBinEnd(0) - f.codeBinStart(0), 16384 - 5000);
    q.clear();
    EXPECT_GE(rec.stop().numCodeBlocks, 2u);
}

TEST(CodeBlocks, NextCodeBlockOpensAPairAndReturnsItsNumber) {
    ScopedRecording rec;
    EXPECT_EQ(CQIV_NextCodeBlock(), 1u);
    EXPECT_EQ(CQIV_NextCodeBlock(), 2u);
    EXPECT_EQ(rec.context().reverseCalc.writer.numCodeBlocks(), 3u);
}

TEST(Checkpoints, FirstCheckpointNumbersItsBlockAndCollectsTheSlotsOfVariablesReadAcrossIt) {
    ScopedRecording rec;
    ADouble x(2.0), y(3.0);
    x.markAsInput();
    y.markAsInput();
    auto t = std::make_unique<ADouble>(x * y);
    auto u = std::make_unique<ADouble>(x + y);
    const uint64_t tSlot = t->slot();
    EXPECT_EQ(CQIV_CheckPoint(), 0u);
    EXPECT_EQ(CQIV_GetNumCheckPoints(), 1u);
    int64_t block = -1;
    CQIV_GetCheckPointCodeBlocks(&block);
    EXPECT_EQ(block, 1);
    EXPECT_EQ(uint64_t(block) + 1, CQIV_GetNumCodeBlocks());
    EXPECT_EQ(rec.state().checkpointOp, rec.state().opNumber);

    EXPECT_EQ(CQIV_GetNumCheckPointVars(0), 0u);
    // t is read across the checkpoint, u is not; t's slot joins the list at once, since
    // t may live on to the end of the recording.
    ADouble z = *t * y;
    EXPECT_EQ(CQIV_GetNumCheckPointVars(0), 1u);
    ADouble w = *t + z;  // read again in the same stage
    t.reset();
    u.reset();
    ASSERT_EQ(CQIV_GetNumCheckPointVars(0), 1u);
    uint64_t slot = 0;
    CQIV_GetCheckPointVars(0, &slot);
    EXPECT_EQ(slot, tSlot);
}

TEST(Checkpoints, QueriesOfAStageThatDoesNotExistAnswerNothing) {
    ScopedRecording rec;
    CQIV_CheckPoint();
    EXPECT_EQ(CQIV_GetNumCheckPointVars(1), 0u);
    uint64_t untouched = 77;
    CQIV_GetCheckPointVars(1, &untouched);
    CQIV_GetCheckPointVars(1000, &untouched);
    EXPECT_EQ(untouched, 77u);
}

TEST(Checkpoints, LaterStagesReuseTheStackFromTheFirstCheckpointAndTheSizeIsTheLargestUse) {
    ScopedRecording rec;
    ADouble x(2.0), y(3.0);
    x.markAsInput();
    y.markAsInput();
    // Each product of two inputs marks both for the stack; a death sends one value there.
    auto stackUses = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ADouble a = x + y;
            ADouble b = a * y;  // a's value is read by b's adjoint rule
        }
    };
    stackUses(2);
    EXPECT_EQ(rec.state().stackCount, 2u);
    CQIV_CheckPoint();
    EXPECT_EQ(rec.context().stackAtFirstCheckpoint, 2u);
    stackUses(5);
    EXPECT_EQ(rec.state().stackCount, 7u);
    CQIV_CheckPoint();
    EXPECT_EQ(rec.state().stackCount, 2u);  // the second stage starts where the first did
    stackUses(3);
    EXPECT_EQ(CQIV_StackSize(), 7u);
    CQIV_CheckPoint();
    stackUses(9);
    EXPECT_EQ(CQIV_StackSize(), 11u);
}

TEST(Checkpoints, InPlaceUpdateOfAValueFromAnEarlierStageSurvivesTheStageReRun) {
    QIVO_REQUIRE_CPU(false);
    // t is updated in place in the middle stage before anything there reads it; the
    // re-run of that stage during the reverse pass must start from t's old value.
    const std::array<double, 4> xs = {0.3, -1.7, 2.5, 1.25}, ys = {1.1, 0.7, -2.3, 4.2};
    KernelRecording rec;
    ADouble x(xs[0]), y(ys[0]);
    x.markAsInput();
    y.markAsInput();
    ADouble t = x * x;
    CQIV_CheckPoint();
    t -= y;
    ADouble z = t * (x + x);
    CQIV_CheckPoint();
    ADouble w = y * x;
    z.markAsOutput();
    w.markAsOutput();
    const uint64_t sx = x.slot(), sy = y.slot(), sz = z.slot(), sw = w.slot();
    testing::internal::CaptureStdout();
    const qivo::KernelSet& k = rec.stop();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(k.numCheckPoints, 2u);
    KernelRun run(k);
    for (int l = 0; l < 4; ++l) run.value(sx, l) = xs[l], run.value(sy, l) = ys[l];
    run.forward();
    for (int l = 0; l < 4; ++l) run.adjoint(sz, l) = 1.0, run.adjoint(sw, l) = 0.0;
    run.reverse();
    for (int l = 0; l < 4; ++l) {
        const double a = xs[l], b = ys[l];
        EXPECT_EQ(run.value(sz, l), (a * a - b) * (a + a));
        EXPECT_NEAR(run.adjoint(sx, l), 6 * a * a - 2 * b, 1e-13 * (1 + 6 * a * a + 2 * std::abs(b)));
        EXPECT_NEAR(run.adjoint(sy, l), -2 * a, 1e-14);
    }
}

// Outputs are read from the work space after the forward run and again after the reverse
// run, which restores checkpoints and re-runs stages: neither may leave an output's slot
// holding anything but the output.
constexpr std::array<double, 4> kXs = {0.3, -1.7, 2.5, 1.25}, kYs = {0.5, -0.7, 0.3, 0.9};

TEST(Checkpoints, AnOutputThatDiesInALaterStageKeepsItsValueThroughTheReverseRun) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    uint64_t sx, sy, sz;
    {
        ADouble x(kXs[0]), y(kYs[0]);
        x.markAsInput();
        y.markAsInput();
        ADouble a = x * y;
        CQIV_CheckPoint();
        ADouble z = a * y + x;
        z.markAsOutput();
        sx = x.slot(), sy = y.slot(), sz = z.slot();
    }  // every active object dies before the stop
    const qivo::test::SeededRun r = qivo::test::runSeeded(rec.stop(), {sx, sy}, {kXs, kYs}, sz);
    for (int l = 0; l < 4; ++l) {
        const double x = kXs[l], y = kYs[l];
        EXPECT_EQ(r.afterForward[l], x * y * y + x) << "lane " << l;
        EXPECT_EQ(r.afterReverse[l], x * y * y + x) << "lane " << l;
        EXPECT_EQ(r.adjoints[0][l], y * y + 1) << "lane " << l;
        EXPECT_EQ(r.adjoints[1][l], 2 * x * y) << "lane " << l;
    }
}

// t from the first stage, which spans several small code blocks, is updated in place in
// the second and then marked as an output.
TEST(Checkpoints, AValueUpdatedInPlaceAfterACheckpointKeepsItsNewValueAsAnOutput) {
    QIVO_REQUIRE_CPU(false);
    constexpr int kSteps = 300;
    for (bool live : {true, false}) {
        KernelRecording rec({{qivo::CodeBlockSize, 16384}});
        auto x = std::make_unique<ADouble>(kXs[0]), y = std::make_unique<ADouble>(kYs[0]);
        x->markAsInput();
        y->markAsInput();
        auto t = std::make_unique<ADouble>(*x * *y);
        auto w = std::make_unique<ADouble>(*x);
        for (int i = 0; i < kSteps; ++i) *w = *w * *y + *x / (*w + *y);
        ASSERT_GT(CQIV_GetNumCodeBlocks(), 2u);
        CQIV_CheckPoint();
        *t += *w;
        t->markAsOutput();
        const uint64_t sx = x->slot(), sy = y->slot(), st = t->slot();
        if (!live) t.reset(), w.reset(), x.reset(), y.reset();
        const qivo::KernelSet& k = rec.stop();
        ASSERT_EQ(k.numCheckPoints, 1u);
        // The second reverse run rebuilds the last stage from its checkpoint.
        const qivo::test::SeededRun once = qivo::test::runSeeded(k, {sx, sy}, {kXs, kYs}, st);
        const qivo::test::SeededRun twice = qivo::test::runSeeded(k, {sx, sy}, {kXs, kYs}, st, 2);
        for (int l = 0; l < 4; ++l) {
            Dual dx(kXs[l]), dy(kYs[l]);
            dx.d[0] = dy.d[1] = 1.0;
            Dual dw = dx;
            for (int i = 0; i < kSteps; ++i) dw = dw * dy + dx / (dw + dy);
            const Dual dt = dx * dy + dw;
            for (const qivo::test::SeededRun& r : {once, twice}) {
                EXPECT_EQ(r.afterForward[l], dt.v) << "live " << live << " lane " << l;
                EXPECT_EQ(r.afterReverse[l], dt.v) << "live " << live << " lane " << l;
                EXPECT_NEAR(r.adjoints[0][l], dt.d[0], 1e-12 * (1 + std::abs(dt.d[0]))) << "lane " << l;
                EXPECT_NEAR(r.adjoints[1][l], dt.d[1], 1e-12 * (1 + std::abs(dt.d[1]))) << "lane " << l;
            }
        }
    }
}

// An input updated in place after a checkpoint, read before the update in earlier stages
// and after it in later ones: every reverse run (each after the first rebuilds the last
// stage from its checkpoint) gives the same adjoints, and the output keeps its value.
enum class Update { AddAssign, SubAssign, AddTemporary };

template <class T>
void updateInPlace(Update u, T& x, const T& y) {
    switch (u) {
        case Update::AddAssign: {
            const T p = y * y;
            x += p;
            break;
        }
        case Update::SubAssign: x -= y; break;
        case Update::AddTemporary: x += T(y * y); break;
    }
}

// z(x, y) with x updated in stage `updateStage` of three; checkPoint() between stages.
template <class T, class CheckPoint>
T stagedUpdate(T& x, const T& y, Update u, int updateStage, CheckPoint checkPoint) {
    T a = x * y;
    for (int stage = 1; stage <= 2; ++stage) {
        checkPoint();
        a = a + x;  // reads x across the checkpoint, before and after the update
        if (stage == updateStage) updateInPlace(u, x, y);
    }
    return x * a + y;
}

TEST(Checkpoints, InputsUpdatedInPlaceBetweenCheckpointsGiveTheSameAdjointsOnEveryReverseRun) {
    QIVO_REQUIRE_CPU(false);
    for (Update u : {Update::AddAssign, Update::SubAssign, Update::AddTemporary}) {
        for (int updateStage : {1, 2}) {
            KernelRecording rec;
            uint64_t sx, sy, sz;
            {
                ADouble x(kXs[0]), y(kYs[0]);
                x.markAsInput();
                y.markAsInput();
                sx = x.slot(), sy = y.slot();
                ADouble z = stagedUpdate(x, y, u, updateStage, [] { CQIV_CheckPoint(); });
                z.markAsOutput();
                sz = z.slot();
            }
            testing::internal::CaptureStdout();
            const qivo::KernelSet& k = rec.stop();
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(k.numCheckPoints, 2u);
            for (int runs : {1, 3}) {
                const qivo::test::SeededRun r = qivo::test::runSeeded(k, {sx, sy}, {kXs, kYs}, sz, runs);
                for (int l = 0; l < 4; ++l) {
                    Dual dx(kXs[l]), dy(kYs[l]);
                    dx.d[0] = dx.m[0] = dy.d[1] = dy.m[1] = 1.0;
                    const Dual dz = stagedUpdate(dx, dy, u, updateStage, [] {});
                    const std::string where = "update " + std::to_string(int(u)) + " in stage " +
                                              std::to_string(updateStage) + ", " + std::to_string(runs) +
                                              " reverse runs, lane " + std::to_string(l);
                    EXPECT_EQ(r.afterForward[l], dz.v) << where;
                    EXPECT_EQ(r.afterReverse[l], dz.v) << where;
                    EXPECT_NEAR(r.adjoints[0][l], dz.d[0], 1e-14 * dz.m[0]) << where;
                    EXPECT_NEAR(r.adjoints[1][l], dz.d[1], 1e-14 * dz.m[1]) << where;
                }
            }
        }
    }
}

// An output updated in place after its mark, in a later stage: every reverse run gives
// the same adjoints, and the output's slot holds its final value after each of them.
template <class T, class MarkOutput, class CheckPoint>
T updatedOutput(const T& x, const T& y, Update u, MarkOutput markOutput, CheckPoint checkPoint) {
    T z = x * y;
    markOutput(z);
    checkPoint();
    T a = z * x;  // z read across the checkpoint before its update
    updateInPlace(u, z, y);
    checkPoint();
    updateInPlace(u, z, a);
    return z;
}

TEST(Checkpoints, OutputsUpdatedInPlaceAfterTheirMarkKeepTheirFinalValueThroughEveryReverseRun) {
    QIVO_REQUIRE_CPU(false);
    for (Update u : {Update::AddAssign, Update::SubAssign, Update::AddTemporary}) {
        for (bool live : {true, false}) {
            testing::internal::CaptureStdout();  // in-place updates of earlier values say so
            KernelRecording rec;
            uint64_t sx, sy, sz;
            const qivo::KernelSet* k = nullptr;
            {
                ADouble x(kXs[0]), y(kYs[0]);
                x.markAsInput();
                y.markAsInput();
                sx = x.slot(), sy = y.slot();
                ADouble z = updatedOutput(
                    x, y, u, [&](ADouble& v) { v.markAsOutput(), sz = v.slot(); }, [] { CQIV_CheckPoint(); });
                EXPECT_EQ(z.slot(), sz);
                if (live) k = &rec.stop();
            }
            if (!live) k = &rec.stop();
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(k->numCheckPoints, 2u);
            for (int runs : {1, 3}) {
                const qivo::test::SeededRun r = qivo::test::runSeeded(*k, {sx, sy}, {kXs, kYs}, sz, runs);
                for (int l = 0; l < 4; ++l) {
                    Dual dx(kXs[l]), dy(kYs[l]);
                    dx.d[0] = dx.m[0] = dy.d[1] = dy.m[1] = 1.0;
                    const Dual dz = updatedOutput(dx, dy, u, [](Dual&) {}, [] {});
                    const std::string where = "update " + std::to_string(int(u)) + (live ? ", live" : "") + ", " +
                                              std::to_string(runs) + " reverse runs, lane " + std::to_string(l);
                    EXPECT_EQ(r.afterForward[l], dz.v) << where;
                    EXPECT_EQ(r.afterReverse[l], dz.v) << where;
                    EXPECT_NEAR(r.adjoints[0][l], dz.d[0], 1e-14 * dz.m[0]) << where;
                    EXPECT_NEAR(r.adjoints[1][l], dz.d[1], 1e-14 * dz.m[1]) << where;
                }
            }
        }
    }
}

TEST(Checkpoints, CheckpointNamesItselfInTheExperimentalMode) {
    ScopedRecording rec({{qivo::UseIR, 1}});
    testing::internal::CaptureStdout();
    CQIV_CheckPoint();
    CQIV_SwitchIROff();
    CQIV_CheckPoint();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Experimental API Error: Cannot use CQIV_CheckPoint with UseIR=true\n");
    EXPECT_EQ(CQIV_GetNumCheckPoints(), 2u);
}

TEST(Finalisation, PendingStackSavesCanBeLeftOut) {
    for (uint64_t skip : {0, 1}) {
        ScopedRecording rec({{qivo::SkipPendingStackSaves, skip}});
        ADouble x(2.0), y(3.0);
        x.markAsInput();
        y.markAsInput();
        ADouble a = x + y;
        ADouble b = a * y;  // a and y are pending, and stay alive
        const uint64_t before = rec.state().stackCount;
        CQIV_FinalizeRecording();
        EXPECT_EQ(rec.state().stackCount - before, skip ? 0u : 2u) << "slot 11 = " << skip;
    }
}

// Adjoint of input x of z = x * x after a reverse run whose adjoint array started out
// holding 100 everywhere but in the output's slot.
double inputAdjointOverGarbage(uint64_t zeroRequested) {
    KernelRecording rec({{qivo::ZeroInitRequestedAdjoints, zeroRequested}});
    ADouble x(3.0);
    x.markAsInput();
    ADouble z = x * x;
    z.markAsOutput();
    const uint64_t sx = x.slot(), sz = z.slot();
    KernelRun run(rec.stop());
    for (int l = 0; l < 4; ++l) run.value(sx, l) = 3.0;
    run.forward();
    run.fillAdjoints(100.0);
    run.reverseSeeded(sz);
    return run.adjoint(sx, 0);
}

TEST(Finalisation, RequestedAdjointsAreZeroedOnlyWithOptionSlot9) {
    QIVO_REQUIRE_CPU(false);
    EXPECT_EQ(inputAdjointOverGarbage(1), 6.0);
    EXPECT_EQ(inputAdjointOverGarbage(0), 106.0);  // accumulated onto what the caller left
}

TEST(Finalisation, VariableStatisticsCountLiveAndFreedVariables) {
    ScopedRecording rec;
    ADouble x(2.0), y(3.0), d(4.0), c(5.0);
    x.markAsInput();
    y.markAsInputNoDiff();
    d.markAsDiff();                  // passive and diff
    CQIV_iVarConstructor(c.address());  // passive
    ADouble z = x * y;
    z.markAsOutput();
    {
        ADouble dead = x + c;
        ADouble dead2 = dead * x;
    }
    CQIV_FinalizeRecording();
    std::array<uint64_t, 8> s{};
    CQIV_GetVarStats(&s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6], &s[7]);
    // Live: x, y, d, c, z and the passive variable of the checks' result, which
    // finalisation looks up (on the index `dead` left); freed: `dead2`.
    EXPECT_EQ(s[0], 2u);  // adjoint requested: x, d
    EXPECT_EQ(s[1], 1u);  // outputs: z
    EXPECT_EQ(s[2], 3u);  // random: x, y, z
    EXPECT_EQ(s[3], 3u);  // diff: x, d, z
    EXPECT_EQ(s[4], 2u);  // passive: c and the checks' variable
    EXPECT_EQ(s[5], 6u);  // live
    EXPECT_EQ(s[6], 1u);  // freed
    EXPECT_EQ(s[7], rec.state().opNumber);
}

TEST(Finalisation, VariablesAreGoneAfterwardsAndTheirFunctionsDoNothing) {
    ScopedRecording rec;
    auto x = std::make_unique<ADouble>(2.0);
    x->markAsInput();
    auto z = std::make_unique<ADouble>(*x * *x);
    z->markAsOutput();
    CQIV_FinalizeRecording();
    EXPECT_TRUE(rec.context().addressMap.empty());
    EXPECT_EQ(rec.state().vars.capacity(), 0u);
    const uint64_t blocks = CQIV_GetNumCodeBlocks();
    // Objects that die now, and operations recorded now, touch nothing.
    z.reset();
    ADouble w = *x + *x;
    EXPECT_EQ(CQIV_iVarIndex(x->address()), 0u);
    EXPECT_EQ(CQIV_CheckPoint(), 0u);
    CQIV_FinalizeRecording();
    EXPECT_EQ(CQIV_GetNumCodeBlocks(), blocks);
    EXPECT_GT(CQIV_GetCodeSize(true, 0), 0u);
    EXPECT_EQ(CQIV_GetCodeSize(true, blocks), 0u);
    EXPECT_EQ(CQIV_GetCodeSize(false, blocks), 0u);
    EXPECT_EQ(CQIV_RecordingFailure(), nullptr);
}

TEST(Finalisation, ExtractedBlocksAreFramedCallableFunctions) {
    ScopedRecording rec({{qivo::CompressInThreads, 0}});
    ADouble x(2.0);
    x.markAsInput();
    ADouble z = x * x;
    z.markAsOutput();
    CQIV_FinalizeRecording();
    for (bool forward : {true, false}) {
        const uint64_t n = CQIV_GetCodeSize(forward, 0);
        std::vector<uint8_t> code(n + 16, 0xAA);
        CQIV_ExtractCode(forward, code.data(), 0);
        EXPECT_EQ(code[n - 1], 0xC3);  // ret
        EXPECT_EQ(code[n], 0xAA);      // nothing beyond the reported size
        EXPECT_EQ(code[0], 0x53);      // push rbx, the prologue's first byte
    }
}

TEST(WorkSpace, ArrayBaseFillsEveryLaneOfSlotFiveForEitherWidth) {
    std::array<double, 64> values{};
    const double* base = values.data() + 40;
    CQIV_WorkSpaceSetArray(32, values.data(), base);
    for (int l = 0; l < 4; ++l) {
        const void* p;
        std::memcpy(&p, &values[20 + l], sizeof p);
        EXPECT_EQ(p, base);
    }
    EXPECT_EQ(values[24], 0.0);
    values.fill(0.0);
    CQIV_WorkSpaceSetArray(64, values.data(), base);  // 8 lanes: slot 5 is 40..47
    for (int l = 0; l < 8; ++l) {
        const void* p;
        std::memcpy(&p, &values[40 + l], sizeof p);
        EXPECT_EQ(p, base);
    }
    values.fill(0.0);
    CQIV_WorkSpaceSetArray(16, values.data(), base);
    for (double v : values) EXPECT_EQ(v, 0.0);
}

TEST(Failure, ExhaustedMemoryEndsTheRecordingWithoutAnExceptionReachingTheCaller) {
    EXPECT_EXIT(
        {
            ScopedRecording rec({{qivo::VarTableReserve, 8}, {qivo::CompressInThreads, 0}});
            std::vector<double> cells(1 << 24);
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            // Room for a few hundred thousand more variables, then nothing.
            std::ifstream status("/proc/self/statm");
            uint64_t pages = 0;
            status >> pages;
            limit.rlim_cur = pages * 4096 + (64 << 20);
            setrlimit(RLIMIT_AS, &limit);
            ADouble x(1.0);
            x.markAsInput();
            for (std::size_t i = 0; i < cells.size() && !CQIV_RecordingFailure(); ++i)
                CQIV_iVarAdd(x.address(), x.address(), &cells[i], false, false);
            const bool failed = CQIV_RecordingFailure() != nullptr;
            // Nothing records or reads back any more.
            double r = 0;
            CQIV_iVarAdd(x.address(), x.address(), &r, false, false);
            const bool quiet = CQIV_GetNumCodeBlocks() == 0 && !rec.context().addressMap.contains(&r);
            std::exit(failed && quiet ? 0 : 1);
        },
        testing::ExitedWithCode(0), "QIVO:CQIV_iVarAdd failed");
}

}  // namespace
