// Print points of recorded variables and the lines they write at recording time and
// from inside the kernels.
#include <csignal>
#include <exception>
#include <iomanip>
#include <memory>
#include <optional>
#include <string>

#include "callback_failure.h"
#include "core/debug/debug_line.h"
#include "core/debug/debug_print.h"
#include "core/debug/debug_state.h"
#include "core/debug/debug_stop.h"
#include "core/recording/flat_api_guard.h"
#include "core/recording/recording_context.h"
#include "qivo.h"

namespace qivo {

namespace {

using Wrapper = DebugPrintExtFuncWrapper;

enum class Line { Recording, Forward, Adjoint };

// One debug line, composed whole and handed to the thread's output function. The value
// piece is "???" where no value is shown.
void writeLine(const DebugState& s, const Wrapper& w, Line kind, std::optional<double> value) {
    if (!s.outputHandle) return;
    std::ostringstream o = debugLineBuffer();
    o << "QIVODebug::";
    if (w.debugId == Wrapper::kNoId) o << "9999999999";
    else putTenDigits(o, w.debugId);
    o << "::";
    if (w.opNumber == -1) o << "-1";
    else o << std::setw(10) << std::setfill('0') << w.opNumber;
    o << (kind == Line::Recording ? "::Val:qivo_rec\t" : kind == Line::Forward ? "::Val:qivo_val\t" : "::Adj:qivo_adj\t");
    if (value) o << *value;
    else o << "???";
    if (kind == Line::Adjoint) {
        o << " {";
    } else {
        o << ' ';
        // The slot is shown where the kernels hold the variable.
        if (kind == Line::Recording || w.isRandom) o << "v[" << w.varIndex << ']';
        o << '{';
    }
    putText(o, w.varName);
    o << '}' << QIVODebugVarAttrString(w.isRandom, w.isDiff) << ' ';
    putText(o, w.label);
    o << " arg[" << w.argNo << ']' << (kind == Line::Adjoint ? "@ " : " @ ");
    putText(o, w.fileName);
    o << ':' << uint64_t(w.lineNo) << '\n';
    writeDebugLine(s, o.str());
}

// The double that kernel-time prints show, when a slot of `Lanes` lanes has the lane: a
// lane set beyond them would read (and with a forward shift write) another slot. A
// scalar's slot is the index of its one double already, which every lane reads.
template <int Lanes>
std::optional<uint64_t> printedLane(const DebugState& s, const Wrapper& w) {
    if (s.debugPrintAVXIndex >= uint64_t(Lanes)) return std::nullopt;
    return w.isScalar ? w.varIndex : w.varIndex * uint64_t(Lanes) + s.debugPrintAVXIndex;
}

// Whether the variable bound to `value` is a scalar (one double for every lane).
bool boundToScalar(const double* value) {
    RecordingContext* c = recordingContext();
    if (!c) return false;
    const auto found = c->addressMap.find(value);
    return found != c->addressMap.end() && c->state.vars[found->second].isScalar;
}

// Kernels cannot be unwound through: a failure is parked for whoever runs the kernel.
template <class Body>
void inCallback(Body body) noexcept {
    try {
        body();
    } catch (...) {
        parkCallbackFailure(std::current_exception());
    }
}

// Records the print point of `value` into both kernels when they hold the variable.
void recordPrint(const double* value, const char* varName, const char* fileName, int32_t line, const char* label,
                 int32_t argNo, int32_t opNumber) {
    if (!value) return;
    auto wrapper = std::make_shared<Wrapper>(value, *value, varName, fileName, line, label, argNo, opNumber);
    if (wrapper->isRandom || wrapper->isDiff) addConstStateExtFunction(wrapper);
}

}  // namespace

DebugPrintExtFuncWrapper::DebugPrintExtFuncWrapper(const double* value, double recValue, const char* varName,
                                                   const char* fileName, int32_t line, const char* label,
                                                   int32_t argNo, int32_t opNumber)
    : isRandom(CQIV_iVarIsRandom(value)),
      isDiff(CQIV_iVarIsDiff(value)),
      isScalar((isRandom || isDiff) && boundToScalar(value)),
      varIndex(isRandom || isDiff ? CQIV_iVarIndex(value) : 0),
      recValue(recValue),
      debugId(debugState().debugVarCounter),
      varName(varName),
      fileName(fileName),
      lineNo(line),
      label(label),
      argNo(argNo),
      opNumber(opNumber) {
    if (isRandom) CQIV_iVarForceVariable(value);
    else if (isDiff) CQIV_iVarForceDiff(value);
    DebugState& s = debugState();
    if (s.printOn) writeLine(s, *this, Line::Recording, recValue);
    if (debugId != kNoId) {
        putEntry(s.recValues, debugId, recValue);
        putEntry(s.randomFlags, debugId, isRandom);
        putEntry(s.diffFlags, debugId, isDiff);
        putEntry(s.lineNums, debugId, line);
        putEntry(s.fileNames, debugId, fileName);
        putEntry(s.varNames, debugId, varName);
    }
    s.totalDebugPrints = ++s.debugVarCounter;
    if (debugId != kNoId && debugId == uint64_t(s.stopRecordingAt)) {
        tellBoth("Stopped recording at check id: ", debugId, ". Run under debugger to inspect.");
        std::raise(SIGTRAP);
    }
}

template <int Lanes>
void DebugPrintExtFuncWrapper::forward(double* values) const {
    inCallback([&] {
        DebugState& s = debugState();
        if (!isRandom) {
            if (s.printOn) writeLine(s, *this, Line::Forward, recValue);
            if (debugId != kNoId) putEntry(s.fwdValues, debugId, recValue);
            return;
        }
        const std::optional<uint64_t> lane = printedLane<Lanes>(s, *this);
        if (!lane) {
            if (s.printOn) writeLine(s, *this, Line::Forward, std::nullopt);
            return;
        }
        double& v = values[*lane];
        // A shift acts on one run only.
        if (debugId < s.fwdShifts.size()) {
            v += s.fwdShifts[debugId];
            s.fwdShifts[debugId] = 0.0;
        }
        if (s.printOn) writeLine(s, *this, Line::Forward, v);
        if (debugId != kNoId) putEntry(s.fwdValues, debugId, v);
    });
}

template <int Lanes>
void DebugPrintExtFuncWrapper::reverse(double*, double* adjoints) const {
    inCallback([&] {
        DebugState& s = debugState();
        const std::optional<uint64_t> lane = isDiff ? printedLane<Lanes>(s, *this) : std::nullopt;
        std::optional<double> a;
        if (lane) a = s.printScaler * adjoints[*lane];
        if (s.printOn) writeLine(s, *this, Line::Adjoint, a);
        // A variable without adjoint files 0; a lane out of the slot files nothing.
        if (debugId != kNoId && (lane || !isDiff)) putEntry(s.adjValues, debugId, a.value_or(0.0));
    });
}

template void DebugPrintExtFuncWrapper::forward<4>(double*) const;
template void DebugPrintExtFuncWrapper::forward<8>(double*) const;
template void DebugPrintExtFuncWrapper::reverse<4>(double*, double*) const;
template void DebugPrintExtFuncWrapper::reverse<8>(double*, double*) const;

}  // namespace qivo

QIVO_API_MANGLED void QIVODebugAssignmentOp(const double* value, const char* opName, int32_t argNo,
                                            int32_t opNumber) {
    if (!QIVO_idouble_is_recording) return;
    qivo::guarded("QIVODebugAssignmentOp", [&] {
        const qivo::DebugState& s = qivo::debugState();
        qivo::recordPrint(value, s.currentBlockName, s.currentFileName, s.currentFileLine, opName, argNo, opNumber);
    });
}

QIVO_API void QIVODebugAdj(const double* value, const char* name, const char* file, int32_t line) {
    if (!qivo::debugState().printOn || !QIVO_idouble_is_recording) return;
    qivo::guarded("QIVODebugAdj", [&] {
        const auto opNumber = int32_t(CQIV_GetVarConstructedAt(value));
        qivo::recordPrint(value, name, file, line, "QIVO_PRINT", 0, opNumber);
    });
}
