// Reading bools back from recordings and kernel runs: the slot of the variable an
// address is bound to, and the truth value of a bool lane.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "core/recording/recording_context.h"

namespace qivo::test {

// Work-array slot of the variable bound to an active value's address (which must be
// bound; record 0 answers for unbound addresses and has no slot).
inline uint64_t boundSlot(RecordingContext& c, const void* address) {
    EXPECT_TRUE(c.addressMap.contains(address));
    return c.state.varAddress(c.getVarRO(address));
}

// The recording-time truth value of the variable bound to a bool's address.
inline bool recordedTruth(RecordingContext& c, const void* address) {
    return *reinterpret_cast<const uint8_t*>(&c.getVarRO(address).value) != 0;
}

// A bool lane holds all 64 bits set (true) or none (false); anything else is a fault.
inline bool boolLane(double lane) {
    const uint64_t b = std::bit_cast<uint64_t>(lane);
    EXPECT_TRUE(b == 0 || b == ~uint64_t(0)) << std::hex << b;
    return b != 0;
}

}  // namespace qivo::test
