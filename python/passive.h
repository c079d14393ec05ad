// The permission for active values to become plain ones while a thread records, and the
// `with` block that grants it.
#pragma once

#include <atomic>
#include <cstdint>

namespace qivo::python {

// The byte the conversion and pickling guards of the active types read: while it is not
// 0 they let active values pass. Process-wide and unlocked, so a passive block on one
// thread lifts the guards of every thread until it exits; overlapping blocks of different
// threads restore in exit order and the last exit wins. Atomic only so that the unlocked
// reads and writes of several threads are well defined.
inline std::atomic<uint8_t>* getActiveToPassiveAllowed() {
    static constinit std::atomic<uint8_t> allowed{0};
    return &allowed;
}

// One passive block: entering saves the byte and sets it, leaving restores what this
// object saw at its last entry. Nested blocks thus restore in reverse order of entry.
class WithQIVOPassive {
public:
    void enter() { saved_ = getActiveToPassiveAllowed()->exchange(1, std::memory_order_relaxed); }

    // Leaving an object that was never entered has nothing to restore and leaves the
    // byte as it is.
    void exit() {
        if (saved_ != kNeverEntered) getActiveToPassiveAllowed()->store(saved_, std::memory_order_relaxed);
    }

private:
    static constexpr uint8_t kNeverEntered = 0xff;
    uint8_t saved_ = kNeverEntered;
};

}  // namespace qivo::python
