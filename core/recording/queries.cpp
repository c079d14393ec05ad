// Identification of the library, the operation statistics of a recording, and the
// pointers that the kernel object keeps in it.
#include <algorithm>

#include "core/codegen/op_stats.h"
#include "core/recording/recording_context.h"
#include "qivo.h"

using qivo::currentRecordingContext;

// The text ends in the compiler's own version string (__VERSION__), fixed when this file is built.
QIVO_API const char* CQIV_Version() { return "QIVO-Zelk-1.7.6.19 Static [PROD] Linux-GCC-" __VERSION__; }

// Empty on purpose: its name carries the version, so code built against another version finds no
// such symbol at link time.
QIVO_API void CQIV_CheckLinkTimeVersion_QIVO_Zelk_1_7_6_19() {}

QIVO_API const char* const* CQIV_GetOpsCounterNames() { return qivo::kOpStatNames; }

// forward and reverse must each hold kNumOpStats counters; without a query context neither is
// written.
QIVO_API void CQIV_GetOpStats(uint64_t* forward, uint64_t* reverse) {
    const qivo::RecordingContext* c = qivo::recordingQueryContext();
    if (!c) return;
    std::copy_n(c->forwardCalc.writer.opStats().begin(), qivo::kNumOpStats, forward);
    std::copy_n(c->reverseCalc.writer.opStats().begin(), qivo::kNumOpStats, reverse);
}

// 0 also without a recording, so 0 does not tell the two cases apart.
QIVO_API uint64_t CQIV_GetCurrentOpIndex() {
    return currentRecordingContext ? currentRecordingContext->state.opNumber : 0;
}

QIVO_API void CQIV_SwitchIROff() {
    if (currentRecordingContext) currentRecordingContext->state.useIR = 0;
}

// 0 for every address.
QIVO_API int64_t CQIV_iVarGetIRIndex(const double*) { return 0; }

// These pointers are only stored and handed back; without a recording the getters give null and
// the setters do nothing.
QIVO_API void* CQIV_GetTopKernelBlock() {
    return currentRecordingContext ? currentRecordingContext->state.topKernelBlock : nullptr;
}
QIVO_API void* CQIV_GetCurrentKernelBlock() {
    return currentRecordingContext ? currentRecordingContext->state.currentKernelBlock : nullptr;
}
QIVO_API void CQIV_SetTopKernelBlock(void* block) {
    if (currentRecordingContext) currentRecordingContext->state.topKernelBlock = block;
}
QIVO_API void CQIV_SetCurrentKernelBlock(void* block) {
    if (currentRecordingContext) currentRecordingContext->state.currentKernelBlock = block;
}

// Counted in uint64_t entries, the element type of the pointer CQIV_ConstantsArray returns.
QIVO_API uint64_t CQIV_ConstantsArraySize() {
    return currentRecordingContext ? currentRecordingContext->state.constants.values.size() : 0;
}
QIVO_API const uint64_t* CQIV_ConstantsArray() {
    return currentRecordingContext ? currentRecordingContext->state.constants.values.data() : nullptr;
}
