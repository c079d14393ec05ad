// Finite-difference runs that check printed adjoints against bumped recomputations.
#include "core/debug/debug_state.h"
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
