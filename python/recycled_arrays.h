// Result arrays whose memory is kept for the next evaluation.
//
// A large array is mapped fresh from the system on every call, and the first write to
// each of its pages costs a fault and a cleared page: about a tenth of a one-thread
// evaluation of a small kernel, and a lock that every worker thread of the process queues
// on. Repeated evaluations mostly return results of the sizes they returned before, so the
// memory of an array the caller dropped serves the next call's array as it is.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include "immortal.h"
#include "python/double_arrays.h"

namespace qivo::python {

namespace py = pybind11;

class RecycledMemory {
public:
    // Arrays below this size are left to numpy: the C allocator reuses blocks this
    // small, while it maps larger ones fresh (its default threshold).
    static constexpr std::size_t kMinBytes = std::size_t(128) << 10;
    // What the idle blocks may hold in all, so that dropped results cannot pin much memory.
    static constexpr std::size_t kMaxIdleBytes = std::size_t(512) << 20;
    static constexpr std::size_t kMaxIdleBlocks = 8;

    static RecycledMemory& instance() {
        // Never destroyed: arrays may outlive the module's static objects at exit.
        return immortal<RecycledMemory>();
    }

    // A block whose data holds at least `bytes`, 64-byte aligned: an idle block no more
    // than twice that size, else a new one. A failed allocation throws std::bad_alloc.
    void* take(std::size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            Header* best = nullptr;
            for (Header* h : idle_)
                if (h->capacity >= bytes && h->capacity / 2 <= bytes && (!best || h->capacity < best->capacity))
                    best = h;
            if (best) {
                std::erase(idle_, best);
                idleBytes_ -= best->capacity;
                return best + 1;
            }
        }
        auto* h = static_cast<Header*>(::operator new(sizeof(Header) + bytes, std::align_val_t{alignof(Header)}));
        h->capacity = bytes;
        return h + 1;
    }

    // Takes back a block of take(); the oldest idle blocks are freed when over the limits.
    void give(void* data) noexcept {
        Header* h = static_cast<Header*>(data) - 1;
        std::vector<Header*> freed;
        {
            std::lock_guard lock(mutex_);
            try {
                idle_.push_back(h);
                idleBytes_ += h->capacity;
            } catch (const std::bad_alloc&) {
                freed.push_back(h);
            }
            while (!idle_.empty() && (idleBytes_ > kMaxIdleBytes || idle_.size() > kMaxIdleBlocks)) {
                idleBytes_ -= idle_.front()->capacity;
                freed.push_back(idle_.front());
                idle_.erase(idle_.begin());
            }
        }
        for (Header* f : freed) ::operator delete(f, std::align_val_t{alignof(Header)});
    }

private:
    struct alignas(64) Header {
        std::size_t capacity;
    };

    std::mutex mutex_;
    std::vector<Header*> idle_;  // oldest first
    std::size_t idleBytes_ = 0;
};

// An uninitialised C-ordered array of doubles; large ones live in recycled memory, which
// returns there when numpy frees the array.
template <std::size_t N>
py::array_t<double> recycledArray(const std::array<py::ssize_t, N>& shape) {
    std::size_t count = 1;
    for (py::ssize_t n : shape) count *= std::size_t(n);
    if (count * sizeof(double) < RecycledMemory::kMinBytes) return doubleArray(shape, cStrides(shape));
    void* data = RecycledMemory::instance().take(count * sizeof(double));
    py::capsule owner;
    try {
        owner = py::capsule(data, [](void* p) { RecycledMemory::instance().give(p); });
    } catch (...) {
        RecycledMemory::instance().give(data);
        throw;
    }
    return doubleArray(shape, cStrides(shape), static_cast<double*>(data), owner);
}

}  // namespace qivo::python
