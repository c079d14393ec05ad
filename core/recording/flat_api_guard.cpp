#include "core/recording/flat_api_guard.h"

#include <iostream>

#include "core/recording/recording_context.h"
#include "qivo.h"

namespace qivo {

void recordFailure(const char* function, const char* what) noexcept {
    RecordingContext* c = currentRecordingContext;
    try {
        std::cerr << "QIVO:" << function << " failed: " << what << std::endl;
        if (c && !c->failed) c->failure = std::string(function) + ": " + what;
    } catch (...) {
        // Without memory for the message, the flag alone tells.
    }
    if (c) c->failed = 1;
}

}  // namespace qivo

QIVO_API const char* CQIV_RecordingFailure() {
    const qivo::RecordingContext* c = qivo::currentRecordingContext;
    if (!c || !c->failed) return nullptr;
    // Empty only when no memory was left for the text.
    return c->failure.empty() ? "memory ran out, also for the description of the failure" : c->failure.c_str();
}

QIVO_API void CQIV_FailRecording(const char* function, const char* what) { qivo::recordFailure(function, what); }
