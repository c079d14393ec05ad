// Creation of the per-thread debug state and its exported accessors.
#include "core/debug/debug_state.h"

#include <algorithm>
#include <memory>

#include "qivo.h"

namespace qivo {

namespace {
// Owning, so that the state of a worker thread that ran kernels with debug prints is
// freed when the thread ends instead of leaking once per thread.
thread_local std::unique_ptr<DebugState> currentDebugState;
}  // namespace

// Every exported accessor below goes through this, so the first call of any kind on a thread
// allocates that thread's state. The returned reference stays valid until the thread ends.
DebugState& debugState() {
    if (!currentDebugState) currentDebugState = std::make_unique<DebugState>();
    return *currentDebugState;
}

}  // namespace qivo

using qivo::debugState;
using qivo::entryOrZero;
using qivo::putEntry;

// Resets the counters, flags and per-print lists only. The output handle and function, the result
// file, text and line, and the printed lane are kept. fwdBumpVar and stopRecordingAt become -1
// here, whereas a fresh state holds 0 in both.
QIVO_API void QIVODebugInit() {
    qivo::DebugState& s = debugState();
    s.debugVarCounter = 0;
    s.totalDebugPrints = 0;
    s.resultCounter = 0;
    s.baseValue = 0.0;
    s.baseStored = 0;
    s.fdStep = 0.0;
    // No finite-difference run is active until one is started, and printing stays off.
    s.runStopped = 1;
    s.printOn = 0;
    s.printScaler = 1.0;
    s.fwdBumpVar = -1;
    s.stopRecordingAt = -1;
    s.fwdBumpSize = 0.0;
    s.recValues.clear();
    s.fwdValues.clear();
    s.adjValues.clear();
    s.randomFlags.clear();
    s.diffFlags.clear();
    s.fileNames.clear();
    s.varNames.clear();
    s.lineNums.clear();
    s.fwdShifts.clear();
    // After this the getters return a non-null pointer, unlike on a fresh state, where they return
    // nullptr.
    s.currentBlockName = "";
    s.currentFileName = "";
    s.currentFileLine = 0;
}

// A null handle restores stdout with fputs and ignores the function argument.
QIVO_API void QIVODebugSetOutputFile(FILE* handle, QIVODebugOutputFunction function) {
    qivo::DebugState& s = debugState();
    if (!handle) {
        s.outputHandle = stdout;
        s.outputFunction = fputs;
        return;
    }
    s.outputHandle = handle;
    // A null function would crash the first kernel-time print, far from this call.
    s.outputFunction = function ? function : fputs;
}

// Only the pointer is stored, so the caller's string must outlive every print that reads it.
QIVO_API void QIVODebugPutCurrentBlockName(const char* name) { debugState().currentBlockName = name; }
QIVO_API const char* QIVODebugGetCurrentBlockName() { return debugState().currentBlockName; }
QIVO_API void QIVODebugPutCurrentFileName(const char* name) { debugState().currentFileName = name; }
QIVO_API const char* QIVODebugGetCurrentFileName() { return debugState().currentFileName; }
QIVO_API void QIVODebugPutCurrentFileLine(int32_t line) { debugState().currentFileLine = line; }
QIVO_API int32_t QIVODebugGetCurrentFileLine() { return debugState().currentFileLine; }

// The index adds 2 for diff and 1 for random. For example, random=true with diff=false gives index
// 1, " [rv] ".
QIVO_API const char* QIVODebugVarAttrString(bool random, bool diff) {
    static const char* const texts[4] = {" [const] ", " [rv] ", " [adj] ", " [rv,adj] "};
    return texts[(diff ? 2 : 0) + (random ? 1 : 0)];
}

// The pointer refers into the calling thread's state. It stays valid until that thread ends,
// because QIVODebugInit only zeroes the field.
QIVO_API uint64_t* QIVOGetDebugVarCounter() { return &debugState().debugVarCounter; }

// Pre-increment and then copy. A counter of 4 becomes 5, and totalDebugPrints becomes 5 as well.
QIVO_API void QIVOGetDebugVarCounterInc() {
    qivo::DebugState& s = debugState();
    s.totalDebugPrints = ++s.debugVarCounter;
}

QIVO_API uint64_t QIVOGetTotalDebugPrints() { return debugState().totalDebugPrints; }
// This is the length of recValues, which is the highest index ever put plus one, not the number of
// puts. After QIVODebugInit it is 0.
QIVO_API uint64_t QIVOGetTotalNumberOfVars() { return debugState().recValues.size(); }

QIVO_API bool QIVOIsDebugPrintNow() { return debugState().printOn != 0; }
QIVO_API void QIVODebugPrintOn() { debugState().printOn = 1; }
QIVO_API void QIVODebugPrintOff() { debugState().printOn = 0; }
QIVO_API double QIVODebugPrintScaler() { return debugState().printScaler; }

QIVO_API int64_t QIVOGetStopRecordingAt() { return debugState().stopRecordingAt; }
QIVO_API void QIVOSetStopRecordingAt(int64_t id) { debugState().stopRecordingAt = id; }

QIVO_API uint64_t* QIVOGetDebugPrintAVXIndex() { return &debugState().debugPrintAVXIndex; }

// Each put lengthens its list with zero entries. Putting index 5 into an empty list gives size 6,
// with entries 0 to 4 zeroed. An index past max_size, or a failed allocation, writes nothing. A
// get beyond the end returns false, 0 or nullptr.
QIVO_API void QIVODebugPutRandomFlag(uint64_t index, bool flag) { putEntry(debugState().randomFlags, index, flag); }
QIVO_API bool QIVODebugGetRandomFlag(uint64_t index) { return entryOrZero(debugState().randomFlags, index); }
QIVO_API void QIVODebugPutDiffFlag(uint64_t index, bool flag) { putEntry(debugState().diffFlags, index, flag); }
QIVO_API bool QIVODebugGetDiffFlag(uint64_t index) { return entryOrZero(debugState().diffFlags, index); }
QIVO_API void QIVODebugPutRecValue(uint64_t index, double value) { putEntry(debugState().recValues, index, value); }
QIVO_API double QIVODebugGetRecValue(uint64_t index) { return entryOrZero(debugState().recValues, index); }
QIVO_API void QIVODebugPutFwdValue(uint64_t index, double value) { putEntry(debugState().fwdValues, index, value); }
QIVO_API double QIVODebugGetFwdValue(uint64_t index) { return entryOrZero(debugState().fwdValues, index); }
QIVO_API void QIVODebugPutAdjValue(uint64_t index, double value) { putEntry(debugState().adjValues, index, value); }
QIVO_API double QIVODebugGetAdjValue(uint64_t index) { return entryOrZero(debugState().adjValues, index); }
QIVO_API void QIVODebugPutLineNum(uint64_t index, int32_t line) { putEntry(debugState().lineNums, index, line); }
QIVO_API int32_t QIVODebugGetLineNum(uint64_t index) { return entryOrZero(debugState().lineNums, index); }
QIVO_API void QIVODebugPutFileName(uint64_t index, const char* name) { putEntry(debugState().fileNames, index, name); }
QIVO_API const char* QIVODebugGetFileName(uint64_t index) { return entryOrZero(debugState().fileNames, index); }
QIVO_API void QIVODebugPutVarName(uint64_t index, const char* name) { putEntry(debugState().varNames, index, name); }
QIVO_API const char* QIVODebugGetVarName(uint64_t index) { return entryOrZero(debugState().varNames, index); }

// Replaces the whole list. A count of 0 leaves it empty, and shifts is not read then. Otherwise
// shifts must hold count doubles.
QIVO_API void QIVODebugSetFwdShifts(const double* shifts, uint64_t count) {
    std::vector<double>& list = debugState().fwdShifts;
    list.resize(count);
    if (count) std::copy(shifts, shifts + count, list.begin());
}

// Returns nullptr past the end. A later QIVODebugSetFwdShifts may move the entries and leave an
// earlier pointer dangling.
QIVO_API double* QIVODebugGetFwdShift(uint64_t index) {
    std::vector<double>& list = debugState().fwdShifts;
    return index < list.size() ? &list[index] : nullptr;
}

// Passing var -1 or bump 0.0 makes QIVODebugIsBumpFwdRun return false.
QIVO_API void QIVODebugFwdBumpVar(int64_t var, double bump) {
    qivo::DebugState& s = debugState();
    s.fwdBumpVar = var;
    s.fwdBumpSize = bump;
}

// Both pointers are written unconditionally, so neither may be null.
QIVO_API void QIVODebugGetFwdBumpVar(int64_t* var, double* bump) {
    const qivo::DebugState& s = debugState();
    *var = s.fwdBumpVar;
    *bump = s.fwdBumpSize;
}

// A NaN bump counts as a bump.
QIVO_API bool QIVODebugIsBumpFwdRun() {
    // Both conditions are needed. Variable 3 with bump 0.0 is not a bump run, and neither is the
    // -1 left by QIVODebugInit.
    const qivo::DebugState& s = debugState();
    return s.fwdBumpVar != -1 && s.fwdBumpSize != 0.0;
}
