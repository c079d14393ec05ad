// Memory that code is about to be written into.
#pragma once

#include <cstddef>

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

}  // namespace qivo
