// Creation, lookup and ending of variables, and their work-array slots.
#include <algorithm>
#include <stdexcept>
#include <utility>
#include <string>

#include "core/recording/recording_context.h"
#include "qivo.h"

namespace qivo {

uint64_t RecordingContext::newRecord() {
    LazyVector<VarInfo>& table = state.vars;
    const uint64_t i = nextVarIndex;
    if (i >= table.capacity()) {
        uint64_t capacity = table.capacity() ? 2 * table.capacity() : 2 * (i + 1);
        while (capacity <= i) capacity *= 2;
        // Nothing may be written past the mapping: the creation fails as a whole.
        if (reserveVars(capacity) || i >= table.capacity())
            throw std::length_error("QIVO:Variable table cannot grow to " + std::to_string(i + 1) + " records");
    }
    table.resize(i + 1);
    ++nextVarIndex;
    return i;
}

int RecordingContext::reserveVars(uint64_t count) {
    VarInfo* const old = state.vars.data();
    const int failed = state.vars.reserve(count);
    if (old && state.vars.data() != old) varTableMoved(old, state.vars.data());
    return failed;
}

void RecordingContext::varTableMoved(const VarInfo* oldBase, VarInfo* newBase) {
    forwardCalc.rebaseVars(oldBase, newBase);
    reverseCalc.rebaseVars(oldBase, newBase);
}

void RecordingContext::initVarAttributes(uint64_t index) {
    VarInfo& v = state.vars[index];
    v.pendingStackSave = 0;
    v.createdAt = state.nextOpCounter();
    v.fwdSaveOp = v.revValueLoadOp = v.revAdjLoadOp = kNoOp;
    v.revValueLoadCount = v.revAdjLoadCount = 0;
    v.ownsAddress = v.adjNotLoaded = v.valueNotLoaded = 1;
    v.allowPatch = state.patchStackOps;
    v.isArrayElement = v.skipZeroInit = v.adjointRequested = v.isOutput = 0;
    v.checkpointed = v.isFreed = v.isUninitialized = 0;
    v.savedAtCheckpoint = 0;
    v.isInput = 0;
}

void RecordingContext::initNewVar(VarInfo& v, bool scalar) {
    v.fwdReg = v.revValueReg = v.revAdjReg = 0;
    v.isRandom = v.isDiff = 0;
    v.isScalar = scalar;
    // A reused index must not inherit the alias of an input that has ended, nor its
    // array position: both would name another variable's data.
    v.aliasAddress = 0;
    v.arrayOffset = 0;
    v.address = 0;
    initVarAttributes(indexOf(v));
}

template <bool GivenSlot, bool Fresh>
uint64_t RecordingContext::getNextVarIndex(bool scalar, uint64_t slot) {
    uint64_t i;
    if (freeIndices.empty()) {
        i = newRecord();
    } else {
        i = freeIndices.back();
        freeIndices.pop_back();
    }
    VarInfo& v = state.vars[i];
    initNewVar(v, scalar);
    if constexpr (GivenSlot) {
        v.address = slot;
        v.freshAddress = 1;
    } else if constexpr (Fresh) {
        state.assignFreshSlot(v);
    } else {
        state.assignSlot(v);
    }
    return i;
}

template uint64_t RecordingContext::getNextVarIndex<false, false>(bool, uint64_t);
template uint64_t RecordingContext::getNextVarIndex<false, true>(bool, uint64_t);
template uint64_t RecordingContext::getNextVarIndex<true, true>(bool, uint64_t);

void RecordingContext::freeVarIndex(VarInfo& v) {
    freeIndices.push_back(indexOf(v));
    freeVarAddress(v);
    v.isFreed = 1;
}

template <class T>
void RecordingContext::freeVarIndex(const T* address) {
    const auto found = addressMap.find(address);
    if (found == addressMap.end()) return;
    VarInfo& v = state.vars[found->second];
    freeIndices.push_back(found->second);
    if (v.ownsAddress) freeVarAddress(v);
    v.isFreed = 1;
    addressMap.erase(found);
}

template void RecordingContext::freeVarIndex<long>(const long*);

void RecordingContext::saveForCheckpoint(VarInfo& v) {
    if (checkpointVars.empty() || v.savedAtCheckpoint == checkpointVars.size()) return;
    checkpointVars.back().push_back(state.varAddress(v));
    v.savedAtCheckpoint = uint32_t(checkpointVars.size());
}

void RecordingContext::keepFinalValue(VarInfo& v) {
    // An output's slot is its own to the end of the recording, and few outputs are
    // updated in place: the search stays short.
    const uint64_t slot = state.varAddress(v);
    if (std::find(updatedOutputSlots.begin(), updatedOutputSlots.end(), slot) == updatedOutputSlots.end())
        updatedOutputSlots.push_back(slot);
}

void RecordingContext::exchangeVariables(uint64_t i, uint64_t j) {
    VarInfo& a = state.vars[i];
    VarInfo& b = state.vars[j];
    std::swap(a, b);
    forwardCalc.exchangeVars(a, b);
    reverseCalc.exchangeVars(a, b);
    for (VarRegistry* r : {&state.inputRegistry, &state.diffRegistry, &state.outputRegistry}) r->exchange(i, j);
}

void RecordingContext::freeVarAddress(VarInfo& v) {
    if (!v.ownsAddress || !v.address) return;
    if (v.isScalar) state.freeScalarSlots.push_back(v.address);
    else state.freeSlots.push_back(v.address << state.slotShift);
    v.address = 0;
}

uint64_t RecordingContext::reserveContinuousAddressSpace(bool scalar, uint64_t count) {
    const uint64_t width = uint64_t(state.width);
    const uint64_t first = state.nextFreeAddress;
    if (!scalar) {
        state.nextFreeAddress += count * width;
        return first >> state.slotShift;
    }
    state.nextFreeAddress += (count + width - 1) / width * width;
    return first;
}

}  // namespace qivo

QIVO_API uint64_t CQIV_iReserveContinuousAddressSpace(bool scalar, uint64_t count) {
    qivo::RecordingContext* c = qivo::recordingContext();
    return c ? c->reserveContinuousAddressSpace(scalar, count) : 0;
}
