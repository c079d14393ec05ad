// Recording of active integers: construction, destruction, assignment, and the
// conversion of an active double to an integer. Integers never carry an adjoint, so
// nothing here writes adjoint code beyond ending variables.
#include <bit>

#include "core/recording/flat_api_guard.h"
#include "core/recording/recorder_steps.h"
#include "core/recording/recording_context.h"
#include "core/recording/variable_lifecycle.h"
#include "double_to_int.h"
#include "qivo.h"

namespace qivo {
namespace {

// The recording while the thread records; the experimental mode is told first that it
// cannot be served.
RecordingContext* integerRecording(const char* function) {
    RecordingContext* c = recordingContext();
    if (c) c->state.reportUseIR(function);
    return c;
}

// A new integer variable: the truncation of double variable ix, converted lane by lane
// in the forward kernel when ix is random.
uint64_t recordDouble2Int(RecordingContext& c, uint64_t ix) {
    const uint64_t in = c.getNextVarIndex<false, false>(false, 0);
    // References only after the creation, which may move the table.
    VarInfo& x = c.state.vars[ix];
    VarInfo& n = c.state.vars[in];
    n.isRandom = x.isRandom;
    n.value = std::bit_cast<double>(truncateToInt64(x.value));
    if (n.isRandom) {
        IForwardCalc& f = c.forwardCalc;
        const int rx = f.reg<VarV, true, false>(x, x, n);
        const int rn = f.reg<VarI, false, true>(n, x, n);
        f.writer.double2int(rx, rn);
    }
    return in;
}

}  // namespace
}  // namespace qivo

using qivo::RecordingContext;

QIVO_API void CQIV_iIntVarConstructor(const int64_t*) {
    qivo::guarded("CQIV_iIntVarConstructor", [] {
        if (RecordingContext* c = qivo::integerRecording("CQIV_iIntVarConstructor")) c->checkCodeBlocks();
    });
}

QIVO_API void CQIV_iIntVarConstructorConstant(const int64_t*, const int64_t*) {
    qivo::guarded("CQIV_iIntVarConstructorConstant", [] {
        if (RecordingContext* c = qivo::integerRecording("CQIV_iIntVarConstructorConstant")) c->checkCodeBlocks();
    });
}

QIVO_API void CQIV_iIntVarDestructor(const int64_t* value) {
    qivo::guarded("CQIV_iIntVarDestructor", [&] {
        RecordingContext* c = qivo::integerRecording("CQIV_iIntVarDestructor");
        if (!c) return;
        c->checkCodeBlocks();
        qivo::endVariable<qivo::VarI>(*c, qivo::operandIndex(*c, value));
        c->addressMap.erase(value);
    });
}

QIVO_API void CQIV_iIntVarAssign(const int64_t* source, const int64_t* destination) {
    qivo::guarded("CQIV_iIntVarAssign", [&] {
        RecordingContext* c = qivo::integerRecording("CQIV_iIntVarAssign");
        if (c && source != destination) qivo::assignByAddress<qivo::VarI>(*c, source, destination);
    });
}

// A result address that is bound already gets the new variable, and its old one ends
// properly instead of being overwritten in place.
QIVO_API void CQIV_iIntVarDouble2Int(const double* value, const int64_t* result) {
    qivo::guarded("CQIV_iIntVarDouble2Int", [&] {
        RecordingContext* c = qivo::integerRecording("CQIV_iIntVarDouble2Int");
        if (!c) return;
        c->checkCodeBlocks();
        const uint64_t ix = qivo::operandIndex(*c, value);
        qivo::recordIntoResult<qivo::VarI>(*c, result, [&] { return qivo::recordDouble2Int(*c, ix); });
    });
}
