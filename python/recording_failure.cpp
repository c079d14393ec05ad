#include "python/recording_failure.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "qivo.h"

namespace qivo::python {

void raiseRecordingFailure() {
    // The recording whose failure was raised already, by its serial (0: none).
    static thread_local uint64_t raised = 0;
    const char* failure = CQIV_RecordingFailure();
    if (!failure) [[likely]]
        return;
    const uint64_t serial = CQIV_RecordingSerial();
    if (serial == raised) return;
    raised = serial;
    throw std::runtime_error(std::string("QIVO:Recording failed: ") + failure);
}

}  // namespace qivo::python
