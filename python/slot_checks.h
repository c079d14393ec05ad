// Checks that keep kernel runs inside their arrays: a handle names a work-array slot, and
// one beyond the kernel set's arrays would make a run read and write outside them, one of
// the scratch slots would read or overwrite what the kernels keep there.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kernel_set.h"

namespace qivo::python {

// Slots 0 to 5 hold the kernels' own scratch values and no variable ever gets one; a mark
// made where the thread does not record hands out slot 0.
constexpr uint64_t kFirstVariableSlot = 6;

template <class Handle>
void requireSlot(const KernelSet& kernels, Handle h, const char* reprName) {
    if (h.slot < kFirstVariableSlot)
        throw pybind11::value_error(std::string(reprName) + "(" + std::to_string(h.slot) +
                                    ") is not a variable of this kernel set (slots 0 to 5 belong to no variable; a mark "
                                    "made where the thread does not record gives slot 0)");
    if (h.slot >= uint64_t(kernels.workArraySize))
        throw pybind11::value_error(std::string(reprName) + "(" + std::to_string(h.slot) +
                                    ") is not a variable of this kernel set (its work array has " +
                                    std::to_string(kernels.workArraySize) + " slots)");
}

template <class Handles>
void requireSlots(const KernelSet& kernels, const Handles& handles, const char* reprName) {
    for (const auto& h : handles) requireSlot(kernels, h, reprName);
}

// A vector function's handles, and the work spaces it keeps across calls, were made for
// the recording that started at `madeFor`; recording the kernel set again since then may
// have changed the sizes its kernels assume, and the slots that the handles name, even
// where the sizes agree.
inline void requireRecordingOf(const KernelSet& kernels, KernelSet::TimePoint madeFor,
                               const WorkSpace* space = nullptr) {
    if (kernels.startTime != madeFor || (space && !kernels.fits(*space)))
        throw std::runtime_error("QIVO:The kernel set was recorded again after this vector function was made");
}
inline void requireMatchingWorkSpace(const KernelSet& kernels, const WorkSpace& space, KernelSet::TimePoint madeFor) {
    requireRecordingOf(kernels, madeFor, &space);
}

}  // namespace qivo::python
