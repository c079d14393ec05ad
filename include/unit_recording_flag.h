// The recording test of inline active-type code: every source unit that includes this
// header owns one flag byte, registered at load and unregistered at exit, which the
// process keeps set while any thread records.
//
// An inline copy, move or destruction of an active value does its plain work first and
// calls the recorders only when recordingHere() holds. While no thread records that costs
// one byte test; while another thread records, two.
#pragma once

#include <atomic>
#include <cstdint>

#include "flatapi/memory.h"
#include "flatapi/recording.h"

namespace qivo {
namespace {

// Written by the registry under its lock, read here without it: a hint that is exact for
// the calling thread, since its own start set the flag before it recorded anything.
alignas(std::atomic_ref<uint8_t>::required_alignment) uint8_t unitRecordingFlag = 0;

// Registration copies the current state, so a unit loaded while a thread records starts
// with its flag set. The registry is created by the first registration, before this
// object's destructor is scheduled, and therefore outlives it.
struct UnitRecordingFlagRegistrar {
    UnitRecordingFlagRegistrar() { CQIV_RegisterRecordingFlag(&unitRecordingFlag); }
    ~UnitRecordingFlagRegistrar() { CQIV_UnregisterRecordingFlag(&unitRecordingFlag); }
};
const UnitRecordingFlagRegistrar unitRecordingFlagRegistrar;

// Whether this unit's active-type code records on the calling thread.
inline bool recordingHere() {
    return std::atomic_ref<uint8_t>(unitRecordingFlag).load(std::memory_order_relaxed) && QIVO_idouble_is_recording;
}

}  // namespace
}  // namespace qivo
