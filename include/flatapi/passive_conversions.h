// Conversions of active values to plain numbers while recording.
//
// Whatever a caller computes from such a plain number is invisible to the kernels, so the
// recording counts every conversion of an active value under the caller's source
// location, can stop at the first one with a trap for a debugger, and keeps a handler
// that the callers run after each one. The kernel object reads the locations back after
// finalisation.
#pragma once

#include <cstdint>

#include "flatapi/export.h"

// Called by the converting code after a counted conversion, with the code 3 and the data
// that was installed with it.
typedef void (*QIVOActiveToPassiveHandler)(int32_t code, void* data);

// While the thread records: the variable of `value` (a new passive one for an unbound
// address) is looked up; when it is random, or diff while `countDiff` is set, *converted
// becomes 1 and the conversion counts at (file, line, column). The file text is kept, not
// copied: it must live until the kernel object has read the locations. With option slot
// 12 set at CQIV_Init, a counted conversion then writes "Break on active double
// conversion at file:line:column. Use debugger to inspect." to standard output and
// standard error and raises SIGTRAP. Otherwise *converted is left as it is.
QIVO_API void CQIV_iVarExtractPassive(const double* value, const char* file, uint64_t line, uint64_t column,
                                      bool countDiff, uint8_t* converted);
// The same for an active bool, which counts when it is random ("bool" in the message).
QIVO_API void CQIV_iVarExtractPassiveBool(const bool* value, const char* file, uint64_t line, uint64_t column,
                                          uint8_t* converted);

// The counted locations of the thread's recording, also after finalisation and after the
// recording flag went off: their number (0 without a recording), and per position i in
// the order of file text (byte-wise), line and column, the file, line, column and count.
// A position at or beyond the number answers null or 0.
QIVO_API uint32_t CQIV_iVarNumExtractPassive();
QIVO_API const char* CQIV_iVarGetExtractPassiveLocation(uint64_t i);
QIVO_API uint64_t CQIV_iVarGetExtractPassiveLocationLine(uint64_t i);
QIVO_API uint64_t CQIV_iVarGetExtractPassiveLocationCol(uint64_t i);
QIVO_API uint64_t CQIV_iVarGetExtractPassiveLocationCount(uint64_t i);

// Option slot 12: trap at the first counted conversion, from the next CQIV_Init on.
QIVO_API void CQIV_BreakOnActive(bool on);

// The handler of the thread's recording (nothing without one); CQIV_Init and
// CQIV_RecordingOff forget it. Get stores the installed handler and its data, or
// CQIV_DebugStopHook and null when none is installed; it stores nothing without a
// recording.
QIVO_API void CQIV_SetCustomActiveToPassiveHandler(QIVOActiveToPassiveHandler handler, void* data);
QIVO_API void CQIV_GetCustomA2PHandler(QIVOActiveToPassiveHandler* handler, void** data);
// The default handler: no visible effect, a fixed place for a debugger's breakpoint.
QIVO_API void CQIV_DebugStopHook(int32_t code, void* data);
