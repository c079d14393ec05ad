// One call at a time on an object that keeps its work spaces across calls: a second
// call, from another thread or re-entering through a kernel callback, would share them.
#pragma once

#include <atomic>
#include <stdexcept>

namespace qivo::python {

class BusyGuard {
public:
    explicit BusyGuard(std::atomic<bool>& busy) : busy_(busy) {
        if (busy_.exchange(true, std::memory_order_acquire))
            throw std::runtime_error("QIVO:This vector function is already in use by another call");
    }
    ~BusyGuard() { busy_.store(false, std::memory_order_release); }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

private:
    std::atomic<bool>& busy_;
};

}  // namespace qivo::python
