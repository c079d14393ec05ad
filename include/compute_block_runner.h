// Kernel runs over the compute-block tree: sequential blocks run their stages through the
// kernel set, custom (solver) blocks run theirs themselves.
//
// A runner belongs to one worker thread and serves all of its batches: it holds the
// worker's work space and the per-run state of every custom block, while the kernel set
// and its tree are shared read-only by all workers. A runner holds an evaluation of the
// kernel set, so that it is not recorded again while the runner lives: the runner may keep
// its code blocks, and the work space, checked once, keeps fitting them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "computeblocks/compute_block.h"
#include "kernel_set.h"

namespace qivo {

// Passed unchanged to every custom block, which may read the flags.
struct RunOptions {
    int32_t count = 1;
    bool traceSolver = false;
    bool useRecordedStart = false;
};

class ComputeBlockRunner {
public:
    // One empty state slot per stage number 0 to the top block's last. Throws while the
    // kernel set records, and for a work space of other sizes than its kernels'.
    ComputeBlockRunner(RunOptions runOptions, std::shared_ptr<const KernelSet> kernels,
                       std::shared_ptr<WorkSpace> space)
        : options(runOptions),
          kernelSet(std::move(kernels)),
          evaluation_(*kernelSet),
          topBlock(kernelSet->topBlock),
          workSpace(std::move(space)),
          stateSlots(topBlock ? std::size_t(topBlock->last + 1) : 0) {
        kernelSet->requireFittingWorkSpace(*workSpace);
        // A tree of one plain stage whose runs only call the blocks: a batch then calls
        // them straight from tables taken once, not through the stage loops and one
        // virtual look-up per block. Checkpoints, updated outputs and custom blocks keep
        // the general path.
        if (topBlock && topBlock->kind == ComputeBlock::Sequential && topBlock->children.empty() &&
            kernelSet->runsBlocksOnly()) {
            plainStage_ = true;
            const uint64_t blocks = kernelSet->numCodeBlocks;
            plainBlocks_.reserve(2 * blocks);
            for (uint64_t j = 0; j < blocks; ++j) plainBlocks_.push_back(kernelSet->getForwardFunction(j));
            for (uint64_t j = blocks; j-- > 0;) plainBlocks_.push_back(kernelSet->getReverseFunction(j));
        }
    }

    // Run a block of the tree (the runner's top block, or the nested block of a custom
    // block) forward, respectively in reverse, on the runner's work space.
    void runForward(const RunOptions& runOptions, const std::shared_ptr<ComputeBlock>& block) {
        if (plainStage_ && block == topBlock) {
            runBlocks(plainBlocks_.data(), plainBlocks_.data() + plainBlocks_.size() / 2);
            workSpace->finalValuesSaved = true;
            workSpace->reverseCount = 0;
        } else {
            walkForward(runOptions, block);
        }
    }
    void runReverse(const RunOptions& runOptions, const std::shared_ptr<ComputeBlock>& block) {
        if (plainStage_ && block == topBlock) {
            runBlocks(plainBlocks_.data() + plainBlocks_.size() / 2, plainBlocks_.data() + plainBlocks_.size());
            ++workSpace->reverseCount;
        } else {
            walkReverse(runOptions, block);
        }
    }

    // First, so that the runner's address is also the address of its options.
    RunOptions options;
    std::shared_ptr<const KernelSet> kernelSet;

private:
    // Taken before the tree is read, which a recording started meanwhile replaces.
    KernelSet::Evaluation evaluation_;

public:
    std::shared_ptr<ComputeBlock> topBlock;
    std::shared_ptr<WorkSpace> workSpace;
    // A custom block owns the slot numbered by its first stage.
    std::vector<std::shared_ptr<ComputeBlockState>> stateSlots;

private:
    // Stage numbers reach the kernel set as signed 32-bit numbers.
    void stagesForward(int64_t first, int64_t last) { kernelSet->forward(*workSpace, int32_t(first), int32_t(last)); }
    void stagesReverse(int64_t first, int64_t last) { kernelSet->reverse(*workSpace, int32_t(first), int32_t(last)); }
    std::shared_ptr<ComputeBlockState>& stateOf(const ComputeBlock& block) { return stateSlots.at(std::size_t(block.first)); }
    // The general runs, kept out of line: inlined into the entry points above they made
    // those too large to inline into a batch, which then paid a call for the plain test.
    void walkForward(const RunOptions& runOptions, const std::shared_ptr<ComputeBlock>& block);
    void walkReverse(const RunOptions& runOptions, const std::shared_ptr<ComputeBlock>& block);
    // The top block's code blocks in the order its run calls them.
    void runBlocks(const KernelFunction* begin, const KernelFunction* end) {
        WorkSpace& w = *workSpace;
        for (const KernelFunction* block = begin; block != end; ++block)
            runCodeBlock(*block, w.valueData(), w.adjointData(), kernelSet->constants.data(), w.stackData());
    }

    // Set when the top block is one plain stage: its forward blocks ascending, then its
    // reverse blocks descending, as the kernel set's runs take them, which leave the
    // work space's run state as set here.
    bool plainStage_ = false;
    std::vector<KernelFunction> plainBlocks_;
};

// A sequential block runs its own stages around its children: those before the first
// child, the child, those between it and the next, and so on.
[[gnu::noinline]] inline void ComputeBlockRunner::walkForward(const RunOptions& runOptions,
                                                         const std::shared_ptr<ComputeBlock>& block) {
    if (!block) return;  // a kernel set never recorded: nothing to run
    if (block->kind == ComputeBlock::Custom) {
        block->forward(runOptions, stateOf(*block), *this);
    } else if (block->kind == ComputeBlock::Sequential) {
        int64_t p = block->first;
        for (const std::shared_ptr<ComputeBlock>& child : block->children) {
            stagesForward(p + 1, child->first);
            runForward(runOptions, child);
            p = child->last;
        }
        stagesForward(p + 1, block->last);
    }
}

[[gnu::noinline]] inline void ComputeBlockRunner::walkReverse(const RunOptions& runOptions,
                                                         const std::shared_ptr<ComputeBlock>& block) {
    if (!block) return;
    if (block->kind == ComputeBlock::Custom) {
        block->reverse(runOptions, stateOf(*block), *this);
    } else if (block->kind == ComputeBlock::Sequential) {
        int64_t q = block->last;
        for (auto child = block->children.rbegin(); child != block->children.rend(); ++child) {
            stagesReverse((*child)->last + 1, q);
            runReverse(runOptions, *child);
            q = (*child)->first;
        }
        stagesReverse(block->first + 1, q);
    }
}

}  // namespace qivo
