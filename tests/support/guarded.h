// Memory for running generated code: arrays that end against an inaccessible page, so
// any access past their end faults at once, and executable buffers for kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qivo::test {

// `count` doubles placed at the very end of read-write pages, with an inaccessible page
// before and after. Zero-filled.
class GuardedArray {
public:
    explicit GuardedArray(std::size_t count);
    ~GuardedArray();
    GuardedArray(const GuardedArray&) = delete;
    GuardedArray& operator=(const GuardedArray&) = delete;

    double* data() { return data_; }
    double& operator[](std::size_t i) { return data_[i]; }
    std::size_t size() const { return count_; }
    // Lane l of vector slot s for the given slot width in doubles.
    double& lane(std::size_t slot, std::size_t l, std::size_t lanes) { return data_[slot * lanes + l]; }

private:
    void* map_ = nullptr;
    std::size_t mapBytes_ = 0;
    double* data_ = nullptr;
    std::size_t count_ = 0;
};

// Code copied into executable memory (read-execute after construction).
class ExecBuffer {
public:
    explicit ExecBuffer(const std::vector<uint8_t>& code);
    ~ExecBuffer();
    ExecBuffer(const ExecBuffer&) = delete;
    ExecBuffer& operator=(const ExecBuffer&) = delete;
    template <class F>
    F as() const {
        return reinterpret_cast<F>(mem_);
    }

private:
    void* mem_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace qivo::test
