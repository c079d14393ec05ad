// Construction, assignment, forcing and destruction of active doubles, and the
// work-array slot of a variable.
#include "core/recording/variable_lifecycle.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/recording/flat_api_guard.h"
#include "qivo.h"

namespace qivo {

namespace {

// An input whose vector slot holds the caller's value to the end of the recording, and
// whose adjoint there is its own (an output's is the caller's seed): a later mark under
// its key may take it up again after it has ended.
bool keepsItsInput(const VarInfo& v) { return v.isInput && !v.isOutput && !v.isScalar && !v.isArrayElement; }

// Whether variable i's adjoint starts at zero with the adjoint run rather than at its
// end: a registered input's, which a later mark under its key may take up again, and the
// adjoint of that variable, whose rules run first, adds to it. Asked at every end of a
// variable: the flag test is inlined, the rare rest out of line.
[[gnu::noinline]] bool registeredInputAdjoint(const QIVOState& s, const VarInfo& v, uint64_t i) {
    return keepsItsInput(v) && s.diffRegistry.registers(i);
}
[[gnu::always_inline]] inline bool zeroedWithTheRun(const QIVOState& s, const VarInfo& v, uint64_t i) {
    return v.adjointRequested && registeredInputAdjoint(s, v, i);
}

// Entries of r naming variable i, which ends, keep its slot.
[[gnu::noinline]] void keepRegisteredSlot(QIVOState& s, VarRegistry& r, uint64_t i) {
    VarInfo& v = s.vars[i];
    if (r.registers(i)) r.variableEnded(i, slotOf(s, v), v.value, keepsItsInput(v));
}

// endVariable up to its index and slot: both kernels and the registries are done with
// variable i. True when a pending stack save took a stack slot, which the caller counts
// once the index is free. HandedOver: i is the source of a move that has just handed its
// value and adjoint over (assignNew); its pending stack save is written already and its
// adjoint is either the destination's (not zeroed) or an output's (seeded by the caller),
// so neither the stack hand-over nor the zeroing has anything left to do.
// Inlined: every assignment ends one or two variables here.
template <class View, bool HandedOver = false>
[[gnu::always_inline]] inline bool closeVariable(RecordingContext& c, uint64_t i) {
    QIVOState& s = c.state;
    VarInfo& v = s.vars[i];
    const bool pending = !HandedOver && v.pendingStackSave && v.isRandom;
    // A handed-over source that holds no forward register and has no store of its own
    // leaves the forward kernel nothing to finish (a moved temporary, as a rule).
    if (!HandedOver || v.fwdReg || v.fwdSaveOp != kNoOp) c.forwardCalc.destruct<View>(v);
    if constexpr (!HandedOver) {
        c.reverseCalc.loadFromStackIfNeeded<View>(v);
        // Outputs' adjoints are seeded by the caller.
        if (!v.isOutput && !zeroedWithTheRun(s, v, i)) c.reverseCalc.zeroInit(v);
    }
    if (v.revValueReg) c.reverseCalc.freeRegister(v.revValueReg, true, true);
    if (v.revAdjReg) c.reverseCalc.freeRegister(v.revAdjReg, true, true);
    // Its index will serve another variable: registered marks keep its slot instead.
    // (Three calls rather than a loop over a list of the registries, which the compiler
    // would build in memory at every end; most recordings register nothing, so the
    // emptiness tests stay here and the look-up out of line.)
    if (s.inputRegistry.holdsLiveVariables()) keepRegisteredSlot(s, s.inputRegistry, i);
    if (s.diffRegistry.holdsLiveVariables()) keepRegisteredSlot(s, s.diffRegistry, i);
    if (s.outputRegistry.holdsLiveVariables()) keepRegisteredSlot(s, s.outputRegistry, i);
    return pending;
}

// endVariable, inlined into the end by index as well: a destructor's guard then calls
// nothing on the common path but the allocators' out-of-line steps.
template <class View>
[[gnu::always_inline]] inline void finishVariable(RecordingContext& c, uint64_t i) {
    const bool pending = closeVariable<View>(c, i);
    c.freeVarIndex(i);
    if (pending) ++c.state.stackCount;
}

}  // namespace

template <class View>
void endVariable(RecordingContext& c, uint64_t i) {
    finishVariable<View>(c, i);
}

namespace {

// endVariable of the source of a move right after assignNew handed it over.
void endHandedOver(RecordingContext& c, uint64_t i) {
    closeVariable<VarV, true>(c, i);
    c.freeVarIndex(i);
}

// `to` takes from's value in the forward kernel: from's register is handed over without
// code (handOver), or copied. Inlined: every assignment of a random value comes here.
template <class View>
[[gnu::always_inline]] inline void assignValue(RecordingContext& c, VarInfo& from, VarInfo& to, bool handOver) {
    QIVOState& s = c.state;
    if (handOver) {
        if (from.pendingStackSave) {
            c.forwardCalc.saveValueToStackIfNeeded<View>(from);
            c.reverseCalc.loadFromStackIfNeeded<View>(from);
            ++s.stackCount;
            from.pendingStackSave = 0;
        }
        c.forwardCalc.reAssignRegToNewValue<View>(to, from);
    } else {
        const int rt = c.forwardCalc.reg<View, false, true>(to, from, to);
        const int rf = c.forwardCalc.reg<View, true, false>(from, from, to);
        c.forwardCalc.writer.assign(rt, rf);
    }
}

// from's adjoint receives to's: one accumulator handed over without code (handOver), or
// to's adjoint added into from's.
void assignAdjoint(RecordingContext& c, VarInfo& from, VarInfo& to, bool handOver) {
    if (handOver) {
        // The source's adjoint is whatever the destination's holds at this point of the
        // adjoint run, so it is not zeroed.
        from.skipZeroInit = 1;
        c.reverseCalc.handOverAdjoint(to, from);
    } else {
        const int rt = c.reverseCalc.reg<true, false, VarDV, VarDV, VarDV>(to, to, from);
        const int rf = c.reverseCalc.reg<true, true, VarDV, VarDV, VarDV>(from, to, from);
        c.reverseCalc.writer.addAssign(rf, rt);
    }
}

// Whether an assignment with move hands the source's registers over. Not under the mask
// of a recorded branch: a masked assignment into the moved-from object may follow (a swap
// inside a clause), and it keeps the object's old lanes where the mask is off, which only
// a source that still holds its value in the kernels can give.
bool handsOver(const QIVOState& s, bool move) { return move && s.assignByRegMove && !s.maskActive; }

// The new variable n (just created) takes src's value, in both kernels. Inlined into
// both forms of the assignment, as assignValue is.
template <class View>
[[gnu::always_inline]] inline void assignNew(RecordingContext& c, uint64_t src, uint64_t n, bool move) {
    QIVOState& s = c.state;
    // Taken after the creation, which may move the table.
    VarInfo& from = s.vars[src];
    VarInfo& to = s.vars[n];
    to.isRandom = from.isRandom;
    to.isDiff = from.isDiff;
    to.value = from.value;
    const bool handOver = handsOver(s, move);
    if (from.isRandom) assignValue<View>(c, from, to, handOver);
    // An output's adjoint is seeded in its own slot by the caller, and a registered
    // input's takes in what a later mark under its key adds there: either accumulates the
    // destination's instead of handing its register over.
    if (from.isDiff) assignAdjoint(c, from, to, handOver && !from.isOutput && !zeroedWithTheRun(s, from, src));
}

// Index i becomes a new variable on a slot that no other value of the recording has
// held; what it held lives on at the returned index until its caller ends it.
uint64_t renewOnFreshSlot(RecordingContext& c, uint64_t i, bool scalar) {
    QIVOState& s = c.state;
    const uint64_t past = c.getNextVarIndex<false, true>(scalar, 0);
    c.exchangeVariables(i, past);
    s.vars[i].value = s.vars[past].value;
    return past;
}

// assignVariable's steps, inlined into it and into the address form's assignment.
template <class View>
[[gnu::always_inline]] inline uint64_t assignInto(RecordingContext& c, uint64_t src, uint64_t d, bool move) {
    c.checkCodeBlocks();
    if (src == d) return d;
    uint64_t n = d;
    if (d) {
        // The end of d puts its index, and the vector slot it owns, on top of the free
        // lists, where the new variable takes them from at once: d is renewed in place.
        const bool pending = closeVariable<View>(c, d);
        VarInfo& old = c.state.vars[d];
        const bool ownsVectorSlot = old.ownsAddress && old.address && !old.isScalar;
        if (ownsVectorSlot) c.renewOnOwnSlot(old);
        else c.freeVarIndex(d);
        if (pending) ++c.state.stackCount;
        if (!ownsVectorSlot) n = c.getNextVarIndex<false, false>(false, 0);
    } else {
        n = c.getNextVarIndex<false, false>(false, 0);
    }
    assignNew<View>(c, src, n, move);
    return n;
}

// The new variable of an assignment by address, and whether the source has ended.
struct AddressAssignment {
    uint64_t index;
    bool sourceEnded;
};

// assignVariable for CQIV_iVarAssign. A handed-over register takes the moved-from
// variable's value out of the kernels, while the object keeps its plain value: the
// variable ends here, and the object's next use finds a passive value holding its plain
// value, in both places alike. Inlined with the assignment into its one caller: one frame
// then holds what the look-ups, the assignment and the end share.
[[gnu::always_inline]] inline AddressAssignment assignForAddresses(RecordingContext& c, uint64_t src, uint64_t d,
                                                                   bool move) {
    const uint64_t n = assignInto<VarV>(c, src, d, move);
    const VarInfo& from = c.state.vars[src];
    if (src == d || !handsOver(c.state, move) || !(from.isRandom || from.isDiff)) return {n, false};
    endHandedOver(c, src);
    return {n, true};
}

}  // namespace

void claimCallerSlot(QIVOState& s, bool scalar, uint64_t slot) {
    const uint64_t width = uint64_t(s.width);
    if (slot > (~uint64_t(0) - 2 * width) / width)
        throw std::length_error("QIVO:Work-array slot " + std::to_string(slot) + " lies beyond any work array");
    const uint64_t begin = scalar ? slot : slot * width;
    if (begin < RecordingContext::kReservedRecords * width)
        throw std::out_of_range("QIVO:Work-array slot " + std::to_string(slot) + " is one of the kernels' own");
    const uint64_t end = (begin + width) / width * width;
    if (end > s.nextFreeAddress) s.nextFreeAddress = end;
    // A slot freed earlier is no longer free once the caller takes it: neither the vector
    // slot nor a lane of it may go to a new variable.
    const uint64_t vector = end - width;
    std::erase(s.freeSlots, vector);
    std::erase_if(s.freeScalarSlots, [&](uint64_t d) { return scalar ? d == begin : d / width * width == vector; });
    for (QIVOState::ScalarChunk* chunk : {&s.scalarChunk, &s.contiguousScalarChunk})
        if (chunk->nextLane != 0 && chunk->base == vector) chunk->nextLane = 0;
}

template <class View>
uint64_t assignVariable(RecordingContext& c, uint64_t src, uint64_t d, bool move) {
    // An old destination of the index forms that has ended already is not ended again: its
    // index is on the free list, and a second end would hand it out twice.
    if (d && !liveVar(c, d)) d = 0;
    const uint64_t n = assignInto<View>(c, src, d, move);
    const VarInfo& from = c.state.vars[src];
    if (src == d || !handsOver(c.state, move) || !(from.isRandom || from.isDiff)) return n;
    // A handed-over register takes the source's value out of the kernels, but the caller
    // still holds the source index and may read it: the index goes on as a new passive
    // variable holding its recording-time value (as a moved-from object by address does),
    // and the moved-from variable ends on an index that nobody holds.
    endHandedOver(c, renewOnFreshSlot(c, src, from.isScalar));
    return n;
}

void moveToOwnSlot(RecordingContext& c, uint64_t i) { moveToOwnSlot(c, i, c.state.vars[i].isScalar); }

void moveToOwnSlot(RecordingContext& c, uint64_t i, bool scalar) {
    QIVOState& s = c.state;
    const uint64_t past = renewOnFreshSlot(c, i, scalar);
    VarInfo& from = s.vars[past];
    VarInfo& to = s.vars[i];
    to.isRandom = from.isRandom;
    to.isDiff = from.isDiff;
    if (from.isRandom) assignValue<VarV>(c, from, to, s.assignByRegMove);
    // The new variable's adjoint is its own, in its own slot, where the caller seeds or
    // reads it; it flows on into the past's adjoint here.
    if (from.isDiff) assignAdjoint(c, from, to, false);
    endVariable<VarV>(c, past);
}

void startAnew(RecordingContext& c, uint64_t i) { endVariable<VarV>(c, renewOnFreshSlot(c, i, c.state.vars[i].isScalar)); }

void RecordingContext::SaveLoadToStack(VarInfo& v) {
    if (!v.pendingStackSave || !v.isRandom) return;
    // A separate store: v stays live and is read again from its slot right after.
    forwardCalc.saveValueStack<VarV>(v, state.stackCount);
    reverseCalc.loadFromStackIfNeeded<VarV>(v);
    ++state.stackCount;
    v.pendingStackSave = 0;
}

template <class View>
void makeRandom(RecordingContext& c, VarInfo& v) {
    if (v.isArrayElement) c.forwardCalc.reg<View, true, true>(v, v, v);
    if (v.isRandom) return;
    if (!v.isUninitialized) c.forwardCalc.reg<View, true, true>(v, v, v);
    v.isRandom = 1;
}

// An unbound address gets a new passive variable that ends at once; binding the address
// to it would be undone right away, so the address map is left alone. (A moved-from
// temporary comes here after every recorded operation.) The new variable has no register,
// no code and no registration (only live variables are registered): its end is the
// code-block check and its index and slot returning to the free lists. Without a switch
// of code blocks due, nothing else happens in between.
namespace {
// endNewPassive when a list is empty or a switch is due, out of line so that the common
// case needs few registers.
[[gnu::noinline]] void endNewPassiveStepwise(RecordingContext& c, const double* value) {
    const uint64_t i = c.getNextVarIndex<false, false>(false, 0);
    std::memcpy(&c.state.vars[i].value, value, sizeof(double));
    guarded("CQIV_aVarDestructor", [&] {
        c.checkCodeBlocks();
        c.freeVarIndex(i);
    });
}
void endNewPassive(RecordingContext& c, const double* value) {
    if (!(c.codeBlocksHaveRoom() && c.passNewVar(value))) [[unlikely]] endNewPassiveStepwise(c, value);
}
}  // namespace

template <class View>
void endByIndex(const char* function, uint64_t index) {
    // Index 0, a moved-from handle's, as a rule, ends nothing: tested before the guard,
    // which would otherwise be entered and the thread's recording looked up for it.
    if (!index) return;
    guarded(function, [index] {
        RecordingContext* c = recordingContext();
        if (!c || !liveVar(*c, index)) return;
        c->checkCodeBlocks();
        finishVariable<View>(*c, index);
    });
}

template <class View>
uint64_t assignByIndex(const char* function, uint64_t source, uint64_t oldDestination, bool move) {
    return guarded(function, [&]() -> uint64_t {
        RecordingContext* c = recordingContext();
        if (!c) return 0;
        if (source == oldDestination) return oldDestination;
        return assignVariable<View>(*c, source, oldDestination, move);
    });
}

template void endByIndex<VarV>(const char*, uint64_t);
template void endByIndex<VarB>(const char*, uint64_t);
template void endByIndex<VarI>(const char*, uint64_t);
template uint64_t assignByIndex<VarB>(const char*, uint64_t, uint64_t, bool);
template uint64_t assignByIndex<VarI>(const char*, uint64_t, uint64_t, bool);
template void endVariable<VarV>(RecordingContext&, uint64_t);
template void endVariable<VarB>(RecordingContext&, uint64_t);
template void endVariable<VarI>(RecordingContext&, uint64_t);
template uint64_t assignVariable<VarV>(RecordingContext&, uint64_t, uint64_t, bool);
template uint64_t assignVariable<VarB>(RecordingContext&, uint64_t, uint64_t, bool);
template uint64_t assignVariable<VarI>(RecordingContext&, uint64_t, uint64_t, bool);
template void makeRandom<VarV>(RecordingContext&, VarInfo&);
template void makeRandom<VarB>(RecordingContext&, VarInfo&);
template void makeRandom<VarI>(RecordingContext&, VarInfo&);

}  // namespace qivo

using qivo::RecordingContext;
using qivo::VarInfo;

namespace {

// The variable bound to an address, a new passive one holding the object's value when
// the address is not bound.
VarInfo& lookUp(RecordingContext& c, const double* value) { return c.getVar<double, false, false>(value, false, 0); }

// The index form of a flat-API function applied to the address's variable.
void byAddress(const char* name, const double* value, void (*indexForm)(uint64_t)) {
    qivo::guarded(name, [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        c->state.reportUseIR(name);
        indexForm(c->indexOf(lookUp(*c, value)));
    });
}

}  // namespace

QIVO_API void CQIV_iVarConstructor(const double* value) {
    qivo::guarded("CQIV_iVarConstructor", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        c->state.reportUseIR("CQIV_iVarConstructor");
        c->checkCodeBlocks();
        lookUp(*c, value);
    });
}

QIVO_API void CQIV_iVarConstructorUninitialized(const double* value) {
    qivo::guarded("CQIV_iVarConstructorUninitialized", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        c->state.reportUseIR("CQIV_iVarConstructorUninitialized");
        c->checkCodeBlocks();
        lookUp(*c, value).isUninitialized = 1;
    });
}

QIVO_API void CQIV_iVarConstructorConstant(const double*) {
    qivo::guarded("CQIV_iVarConstructorConstant", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        c->state.reportUseIR("CQIV_iVarConstructorConstant");
        c->checkCodeBlocks();
    });
}

QIVO_API void CQIV_iInitVarWithSpecificAddress(const double* value, bool scalar, uint64_t slot) {
    qivo::guarded("CQIV_iInitVarWithSpecificAddress", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        qivo::claimCallerSlot(c->state, scalar, slot);
        CQIV_iVarDestructor(value);
        c->getVar<double, true, true>(value, scalar, slot);
    });
}

QIVO_API void CQIV_aVarDestructor(uint64_t index) { qivo::endByIndex("CQIV_aVarDestructor", index); }

QIVO_API void CQIV_iVarDestructor(const double* value) {
    qivo::guarded("CQIV_iVarDestructor", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        const auto entry = c->addressMap.find(value);
        if (entry == c->addressMap.end()) {
            qivo::endNewPassive(*c, value);
            return;
        }
        std::memcpy(&c->state.vars[entry->second].value, value, sizeof(double));
        CQIV_aVarDestructor(entry->second);
        // Ending a variable binds no address: the entry stays where it is. (_erase: no
        // iterator to the next entry is wanted.)
        c->addressMap._erase(entry);
    });
}

QIVO_API uint64_t CQIV_aVarAssign(uint64_t source, uint64_t oldDestination, bool move) {
    return qivo::guarded("CQIV_aVarAssign", [&]() -> uint64_t {
        RecordingContext* c = qivo::recordingContext();
        return c ? qivo::assignVariable(*c, source, oldDestination, move) : 0;
    });
}

QIVO_API void CQIV_iVarAssign(const double* source, const double* destination, bool move) {
    qivo::guarded("CQIV_iVarAssign", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        auto destinationEntry = c->binding<double, false, false>(destination, false, 0).first;
        const uint64_t d = destinationEntry->second;
        const auto [sourceEntry, sourceMade] = c->binding<double, false, false>(source, false, 0);
        const uint64_t s = sourceEntry->second;
        // Binding the source may have moved the destination's entry.
        if (sourceMade) destinationEntry = c->addressMap.find(destination);
        // Nothing below binds an address, so both entries stay where they are.
        const auto [n, sourceEnded] = qivo::assignForAddresses(*c, s, d, move);
        destinationEntry->second = n;
        if (sourceEnded) c->addressMap._erase(sourceEntry);
    });
}

QIVO_API void CQIV_aVarForceVariable(uint64_t index) {
    qivo::guarded("CQIV_aVarForceVariable", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        c->checkCodeBlocks();
        VarInfo& v = c->state.vars[index];
        // Forced variables are read from their slots by code the allocator never sees (an
        // external function's callback): a value computed before the latest checkpoint must
        // be kept by it for re-runs of this stage. One made random now is written in this
        // stage.
        if (v.isRandom) c->forwardCalc.readsSlot(v);
        qivo::makeRandom(*c, v);
        v.allowPatch = 0;
    });
}

QIVO_API void CQIV_iVarForceVariable(const double* value) {
    byAddress("CQIV_iVarForceVariable", value, CQIV_aVarForceVariable);
}

QIVO_API void CQIV_aVarForceDiff(uint64_t index) {
    RecordingContext* c = qivo::recordingContext();
    if (!c) return;
    VarInfo& v = c->state.vars[index];
    v.isDiff = 1;
    v.allowPatch = 0;
}

QIVO_API void CQIV_iVarForceDiff(const double* value) {
    byAddress("CQIV_iVarForceDiff", value, CQIV_aVarForceDiff);
}

QIVO_API void CQIV_aVarSaveToStack(uint64_t index) {
    qivo::guarded("CQIV_aVarSaveToStack", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        c->checkCodeBlocks();
        c->state.vars[index].pendingStackSave = 1;
    });
}

QIVO_API void CQIV_iVarSaveToStack(const double* value) {
    byAddress("CQIV_iVarSaveToStack", value, CQIV_aVarSaveToStack);
}

QIVO_API uint64_t CQIV_iVarIndex(const double* value) {
    return qivo::guarded("CQIV_iVarIndex", [&]() -> uint64_t {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return 0;
        c->checkCodeBlocks();
        const auto found = c->addressMap.find(value);
        // An unbound address has no slot; answering one would hand a slot to scratch record 0.
        if (found == c->addressMap.end()) return 0;
        return qivo::slotOf(c->state, c->state.vars[found->second]);
    });
}

QIVO_API uint64_t CQIV_aVarIndex(uint64_t index) {
    RecordingContext* c = qivo::recordingContext();
    return c ? qivo::slotOf(c->state, c->state.vars[index]) : 0;
}

QIVO_API uint64_t CQIV_aVarMaxIndex() {
    RecordingContext* c = qivo::currentRecordingContext;
    return c ? c->nextVarIndex : 0;
}
