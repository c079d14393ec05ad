// Debug and instrumentation interface: the calling thread's debug state, read and
// written one field at a time. Every function creates the thread's state on first use.
#pragma once

#include <cstdio>

#include "flatapi/export.h"

// Writes one composed line of debug text to a handle; its result is ignored.
typedef int (*QIVODebugOutputFunction)(const char* text, FILE* handle);

// Starts a debug session of a recording: counters, lists and print settings back to
// their defaults; the output, the printed lane and the result location are kept.
QIVO_API void QIVODebugInit();
// A null handle restores stdout and fputs, whatever function is passed.
QIVO_API void QIVODebugSetOutputFile(FILE* handle, QIVODebugOutputFunction function);

// Block, file and line that instrumented operations attach to their prints. Texts are
// kept as given, never copied: the caller keeps them alive while prints may use them.
QIVO_API void QIVODebugPutCurrentBlockName(const char* name);
QIVO_API const char* QIVODebugGetCurrentBlockName();
QIVO_API void QIVODebugPutCurrentFileName(const char* name);
QIVO_API const char* QIVODebugGetCurrentFileName();
QIVO_API void QIVODebugPutCurrentFileLine(int32_t line);
QIVO_API int32_t QIVODebugGetCurrentFileLine();

// " [const] ", " [rv] ", " [adj] " or " [rv,adj] ".
QIVO_API const char* QIVODebugVarAttrString(bool random, bool diff);

// The debug id that the next print receives; callers may read and write it.
QIVO_API uint64_t* QIVOGetDebugVarCounter();
QIVO_API void QIVOGetDebugVarCounterInc();
QIVO_API uint64_t QIVOGetTotalDebugPrints();
QIVO_API uint64_t QIVOGetTotalNumberOfVars();

QIVO_API bool QIVOIsDebugPrintNow();
QIVO_API void QIVODebugPrintOn();
QIVO_API void QIVODebugPrintOff();
QIVO_API double QIVODebugPrintScaler();

// Debug id at which recording stops with a trap; -1 for none.
QIVO_API int64_t QIVOGetStopRecordingAt();
QIVO_API void QIVOSetStopRecordingAt(int64_t id);

// The lane (0 to 3) whose value and adjoint kernel-time prints show.
QIVO_API uint64_t* QIVOGetDebugPrintAVXIndex();

// Per-print lists, indexed by debug id. A put beyond the end lengthens the list with
// zeros; a get beyond the end answers 0, false or null.
QIVO_API void QIVODebugPutRandomFlag(uint64_t index, bool flag);
QIVO_API bool QIVODebugGetRandomFlag(uint64_t index);
QIVO_API void QIVODebugPutDiffFlag(uint64_t index, bool flag);
QIVO_API bool QIVODebugGetDiffFlag(uint64_t index);
QIVO_API void QIVODebugPutRecValue(uint64_t index, double value);
QIVO_API double QIVODebugGetRecValue(uint64_t index);
QIVO_API void QIVODebugPutFwdValue(uint64_t index, double value);
QIVO_API double QIVODebugGetFwdValue(uint64_t index);
QIVO_API void QIVODebugPutAdjValue(uint64_t index, double value);
QIVO_API double QIVODebugGetAdjValue(uint64_t index);
QIVO_API void QIVODebugPutLineNum(uint64_t index, int32_t line);
QIVO_API int32_t QIVODebugGetLineNum(uint64_t index);
QIVO_API void QIVODebugPutFileName(uint64_t index, const char* name);
QIVO_API const char* QIVODebugGetFileName(uint64_t index);
QIVO_API void QIVODebugPutVarName(uint64_t index, const char* name);
QIVO_API const char* QIVODebugGetVarName(uint64_t index);

// Amounts that the next forward run adds to printed variables: exactly `count` entries
// read from `shifts`. The pointer from GetFwdShift (null beyond the end) stays valid
// until the list is set again.
QIVO_API void QIVODebugSetFwdShifts(const double* shifts, uint64_t count);
QIVO_API double* QIVODebugGetFwdShift(uint64_t index);

// Forward bump run: variable (-1 none) and bump size.
QIVO_API void QIVODebugFwdBumpVar(int64_t var, double bump);
QIVO_API void QIVODebugGetFwdBumpVar(int64_t* var, double* bump);
QIVO_API bool QIVODebugIsBumpFwdRun();

// Print points of recorded variables. Each takes the next debug id and writes a line
// with the recording-time value while printing is on; a variable that the kernels
// compute (random) or differentiate (diff) also gets a line with its value from every
// forward run and with its adjoint from every adjoint run, in the chosen lane. Texts are
// kept as given: the caller keeps them alive as long as the kernels may run.
//
// An operand of an instrumented operation (operation name, operand position 1 or 2, and
// the operation's number), named after the current block, file and line. Acts only
// while the thread records; printing need not be on.
QIVO_API_MANGLED void QIVODebugAssignmentOp(const double* value, const char* opName, int32_t argNo, int32_t opNumber);
// A variable of the caller's choice, labelled "QIVO_PRINT", with its creation's operation
// number. Acts only while printing is on and the thread records.
QIVO_API void QIVODebugAdj(const double* value, const char* name, const char* file, int32_t line);

// Finite-difference runs: a base run, then one bumped run per debug variable (the bumps
// are the caller's), each ending with QIVDebugResult on the output. The first result is
// the base; each later one writes result line k, (output - base) / 1e-7, beside the
// adjoint line of debug id k. The run ends after as many lines as debug variables were
// counted since the previous result, or at QIVDebugStop.
//
// Starts a run: prints on, in lane `lane`, adjoints scaled by `scaler`.
QIVO_API void QIVDebugStart(uint64_t lane, double scaler);
// Ends the run and turns printing off.
QIVO_API void QIVDebugStop();
// Whether a run is active.
QIVO_API bool QIVDebugNeedBumpBase();
QIVO_API void QIVDebugResult(const double* output);
namespace qivo {
class idouble;
}  // namespace qivo
// The same for an active double outside a recording; while recording, nothing of the run
// happens. Returns the value, active as the argument was.
QIVO_API_MANGLED qivo::idouble QIVDebugResult(qivo::idouble output);
