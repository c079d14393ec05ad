// Work spaces and the stage rules of forward and reverse runs, on a kernel set whose
// code blocks log their calls (support/logged_kernel_set.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "kernel_set.h"
#include "support/logged_kernel_set.h"

namespace {

using qivo::WorkSpace;
using qivo::test::LoggedKernelSet;
using qivo::test::takeBlockLog;

bool aligned32(const void* p) { return reinterpret_cast<uintptr_t>(p) % 32 == 0; }

bool allZero(const WorkSpace::Slots& slots) {
    for (const auto& slot : slots)
        for (double lane : slot.lane)
            if (lane != 0.0) return false;
    return true;
}

TEST(WorkSpace, TakesTheKernelSetsSizesZeroedAndAligned) {
    LoggedKernelSet kernels(6, {2, 3, 5}, {{6}, {6, 7}, {}});
    kernels.stackSize = 3;
    kernels.argRegistry = std::make_shared<qivo::QIVOFunctionArgRegistry>();
    const auto w = kernels.createWorkSpace();
    EXPECT_EQ(w->values.size(), 8u);
    EXPECT_EQ(w->adjoints.size(), 8u);
    EXPECT_EQ(w->stack.size(), 4u);
    ASSERT_EQ(w->checkPointBuffers.size(), 3u);
    EXPECT_EQ(w->checkPointBuffers[0].size(), 1u);
    EXPECT_EQ(w->checkPointBuffers[1].size(), 2u);
    EXPECT_EQ(w->checkPointBuffers[2].size(), 0u);
    EXPECT_TRUE(allZero(w->values) && allZero(w->adjoints) && allZero(w->stack));
    EXPECT_TRUE(allZero(w->checkPointBuffers[0]) && allZero(w->checkPointBuffers[1]));
    EXPECT_TRUE(aligned32(w->valueData()) && aligned32(w->adjointData()) && aligned32(w->stackData()));
    EXPECT_TRUE(aligned32(w->checkPointBuffers[1].data()));
    EXPECT_EQ(w->reverseCount, 0);
    EXPECT_EQ(w->argRegistry, kernels.argRegistry);
    // Lane l of slot s is double 4s + l of the array the kernels see.
    w->values[5].lane[2] = 7.5;
    EXPECT_EQ(w->valueData()[4 * 5 + 2], 7.5);
}

TEST(WorkSpace, OfAnEmptyKernelSetHasNoValueSlots) {
    const qivo::KernelSet kernels;
    const auto w = kernels.createWorkSpace();
    EXPECT_TRUE(w->values.empty());
    EXPECT_TRUE(w->adjoints.empty());
    EXPECT_EQ(w->stack.size(), 1u);
    EXPECT_TRUE(w->checkPointBuffers.empty());
}

// Three stages apart from stage 0: blocks {0, 1}, {2}, {3, 4}, {5}; checkpoint 1 saves
// slots 6 and 7, the others slot 6 only.
class StagedRuns : public testing::Test {
protected:
    void SetUp() override { takeBlockLog(); }
    LoggedKernelSet kernels{6, {2, 3, 5}, {{6}, {6, 7}, {6}}};
    std::shared_ptr<WorkSpace> w = kernels.createWorkSpace();
};

TEST_F(StagedRuns, ForwardRunsEveryStageAndFillsEveryCheckpoint) {
    kernels.forward(*w, 0, -1);
    EXPECT_EQ(takeBlockLog(), "F0:0,0 F1:1,100 F2:3,200 F3:6,300 F4:10,400 F5:15,500");
    EXPECT_EQ(w->checkPointBuffers[0][0].lane[3], 3.0);
    EXPECT_EQ(w->checkPointBuffers[1][0].lane[0], 6.0);
    EXPECT_EQ(w->checkPointBuffers[1][1].lane[1], 300.0);
    EXPECT_EQ(w->checkPointBuffers[2][0].lane[2], 15.0);
}

// The first reverse run after a forward run uses the last stage's state as it is; stages
// 2 and 1 restore their own checkpoint, then the one before, and run their forward code
// again; stage 0 restores checkpoint 0 once, before its reverse blocks.
constexpr const char* kReverseAfterForward =
    "R5:21,600 "
    "F3:6,300 F4:10,400 R4:15,500 R3:-5,500 "
    "F2:3,300 R2:6,300 "
    "R1:3,300 R0:-2,300";

TEST_F(StagedRuns, ReverseTakesTheStagesFromTheLastDown) {
    kernels.forward(*w, 0, -1);
    takeBlockLog();
    kernels.reverse(*w, 0, -1);
    EXPECT_EQ(takeBlockLog(), kReverseAfterForward);
    EXPECT_EQ(w->reverseCount, 1);
}

// A reverse run ends by putting every checkpoint's slots back as the forward run left
// them (slot 7 holds 600 again), since restoring checkpoints took them back to earlier
// stages.
TEST_F(StagedRuns, AFurtherReverseRebuildsTheLastStageFromItsCheckpoint) {
    kernels.forward(*w, 0, -1);
    kernels.reverse(*w, 0, -1);
    takeBlockLog();
    kernels.reverse(*w, 0, -1);
    EXPECT_EQ(takeBlockLog(), std::string("F5:15,600 R5:21,600 ") + (kReverseAfterForward + 10));
    EXPECT_EQ(w->reverseCount, 2);
}

TEST_F(StagedRuns, AForwardRunInBetweenSkipsTheRebuildAgain) {
    kernels.forward(*w, 0, -1);
    kernels.reverse(*w, 0, -1);
    // Runs nothing, and still counts as a forward run.
    kernels.forward(*w, 2, 1);
    EXPECT_EQ(w->reverseCount, 0);
    takeBlockLog();
    kernels.reverse(*w, 3, 3);
    EXPECT_EQ(takeBlockLog(), "R5:21,600");  // the checkpoints' slots as the forward run left them
}

TEST_F(StagedRuns, PartialRangesRunOnlyTheirStages) {
    kernels.forward(*w, 0, -1);
    takeBlockLog();
    kernels.forward(*w, 1, 2);
    EXPECT_EQ(takeBlockLog(), "F2:21,600 F3:24,300 F4:28,400");
    EXPECT_EQ(w->checkPointBuffers[1][0].lane[0], 24.0);
    kernels.reverse(*w, 0, 1);
    EXPECT_EQ(takeBlockLog(), "F2:3,300 R2:6,300 R1:3,300 R0:-2,300");
    kernels.reverse(*w, 2, -1);
    EXPECT_EQ(takeBlockLog(), "F5:33,300 R5:39,600 F3:24,300 F4:28,400 R4:33,500 R3:-5,500");
    EXPECT_EQ(w->reverseCount, 2);
}

TEST_F(StagedRuns, EmptyRangesRunNothingAndStillCount) {
    kernels.forward(*w, 4, -1);
    kernels.forward(*w, 3, 2);
    EXPECT_EQ(w->reverseCount, 0);
    kernels.reverse(*w, 4, 3);
    kernels.reverse(*w, 1, 0);
    EXPECT_EQ(w->reverseCount, 2);
    EXPECT_EQ(takeBlockLog(), "");
}

TEST_F(StagedRuns, RangesOutsideTheStagesAreRefused) {
    EXPECT_THROW(kernels.forward(*w, 0, 4), std::out_of_range);
    EXPECT_THROW(kernels.forward(*w, -1, 2), std::out_of_range);
    EXPECT_THROW(kernels.reverse(*w, -2, -1), std::out_of_range);
    EXPECT_THROW(kernels.reverse(*w, 1, 9), std::out_of_range);
    EXPECT_EQ(takeBlockLog(), "");
}

TEST(UnstagedRuns, EveryBlockRunsWhateverTheStagesSay) {
    LoggedKernelSet kernels(3, {}, {});
    const auto w = kernels.createWorkSpace();
    takeBlockLog();
    kernels.forward(*w, 2, 0);
    EXPECT_EQ(takeBlockLog(), "F0:0,0 F1:1,100 F2:3,200");
    kernels.reverse(*w, 5, 7);
    EXPECT_EQ(takeBlockLog(), "R2:6,300 R1:-3,300 R0:-2,300");
    // No forward code is run again, however often reverse runs.
    kernels.reverse(*w, 0, -1);
    EXPECT_EQ(takeBlockLog(), "R2:-1,300 R1:-3,300 R0:-2,300");
}

}  // namespace
