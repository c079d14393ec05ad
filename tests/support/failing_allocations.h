// The count by which a test executable that brings its own allocation functions fails the
// N-th allocation on request, on whichever thread makes it.
#pragma once

#include <atomic>
#include <cstdint>

namespace qivo::test {

// Allocations that succeed before one fails; negative: none fails.
inline std::atomic<int64_t> allocationsBeforeFailure = -1;
// Allocations made since the count was last reset.
inline std::atomic<int64_t> allocations = 0;

// Set: every allocation after the one that fails fails too, until memoryIsBack().
inline std::atomic<bool> failuresStick = false;
inline std::atomic<bool> memoryIsGone = false;

inline void memoryIsBack() {
    allocationsBeforeFailure = -1;
    memoryIsGone = false;
}

// Counts an allocation; true for one that must fail.
inline bool failsNow() {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (memoryIsGone.load(std::memory_order_relaxed)) return true;
    int64_t n = allocationsBeforeFailure.load(std::memory_order_relaxed);
    while (n >= 0 && !allocationsBeforeFailure.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {}
    if (n == 0 && failuresStick.load(std::memory_order_relaxed)) memoryIsGone = true;
    return n == 0;
}

}  // namespace qivo::test
