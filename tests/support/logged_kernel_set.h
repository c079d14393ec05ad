// A kernel set whose code blocks are C++ functions that log their calls, so that tests
// see which blocks a run calls, in which order, and on what state.
//
// Forward block j adds j + 1 to value slot 6 and writes 100 (j + 1) to slot 7; reverse
// block j writes -(j + 1) to slot 6. Every call logs "F<j>:<slot 6>,<slot 7>" or
// "R<j>:..." with the lane-0 values it found, so a restored checkpoint shows in the
// next entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_set.h"

namespace qivo::test {

// The calls of every LoggedKernelSet since the last clear.
std::vector<std::string>& blockLog();
// The log as one line, entries separated by blanks; the log is cleared.
std::string takeBlockLog();
// The same without the values: only which blocks ran, in order.
std::string takeBlockOrder();

class LoggedKernelSet : public KernelSet {
public:
    static constexpr uint64_t kMaxBlocks = 16;
    // `blocks` code blocks, checkpoint k opening stage k + 1 at block checkPointBlocks[k]
    // and saving the value slots checkPointSlots[k]; the top block spans every stage.
    LoggedKernelSet(uint64_t blocks, std::vector<uint64_t> checkPointBlocks,
                    std::vector<std::vector<uint64_t>> checkPointSlots);

    KernelFunction getForwardFunction(uint64_t i) const override;
    KernelFunction getReverseFunction(uint64_t i) const override;
};

}  // namespace qivo::test
