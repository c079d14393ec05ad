// Queries through which the kernel object reads a finished recording back: block counts
// and sizes, the blocks as callable functions, the work-array and stack sizes, the
// checkpoint tables and the variable statistics. They keep working after finalisation.
#include <algorithm>
#include <cstring>
#include <iostream>

#include "core/recording/flat_api_guard.h"
#include "core/recording/recording_context.h"
#include "qivo.h"

using qivo::currentRecordingContext;
using qivo::RecordingContext;

namespace {

// Block `block` of one kernel's writer, or null when it has no such block.
template <bool Forward>
qivo::Processor<Forward>* writerWithBlock(RecordingContext* c, uint64_t block) {
    if (!c) return nullptr;
    qivo::Processor<Forward>* writer;
    if constexpr (Forward) writer = &c->forwardCalc.writer;
    else writer = &c->reverseCalc.writer;
    // A block index at or beyond the chosen writer's count gives null, as does a missing context,
    // so every caller below turns an unknown block into 0 or no write.
    return block < writer->numCodeBlocks() ? writer : nullptr;
}

}  // namespace

// These checkpoint and output-slot queries read currentRecordingContext directly, not
// recordingQueryContext, and answer 0 or write nothing when there is none.
QIVO_API uint64_t CQIV_GetNumCheckPoints() {
    return currentRecordingContext ? currentRecordingContext->checkpointBlocks.size() : 0;
}

// The caller's array must hold at least CQIV_GetNumCheckPoints() entries, since the copy writes
// every stored block with no bound.
QIVO_API void CQIV_GetCheckPointCodeBlocks(int64_t* blocks) {
    if (const RecordingContext* c = currentRecordingContext)
        std::copy(c->checkpointBlocks.begin(), c->checkpointBlocks.end(), blocks);
}

QIVO_API uint64_t CQIV_GetNumCheckPointVars(uint64_t stage) {
    const RecordingContext* c = currentRecordingContext;
    // A stage past the stored tables counts as empty rather than indexing out of range.
    return c && stage < c->checkpointVars.size() ? c->checkpointVars[stage].size() : 0;
}

// The caller's array must hold CQIV_GetNumCheckPointVars(stage) entries; an unknown stage writes
// nothing.
QIVO_API void CQIV_GetCheckPointVars(uint64_t stage, uint64_t* slots) {
    const RecordingContext* c = currentRecordingContext;
    if (c && stage < c->checkpointVars.size())
        std::copy(c->checkpointVars[stage].begin(), c->checkpointVars[stage].end(), slots);
}

QIVO_API uint64_t CQIV_GetNumUpdatedOutputSlots() {
    const RecordingContext* c = currentRecordingContext;
    return c ? c->updatedOutputSlots.size() : 0;
}

// Sized by CQIV_GetNumUpdatedOutputSlots(), read from the same context.
QIVO_API void CQIV_GetUpdatedOutputSlots(uint64_t* slots) {
    if (const RecordingContext* c = currentRecordingContext)
        std::copy(c->updatedOutputSlots.begin(), c->updatedOutputSlots.end(), slots);
}

QIVO_API void CQIV_GetVarStats(uint64_t* adjointRequested, uint64_t* outputs, uint64_t* random, uint64_t* diff,
                               uint64_t* passive, uint64_t* live, uint64_t* freed, uint64_t* opNumber) {
    const RecordingContext* c = qivo::recordingQueryContext();
    // Without a context none of the eight outputs is written, so the caller's values stay as they
    // were.
    if (!c) return;
    const auto& s = c->state.varStats;
    *adjointRequested = s[0];
    *outputs = s[1];
    *random = s[2];
    *diff = s[3];
    *passive = s[4];
    *live = s[5];
    *freed = s[6];
    *opNumber = c->state.opNumber;
}

QIVO_API uint64_t CQIV_GetNumCodeBlocks() {
    const RecordingContext* c = qivo::recordingQueryContext();
    // Only the forward writer's count is reported; CQIV_ExtractCode warns when the reverse
    // writer's count differs.
    return c ? c->forwardCalc.writer.numCodeBlocks() : 0;
}

QIVO_API int32_t CQIV_GetAVXSize() {
    const RecordingContext* c = qivo::recordingQueryContext();
    return c ? c->forwardCalc.writer.vectorWidth() : 0;
}

QIVO_API uint64_t CQIV_GetCodeSize(bool forward, uint64_t block) {
    // 0 both for a missing context and for a block the chosen writer lacks.
    return qivo::guarded("CQIV_GetCodeSize", [&]() -> uint64_t {
        RecordingContext* c = qivo::recordingQueryContext();
        if (forward) {
            auto* w = writerWithBlock<true>(c, block);
            return w ? qivo::extractedCodeSize(*w, block) : 0;
        }
        auto* w = writerWithBlock<false>(c, block);
        return w ? qivo::extractedCodeSize(*w, block) : 0;
    });
}

QIVO_API void CQIV_ExtractCode(bool forward, void* destination, uint64_t block) {
    qivo::guarded("CQIV_ExtractCode", [&] {
        RecordingContext* c = qivo::recordingQueryContext();
        if (!c) return;
        auto* d = static_cast<uint8_t*>(destination);
        if (forward) {
            if (auto* w = writerWithBlock<true>(c, block)) qivo::extractCode(d, *w, block);
        } else {
            if (auto* w = writerWithBlock<false>(c, block)) qivo::extractCode(d, *w, block);
        }
        // The mismatch is checked after every extraction, including ones that wrote nothing.
        if (c->forwardCalc.writer.numCodeBlocks() != c->reverseCalc.writer.numCodeBlocks())
            std::cout << "Forward and Reverse have different number of blocks " << std::endl;
    });
}

QIVO_API int32_t CQIV_TakePlacedCode(bool forward, uint64_t block, void** memory, uint64_t* bytes) {
    return qivo::guarded("CQIV_TakePlacedCode", [&]() -> int32_t {
        RecordingContext* c = qivo::recordingQueryContext();
        qivo::PlacedCode placed;
        if (forward) {
            if (auto* w = writerWithBlock<true>(c, block)) placed = w->takePlacedCode(block);
        } else {
            if (auto* w = writerWithBlock<false>(c, block)) placed = w->takePlacedCode(block);
        }
        // On 0 the outputs are left untouched: no context, no such block, or nothing placed for
        // it.
        if (!placed) return 0;
        const auto [m, n] = placed.release();
        *memory = m;
        *bytes = n;
        return 1;
    });
}

QIVO_API uint64_t CQIV_VDWorkArraySize() {
    const RecordingContext* c = currentRecordingContext;
    // nextFreeAddress counts doubles, width per slot, so this is a count of slots: right after
    // CQIV_Init with width 4 it is 6 × 4 = 24, giving the six scratch slots. A width of 0, before
    // initialisation, gives 0 instead of a division by zero.
    return c && c->state.width ? c->state.nextFreeAddress / uint64_t(c->state.width) : 0;
}

QIVO_API uint64_t CQIV_StackSize() {
    const RecordingContext* c = currentRecordingContext;
    // The larger of the current and the peak stack count, so the size covers the deepest point
    // reached.
    return c ? std::max(c->state.stackCount, c->state.maxStackCount) : 0;
}

QIVO_API void CQIV_WorkSpaceSetArray(int32_t slotBytes, double* values, const void* base) {
    // The prologue loads lane 0 of slot 5 into r11; every lane is written so that a
    // kernel of either width finds it.
    if (slotBytes != 32 && slotBytes != 64) return;
    // 32 bytes give 4 lanes, so the pointer's bits go into values[20] to values[23]; 64 bytes give
    // 8 lanes and values[40] to values[47]. The bits are copied, not converted to a double, and
    // values must hold at least 6 × lanes doubles.
    const uint64_t lanes = uint64_t(slotBytes) / sizeof(double);
    for (uint64_t lane = 0; lane < lanes; ++lane) std::memcpy(&values[5 * lanes + lane], &base, sizeof base);
}

QIVO_API void CQIV_Comment(const char*) {}
QIVO_API int32_t CQIV_Output_Asm() { return 0; }
QIVO_API int32_t CQIV_Output_Cpp() { return 0; }
QIVO_API void Output_Asm(bool, const char*, const char*, int32_t) {}

// A context must exist: the pointer is followed without a test. The result is the forward writer,
// and the next function gives the reverse one.
QIVO_API void* CQIV_ProcessorAccess() { return &currentRecordingContext->forwardCalc.writer; }
QIVO_API void* CQIV_RProcessorAccess() { return &currentRecordingContext->reverseCalc.writer; }
