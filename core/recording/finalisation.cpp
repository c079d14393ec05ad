// Completion of both kernels when a recording stops: values still pending for the
// adjoint pass go to the stack area, adjoints start at zero, the last blocks are closed,
// and the variable statistics are taken before the variable table is released.
#include <cstdint>
#include <vector>

#include "core/recording/flat_api_guard.h"
#include "core/recording/recording_context.h"
#include "core/recording/retained_cells.h"
#include "qivo.h"

namespace qivo {
namespace {

// A live random value that the adjoint kernel still reads is kept in the stack area,
// preferably by turning its last slot store, while still patchable, into the stack store.
void savePendingValue(RecordingContext& c, VarInfo& v) {
    c.forwardCalc.patchOrSaveStack<VarV>(v);
    c.reverseCalc.loadFromStackIfNeeded<VarV>(v);
    ++c.state.stackCount;
    v.pendingStackSave = 0;
}

// The last block of a writer is closed as every earlier one was: compressed when the
// recording compresses, else finished with its plain code.
template <bool Forward>
void closeLastBlock(Processor<Forward>& w, bool compress) {
    const uint64_t last = w.numCodeBlocks() - 1;
    if (compress) {
        w.compressCodeBlock(last);
    } else {
        w.nop();
        w.finishCodeBlock(last);
    }
    w.releasePreAllocatedCodeBlocks();
}

// varStats: [0] adjoint requested, [1] outputs, [2] random, [3] diff, [4] passive,
// [5] live, [6] freed; [0] to [4] count live variables only. Scratch records are no
// variables.
void countVariables(RecordingContext& c) {
    auto& n = c.state.varStats;
    n.fill(0);
    for (uint64_t i = RecordingContext::kReservedRecords; i < c.nextVarIndex; ++i) {
        const VarInfo& v = c.state.vars[i];
        if (v.isFreed) {
            ++n[6];
            continue;
        }
        ++n[5];
        n[2] += v.isRandom;
        n[3] += v.isDiff;
        n[1] += v.isOutput;
        n[0] += v.adjointRequested;
        n[4] += !v.isRandom && !v.isDiff;
    }
}

}  // namespace
}  // namespace qivo

using qivo::RecordingContext;

QIVO_API void CQIV_FinalizeRecording() {
    qivo::guarded("CQIV_FinalizeRecording", [] {
        RecordingContext* c = qivo::currentRecordingContext;
        // A second finalisation would walk a table that is gone; an uninitialised recording
        // has no blocks to close; a failed one is incomplete.
        if (!c || c->finalised || c->failed || !c->initialised) return;
        qivo::QIVOState& s = c->state;
        c->checkCodeBlocks();
        s.varStats.fill(0);

        qivo::VarInfo& checks = c->getVar<bool, false, false>(reinterpret_cast<const bool*>(&s.checksPassed), false, 0);
        checks.ownsAddress = 0;
        s.checksPassedSlot = checks.isRandom ? checks.address : 0;

        // Each step that writes code first keeps the block reserve.
        if (!s.options[qivo::SkipPendingStackSaves]) {
            for (uint64_t i = 0; i < c->nextVarIndex; ++i) {
                c->checkCodeBlocks();
                qivo::VarInfo& v = s.vars[i];
                if (!v.isFreed && v.pendingStackSave && v.isRandom) qivo::savePendingValue(*c, v);
            }
        }
        // The adjoints of registered inputs that have died start at zero with the run as
        // well (their ends left them alone): a variable on each such slot is zeroed with
        // the live ones, and ends before the variables are counted.
        std::vector<uint64_t> endedAdjoints;
        for (const uint64_t slot : s.diffRegistry.endedInputSlots()) {
            endedAdjoints.push_back(c->getNextVarIndex<true, true>(false, slot));
            qivo::VarInfo& v = s.vars[endedAdjoints.back()];
            v.isDiff = v.adjointRequested = 1;
            v.ownsAddress = v.adjNotLoaded = 0;
        }
        // Written last, the zeroing runs first in the adjoint kernel.
        const bool zeroRequested = s.options[qivo::ZeroInitRequestedAdjoints] != 0;
        for (uint64_t i = 0; i < c->nextVarIndex; ++i) {
            qivo::VarInfo& v = s.vars[i];
            if (v.isOutput || v.isFreed || (v.adjointRequested && !zeroRequested)) continue;
            c->checkCodeBlocks();
            c->reverseCalc.zeroInit(s.vars[i]);
        }
        c->checkCodeBlocks();
        c->codeFlush();
        for (const uint64_t i : endedAdjoints) c->freeVarIndex(i);
        qivo::countVariables(*c);
        qivo::closeLastBlock(c->forwardCalc.writer, s.compressInThreads);
        qivo::closeLastBlock(c->reverseCalc.writer, s.compressInThreads);

        // The variables end here: nothing may reach the released table through an address.
        s.vars.release();
        c->addressMap.clear();
        c->freeIndices.clear();
        s.inputRegistry.clear();
        s.diffRegistry.clear();
        s.outputRegistry.clear();
        c->finalised = 1;
        c->addressMap.noteBindingsIn(nullptr);
        qivo::addressMapClosed();
    });
}
