// A growable array in anonymous private page mappings: the variable table and the
// error-check byte streams. The system commits pages only when they are touched, so a
// large reserve costs address space, not memory.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "flatapi/memory.h"

namespace qivo {

template <class T>
class LazyVector {
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memcpy and zero-filled by the system");

public:
    LazyVector() = default;
    LazyVector(const LazyVector&) = delete;
    LazyVector& operator=(const LazyVector&) = delete;
    ~LazyVector() { release(); }

    T* data() { return data_; }
    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }

    // Makes room for n elements: 0 on success, 1 on failure (the old mapping and contents
    // are kept). When the system refuses the length, half of it is tried, and so on, so a
    // success may leave less than n, but never less than the size in use.
    int reserve(std::size_t n) {
        if (n <= capacity_) return 0;
        const std::size_t page = CQIV_OSUtilsGetMemInfo()->pageSize;
        // A count whose byte length cannot be represented asks for the largest one.
        std::size_t length = n > (std::numeric_limits<std::size_t>::max() - page) / sizeof(T)
                                 ? std::numeric_limits<std::size_t>::max() / 2 + 1
                                 : roundToPage(n * sizeof(T), page);
        void* p = MAP_FAILED;
        while (length >= sizeof(T)) {
            // No swap is reserved: the mapping is mostly address space nobody touches.
            p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p != MAP_FAILED) break;
            // Half of one page rounds up to the page again: there is nothing smaller to try.
            const std::size_t half = roundToPage(length / 2, page);
            if (half >= length) break;
            length = half;
        }
        if (p == MAP_FAILED) return 1;
        const std::size_t capacity = length / sizeof(T);
        if (capacity < size_) {
            munmap(p, length);
            return 1;
        }
        if (size_) std::memcpy(p, data_, size_ * sizeof(T));
        unmap();
        data_ = static_cast<T*>(p);
        capacity_ = capacity;
        return 0;
    }

    // Sets the number of elements in use; new elements read as zero bytes. The caller has
    // reserved the capacity.
    void resize(std::size_t n) {
        if (n > size_) std::memset(static_cast<void*>(data_ + size_), 0, (n - size_) * sizeof(T));
        size_ = n;
    }

    // Appends one element, first doubling the capacity (to 1 from empty) when it is
    // full. false when the mapping cannot grow; nothing is written then.
    bool push_back(const T& v) {
        if (size_ == capacity_ && reserve(capacity_ ? 2 * capacity_ : 1)) return false;
        data_[size_++] = v;
        return true;
    }

    // Room for n more elements, the capacity doubling (from 1) as push_back grows it, so
    // that a run of appends cannot stop part-way; false when the mapping cannot grow that
    // far.
    bool makeRoom(std::size_t n) {
        while (capacity_ - size_ < n) {
            const std::size_t capacity = capacity_;
            if (reserve(capacity ? 2 * capacity : 1) || capacity_ == capacity) return false;
        }
        return true;
    }

    // Byte streams: appends the bytes of v one by one. false when some byte was dropped.
    template <class U>
    bool push_data(const U& v) {
        static_assert(sizeof(T) == 1 && std::is_trivially_copyable_v<U>);
        unsigned char bytes[sizeof(U)];
        std::memcpy(bytes, &v, sizeof(U));
        bool all = true;
        for (unsigned char b : bytes) all = push_back(T(b)) && all;
        return all;
    }

    // Hands the mapping (capacity() bytes × sizeof(T), from mmap) to the caller, who
    // unmaps it; the vector is left empty.
    T* detach() {
        T* p = data_;
        data_ = nullptr;
        size_ = capacity_ = 0;
        return p;
    }

    // Unmaps everything: no data, size and capacity 0.
    void release() {
        unmap();
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

private:
    static std::size_t roundToPage(std::size_t bytes, std::size_t page) { return (bytes + page - 1) / page * page; }
    void unmap() {
        if (data_) munmap(data_, capacity_ * sizeof(T));
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace qivo
