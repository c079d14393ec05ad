// The kernels of a finished recording, read back through the flat API as the kernel
// object reads them, and runs of them over one batch of lanes. A small stand-in for the
// kernel set while tests drive recordings natively: a forward run saves the slots of
// every checkpoint; a reverse run takes the stages from the last down, restores the
// checkpoints around a stage, re-runs its forward blocks (neither the last stage, whose
// forward state the forward run left, nor the first) and runs its reverse blocks in
// descending order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/emitters/frame.h"
#include "support/guarded.h"

namespace qivo::test {

class CompiledRecording {
public:
    // Finalises the thread's recording and takes its code blocks, sizes and constants.
    // Call while the thread still records (before CQIV_RecordingOff).
    CompiledRecording();
    ~CompiledRecording();
    CompiledRecording(const CompiledRecording&) = delete;
    CompiledRecording& operator=(const CompiledRecording&) = delete;

    int lanes() const { return lanes_; }
    uint64_t numBlocks() const { return forward_.size(); }
    uint64_t workArraySize() const { return workArraySize_; }
    uint64_t stackSize() const { return stackSize_; }
    const std::vector<uint64_t>& constants() const { return constants_; }
    uint64_t numCheckPoints() const { return checkpointBlocks_.size(); }

    // The arrays of one run, each ending against a guard page and zero-filled.
    class Run {
    public:
        explicit Run(const CompiledRecording& kernels);
        // Lane l of the value or adjoint of a vector slot, and a scalar's double.
        double& value(uint64_t slot, int lane) { return values_.lane(slot, std::size_t(lane), lanes_); }
        double& adjoint(uint64_t slot, int lane) { return adjoints_.lane(slot, std::size_t(lane), lanes_); }
        double& scalarAdjoint(uint64_t entry) { return adjoints_[entry]; }
        // The caller's array of array inputs (it must outlive the runs).
        void setArrayInput(const double* base);
        // The forward run, then one reverse run after it.
        void forward();
        void reverse();
        // Every lane of the values or adjoint array.
        void fillValues(double x);
        void fillAdjoints(double x);

    private:
        void runForward(uint64_t stage);
        void saveCheckpoint(uint64_t k);
        void restoreCheckpoint(uint64_t k);

        const CompiledRecording& k_;
        std::size_t lanes_;
        GuardedArray values_, adjoints_, constants_, stack_;
        std::vector<std::vector<double>> checkpoints_;
    };

private:
    struct Code {
        void* memory;
        uint64_t bytes;
    };
    static Code extract(bool forward, uint64_t block);
    // Blocks [first, end) of stage s.
    uint64_t stageBegin(uint64_t s) const { return s ? uint64_t(checkpointBlocks_[s - 1]) : 0; }
    uint64_t stageEnd(uint64_t s) const { return s < numCheckPoints() ? uint64_t(checkpointBlocks_[s]) : numBlocks(); }

    int lanes_ = 4;
    uint64_t workArraySize_ = 0;
    uint64_t stackSize_ = 0;
    std::vector<uint64_t> constants_;
    std::vector<Code> forward_, reverse_;
    std::vector<int64_t> checkpointBlocks_;
    std::vector<std::vector<uint64_t>> checkpointVars_;
};

}  // namespace qivo::test
