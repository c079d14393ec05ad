// A recording on the calling thread, set up as the kernel object sets one up, and
// released at the end of the scope.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "core/recording/recording_context.h"
#include "qivo.h"

namespace qivo::test {

// Option slots to set before initialisation: (slot, value).
using OptionList = std::initializer_list<std::pair<uint64_t, uint64_t>>;

class ScopedRecording {
public:
    explicit ScopedRecording(OptionList options = {}, int32_t width = 4, bool start = true) {
        CQIV_ResetOptions();
        for (auto [slot, value] : options) CQIV_SetOption(slot, value);
        CQIV_Init(kWriteAllOps, width);
        if (start) CQIV_StartRecording();
    }
    ~ScopedRecording() {
        CQIV_RecordingOff();
        CQIV_ReleaseRecordingContext();
    }
    ScopedRecording(const ScopedRecording&) = delete;
    ScopedRecording& operator=(const ScopedRecording&) = delete;

    RecordingContext& context() const { return *currentRecordingContext; }
    QIVOState& state() const { return currentRecordingContext->state; }
    VarInfo& var(uint64_t index) const { return state().vars[index]; }
};

}  // namespace qivo::test
