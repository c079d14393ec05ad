#include "core/codegen/address_tracker.h"

#include <algorithm>

#include "core/emitters/encoding.h"

namespace qivo {

bool AddressTracker::lookUpInLoop(int64_t slot, int64_t& k1, int64_t& base) {
    auto& [prevprev, prev, current] = addrLists_;
    const std::size_t i = current.size();
    current.push_back(slot);
    if (i < prev.size() && prev[i] == slot) return true;
    if (i >= prev.size() || i >= prevprev.size()) return false;
    int64_t step, lastStep, offset;
    if (__builtin_sub_overflow(slot, prev[i], &lastStep) || __builtin_sub_overflow(prev[i], prevprev[i], &step) ||
        lastStep != step)
        return false;
    // Both factors in the stride range keep |step × value| below 2^48.
    if (!emit::indexStrideOk(loopValue_) || !emit::indexStrideOk(step)) return false;
    if (__builtin_sub_overflow(slot, step * loopValue_, &offset) || !emit::indexOffsetOk(offset)) return false;
    k1 = step;
    base = offset;
    return true;
}

void AddressTracker::pulse(int64_t value) {
    std::rotate(addrLists_.begin(), addrLists_.begin() + 1, addrLists_.end());
    addrLists_[2].clear();  // keeps its capacity: no allocation once the loop runs
    if (value != 0) {
        // Wraps rather than overflow; such a sum is never written (out of the move's range).
        loopSum_ = int64_t(uint64_t(loopSum_) + uint64_t(loopValue_));
    } else {
        loopSum_ = 0;
    }
    loopValue_ = value;
    loopActive_ = 1;
}

void AddressTracker::reset() {
    loopActive_ = 0;
    for (auto& list : addrLists_) list.clear();
}

}  // namespace qivo
