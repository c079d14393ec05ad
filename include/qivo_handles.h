// Argument and Result: the handles naming a compiled kernel set's inputs and outputs.
// Evaluation writes an input's samples into the value array at its handle's work-array
// slot and reads an output's values and adjoints back from its handle's slot.
#pragma once

#include <compare>
#include <cstdint>

namespace qivo {

// One work-array slot, tagged by what it names so that an input handle never compares
// with an output handle. A plain value: it carries no link to the kernel set whose
// recording made it, and means something only for that kernel set.
template <class Names>
struct SlotHandle {
    uint64_t slot = 0;

    friend bool operator==(const SlotHandle&, const SlotHandle&) = default;
    friend std::strong_ordering operator<=>(const SlotHandle&, const SlotHandle&) = default;

    // Archived as the bare slot, class version 0.
    template <class Archive>
    void serialize(Archive& archive, unsigned /*version*/) {
        archive & slot;
    }
};

using QIVOArgument = SlotHandle<struct InputSlot>;
using QIVOResult = SlotHandle<struct OutputSlot>;

}  // namespace qivo
