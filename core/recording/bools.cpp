// Recording of active bools: construction, destruction and assignment of bool
// variables, and the logic operations. A bool is a lane mask in the kernels (all ones
// for true) and never carries an adjoint, so nothing here writes adjoint code beyond
// ending variables.
#include <cstring>

#include "core/recording/bool_values.h"
#include "core/recording/flat_api_guard.h"
#include "core/recording/recorder_steps.h"
#include "core/recording/recording_context.h"
#include "core/recording/variable_lifecycle.h"
#include "qivo.h"

namespace qivo {
namespace {

// Xor is computed on the truth values as ta != tb, so it is true where exactly one operand is
// true.
enum class Logic { And, Or, Xor };

// Returns 0 when the thread does not record. Otherwise the result's truth is always computed from
// both operands' first bytes. A forward instruction is written only when either operand is random,
// since a passive result is fully known at recording time.
template <Logic op>
uint64_t recordLogic(uint64_t ia, uint64_t ib) {
    RecordingContext* c = recordingContext();
    if (!c) return 0;
    const auto [in, a, b, n] = newBinaryResult(*c, ia, ib);
    n.isRandom = a.isRandom | b.isRandom;
    const bool ta = truthOf(a), tb = truthOf(b);
    if constexpr (op == Logic::And) setTruth(n, ta && tb);
    else if constexpr (op == Logic::Or) setTruth(n, ta || tb);
    else setTruth(n, ta != tb);
    // For example, with a random and a passive true b, n is random, so boolAnd is written with b's
    // register, even though n's recording value equals a's.
    if (n.isRandom) {
        IForwardCalc& f = c->forwardCalc;
        const BinaryRegs r = forwardRegs<VarB>(f, a, b, n);
        if constexpr (op == Logic::And) f.writer.boolAnd(r.a, r.b, r.out);
        else if constexpr (op == Logic::Or) f.writer.boolOr(r.a, r.b, r.out);
        else f.writer.boolXor(r.a, r.b, r.out);
    }
    return in;
}

// This is the unary counterpart of recordLogic. The result is random exactly when a is, and its
// truth is the negation of a's first byte.
uint64_t recordNot(uint64_t ia) {
    RecordingContext* c = recordingContext();
    if (!c) return 0;
    const uint64_t in = newResult(*c);
    VarInfo& a = c->state.vars[ia];
    VarInfo& n = c->state.vars[in];
    n.isRandom = a.isRandom;
    setTruth(n, !truthOf(a));
    if (n.isRandom) {
        // not a = a xor all ones; the mask goes to temporary register 0 once both
        // registers are bound, so no load or store of theirs can come between.
        static constexpr unsigned long kAllOnes = ~0ul;
        IForwardCalc& f = c->forwardCalc;
        const UnaryRegs r = forwardRegs<VarB>(f, a, n);
        f.assignConst<unsigned long>(0, &kAllOnes);
        f.writer.boolXor(0, r.x, r.out);
    }
    return in;
}

}  // namespace
}  // namespace qivo

using qivo::RecordingContext;

// No variable is created here. When the thread records, only the code-block check runs.
QIVO_API void CQIV_iBoolVarConstructor(const bool*) {
    qivo::guarded("CQIV_iBoolVarConstructor", [] {
        if (RecordingContext* c = qivo::recordingContext()) c->checkCodeBlocks();
    });
}

// The constant's value is not read; as with the plain constructor, only the code-block check runs.
QIVO_API void CQIV_iBoolVarConstructorConstant(const bool*, const bool*) {
    qivo::guarded("CQIV_iBoolVarConstructorConstant", [] {
        if (RecordingContext* c = qivo::recordingContext()) c->checkCodeBlocks();
    });
}

// This creates a passive variable whose value holds the truth in its first byte, with the other
// bytes zeroed by setTruth.
QIVO_API uint64_t CQIV_aBoolVarConstructorConstant(bool value) {
    return qivo::newPassiveVariable("CQIV_aBoolVarConstructorConstant", [&](qivo::VarInfo& v) { qivo::setTruth(v, value); });
}

QIVO_API uint64_t CQIV_aVarConstructorConstant(double value) {
    return qivo::newPassiveVariable("CQIV_aVarConstructorConstant", [&](qivo::VarInfo& v) { v.value = value; });
}

QIVO_API void CQIV_aBoolVarDestructor(uint64_t index) { qivo::endByIndex<qivo::VarB>("CQIV_aBoolVarDestructor", index); }

// The variable is ended through its index, looked up while the address is still bound. Only then
// is the address removed from the map, so a later variable can take it.
QIVO_API void CQIV_iBoolVarDestructor(const bool* value) {
    qivo::guarded("CQIV_iBoolVarDestructor", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        CQIV_aBoolVarDestructor(qivo::operandIndex(*c, value));
        c->addressMap.erase(value);
    });
}

// Assigning a bool to itself records nothing, and neither does a thread that is not recording.
QIVO_API void CQIV_iBoolVarAssign(const bool* source, const bool* destination) {
    qivo::guarded("CQIV_iBoolVarAssign", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (c && source != destination) qivo::assignByAddress<qivo::VarB>(*c, source, destination);
    });
}

// The move flag is passed through unchanged to assignByIndex.
QIVO_API uint64_t CQIV_aBoolVarAssign(uint64_t source, uint64_t oldDestination, bool move) {
    return qivo::assignByIndex<qivo::VarB>("CQIV_aBoolVarAssign", source, oldDestination, move);
}

QIVO_API uint64_t CQIV_aVarAnd(uint64_t a, uint64_t b) {
    return qivo::guarded("CQIV_aVarAnd", [&] { return qivo::recordLogic<qivo::Logic::And>(a, b); });
}
QIVO_API uint64_t CQIV_aVarOr(uint64_t a, uint64_t b) {
    return qivo::guarded("CQIV_aVarOr", [&] { return qivo::recordLogic<qivo::Logic::Or>(a, b); });
}
QIVO_API uint64_t CQIV_aVarXor(uint64_t a, uint64_t b) {
    return qivo::guarded("CQIV_aVarXor", [&] { return qivo::recordLogic<qivo::Logic::Xor>(a, b); });
}
QIVO_API uint64_t CQIV_aVarNot(uint64_t a) {
    return qivo::guarded("CQIV_aVarNot", [&] { return qivo::recordNot(a); });
}

// recordByAddress is given the result address and the same recorder the index forms use, so both
// forms record through one path.
QIVO_API void CQIV_iVarAnd(const bool* a, const bool* b, const bool* result) {
    qivo::guarded("CQIV_iVarAnd", [&] { qivo::recordByAddress(result, qivo::recordLogic<qivo::Logic::And>, a, b); });
}
QIVO_API void CQIV_iVarOr(const bool* a, const bool* b, const bool* result) {
    qivo::guarded("CQIV_iVarOr", [&] { qivo::recordByAddress(result, qivo::recordLogic<qivo::Logic::Or>, a, b); });
}
QIVO_API void CQIV_iVarXor(const bool* a, const bool* b, const bool* result) {
    qivo::guarded("CQIV_iVarXor", [&] { qivo::recordByAddress(result, qivo::recordLogic<qivo::Logic::Xor>, a, b); });
}
QIVO_API void CQIV_iVarNot(const bool* a, const bool* result) {
    qivo::guarded("CQIV_iVarNot", [&] { qivo::recordByAddress(result, qivo::recordNot, a); });
}
