/*
 * Out-of-line parts of QIVOState: the constructor reserves the string cache's buffer, debugStop
 * reports the operation number and raises SIGTRAP, and the two slot assigners hand out work-array
 * slots. Vector variables keep a vector-slot index (a double index shifted right by slotShift);
 * scalars keep a double index.
 */
#include "core/recording/recording_state.h"

#include <csignal>

#include "core/debug/debug_stop.h"

namespace qivo {

QIVOState::QIVOState() { stringCache.buffer().reserve(4096); }

void QIVOState::debugStop() const {
    tellBoth("QIVO: Debug stop at OpCounter ", opNumber, " use debugger to inspect stack and variables");
    std::raise(SIGTRAP);
}

void QIVOState::assignSlotStepwise(VarInfo& v) {
    // A vector slot as a double index: the last freed one, else a fresh one.
    auto vectorSlot = [this](uint8_t& fresh) {
        if (freeSlots.empty()) {
            fresh = 1;
            return bumpVectorSlot();
        }
        fresh = 0;
        return takeFreeSlot();
    };
    if (!v.isScalar) {
        v.address = vectorSlot(v.freshAddress) >> slotShift;
    } else if (!freeScalarSlots.empty()) {
        v.address = freeScalarSlots.back();
        freeScalarSlots.pop_back();
        v.freshAddress = 0;
    } else {
        // When no lane is open, a vector slot is opened, freed if possible. With width 4 and base
        // 8, lanes 8 to 11 are handed out, then the chunk closes.
        if (scalarChunk.nextLane == 0) scalarChunk.base = vectorSlot(scalarChunk.fresh);
        v.address = takeLane(scalarChunk);
        v.freshAddress = scalarChunk.fresh;
    }
}

void QIVOState::assignFreshSlot(VarInfo& v) {
    if (!v.isScalar) {
        v.address = bumpVectorSlot() >> slotShift;
    } else {
        // A separate chunk, so fresh scalars never share a vector slot with scalars on reused
        // slots.
        if (contiguousScalarChunk.nextLane == 0) contiguousScalarChunk.base = bumpVectorSlot();
        v.address = takeLane(contiguousScalarChunk);
    }
    v.freshAddress = 1;
}

}  // namespace qivo
