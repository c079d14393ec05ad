// Recording of active integers: construction, destruction, assignment, sums and
// differences, comparisons, selects, and the conversion of an active double to an
// integer. Integers never carry an adjoint, so nothing here writes adjoint code beyond
// ending variables.
#include <bit>
#include <cstdint>

#include "core/recording/bool_values.h"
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

enum class IntOp { Add, Sub, Mult, Greater, Equal };

int64_t integerOf(const VarInfo& v) { return std::bit_cast<int64_t>(v.value); }

// A new variable n = a op b: an integer for the sum, difference and product (signed
// 64-bit, wrapping around, as the kernel's lanes do), a bool for the comparisons. Random when an
// operand is random; only then does the forward kernel compute it. 0 while the thread
// does not record.
template <IntOp op>
uint64_t recordIntegerBinary(uint64_t ia, uint64_t ib) {
    RecordingContext* c = recordingContext();
    if (!c) return 0;
    const auto [in, a, b, n] = newBinaryResult(*c, ia, ib);
    const uint64_t x = uint64_t(integerOf(a)), y = uint64_t(integerOf(b));
    if constexpr (op == IntOp::Add) n.value = std::bit_cast<double>(x + y);
    else if constexpr (op == IntOp::Sub) n.value = std::bit_cast<double>(x - y);
    else if constexpr (op == IntOp::Mult) n.value = std::bit_cast<double>(x * y);
    else if constexpr (op == IntOp::Greater) setTruth(n, int64_t(x) > int64_t(y));
    else setTruth(n, x == y);
    n.isRandom = a.isRandom | b.isRandom;
    if (!n.isRandom) return in;
    IForwardCalc& f = c->forwardCalc;
    if constexpr (op == IntOp::Add || op == IntOp::Sub || op == IntOp::Mult) {
        const BinaryRegs r = forwardRegs<VarI>(f, a, b, n);
        if constexpr (op == IntOp::Add) f.writer.intAdd(r.a, r.b, r.out);
        else if constexpr (op == IntOp::Sub) f.writer.intSub(r.a, r.b, r.out);
        else f.writer.intMult(r.a, r.b, r.out);
    } else {
        const BinaryRegs r = forwardRegs<VarI, VarB>(f, a, b, n);
        if constexpr (op == IntOp::Greater) f.writer.intCmpGreater(r.a, r.b, r.out);
        else f.writer.intCmpEqual(r.a, r.b, r.out);
    }
    return in;
}

// n = cond ? a : b; unlike the select of doubles, a passive condition with a random
// operand is still selected lane by lane.
uint64_t recordIntegerSelect(uint64_t ic, uint64_t ia, uint64_t ib) {
    RecordingContext* c = recordingContext();
    return c ? recordLaneSelect<VarI, false>(*c, ic, ia, ib) : 0;
}

// The address forms tell the experimental mode first that they cannot be served.
template <class Record, class... T>
void integerByAddress(const char* function, const void* result, Record record, const T*... operands) {
    guarded(function, [&] {
        if (integerRecording(function)) recordByAddress(result, record, operands...);
    });
}

}  // namespace
}  // namespace qivo

using qivo::RecordingContext;

QIVO_API uint64_t CQIV_aIntVarAdd(uint64_t a, uint64_t b) {
    return qivo::guarded("CQIV_aIntVarAdd", [&] { return qivo::recordIntegerBinary<qivo::IntOp::Add>(a, b); });
}
QIVO_API uint64_t CQIV_aIntVarSub(uint64_t a, uint64_t b) {
    return qivo::guarded("CQIV_aIntVarSub", [&] { return qivo::recordIntegerBinary<qivo::IntOp::Sub>(a, b); });
}
QIVO_API uint64_t CQIV_aIntVarMult(uint64_t a, uint64_t b) {
    return qivo::guarded("CQIV_aIntVarMult", [&] { return qivo::recordIntegerBinary<qivo::IntOp::Mult>(a, b); });
}
QIVO_API uint64_t CQIV_aIntVarCmpGreater(uint64_t a, uint64_t b) {
    return qivo::guarded("CQIV_aIntVarCmpGreater",
                         [&] { return qivo::recordIntegerBinary<qivo::IntOp::Greater>(a, b); });
}
QIVO_API uint64_t CQIV_aIntVarCmpEqual(uint64_t a, uint64_t b) {
    return qivo::guarded("CQIV_aIntVarCmpEqual", [&] { return qivo::recordIntegerBinary<qivo::IntOp::Equal>(a, b); });
}

QIVO_API void CQIV_iIntVarAdd(const int64_t* a, const int64_t* b, const int64_t* result) {
    qivo::integerByAddress("CQIV_iIntVarAdd", result, qivo::recordIntegerBinary<qivo::IntOp::Add>, a, b);
}
QIVO_API void CQIV_iIntVarSub(const int64_t* a, const int64_t* b, const int64_t* result) {
    qivo::integerByAddress("CQIV_iIntVarSub", result, qivo::recordIntegerBinary<qivo::IntOp::Sub>, a, b);
}
QIVO_API void CQIV_iIntVarMult(const int64_t* a, const int64_t* b, const int64_t* result) {
    qivo::integerByAddress("CQIV_iIntVarMult", result, qivo::recordIntegerBinary<qivo::IntOp::Mult>, a, b);
}
QIVO_API void CQIV_iIntVarCmpGreater(const int64_t* a, const int64_t* b, const bool* result) {
    qivo::integerByAddress("CQIV_iIntVarCmpGreater", result, qivo::recordIntegerBinary<qivo::IntOp::Greater>, a, b);
}
QIVO_API void CQIV_iIntVarCmpEqual(const int64_t* a, const int64_t* b, const bool* result) {
    qivo::integerByAddress("CQIV_iIntVarCmpEqual", result, qivo::recordIntegerBinary<qivo::IntOp::Equal>, a, b);
}

QIVO_API uint64_t CQIV_aIntVarIf(uint64_t cond, uint64_t a, uint64_t b) {
    return qivo::guarded("CQIV_aIntVarIf", [&] { return qivo::recordIntegerSelect(cond, a, b); });
}
QIVO_API void CQIV_iIntVarIf(const bool* cond, const int64_t* a, const int64_t* b, const int64_t* result) {
    qivo::integerByAddress("CQIV_iIntVarIf", result, qivo::recordIntegerSelect, cond, a, b);
}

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

// A passive variable: the recording reads no code block for it.
QIVO_API uint64_t CQIV_aIntVarConstructorConstant(int64_t value) {
    return qivo::newPassiveVariable("CQIV_aIntVarConstructorConstant", [&](qivo::VarInfo& v) { v.value = std::bit_cast<double>(value); });
}

QIVO_API void CQIV_aIntVarDestructor(uint64_t index) { qivo::endByIndex<qivo::VarI>("CQIV_aIntVarDestructor", index); }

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

QIVO_API uint64_t CQIV_aIntVarAssign(uint64_t source, uint64_t oldDestination, bool move) {
    return qivo::assignByIndex<qivo::VarI>("CQIV_aIntVarAssign", source, oldDestination, move);
}

// The marks of doubles serve integers as well: both share one address map, and a
// passive integer's eight bytes become its lanes unchanged.
QIVO_API void CQIV_iIntVarForceVariable(const int64_t* value) {
    qivo::guarded("CQIV_iIntVarForceVariable", [&] {
        if (qivo::integerRecording("CQIV_iIntVarForceVariable"))
            CQIV_iVarForceVariable(reinterpret_cast<const double*>(value));
    });
}

QIVO_API void CQIV_iIntVarSaveToStack(const int64_t* value) {
    qivo::guarded("CQIV_iIntVarSaveToStack", [&] {
        if (qivo::integerRecording("CQIV_iIntVarSaveToStack"))
            CQIV_iVarSaveToStack(reinterpret_cast<const double*>(value));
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
