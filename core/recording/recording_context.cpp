// The thread-local block: zero at thread start, never destroyed at thread exit.
#include "core/recording/recording_context.h"

extern "C" {
__thread uint8_t QIVO_idouble_is_recording = 0;
}

namespace qivo {
__thread RecordingContext* currentRecordingContext = nullptr;
}  // namespace qivo
