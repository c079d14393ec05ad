// Counting of active-to-passive conversions by source location, the trap at the first
// one, and the handler that the converting code runs afterwards.
#include <csignal>
#include <iostream>
#include <iterator>

#include "core/debug/debug_stop.h"
#include "core/recording/flat_api_guard.h"
#include "core/recording/recording_context.h"
#include "qivo.h"

namespace qivo {
namespace {

// Counts one conversion of v when it is active, and stops there if asked to.
template <class T>
void extract(const char* function, const T* value, const char* file, uint64_t line, uint64_t column, bool countDiff,
             uint8_t* converted, const char* kind) {
    guarded(function, [&] {
        RecordingContext* c = recordingContext();
        if (!c) return;
        const VarInfo& v = c->getVar<T, false, false>(value, false, 0);
        if (!v.isRandom && !(countDiff && v.isDiff)) return;
        *converted = 1;
        ++c->state.passiveLocations.try_emplace({file, line, column}, 0).first->second;
        if (!c->state.stopOnActiveToPassive) return;
        tellBoth("Break on active ", kind, " conversion at ", file, ':', line, ':', column, ". Use debugger to inspect.");
        std::raise(SIGTRAP);
    });
}

// The i-th location in key order; null at or beyond the end, or without a recording.
const PassiveLocations::value_type* location(uint64_t i) {
    const RecordingContext* c = currentRecordingContext;
    if (!c || i >= c->state.passiveLocations.size()) return nullptr;
    return &*std::next(c->state.passiveLocations.begin(), std::ptrdiff_t(i));
}

}  // namespace
}  // namespace qivo

using qivo::currentRecordingContext;

QIVO_API void CQIV_iVarExtractPassive(const double* value, const char* file, uint64_t line, uint64_t column,
                                      bool countDiff, uint8_t* converted) {
    qivo::extract("CQIV_iVarExtractPassive", value, file, line, column, countDiff, converted, "double");
}

QIVO_API void CQIV_iVarExtractPassiveBool(const bool* value, const char* file, uint64_t line, uint64_t column,
                                          uint8_t* converted) {
    qivo::extract("CQIV_iVarExtractPassiveBool", value, file, line, column, false, converted, "bool");
}

QIVO_API uint32_t CQIV_iVarNumExtractPassive() {
    return currentRecordingContext ? uint32_t(currentRecordingContext->state.passiveLocations.size()) : 0;
}

QIVO_API const char* CQIV_iVarGetExtractPassiveLocation(uint64_t i) {
    const auto* l = qivo::location(i);
    return l ? l->first.file : nullptr;
}

QIVO_API uint64_t CQIV_iVarGetExtractPassiveLocationLine(uint64_t i) {
    const auto* l = qivo::location(i);
    return l ? l->first.line : 0;
}

QIVO_API uint64_t CQIV_iVarGetExtractPassiveLocationCol(uint64_t i) {
    const auto* l = qivo::location(i);
    return l ? l->first.column : 0;
}

QIVO_API uint64_t CQIV_iVarGetExtractPassiveLocationCount(uint64_t i) {
    const auto* l = qivo::location(i);
    return l ? l->second : 0;
}

QIVO_API void CQIV_BreakOnActive(bool on) { CQIV_SetOption(qivo::StopOnActiveToPassive, on); }

QIVO_API void CQIV_SetCustomActiveToPassiveHandler(QIVOActiveToPassiveHandler handler, void* data) {
    if (!currentRecordingContext) return;
    currentRecordingContext->state.customA2PHandler = handler;
    currentRecordingContext->state.customA2PData = data;
}

QIVO_API void CQIV_GetCustomA2PHandler(QIVOActiveToPassiveHandler* handler, void** data) {
    const qivo::RecordingContext* c = currentRecordingContext;
    if (!c) return;
    *handler = c->state.customA2PHandler ? c->state.customA2PHandler : &CQIV_DebugStopHook;
    *data = c->state.customA2PHandler ? c->state.customA2PData : nullptr;
}

// The test cannot hold while the thread records with variables, yet the compiler cannot
// know it: the function stays a real one, at which a debugger can stop.
QIVO_API void CQIV_DebugStopHook(int32_t, void*) {
    const qivo::RecordingContext* c = currentRecordingContext;
    if (c && QIVO_idouble_is_recording && c->state.vars.size() == 0)
        std::cout << "QIVO-never-happens-code. Prevent optimizer" << std::endl;
}
