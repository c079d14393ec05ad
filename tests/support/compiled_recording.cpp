/*
 * Extracts a finished recording's code blocks through the flat API into protected executable
 * memory and runs them over guarded arrays. Checkpoints split the blocks into stages. A Run's
 * forward runs every stage in order and saves the checkpoint slots after each stage. Its reverse
 * walks the stages from the last down, restoring checkpoints and re-running forward blocks where
 * needed before each stage's reverse blocks.
 */
#include "support/compiled_recording.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "qivo.h"

namespace qivo::test {

// Rounds the code size up to the allocator's block size, copies the block in and then protects it;
// a failed map or protect throws.
CompiledRecording::Code CompiledRecording::extract(bool forward, uint64_t block) {
    const uint64_t size = CQIV_GetCodeSize(forward, block);
    const uint64_t bytes = CQIV_MemRoundToBlockSize(size);
    void* memory = CQIV_AllocMem(bytes);
    if (!memory) throw std::runtime_error("cannot map code memory");
    CQIV_ExtractCode(forward, memory, block);
    if (CQIV_ProtectMem(memory, bytes) != 0) throw std::runtime_error("cannot protect code memory");
    return {memory, bytes};
}

CompiledRecording::CompiledRecording() {
    // Finalisation comes first, because every size, constant and block read below is taken from
    // the finished recording.
    CQIV_FinalizeRecording();
    lanes_ = CQIV_GetAVXSize();
    workArraySize_ = CQIV_VDWorkArraySize();
    stackSize_ = CQIV_StackSize();
    const uint64_t* c = CQIV_ConstantsArray();
    constants_.assign(c, c + CQIV_ConstantsArraySize());
    for (uint64_t i = 0; i < CQIV_GetNumCodeBlocks(); ++i) {
        forward_.push_back(extract(true, i));
        reverse_.push_back(extract(false, i));
    }
    // Entry k is the first block of stage k+1, as stageBegin and stageEnd use it.
    checkpointBlocks_.resize(CQIV_GetNumCheckPoints());
    CQIV_GetCheckPointCodeBlocks(checkpointBlocks_.data());
    for (uint64_t k = 0; k < checkpointBlocks_.size(); ++k) {
        checkpointVars_.emplace_back(CQIV_GetNumCheckPointVars(k));
        CQIV_GetCheckPointVars(k, checkpointVars_.back().data());
    }
}

CompiledRecording::~CompiledRecording() {
    for (const Code& c : forward_) CQIV_ReleaseMem(c.memory, c.bytes);
    for (const Code& c : reverse_) CQIV_ReleaseMem(c.memory, c.bytes);
}

namespace {
// Whole vectors of 8 lanes, so that every array keeps a 64-byte alignment.
std::size_t roundedDoubles(uint64_t n) { return std::max<std::size_t>(8, (n + 7) / 8 * 8); }
}  // namespace

// Each array holds lanes doubles per slot, rounded up to whole 8-double vectors with at least 8: 3
// slots of 4 lanes give 12 doubles, rounded to 16.
CompiledRecording::Run::Run(const CompiledRecording& k)
    : k_(k),
      lanes_(std::size_t(k.lanes_)),
      values_(roundedDoubles(k.workArraySize_ * lanes_)),
      adjoints_(roundedDoubles(k.workArraySize_ * lanes_)),
      constants_(roundedDoubles(k.constants_.size())),
      stack_(roundedDoubles(k.stackSize_ * lanes_)) {
    std::memcpy(constants_.data(), k.constants_.data(), k.constants_.size() * sizeof(uint64_t));
}

void CompiledRecording::Run::setArrayInput(const double* base) {
    // The stride is the byte size of one slot: 4 lanes give 32.
    CQIV_WorkSpaceSetArray(int32_t(lanes_ * sizeof(double)), values_.data(), base);
}

namespace {
void call(const void* code, double* values, double* adjoints, double* constants, double* stack) {
    reinterpret_cast<emit::KernelFunction>(const_cast<void*>(code))(values, adjoints, constants, stack);
}
}  // namespace

void CompiledRecording::Run::runForward(uint64_t stage) {
    for (uint64_t b = k_.stageBegin(stage); b < k_.stageEnd(stage); ++b)
        call(k_.forward_[b].memory, values_.data(), adjoints_.data(), constants_.data(), stack_.data());
}

// Values are saved slot by slot with lanes inner, the order in which restoreCheckpoint reads them
// back.
void CompiledRecording::Run::saveCheckpoint(uint64_t k) {
    std::vector<double>& saved = checkpoints_[k];
    saved.clear();
    for (uint64_t slot : k_.checkpointVars_[k])
        for (std::size_t l = 0; l < lanes_; ++l) saved.push_back(values_.lane(slot, l, lanes_));
}

void CompiledRecording::Run::restoreCheckpoint(uint64_t k) {
    const double* saved = checkpoints_[k].data();
    for (uint64_t slot : k_.checkpointVars_[k])
        for (std::size_t l = 0; l < lanes_; ++l) values_.lane(slot, l, lanes_) = *saved++;
}

void CompiledRecording::Run::forward() {
    const uint64_t n = k_.numCheckPoints();
    checkpoints_.resize(n);
    // n checkpoints make n+1 stages, with a save after each stage but the last: n=2 runs stage 0,
    // saves 0, runs 1, saves 1, then runs 2.
    for (uint64_t stage = 0; stage <= n; ++stage) {
        runForward(stage);
        if (stage < n) saveCheckpoint(stage);
    }
}

void CompiledRecording::Run::reverse() {
    const uint64_t n = k_.numCheckPoints();
    auto reverseBlock = [&](uint64_t b) {
        call(k_.reverse_[b].memory, values_.data(), adjoints_.data(), constants_.data(), stack_.data());
    };
    for (uint64_t stage = n + 1; stage-- > 0;) {
        if (stage == 0 && n > 0) {
            // Once, not before every block: a block's reverse code may write a value back
            // to a slot (from the stack area) that an earlier block's reverse code reads,
            // and a slot of the checkpoint may have held that value before in the stage.
            restoreCheckpoint(0);
        } else if (stage < n) {
            // Checkpoint stage-1 is restored last, so any slot both sets share holds the stage's
            // starting state when its forward blocks run again.
            restoreCheckpoint(stage);
            restoreCheckpoint(stage - 1);
            runForward(stage);
        }
        // Reverse blocks run from stageEnd-1 down to stageBegin; with no checkpoints, the single
        // stage runs here without any restore.
        for (uint64_t b = k_.stageEnd(stage); b-- > k_.stageBegin(stage);) reverseBlock(b);
    }
}

void CompiledRecording::Run::fillValues(double x) { std::fill_n(values_.data(), values_.size(), x); }
void CompiledRecording::Run::fillAdjoints(double x) { std::fill_n(adjoints_.data(), adjoints_.size(), x); }

}  // namespace qivo::test
