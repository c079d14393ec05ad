// Pairing of the two kernels' code blocks, register flushes at block boundaries, and the
// checkpoints that cut a recording into stages.
#include <algorithm>

#include "core/recording/flat_api_guard.h"
#include "core/recording/recording_context.h"
#include "qivo.h"

using qivo::currentRecordingContext;
using qivo::RecordingContext;

namespace qivo {

void RecordingContext::codeFlush() {
    forwardCalc.saveRegisters(0);
    forwardCalc.writer.closeOpWindow();
    reverseCalc.loadRegisters(0);
    // Written last, this move runs first in the block's adjoint code: the last recorded
    // loop iteration sees its own loop value.
    if (reverseCalc.loopOpen) reverseCalc.writer.firstPulse(reverseCalc.loopValue);
    reverseCalc.writer.closeOpWindow();
}

void RecordingContext::switchCodeBlocks() {
    codeFlush();
    forwardCalc.writer.nextCodeBlock();
    // Each block is a function of its own: the loop index registers are set again.
    forwardCalc.setLoopRegisters();
    reverseCalc.writer.nextCodeBlock();
}

}  // namespace qivo

namespace {

// Flushes, then opens a new block in both kernels as the automatic switch does, loop
// registers set; the new block's number.
uint32_t nextCodeBlock(RecordingContext& c) {
    c.switchCodeBlocks();
    return uint32_t(c.forwardCalc.writer.numCodeBlocks() - 1);
}

// A context whose code can still change: initialised, neither finalised nor failed.
RecordingContext* openContext() {
    RecordingContext* c = currentRecordingContext;
    return c && c->initialised && !(c->finalised | c->failed) ? c : nullptr;
}

}  // namespace

QIVO_API void CQIV_CodeFlush() {
    qivo::guarded("CQIV_CodeFlush", [] {
        if (RecordingContext* c = qivo::recordingContext()) {
            c->checkCodeBlocks();
            c->codeFlush();
        }
    });
}

QIVO_API uint32_t CQIV_NextCodeBlock() {
    return qivo::guarded("CQIV_NextCodeBlock", []() -> uint32_t {
        RecordingContext* c = openContext();
        return c ? nextCodeBlock(*c) : 0;
    });
}

QIVO_API uint64_t CQIV_CheckPoint() {
    return qivo::guarded("CQIV_CheckPoint", []() -> uint64_t {
        RecordingContext* c = openContext();
        if (!c) return 0;
        qivo::QIVOState& s = c->state;
        s.reportUseIR("CQIV_CheckPoint");
        c->codeFlush();
        const uint32_t block = nextCodeBlock(*c);
        // Variables created before this number and read later keep their slots for the
        // next stage.
        s.checkpointOp = s.nextOpCounter();
        // Every stage after the first reuses the stack area from the same starting slot.
        if (c->firstCheckpoint) {
            c->stackAtFirstCheckpoint = s.stackCount;
            c->firstCheckpoint = 0;
        } else {
            s.maxStackCount = std::max(s.maxStackCount, s.stackCount);
            s.stackCount = c->stackAtFirstCheckpoint;
        }
        c->checkpointBlocks.push_back(int32_t(block));
        c->checkpointVars.emplace_back();
        // Loop addresses never relate across a stage boundary.
        c->forwardCalc.resetLoop();
        c->reverseCalc.resetLoop();
        return c->checkpointBlocks.size() - 1;
    });
}
