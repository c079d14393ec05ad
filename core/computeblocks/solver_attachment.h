// How a solver embeds itself into the block tree of the recording: its user function is
// recorded as a nested sequential block between two checkpoints, and the solver block
// that owns it is appended to the block that was current before.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "computeblocks/compute_block.h"
#include "qivo.h"

namespace qivo {

// The kernel set's current-block handle of the calling thread's recording. A recording
// made without a kernel set has no block tree, and a solve recorded into it would run
// only once, as recorded, in every lane: refused. So is an 8-lane recording, whose
// kernels no solver block can run lane by lane (they run those of 4-lane kernel sets),
// and a failed one, which records nothing more: its failure is the reason given.
inline std::shared_ptr<ComputeBlock>& currentBlockHandle() {
    if (const char* failure = CQIV_RecordingFailure())
        throw std::runtime_error(std::string("QIVO:Recording failed: ") + failure);
    auto* handle = static_cast<std::shared_ptr<ComputeBlock>*>(CQIV_GetCurrentKernelBlock());
    if (!handle || !*handle) throw std::logic_error("QIVO:Solvers record only into a recording started by a kernel set");
    if (CQIV_GetAVXSize() != 4) throw std::logic_error("QIVO:Solvers record only into 4-lane kernel sets");
    return *handle;
}

// While it lives, the nested block of `solver` is the current block, so that what the
// user function records (other solves included) goes into it. close() ends the nested
// recording at checkpoint `last` and appends the solver to the enclosing block; on every
// other exit (an exception from the user function) the enclosing block becomes current
// again, so that later recording does not hang under a block that never closes.
class NestedBlockRecording {
public:
    explicit NestedBlockRecording(ComputeBlock& solver)
        : handle_(&currentBlockHandle()),
          serial_(CQIV_RecordingSerial()),
          enclosing_(*handle_),
          nested_(makeSequentialBlock(solver.first)) {
        solver.children.push_back(nested_);
        *handle_ = nested_;
    }
    ~NestedBlockRecording() {
        if (enclosing_ && stillRecording()) *handle_ = enclosing_;
    }
    NestedBlockRecording(const NestedBlockRecording&) = delete;
    NestedBlockRecording& operator=(const NestedBlockRecording&) = delete;

    void close(const std::shared_ptr<ComputeBlock>& solver, int64_t last) {
        solver->last = nested_->last = last;
        if (stillRecording()) {
            *handle_ = enclosing_;
            enclosing_->children.push_back(solver);
        }
        enclosing_.reset();
    }

private:
    // A user function that gave up the recording (its kernel set freed there, and another
    // one started) took the handle with it.
    bool stillRecording() const {
        return CQIV_RecordingSerial() == serial_ && CQIV_GetCurrentKernelBlock() == static_cast<void*>(handle_);
    }

    std::shared_ptr<ComputeBlock>* handle_;
    uint64_t serial_;
    std::shared_ptr<ComputeBlock> enclosing_;
    std::shared_ptr<ComputeBlock> nested_;
};

}  // namespace qivo
