// Recording of sums, differences, products and quotients, and of in-place addition and
// subtraction: the pattern every recorder follows. A recorder creates the result with
// its recording-time value, writes the forward instruction when the result is random,
// and writes the adjoint updates of the operands that carry adjoints. The adjoint code
// of one operation is written in the reverse of its run order, since the adjoint kernel
// is written backwards.
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "core/recording/adjoint_code.h"
#include "core/recording/flat_api_guard.h"
#include "core/recording/recorder_steps.h"
#include "core/recording/recording_context.h"
#include "core/recording/variable_lifecycle.h"
#include "qivo.h"

namespace qivo {
namespace {

enum class Op { Add, Sub, Mult, Div };
using P = Processor<false>;

// Forward: d = a op b.
template <Op op>
void writeForward(IForwardCalc& f, VarInfo& a, VarInfo& b, VarInfo& d) {
    const BinaryRegs r = forwardRegs(f, a, b, d);
    if constexpr (op == Op::Add) f.writer.add(r.a, r.b, r.out);
    else if constexpr (op == Op::Sub) f.writer.sub(r.a, r.b, r.out);
    else if constexpr (op == Op::Mult) f.writer.mult(r.a, r.b, r.out);
    else f.writer.div(r.a, r.b, r.out);
}

// A constant factor that is finite needs no gate against a zero adjoint: the lanes
// with adj z = 0 add 0 anyway. Every other factor may be infinite or NaN in the lanes a
// recorded branch excludes.
bool finiteConstant(const VarInfo& v, double factor) { return !v.isRandom && std::isfinite(factor); }

// adj acc += f·adj z, the rule of a product's operand.
void writeProductRule(AdjointCode& code, VarInfo& acc, VarInfo& f, VarInfo& z) {
    if (finiteConstant(f, f.value)) code.fused(&P::multAddAssign231, adj(acc), val(f), adj(z));
    else code.gated(&P::gatedMultAddAssign231, adj(acc), val(f), adj(z));
}

// Adjoint rules of z = a / b with t0 the adjoint register of scratch record 0. Run
// order: t0 = 1/b; adj a += t0 · adj z; t0 = (a · t0) · t0; adj b -= adj z · t0. Both
// updates are gated: 1/b is infinite at b = 0, and a may be infinite or NaN. a/b² is
// taken as (a/b)/b: (1/b)² overflows for |b| below about 1e-154 and underflows above
// 1e154, where the derivative a/b² is an ordinary number (-1e200 for a = b = 1e-200).
void writeQuotientRule(AdjointCode& code, VarInfo& a, VarInfo& b, VarInfo& z, VarInfo& t0) {
    if (a.isDiff && b.isDiff) {
        code.gatedQuotient(adj(a), adj(b), val(a), adj(t0), adj(z));
    } else if (b.isDiff) {
        code.gated(&P::gatedNMultAddAssign231, adj(b), adj(t0), adj(z));
        code.binary(&P::quotientFactor, val(a), adj(t0), adj(t0));
    } else if (a.isDiff) {
        if (finiteConstant(b, 1.0 / b.value)) code.fused(&P::multAddAssign231, adj(a), adj(t0), adj(z));
        else code.gated(&P::gatedMultAddAssign231, adj(a), adj(t0), adj(z));
    }
    code.unary(&P::oneover, val(b), adj(t0));
}

// x is about to be overwritten in its slot. A value from before the latest checkpoint is
// kept with the checkpoint, so that a re-run of the stage starts from it (whether or not
// the stage has read it yet); true when that is the case. The new value crosses no
// checkpoint: its slot is read later only if x is an output. Either way a random old
// value has lived in the slot, and the adjoint kernel or a checkpoint may bring it back
// there: the slot is no longer the variable's alone. The caller reads an output's slot
// after reverse runs too, so its final value is kept aside for them.
bool keepOldValueForReRuns(RecordingContext& c, VarInfo& x) {
    // An array element's old value stays in the caller's array, where its code reads it.
    const bool crosses = x.isRandom && !x.isArrayElement && c.crossesCheckpoint(x);
    if (crosses) {
        c.saveForCheckpoint(x);
        x.checkpointed = x.isOutput;
    }
    if (x.isOutput) c.keepFinalValue(x);
    if (x.isRandom) x.freshAddress = 0;
    return crosses;
}

// z = a op b with its forward instruction and adjoint rules, in the thread's recording c.
template <Op op>
uint64_t recordBinary(RecordingContext& c, uint64_t ia, uint64_t ib) {
    const auto [iz, a, b, z] = newBinaryResult(c, ia, ib);
    QIVOState& s = c.state;
    z.isRandom = a.isRandom | b.isRandom;
    if constexpr (op == Op::Add) z.value = a.value + b.value;
    else if constexpr (op == Op::Sub) z.value = a.value - b.value;
    else if constexpr (op == Op::Mult) z.value = a.value * b.value;
    else z.value = a.value / b.value;
    if (z.isRandom) writeForward<op>(c.forwardCalc, a, b, z);

    AdjointCode code(c);
    if constexpr (op == Op::Add || op == Op::Sub) {
        if (a.isDiff) code.update(&P::addAssign, adj(a), adj(z));
        if (b.isDiff) code.update(op == Op::Add ? &P::addAssign : &P::subAssign, adj(b), adj(z));
    } else if constexpr (op == Op::Mult) {
        // A diff operand's rule reads the other operand's value.
        if (b.isDiff) a.pendingStackSave = 1;
        if (a.isDiff) b.pendingStackSave = 1;
        if (a.isDiff && b.isDiff && !finiteConstant(a, a.value) && !finiteConstant(b, b.value)) {
            code.gatedProduct(adj(a), val(b), adj(b), val(a), adj(z));
        } else {
            if (b.isDiff) writeProductRule(code, b, a, z);
            if (a.isDiff) writeProductRule(code, a, b, z);
        }
    } else {
        if (a.isDiff || b.isDiff) {
            b.pendingStackSave = 1;
            if (b.isDiff) a.pendingStackSave = 1;
            writeQuotientRule(code, a, b, z, s.vars[0]);
        }
    }
    z.isDiff = a.isDiff | b.isDiff;
    return iz;
}

// The index form: 0 when the thread does not record.
template <Op op>
uint64_t recordBinaryByIndex(uint64_t ia, uint64_t ib) {
    RecordingContext* c = recordingContext();
    return c ? recordBinary<op>(*c, ia, ib) : 0;
}

// recordBinary<op> as a type of its own: each address form then calls its recorder
// directly, not through one pointer shared by the four operations.
template <Op op>
constexpr auto binaryRecorder = [](RecordingContext& c, uint64_t ia, uint64_t ib) { return recordBinary<op>(c, ia, ib); };

// x is about to take a new value in place, y being the value added. An input's new value
// needs a slot of its own: the caller writes an input once for any number of runs (an
// evaluator writes a value shared by all samples once per worker, not per batch), and
// the earlier code and re-runs of its stage read the old value, which for an array
// element stays in the caller's array. So does a scalar's once y differs by lane (a scalar
// slot holds one lane), in its value or in its adjoint: a diff y's adjoint takes x's lane
// by lane, which a scalar adjoint slot would sum. x moves to a fresh slot first, and the
// old variable ends there. An output keeps the slot its caller reads, where its mark
// stored the array element: the recorders below clear its array flag, so that its new
// value is read from that slot.
void leaveSharedPlace(RecordingContext& c, uint64_t ix, uint64_t iy) {
    const VarInfo& x = c.state.vars[ix];
    const VarInfo& y = c.state.vars[iy];
    const bool valueByLane = x.isScalar && y.isRandom && !y.isScalar;
    const bool adjointByLane = x.isScalar && y.isDiff && !y.isScalar;
    if (x.isOutput) {
        // Its caller reads one double, from the one slot it has.
        if (valueByLane) throw std::logic_error("QIVO:A scalar output cannot take a value that differs by lane");
        if (adjointByLane)
            throw std::logic_error(
                "QIVO:A scalar output cannot be updated by a diff value, whose adjoint differs by lane");
        return;
    }
    const bool byLane = valueByLane || adjointByLane;
    if (x.isInput || x.isArrayElement || byLane) moveToOwnSlot(c, ix, x.isScalar && !byLane);
}

// x op= y for Add and Sub.
template <bool Add>
void recordInPlace(const char* name, const double* y, const double* x) {
    RecordingContext* c = recordingContext();
    if (!c) return;
    QIVOState& s = c->state;
    s.reportUseIR(name);
    c->checkCodeBlocks();
    const uint64_t ix = operandIndex(*c, x);
    const uint64_t iy = operandIndex(*c, y);
    leaveSharedPlace(*c, ix, iy);
    VarInfo& vx = s.vars[ix];
    VarInfo& vy = s.vars[iy];
    IReverseCalc& r = c->reverseCalc;
    IForwardCalc& f = c->forwardCalc;

    vx.isDiff |= vy.isDiff;
    if (vx.isDiff) AdjointCode(*c).update(Add ? &P::addAssign : &P::subAssign, adj(vy), adj(vx));
    // The adjoint rules recorded so far read x's old value: it goes to the stack area.
    if (vx.pendingStackSave) {
        // Where the reload writes the old value back into x's slot, the adjoint kernel
        // brings it back there: the slot is no longer x's alone (as for any random x below).
        if (IReverseCalc::writesValueBack(vx)) vx.freshAddress = 0;
        f.saveValueStack<VarV>(vx, s.stackCount);
        r.reloadFromStack<VarV>(vx);
        ++s.stackCount;
        vx.pendingStackSave = 0;
    }
    if (keepOldValueForReRuns(*c, vx) && Add) std::cout << "+= save to snap " << std::endl;
    // A new value from here on, computed: its last store is yet to come.
    vx.createdAt = s.nextOpCounter();
    vx.fwdSaveOp = kNoOp;
    vx.isInput = 0;
    if (vy.isRandom || vx.isRandom) {
        if constexpr (Add) {
            const BinaryRegs rr = forwardRegs(f, vy, vx, vx);
            f.writer.add(rr.a, rr.b, rr.out);
        } else {
            const BinaryRegs rr = forwardRegs(f, vx, vy, vx);
            f.writer.sub(rr.a, rr.b, rr.out);
        }
    } else if (vx.fwdReg) {
        f.freeRegister(vx.fwdReg, true, false);
    }
    vx.isRandom |= vy.isRandom;
    vx.isArrayElement = 0;
}

// x += y where y is an expiring temporary: x renewed in place, y's adjoint assigned.
void recordAddTemporary(const double* y, const double* x) {
    RecordingContext* c = recordingContext();
    if (!c) return;
    // x += x: a temporary that is x itself would have its adjoint assigned over the one
    // it gets from x; the ordinary update accumulates both.
    if (y == x) return recordInPlace<true>("CQIV_iVarAddAssignR", y, x);
    QIVOState& s = c->state;
    s.reportUseIR("CQIV_iVarAddAssignR");
    c->checkCodeBlocks();
    const uint64_t ix = operandIndex(*c, x);
    const uint64_t iy = operandIndex(*c, y);
    leaveSharedPlace(*c, ix, iy);
    VarInfo& vx = s.vars[ix];
    VarInfo& vy = s.vars[iy];
    IForwardCalc& f = c->forwardCalc;
    IReverseCalc& r = c->reverseCalc;

    c->SaveLoadToStack(vx);
    // The adjoint rules recorded so far read x's old value; one recorded later must not
    // find a register still bound to it. (A random value went to the stack area above; a
    // constant's binding is ended here, loading the old constant for the earlier rules.)
    if (vx.revValueReg) r.freeRegister(vx.revValueReg, true, true);
    const bool random = vx.isRandom || vy.isRandom;
    const bool diff = vx.isDiff || vy.isDiff;
    if (random) {
        const BinaryRegs rr = forwardRegs(f, vx, vy, vx);
        f.writer.add(rr.a, rr.b, rr.out);
    } else if (vx.fwdReg) {
        // A constant changes value: the register holding the old one is stale.
        f.freeRegister(vx.fwdReg, true, false);
    }
    keepOldValueForReRuns(*c, vx);
    // Settles the write-back of x's adjoint before x starts its new life.
    if (diff) r.reg<true, true, VarDV, VarDV, VarDV>(vx, vx, vy);

    // x as a new variable at the same index and slot, keeping registers and flags, and
    // what the caller does with the slot: an output's new value is read from it, and a
    // marked variable's slot stays its own, its adjoint read after the run.
    const bool output = vx.isOutput, owns = vx.ownsAddress, requested = vx.adjointRequested;
    c->initVarAttributes(ix);
    if (output) setOutputFlags(vx);
    vx.ownsAddress = owns;
    vx.adjointRequested = requested;
    if (requested) vx.adjNotLoaded = 0;

    if (vy.isDiff) {
        const int rx = r.reg<true, false, VarDV, VarDV, VarDV>(vx, vx, vy);
        const int ry = r.reg<false, true, VarDV, VarDV, VarDV>(vy, vx, vy);
        r.writer.assign(ry, rx);
    }
    vx.isDiff = diff;
    vx.isRandom = random;
    vy.skipZeroInit = 1;
}

}  // namespace
}  // namespace qivo

QIVO_API uint64_t CQIV_aVarAdd(uint64_t a, uint64_t b, bool, bool) {
    return qivo::guarded("CQIV_aVarAdd", [&] { return qivo::recordBinaryByIndex<qivo::Op::Add>(a, b); });
}
QIVO_API uint64_t CQIV_aVarSub(uint64_t a, uint64_t b, bool, bool) {
    return qivo::guarded("CQIV_aVarSub", [&] { return qivo::recordBinaryByIndex<qivo::Op::Sub>(a, b); });
}
QIVO_API uint64_t CQIV_aVarMult(uint64_t a, uint64_t b, bool, bool) {
    return qivo::guarded("CQIV_aVarMult", [&] { return qivo::recordBinaryByIndex<qivo::Op::Mult>(a, b); });
}
QIVO_API uint64_t CQIV_aVarDiv(uint64_t a, uint64_t b) {
    return qivo::guarded("CQIV_aVarDiv", [&] { return qivo::recordBinaryByIndex<qivo::Op::Div>(a, b); });
}

QIVO_API void CQIV_iVarAdd(const double* a, const double* b, const double* result, bool, bool) {
    qivo::guarded("CQIV_iVarAdd", [&] { qivo::recordByAddress(result, qivo::binaryRecorder<qivo::Op::Add>, a, b); });
}
QIVO_API void CQIV_iVarSub(const double* a, const double* b, const double* result, bool, bool) {
    qivo::guarded("CQIV_iVarSub", [&] { qivo::recordInstrumentedByAddress("-", result, qivo::binaryRecorder<qivo::Op::Sub>, a, b); });
}
QIVO_API void CQIV_iVarMult(const double* a, const double* b, const double* result, bool, bool) {
    qivo::guarded("CQIV_iVarMult", [&] { qivo::recordInstrumentedByAddress("*", result, qivo::binaryRecorder<qivo::Op::Mult>, a, b); });
}
QIVO_API void CQIV_iVarDiv(const double* a, const double* b, const double* result) {
    qivo::guarded("CQIV_iVarDiv", [&] { qivo::recordInstrumentedByAddress("Div", result, qivo::binaryRecorder<qivo::Op::Div>, a, b); });
}

QIVO_API void CQIV_iVarAddAssign(const double* y, const double* x) {
    qivo::guarded("CQIV_iVarAddAssign", [&] { qivo::recordInPlace<true>("CQIV_iVarAddAssign", y, x); });
}
QIVO_API void CQIV_iVarSubAssign(const double* y, const double* x) {
    qivo::guarded("CQIV_iVarSubAssign", [&] { qivo::recordInPlace<false>("CQIV_iVarSubAssign", y, x); });
}
QIVO_API void CQIV_iVarAddAssignR(const double* y, const double* x) {
    qivo::guarded("CQIV_iVarAddAssignR", [&] { qivo::recordAddTemporary(y, x); });
}
