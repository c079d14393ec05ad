// Memory that code is about to be written into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace qivo {

// Maps in, in one call, the pages that the next `bytes` bytes from `destination` are
// about to be written to: fresh memory otherwise takes one page fault per page during
// the copy, which costs several times more. Memory whose last page is mapped in already
// is taken to be mapped in throughout. Pages the kernel cannot map so (an older kernel,
// memory that is not writable) are left to fault as before.
void prefaultForWrite(void* destination, std::size_t bytes) noexcept;

// Copies `bytes` of code to `destination` (the areas do not overlap). A large copy
// stores around the caches: it neither reads the destination in first nor pushes out
// what is cached; the stores are complete for every thread when it returns.
void copyCode(void* destination, const void* source, std::size_t bytes) noexcept;

// A writable mapping of whole pages (CQIV_AllocMem memory) that a finished code block is
// placed in as a callable function, until a kernel set takes it over; released with this
// object otherwise.
class PlacedCode {
public:
    PlacedCode() = default;
    PlacedCode(uint8_t* memory, std::size_t bytes) noexcept : memory_(memory), bytes_(bytes) {}
    PlacedCode(PlacedCode&& o) noexcept
        : memory_(std::exchange(o.memory_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
    PlacedCode& operator=(PlacedCode&& o) noexcept {
        PlacedCode old(std::move(*this));
        memory_ = std::exchange(o.memory_, nullptr);
        bytes_ = std::exchange(o.bytes_, 0);
        return *this;
    }
    ~PlacedCode();

    explicit operator bool() const { return memory_ != nullptr; }
    uint8_t* memory() const { return memory_; }
    std::size_t bytes() const { return bytes_; }
    // The mapping becomes the caller's.
    std::pair<uint8_t*, std::size_t> release() noexcept {
        return {std::exchange(memory_, nullptr), std::exchange(bytes_, 0)};
    }

private:
    uint8_t* memory_ = nullptr;
    std::size_t bytes_ = 0;
};

// The writable mapping that the thread's latest stop kept which fits `bytes` best (an
// equal size, else the smallest larger one, else the largest), as it is; empty when the
// thread keeps none.
PlacedCode takeKeptCodeMemory(std::size_t bytes) noexcept;

// Writable memory of `bytes` (whole pages) made of `memory` (kept memory, or none): it
// shrunk or grown, else a new mapping; empty when none can be had. Any thread may fit
// memory that another took.
PlacedCode fitCodeMemory(PlacedCode memory, std::size_t bytes) noexcept;

// Memory for placing code: fitCodeMemory(takeKeptCodeMemory(bytes), bytes). Its pages are
// mapped in by whoever writes them (prefaultForWrite).
PlacedCode takeCodeMemory(std::size_t bytes) noexcept;

}  // namespace qivo
