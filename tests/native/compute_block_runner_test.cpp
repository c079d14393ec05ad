// Runs over the compute-block tree: which stages a sequential block runs around its
// children, what custom blocks are handed, and per-run block state.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "compute_block_runner.h"
#include "support/logged_kernel_set.h"

namespace {

using qivo::ComputeBlock;
using qivo::ComputeBlockRunner;
using qivo::ComputeBlockState;
using qivo::RunOptions;
using qivo::test::blockLog;
using qivo::test::LoggedKernelSet;
using qivo::test::takeBlockOrder;

struct CountState : ComputeBlockState {
    explicit CountState(int n) : n(n) {}
    int n;
};

// A custom block that logs its passes and runs its nested block through the runner,
// as the solver blocks do. Each forward pass stores a new state with a running number;
// reverse logs the number it finds.
class LoggingBlock : public ComputeBlock {
public:
    explicit LoggingBlock(std::string label) : label_(std::move(label)) {}

    void forward(const RunOptions& options, std::shared_ptr<ComputeBlockState>& state, ComputeBlockRunner& runner) override {
        seenOptions = &options;
        state = std::make_shared<CountState>(++forwardRuns_);
        blockLog().push_back(label_ + "+" + std::to_string(forwardRuns_));
        runner.runForward(options, children.at(0));
    }
    void reverse(const RunOptions& options, std::shared_ptr<ComputeBlockState>& state, ComputeBlockRunner& runner) override {
        blockLog().push_back(label_ + "-" + std::to_string(dynamic_cast<CountState&>(*state).n));
        runner.runReverse(options, children.at(0));
    }

    const RunOptions* seenOptions = nullptr;

private:
    std::string label_;
    int forwardRuns_ = 0;
};

// Appends to `parent` a custom block opened by checkpoint `first` and closed by `last`,
// with its nested sequential block over the same stages, as a solver attaches one.
std::shared_ptr<LoggingBlock> attach(ComputeBlock& parent, int64_t first, int64_t last, std::string label) {
    auto block = std::make_shared<LoggingBlock>(std::move(label));
    block->kind = ComputeBlock::Custom;
    block->first = first;
    block->last = last;
    auto nested = qivo::makeSequentialBlock(first);
    nested->last = last;
    block->children.push_back(nested);
    parent.children.push_back(block);
    return block;
}

// Six stages, one block each (block s is stage s); checkpoints 0 to 4.
class TreeRuns : public testing::Test {
protected:
    void SetUp() override { blockLog().clear(); }
    ComputeBlockRunner runner() { return ComputeBlockRunner({}, kernels, kernels->createWorkSpace()); }
    void runBoth(ComputeBlockRunner& r) {
        r.runForward(r.options, r.topBlock);
        r.runReverse(r.options, r.topBlock);
    }

    std::shared_ptr<LoggedKernelSet> kernels =
        std::make_shared<LoggedKernelSet>(6, std::vector<uint64_t>{1, 2, 3, 4, 5},
                                          std::vector<std::vector<uint64_t>>{{6}, {6}, {6}, {6}, {6}});
    ComputeBlock& top = *kernels->topBlock;
};

TEST_F(TreeRuns, TheTopBlockAloneRunsTheWholeKernel) {
    auto r = runner();
    EXPECT_EQ(r.stateSlots.size(), 6u);
    runBoth(r);
    const std::string viaTree = takeBlockOrder();

    auto w = kernels->createWorkSpace();
    kernels->forward(*w, 0, 5);
    kernels->reverse(*w, 0, 5);
    EXPECT_EQ(viaTree, takeBlockOrder());
    EXPECT_EQ(viaTree, "F0 F1 F2 F3 F4 F5 R5 F4 R4 F3 R3 F2 R2 F1 R1 R0");
}

// Stages 0..1 run, then the block (which runs stages 2..3 itself), then stages 4..5; the
// reverse run is the mirror image, and the block's reverse finds its forward's state.
TEST_F(TreeRuns, ACustomBlockRunsItsOwnStages) {
    attach(top, 1, 3, "C");
    auto r = runner();
    runBoth(r);
    EXPECT_EQ(takeBlockOrder(),
              "F0 F1 C+1 F2 F3 F4 F5 "
              "R5 F4 R4 C-1 F3 R3 F2 R2 F1 R1 R0");
    ASSERT_TRUE(r.stateSlots[1]);
    EXPECT_EQ(dynamic_cast<CountState&>(*r.stateSlots[1]).n, 1);
    // Several reverse passes after one forward pass read the same state.
    r.runReverse(r.options, r.topBlock);
    EXPECT_NE(takeBlockOrder().find("C-1"), std::string::npos);
}

TEST_F(TreeRuns, SiblingsRunWithTheParentsStagesBetweenThem) {
    attach(top, 0, 1, "A");
    attach(top, 2, 4, "B");
    auto r = runner();
    runBoth(r);
    EXPECT_EQ(takeBlockOrder(),
              "F0 A+1 F1 F2 B+1 F3 F4 F5 "
              "R5 B-1 F4 R4 F3 R3 F2 R2 A-1 F1 R1 R0");
}

// The inner block is a child of the outer block's nested block; every forward pass of
// the outer block runs the inner one again, which replaces the inner state.
TEST_F(TreeRuns, NestedCustomBlocksRunInsideTheirParents) {
    auto outer = attach(top, 0, 4, "O");
    attach(*outer->children[0], 1, 3, "I");
    auto r = runner();
    runBoth(r);
    EXPECT_EQ(takeBlockOrder(),
              "F0 O+1 F1 I+1 F2 F3 F4 F5 "
              "R5 O-1 F4 R4 I-1 F3 R3 F2 R2 F1 R1 R0");
    r.runForward(r.options, r.topBlock);
    EXPECT_EQ(takeBlockOrder(), "F0 O+2 F1 I+2 F2 F3 F4 F5");
}

TEST_F(TreeRuns, BlocksOfOtherKindsDoNothing) {
    auto odd = attach(top, 1, 3, "X");
    odd->kind = 2;
    auto r = runner();
    runBoth(r);
    EXPECT_EQ(takeBlockOrder(), "F0 F1 F4 F5 R5 F4 R4 F1 R1 R0");
}

// The runner's address is also the address of its options, which reach every block.
TEST_F(TreeRuns, CustomBlocksReceiveTheRunnersOptions) {
    auto block = attach(top, 1, 3, "C");
    auto r = runner();
    EXPECT_EQ(static_cast<const void*>(&r.options), static_cast<const void*>(&r));
    EXPECT_EQ(r.options.count, 1);
    EXPECT_FALSE(r.options.traceSolver);
    EXPECT_FALSE(r.options.useRecordedStart);
    r.runForward(r.options, r.topBlock);
    EXPECT_EQ(block->seenOptions, &r.options);
}

// A tree whose top block ends before a custom block's slot (as a damaged archive could).
TEST_F(TreeRuns, ACustomBlockWithoutAStateSlotIsRefused) {
    top.last = 2;
    attach(top, 3, 4, "C");
    auto r = runner();
    EXPECT_THROW(r.runForward(r.options, r.topBlock), std::out_of_range);
}

// Without checkpoints and custom blocks the runner calls the blocks itself, unless the
// kernel set's runs do more: either way the same calls on the same state as the kernel
// set's own runs, and a second reverse run after one forward run re-runs no forward
// block. An output updated in place (slot 6, which every reverse block overwrites) is
// put back after each reverse run.
TEST(PlainTreeRuns, MatchTheKernelSetsRuns) {
    struct Case {
        uint64_t blocks;
        std::vector<uint64_t> updatedOutputs;
    };
    const Case cases[] = {{1, {}}, {3, {}}, {3, {6}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.blocks) + " blocks, " + std::to_string(c.updatedOutputs.size()) + " updated");
        auto kernels = std::make_shared<LoggedKernelSet>(c.blocks, std::vector<uint64_t>{}, std::vector<std::vector<uint64_t>>{});
        kernels->updatedOutputSlots = c.updatedOutputs;
        blockLog().clear();
        ComputeBlockRunner r({}, kernels, kernels->createWorkSpace());
        r.runForward(r.options, r.topBlock);
        r.runReverse(r.options, r.topBlock);
        r.runReverse(r.options, r.topBlock);
        const std::string viaRunner = qivo::test::takeBlockLog();

        auto w = kernels->createWorkSpace();
        kernels->forward(*w, 0, -1);
        kernels->reverse(*w, 0, -1);
        kernels->reverse(*w, 0, -1);
        EXPECT_EQ(viaRunner, qivo::test::takeBlockLog());
        for (uint64_t slot : {6u, 7u}) EXPECT_EQ(r.workSpace->values[slot].lane[0], w->values[slot].lane[0]) << slot;
        EXPECT_EQ(r.workSpace->values[6].lane[0], c.updatedOutputs.empty() ? -1.0 : double(c.blocks * (c.blocks + 1) / 2));
        EXPECT_EQ(r.workSpace->reverseCount, 2);
        EXPECT_EQ(r.workSpace->finalValuesSaved, w->finalValuesSaved);
        r.runForward(r.options, r.topBlock);
        EXPECT_EQ(r.workSpace->reverseCount, 0);
        EXPECT_EQ(takeBlockOrder(), c.blocks == 1 ? "F0" : "F0 F1 F2");
    }
}

// A runner holds its kernel set for its life: a new recording would change the code
// and the sizes its work space was checked against. It refuses a work space of other
// sizes, and over a kernel set never recorded it runs nothing.
TEST(RunnerChecks, TheKernelSetStaysAsTheRunnerFoundIt) {
    auto kernels = std::make_shared<LoggedKernelSet>(3, std::vector<uint64_t>{1}, std::vector<std::vector<uint64_t>>{{6}});
    auto other = std::make_shared<LoggedKernelSet>(1, std::vector<uint64_t>{}, std::vector<std::vector<uint64_t>>{});
    EXPECT_THROW(ComputeBlockRunner({}, kernels, other->createWorkSpace()), std::invalid_argument);
    EXPECT_THROW(ComputeBlockRunner({}, other, kernels->createWorkSpace()), std::invalid_argument);

    auto unrecorded = std::make_shared<qivo::KernelSet>();
    {
        ComputeBlockRunner r({}, unrecorded, unrecorded->createWorkSpace());
        EXPECT_THROW(unrecorded->startRecording(), std::runtime_error);
        r.runForward(r.options, r.topBlock);
        r.runReverse(r.options, r.topBlock);
    }
    // Free again once the runner is gone.
    unrecorded->startRecording();
    unrecorded->stopRecording();
}

}  // namespace
