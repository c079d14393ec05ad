// Marks of inputs, diff variables and outputs, their registries, and the flag queries.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/recording/flat_api_guard.h"
#include "core/recording/variable_lifecycle.h"
#include "qivo.h"

namespace qivo {
namespace {

enum class Mark { Input, InputNoDiff, Diff };

// Flags of the input and diff marks; the output mark has its own steps.
void setMarkFlags(VarInfo& v, Mark mark) {
    if (mark != Mark::Diff) v.isRandom = v.isInput = 1;
    v.isDiff = mark != Mark::InputNoDiff;
    v.ownsAddress = 0;
    if (mark != Mark::InputNoDiff) v.adjNotLoaded = 0;
    // An output's slot is read by the caller: its stores stay.
    if (!v.isOutput) {
        v.checkpointed = 0;
        v.allowPatch = 1;
    }
    v.adjointRequested = mark != Mark::InputNoDiff;
}

// Variable i as the mark needs it. An input's value is the caller's from here on, so a
// value the kernels computed ends, and with it its register and every path of its
// adjoint into what it was computed from. The caller reads a diff variable's adjoint from
// its slot after the whole adjoint run, so it needs a slot that no earlier value held: a
// variable with code in the kernels moves there with its value (an output has such a
// slot already, which the caller reads). A variable without code (a recording constant)
// just takes a fresh slot when `freshSlot` asks for one, as every mark must whose
// variable the caller reaches through its slot: the caller writes an input's value there
// before the forward run and reads an adjoint there after the adjoint run, and the
// kernels' code for the slot's earlier owners would overwrite both.
void prepareForMark(RecordingContext& c, uint64_t i, Mark mark, bool freshSlot) {
    QIVOState& s = c.state;
    VarInfo& v = s.vars[i];
    const bool code = v.isRandom || v.isDiff;
    // A recording constant that a register of either kernel still holds: the code after
    // the mark would read the constant there, and the rules before it the caller's value.
    // So with one whose adjoint the rules of in-place updates it took part in added to:
    // the caller's input would receive that adjoint too.
    const bool heldConstant = !code && (v.fwdReg || v.revValueReg || v.revAdjReg || v.revAdjLoadCount);
    if (mark != Mark::Diff && (code || heldConstant) && !v.isInput) {
        startAnew(c, i);
    } else if (mark == Mark::Diff && code) {
        // An output stays where its value is, whatever held the slot before: an in-place
        // update leaves it there.
        if (!v.freshAddress && !v.isOutput) moveToOwnSlot(c, i);
    } else if (freshSlot && !v.freshAddress) {
        c.freeVarAddress(v);
        s.assignFreshSlot(v);
    }
}

// A registered input that has died left its vector slot to its key: the caller writes
// the input there and reads its adjoint there, and no other value takes the slot. A later
// mark under the key gets the input back there, as a live variable registered under
// every key that kept the slot, marked as before (with an adjoint when it was a diff
// variable too), with the recording-time value it ended with. Registered inputs' adjoints
// start at zero with the adjoint run, not at the end of their variables, so what flows
// into the live one adds to what the rules of the one that died add. A diff variable, a
// scalar or array input, or an input that is also an output (whose slot holds the output
// after an update in place, and whose adjoint there is the caller's seed) leaves no input
// there to take up.
uint64_t reviveInput(RecordingContext& c, uint64_t slot) {
    QIVOState& s = c.state;
    const RegisteredVar* ended = s.inputRegistry.endedInput(slot);
    if (!ended)
        throw std::logic_error("QIVO:A variable is marked under the key of one that has ended without leaving an "
                               "input in its slot (a diff variable, a scalar or array input, or an input that is "
                               "also an output); keep that variable alive while its key is marked again");
    const bool diff = s.diffRegistry.endedInput(slot) != nullptr;
    const double value = ended->value;
    const uint64_t e = c.getNextVarIndex<true, true>(false, slot);
    s.vars[e].value = value;
    setMarkFlags(s.vars[e], diff ? Mark::Input : Mark::InputNoDiff);
    s.inputRegistry.revive(slot, e);
    if (diff) s.diffRegistry.revive(slot, e);
    return e;
}

// An input or diff mark on variable v under a key. A key taken by another variable
// replaces v by a copy of that variable, whose slot v's object then answers; nothing is
// registered. Returns the index that now stands for v.
uint64_t markVariable(RecordingContext& c, uint64_t v, Mark mark, const char* name, int64_t i1, int64_t i2,
                      int64_t i3) {
    QIVOState& s = c.state;
    VarRegistry& lookupIn = mark == Mark::Diff ? s.diffRegistry : s.inputRegistry;
    const RegisteredVar* registered = argRegistryFind(lookupIn, name, i1, i2, i3);
    uint64_t e = registered ? registered->index : 0;
    if (registered && !e) e = reviveInput(c, registered->slot);
    if (e && e != v) {
        const uint64_t n = assignVariable(c, e, v, false);
        s.vars[n].aliasAddress = slotOf(s, s.vars[e]);
        return n;
    }
    // A binding of v's adjoint whose write-back was left out, since nothing had read the
    // slot, would keep it out after a mark whose caller reads the slot: it ends here.
    VarInfo& x = s.vars[v];
    if (mark != Mark::InputNoDiff && x.revAdjReg && x.adjNotLoaded) c.reverseCalc.freeRegister(x.revAdjReg, true, true);
    setMarkFlags(x, mark);
    if (!e) {
        if (mark != Mark::Diff) argRegistrySave(0, s.inputRegistry, v, name, i1, i2, i3);
        if (mark != Mark::InputNoDiff) argRegistrySave(0, s.diffRegistry, v, name, i1, i2, i3);
    }
    return v;
}

// An input or diff mark on variable v, which the caller then reaches through its slot:
// v on a slot that no earlier value held. Returns the index that now stands for v.
uint64_t markOnOwnSlot(RecordingContext& c, uint64_t v, Mark mark, const char* name, int64_t i1, int64_t i2,
                       int64_t i3) {
    c.checkCodeBlocks();
    prepareForMark(c, v, mark, true);
    return markVariable(c, v, mark, name, i1, i2, i3);
}

// The address form of an input or diff mark: the object's address bound to whatever
// variable stands for it afterwards.
void markAddress(const double* value, Mark mark, const char* name, int64_t i1, int64_t i2, int64_t i3) {
    RecordingContext* c = recordingContext();
    if (!c) return;
    const uint64_t v = c->indexOf(c->getVar<double, false, false>(value, false, 0));
    const uint64_t n = markOnOwnSlot(*c, v, mark, name, i1, i2, i3);
    if (n != v) c->addressMap.insert_or_assign(value, n);
}

// The index form of an input or diff mark.
void markIndex(uint64_t index, Mark mark, const char* name, int64_t i1, int64_t i2, int64_t i3) {
    if (RecordingContext* c = recordingContext()) markOnOwnSlot(*c, index, mark, name, i1, i2, i3);
}

void markOutput(RecordingContext& c, uint64_t i, const char* name, int64_t i1, int64_t i2, int64_t i3) {
    QIVOState& s = c.state;
    c.checkCodeBlocks();
    const RegisteredVar* registered = argRegistryFind(s.outputRegistry, name, i1, i2, i3);
    // A second variable under a taken key is still an output with a slot of its own,
    // which its caller reads; only the registry keeps the first, also after it has died.
    if (registered && registered->index != i)
        s.passiveLocations.try_emplace({"WARNING: Registering same output more than once", 0, 0}, 1);
    makeRandom(c, s.vars[i]);
    // The adjoint kernel brings the earlier values of a slot back into it, and the caller
    // reads outputs after reverse runs as well: an output needs a slot that no other
    // value has held.
    if (!s.vars[i].isOutput && !s.vars[i].freshAddress) moveToOwnSlot(c, i);
    setOutputFlags(s.vars[i]);
    if (!registered) argRegistrySave(0, s.outputRegistry, i, name, i1, i2, i3);
}

// An array-input mark: element `position` of the caller's array, read through r11. The
// caller reads the adjoint of an element with derivative from its slot.
void markArrayInput(const double* value, int32_t position, bool diff) {
    RecordingContext* c = recordingContext();
    if (!c) return;
    // The kernels read the vector at this position of the caller's array.
    if (position < 0) throw std::out_of_range("QIVO:An array input's position cannot be negative");
    // Its load addresses the vector by a 32-bit displacement from the array base.
    const int64_t positions = (int64_t(1) << 31) / (int64_t(sizeof(double)) * c->state.width);
    if (position >= positions)
        throw std::out_of_range("QIVO:An array input's position must be below " + std::to_string(positions) + " at " +
                                std::to_string(c->state.width) + " lanes");
    c->checkCodeBlocks();
    const uint64_t i = c->indexOf(c->getVar<double, false, false>(value, false, 0));
    // A slot of its own with or without an adjoint: the adjoint kernel reads the element
    // from the slot, where its reload from the stack area writes it back, and a re-run of an
    // earlier stage would overwrite a slot that other values held there.
    prepareForMark(*c, i, diff ? Mark::Input : Mark::InputNoDiff, true);
    VarInfo& v = c->state.vars[i];
    v.isRandom = v.isInput = 1;
    v.isDiff = diff;
    v.ownsAddress = 0;
    if (diff) v.adjNotLoaded = 0;
    v.checkpointed = 0;
    v.allowPatch = 0;
    v.isArrayElement = 1;
    v.arrayOffset = uint32_t(position);
}

// A new variable on a fresh slot, marked anonymously.
uint64_t graphVariable(Mark mark) {
    RecordingContext* c = recordingContext();
    if (!c) return 0;
    const uint64_t v = c->getNextVarIndex<false, true>(false, 0);
    setMarkFlags(c->state.vars[v], mark);
    return v;
}

VarRegistry& registryOfKind(QIVOState& s, int32_t kind) {
    return kind == 0 ? s.inputRegistry : kind == 1 ? s.diffRegistry : s.outputRegistry;
}

// The variable bound to an address, or null; creates nothing.
VarInfo* boundVar(RecordingContext& c, const void* address) {
    const auto found = c.addressMap.find(address);
    return found == c.addressMap.end() ? nullptr : &c.state.vars[found->second];
}

VarInfo* varAt(RecordingContext& c, uint64_t index) { return index < c.nextVarIndex ? &c.state.vars[index] : nullptr; }

}  // namespace
}  // namespace qivo

using qivo::Mark;
using qivo::RecordingContext;
using qivo::VarInfo;

QIVO_API void CQIV_aVarMarkAsInput(uint64_t index, const char* name, int64_t i1, int64_t i2, int64_t i3) {
    qivo::guarded("CQIV_aVarMarkAsInput", [&] { qivo::markIndex(index, Mark::Input, name, i1, i2, i3); });
}

QIVO_API void CQIV_iVarMarkAsInput(const double* value, const char* name, int64_t i1, int64_t i2, int64_t i3) {
    qivo::guarded("CQIV_iVarMarkAsInput", [&] { qivo::markAddress(value, Mark::Input, name, i1, i2, i3); });
}

QIVO_API void CQIV_aVarMarkAsInputNoDiff(uint64_t index, const char* name, int64_t i1, int64_t i2, int64_t i3) {
    qivo::guarded("CQIV_aVarMarkAsInputNoDiff", [&] { qivo::markIndex(index, Mark::InputNoDiff, name, i1, i2, i3); });
}

QIVO_API void CQIV_iVarMarkAsInputNoDiff(const double* value, const char* name, int64_t i1, int64_t i2,
                                         int64_t i3) {
    qivo::guarded("CQIV_iVarMarkAsInputNoDiff",
                  [&] { qivo::markAddress(value, Mark::InputNoDiff, name, i1, i2, i3); });
}

QIVO_API void CQIV_aVarMarkAsDiff(uint64_t index, const char* name, int64_t i1, int64_t i2, int64_t i3) {
    qivo::guarded("CQIV_aVarMarkAsDiff", [&] { qivo::markIndex(index, Mark::Diff, name, i1, i2, i3); });
}

QIVO_API void CQIV_iVarMarkAsDiff(const double* value, const char* name, int64_t i1, int64_t i2, int64_t i3) {
    qivo::guarded("CQIV_iVarMarkAsDiff", [&] { qivo::markAddress(value, Mark::Diff, name, i1, i2, i3); });
}

QIVO_API void CQIV_aVarMarkAsOutput(uint64_t index, const char* name, int64_t i1, int64_t i2, int64_t i3) {
    qivo::guarded("CQIV_aVarMarkAsOutput", [&] {
        if (RecordingContext* c = qivo::recordingContext()) qivo::markOutput(*c, index, name, i1, i2, i3);
    });
}

QIVO_API void CQIV_iVarMarkAsOutput(const double* value, const char* name, int64_t i1, int64_t i2, int64_t i3) {
    qivo::guarded("CQIV_iVarMarkAsOutput", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        const uint64_t i = c->indexOf(c->getVar<double, false, false>(value, false, 0));
        qivo::markOutput(*c, i, name, i1, i2, i3);
    });
}

QIVO_API void CQIV_iVarMarkAsScalarInput(const double* value) {
    qivo::guarded("CQIV_iVarMarkAsScalarInput", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        qivo::QIVOState& s = c->state;
        s.reportUseIR("CQIV_iVarMarkAsScalarInput");
        c->checkCodeBlocks();
        const uint64_t i = c->indexOf(c->getVar<double, false, false>(value, true, 0));
        qivo::prepareForMark(*c, i, Mark::Input, false);
        VarInfo& v = s.vars[i];
        // A vector variable, or a scalar on a reused lane, moves to the next fresh lane.
        if (!v.isScalar || !v.freshAddress) {
            c->freeVarAddress(v);
            v.isScalar = 1;
            s.assignFreshSlot(v);
        }
        qivo::setMarkFlags(v, Mark::Input);
    });
}

QIVO_API void CQIV_iVarMarkAsArrayInput(const double* value, int32_t position) {
    if (RecordingContext* c = qivo::recordingContext()) c->state.reportUseIR("CQIV_iVarMarkAsArrayInput");
    qivo::guarded("CQIV_iVarMarkAsArrayInput", [&] { qivo::markArrayInput(value, position, true); });
}

QIVO_API void CQIV_iVarMarkAsArrayInputNoDiff(const double* value, int32_t position) {
    if (RecordingContext* c = qivo::recordingContext()) c->state.reportUseIR("CQIV_iVarMarkAsArrayInputNoDiff");
    qivo::guarded("CQIV_iVarMarkAsArrayInputNoDiff", [&] { qivo::markArrayInput(value, position, false); });
}

QIVO_API void CQIV_iVarMarkVariableAsRandomInput(const double* value) {
    qivo::guarded("CQIV_iVarMarkVariableAsRandomInput", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        c->state.reportUseIR("CQIV_iVarMarkVariableAsRandomInput");
        CQIV_iVarMarkAsArrayInputNoDiff(value, int32_t(c->state.randomInputCount++));
    });
}

QIVO_API uint64_t CQIV_RecordingNumberOfRequiredRandomVariables() {
    RecordingContext* c = qivo::currentRecordingContext;
    if (!c) return 0;
    c->state.reportUseIR("CQIV_RecordingNumberOfRequiredRandomVariables");
    return c->state.randomInputCount;
}

QIVO_API uint64_t CQIV_aGraphVarMarkAsInput() {
    return qivo::guarded("CQIV_aGraphVarMarkAsInput", [] { return qivo::graphVariable(Mark::Input); });
}

QIVO_API uint64_t CQIV_aGraphVarMarkAsInputNoDiff() {
    return qivo::guarded("CQIV_aGraphVarMarkAsInputNoDiff", [] { return qivo::graphVariable(Mark::InputNoDiff); });
}

QIVO_API uint64_t CQIV_aGraphVarMarkAsDiff(double value) {
    return qivo::guarded("CQIV_aGraphVarMarkAsDiff", [&]() -> uint64_t {
        const uint64_t v = qivo::graphVariable(Mark::Diff);
        if (v) qivo::currentRecordingContext->state.vars[v].value = value;
        return v;
    });
}

QIVO_API void CQIV_DoNotZeroInitAllCurrentDiffVariables() {
    RecordingContext* c = qivo::recordingContext();
    if (!c) return;
    c->state.reportUseIR("CQIV_DoNotZeroInitAllCurrentDiffVariables");
    for (uint64_t i = 0; i < c->nextVarIndex; ++i) {
        VarInfo& v = c->state.vars[i];
        if (v.isFreed || !v.isDiff || !v.ownsAddress) continue;
        v.ownsAddress = 0;
        v.checkpointed = 0;
        v.skipZeroInit = 1;
    }
}

QIVO_API uint64_t CQIV_GetNumRegistredVars(int32_t kind) {
    RecordingContext* c = qivo::recordingContext();
    if (!c) return 0;
    qivo::VarRegistry& r = qivo::registryOfKind(c->state, kind);
    r.position = r.entries.begin();
    return r.entries.size();
}

QIVO_API void CQIV_GetRegisteredVar(int32_t kind, const char** name, uint8_t* hasName, int64_t* i1, int64_t* i2,
                                    int64_t* i3, uint64_t* slot) {
    RecordingContext* c = qivo::currentRecordingContext;
    if (!c) return;
    qivo::VarRegistry& r = qivo::registryOfKind(c->state, kind);
    // Reading past the last entry is the caller's mistake; it reads nothing.
    if (r.position == r.entries.end()) return;
    const auto& [key, registered] = *r.position++;
    *name = key.hasName ? key.name.c_str() : nullptr;
    *hasName = key.hasName;
    *i1 = key.key1;
    *i2 = key.key2;
    *i3 = key.key3;
    *slot = registered.index ? qivo::slotOf(c->state, c->state.vars[registered.index]) : registered.slot;
}

QIVO_API bool CQIV_iVarIsRandom(const double* value) {
    RecordingContext* c = qivo::recordingContext();
    const VarInfo* v = c ? qivo::boundVar(*c, value) : nullptr;
    return v && v->isRandom;
}

QIVO_API bool CQIV_iVarIsDiff(const double* value) {
    RecordingContext* c = qivo::recordingContext();
    const VarInfo* v = c ? qivo::boundVar(*c, value) : nullptr;
    return v && v->isDiff;
}

QIVO_API bool CQIV_iBoolVarIsRandom(const bool* value) {
    RecordingContext* c = qivo::recordingContext();
    const VarInfo* v = c ? qivo::boundVar(*c, value) : nullptr;
    return v && v->isRandom;
}

QIVO_API bool CQIV_aVarIsRandom(uint64_t index) {
    RecordingContext* c = qivo::recordingContext();
    const VarInfo* v = c ? qivo::varAt(*c, index) : nullptr;
    return v && v->isRandom;
}

QIVO_API bool CQIV_aVarIsDiff(uint64_t index) {
    RecordingContext* c = qivo::recordingContext();
    const VarInfo* v = c ? qivo::varAt(*c, index) : nullptr;
    return v && v->isDiff;
}

QIVO_API bool CQIV_aBoolVarIsRandom(uint64_t index) { return CQIV_aVarIsRandom(index); }

QIVO_API const void* CQIV_iVarFirstActive(const void* first, const void* last, uint8_t* random, uint8_t* diff,
                                          int32_t stride) {
    RecordingContext* c = qivo::currentRecordingContext;
    const VarInfo* found = nullptr;
    uintptr_t p = reinterpret_cast<uintptr_t>(first);
    const uintptr_t end = reinterpret_cast<uintptr_t>(last);
    // A stride of 0 would never reach the end; a negative one walks away from it.
    if (c && stride > 0 && !c->finalised) {
        while (p <= end && !(found = qivo::boundVar(*c, reinterpret_cast<const void*>(p)))) {
            if (end - p < uintptr_t(stride)) break;
            p += uintptr_t(stride);
        }
    }
    if (random) *random = found ? found->isRandom : 0;
    if (diff) *diff = found ? found->isDiff : 0;
    return found ? reinterpret_cast<const void*>(p) : nullptr;
}

QIVO_API const void* CQIV_iVarNextActive(const void* current, const void* last, uint8_t* random, uint8_t* diff,
                                         int32_t stride) {
    const uintptr_t next = reinterpret_cast<uintptr_t>(current) + uintptr_t(std::max(stride, 0));
    return CQIV_iVarFirstActive(reinterpret_cast<const void*>(next), last, random, diff, stride);
}
