// The process-wide registry of the units' recording flags.
//
// Flag bytes are written under the registry's lock but read by the inline hooks without
// it as a fast-path hint, so every access goes through a relaxed atomic reference.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "qivo.h"

namespace {

struct FlagRegistry {
    std::vector<uint8_t*> flags;
    std::mutex lock;
    int32_t recordingThreads = 0;

    void setAll(uint8_t v) {
        for (uint8_t* f : flags) std::atomic_ref<uint8_t>(*f).store(v, std::memory_order_relaxed);
    }
};

// Created by the first registration, so it outlives every unregistration at exit.
FlagRegistry& registry() {
    static FlagRegistry r;
    return r;
}

}  // namespace

QIVO_API void CQIV_RegisterRecordingFlag(uint8_t* flag) {
    FlagRegistry& r = registry();
    std::lock_guard g(r.lock);
    r.flags.push_back(flag);
    std::atomic_ref<uint8_t>(*flag).store(r.recordingThreads > 0 ? 1 : 0, std::memory_order_relaxed);
}

QIVO_API void CQIV_UnregisterRecordingFlag(uint8_t* flag) {
    FlagRegistry& r = registry();
    std::lock_guard g(r.lock);
    std::erase(r.flags, flag);
}

QIVO_API void CQIV_OneMoreThreadStartedRecording() {
    FlagRegistry& r = registry();
    std::lock_guard g(r.lock);
    if (r.recordingThreads++ == 0) r.setAll(1);
}

QIVO_API void CQIV_OneThreadStoppedRecording() {
    FlagRegistry& r = registry();
    std::lock_guard g(r.lock);
    if (r.recordingThreads-- == 1) r.setAll(0);
}
