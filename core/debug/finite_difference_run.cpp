// Finite-difference runs that check printed adjoints against bumped recomputations: a
// base run, then one bumped run per debug variable, each ending with QIVDebugResult on
// the output. Result line k stands beside the adjoint line of debug id k.
#include "core/debug/debug_line.h"
#include "core/debug/debug_state.h"
#include "idouble.h"
#include "qivo.h"

QIVO_API void QIVDebugStart(uint64_t lane, double scaler) {
    qivo::DebugState& s = qivo::debugState();
    s.debugPrintAVXIndex = lane;
    s.printScaler = scaler;
    s.runStopped = 0;
    s.printOn = 1;
    s.debugVarCounter = 0;
    s.resultCounter = 0;
    s.baseStored = 0;
    s.fdStep = 1e-7;  // divisor of the finite-difference quotients
}

QIVO_API void QIVDebugStop() {
    qivo::DebugState& s = qivo::debugState();
    s.runStopped = 1;
    s.printOn = 0;
}

QIVO_API bool QIVDebugNeedBumpBase() { return qivo::debugState().runStopped == 0; }

QIVO_API void QIVDebugResult(const double* output) {
    qivo::DebugState& s = qivo::debugState();
    if (s.runStopped) return;
    if (!s.baseStored) {
        s.baseValue = *output;
        s.baseStored = 1;
        s.debugVarCounter = 0;
        return;
    }
    std::ostringstream o = qivo::debugLineBuffer();
    o << "QIVODebug::";
    qivo::putTenDigits(o, uint64_t(uint32_t(s.resultCounter)));
    o << "::Adj:base_fd\t" << (*output - s.baseValue) / s.fdStep << " {";
    qivo::putText(o, s.resultText);
    o << "} @ ";
    qivo::putText(o, s.resultFile);
    o << ':' << s.resultLine << '\n';
    qivo::writeDebugLine(s, o.str());
    ++s.resultCounter;
    // The run ends with the result of its last debug variable.
    if (s.debugVarCounter == uint64_t(s.resultCounter)) s.runStopped = 1;
    s.debugVarCounter = 0;
}

QIVO_API_MANGLED qivo::idouble QIVDebugResult(qivo::idouble output) {
    qivo::debugState();
    if (!QIVO_idouble_is_recording) QIVDebugResult(output.cell());
    qivo::idouble result(output.value());
    // The active value passes through unchanged.
    if (qivo::recordingHere()) CQIV_iVarAssign(output.cell(), result.cell(), true);
    return result;
}
