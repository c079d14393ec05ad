// Creation, lookup and ending of variables, and their work-array slots.
#include <stdexcept>
#include <string>
#include <utility>

#include "core/recording/flat_api_guard.h"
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

// The checkpoint lists and the list of updated outputs hold vector slots, which the
// kernel set copies whole: a scalar's is the slot its double is packed in.
void RecordingContext::saveForCheckpoint(VarInfo& v) {
    if (checkpointVars.empty() || v.savedAtCheckpoint == checkpointVars.size()) return;
    checkpointVars.back().push_back(state.vectorSlot(v));
    v.savedAtCheckpoint = uint32_t(checkpointVars.size());
}

void RecordingContext::keepFinalValue(VarInfo& v) {
    // An output's slot is its own to the end of the recording.
    const uint64_t slot = state.vectorSlot(v);
    if (updatedOutputSlotSet.insert(slot).second) updatedOutputSlots.push_back(slot);
}

void RecordingContext::exchangeVariables(uint64_t i, uint64_t j) {
    VarInfo& a = state.vars[i];
    VarInfo& b = state.vars[j];
    std::swap(a, b);
    forwardCalc.exchangeVars(a, b);
    reverseCalc.exchangeVars(a, b);
    for (VarRegistry* r : {&state.inputRegistry, &state.diffRegistry, &state.outputRegistry}) r->exchange(i, j);
}

uint64_t RecordingContext::reserveContinuousAddressSpace(bool scalar, uint64_t count) {
    const uint64_t width = uint64_t(state.width);
    const uint64_t first = state.nextFreeAddress;
    // A count that wraps the bump pointer (a negative count made unsigned, say) would
    // move it back over live slots.
    if (count > (~uint64_t(0) - first) / width - 1)
        throw std::length_error("QIVO:Cannot reserve " + std::to_string(count) + " work-array positions");
    if (!scalar) {
        state.nextFreeAddress += count * width;
        return first >> state.slotShift;
    }
    state.nextFreeAddress += (count + width - 1) / width * width;
    return first;
}

}  // namespace qivo

QIVO_API uint64_t CQIV_iReserveContinuousAddressSpace(bool scalar, uint64_t count) {
    return qivo::guarded("CQIV_iReserveContinuousAddressSpace", [&]() -> uint64_t {
        qivo::RecordingContext* c = qivo::recordingContext();
        return c ? c->reserveContinuousAddressSpace(scalar, count) : 0;
    });
}
