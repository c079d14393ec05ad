// The compute-block tree of a kernel set: how the stages between checkpoints group into
// ordinary recorded code and into blocks that run their stages themselves (solvers).
//
// Checkpoints are numbered from 0 in the order they are taken; stage s is the code
// between checkpoint s - 1 and checkpoint s, stage 0 the code before checkpoint 0 and
// the final stage, numbered by the count of checkpoints, the code after the last one.
// A block owns the stages first + 1 to last.
//
// The tree is built on the recording thread and afterwards shared read-only by every
// evaluation worker; whatever a block needs from one forward pass to the reverse passes
// after it lives in the worker's runner (ComputeBlockState), so blocks take no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qivo {

struct RunOptions;
class ComputeBlockRunner;

// Per-run data of a custom block, kept by the runner in the block's state slot between
// the block's forward pass and the reverse passes that follow it.
class ComputeBlockState {
public:
    virtual ~ComputeBlockState() = default;
};

class ComputeBlock {
public:
    enum Kind : int32_t {
        Sequential = 0,  // runs its own stages in order, and its children between them
        Custom = 1,      // runs its stages itself, through forward and reverse
    };

    // 0 or 1; a run does nothing for any other value.
    int32_t kind = Sequential;
    // The checkpoint that opens the block (-1 for the top block); for a custom block also
    // the number of its state slot in a runner.
    int64_t first = 0;
    // The block's last stage, the checkpoint that closes it; the top block's is the count
    // of checkpoints of the recording.
    int64_t last = 0;
    // "Sequential", "NewtonRootSolver" or "LevenbergMarquardtComputeBlock".
    std::string name;
    // The blocks recorded inside this one, in recording (and stage) order.
    std::vector<std::shared_ptr<ComputeBlock>> children;

    virtual ~ComputeBlock() = default;

    // A custom block's passes over its stages. forward leaves, in every lane, the block's
    // solution in the slots of its input variables and what its stages compute from it,
    // and may store what reverse needs into `state`. reverse turns the adjoints of the
    // block's results into adjoints of what its stages read from outside. Both hand
    // `options` on unchanged to the nested runs they start through `runner`.
    virtual void forward(const RunOptions& /*options*/, std::shared_ptr<ComputeBlockState>& /*state*/,
                         ComputeBlockRunner& /*runner*/) {}
    virtual void reverse(const RunOptions& /*options*/, std::shared_ptr<ComputeBlockState>& /*state*/,
                         ComputeBlockRunner& /*runner*/) {}
};

// A new sequential container with no children, opened by checkpoint `first`.
inline std::shared_ptr<ComputeBlock> makeSequentialBlock(int64_t first) {
    auto block = std::make_shared<ComputeBlock>();
    block->kind = ComputeBlock::Sequential;
    block->first = first;
    block->name = "Sequential";
    return block;
}

}  // namespace qivo
