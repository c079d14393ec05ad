// Recorded loops, break points and the inspection of a recording: functions that steer
// or look at the code writers without recording arithmetic.
#include <array>
#include <vector>

#include "core/recording/flat_api_guard.h"
#include "core/recording/recording_context.h"
#include "qivo.h"

using qivo::RecordingContext;

namespace {

// Visits the address-bound variables created within [from, to], in the address map's
// order, which stays the same while no address is bound or unbound.
template <class Visit>
void forSnapshotVars(RecordingContext& c, uint64_t from, uint64_t to, Visit visit) {
    // Both bounds are inclusive: with from = 5 and to = 5 only variables created at step 5 are
    // visited, and with from > to nothing is visited.
    for (const auto& [address, index] : c.addressMap) {
        const uint64_t at = c.state.vars[index].createdAt;
        if (from <= at && at <= to) visit(index);
    }
}

}  // namespace

QIVO_API void CQIV_LoopPulse(uint64_t n) {
    qivo::guarded("CQIV_LoopPulse", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        // Code blocks are checked before either calculator sees the pulse, and the forward
        // calculator always gets it before the reverse one.
        c->checkCodeBlocks();
        c->forwardCalc.loopPulse(n);
        c->reverseCalc.loopPulse(n);
    });
}

QIVO_API void CQIV_StopPulses() {}

QIVO_API void CQIV_BinaryBreakPoint() {
    qivo::guarded("CQIV_BinaryBreakPoint", [] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        // The use is reported before anything is written, so it is reported even when the break
        // point is only placed in the writers afterwards.
        c->state.reportUseIR("CQIV_BinaryBreakPoint");
        c->checkCodeBlocks();
        // Each writer gets its own break point, so the forward and adjoint code both stop at this
        // place.
        c->forwardCalc.writer.breakPoint();
        c->reverseCalc.writer.breakPoint();
    });
}

QIVO_API void CQIV_CPUState(const void*, const char* name1, const double* value1, const char* name2,
                            const double* value2, const char* name3, const double* value3, const char* name4,
                            const double* value4, const char* name5, const double* value5, const char* name6,
                            const double* value6, const char* name7, const double* value7, const char* name8,
                            const double* value8, const char* name9, const double* value9, const char* name10,
                            const double* value10) {
    qivo::guarded("CQIV_CPUState", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        const std::array<const char*, 10> names = {name1, name2, name3, name4, name5,
                                                   name6, name7, name8, name9, name10};
        const std::array<const double*, 10> values = {value1, value2, value3, value4, value5,
                                                      value6, value7, value8, value9, value10};
        std::vector<const char*> listed;
        std::vector<uint64_t> indices;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // A name without a value, or a value without a name, is dropped as a pair, so listed
            // and indices stay the same length and aligned entry by entry.
            if (!names[i] || !values[i]) continue;
            listed.push_back(names[i]);
            // Only the index is kept here, since the lookup may create a variable for an unbound
            // address.
            indices.push_back(c->indexOf(c->getVar<double, false, false>(values[i], false, 0)));
        }
        // Records are taken only now: a lookup that creates a variable may move the table.
        std::vector<qivo::VarInfo*> vars;
        for (uint64_t i : indices) vars.push_back(&c->state.vars[i]);
        // Only the forward calculator prints the registers and variables.
        c->forwardCalc.printRegistersAndVars(listed, vars);
    });
}

QIVO_API uint64_t CQIV_GetNumSnapshotVars(const uint64_t* from, const uint64_t* to) {
    return qivo::guarded("CQIV_GetNumSnapshotVars", [&]() -> uint64_t {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return 0;
        c->checkCodeBlocks();
        uint64_t count = 0;
        // The count and the index list come from the same walk, so a caller can size its buffer
        // with this count for the same bounds.
        forSnapshotVars(*c, *from, *to, [&](uint64_t) { ++count; });
        return count;
    });
}

QIVO_API void CQIV_GetSnapshotVarIndx(const uint64_t* from, const uint64_t* to, int32_t* out) {
    qivo::guarded("CQIV_GetSnapshotVarIndx", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        c->checkCodeBlocks();
        // out must have room for as many entries as CQIV_GetNumSnapshotVars returned for the same
        // bounds, with no address bound or unbound between the two calls.
        forSnapshotVars(*c, *from, *to, [&](uint64_t index) { *out++ = int32_t(uint32_t(index)); });
    });
}
