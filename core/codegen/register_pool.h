// The allocatable vector registers of one kernel: which are free, and how recently each
// register in use was asked for. Both register allocators hand out registers this way.
#pragma once

#include <emmintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qivo {

// Registers 0 to 2 are the temporaries of the emitted sequences and are never handed out.
inline constexpr int kFirstAllocatableRegister = 3;

// Free registers are taken from the top down. Each register r in use holds a distinct
// rank in ages[r - 3], 0 being the most recently used; a free register, and every entry
// beyond the allocatable range, holds a value of at least the number in use, so a search
// for a rank below that finds registers in use only. One 32-byte compare updates or
// searches all ranks at once.
class RegisterPool {
public:
    // Every allocatable register of a kernel with `numRegisters` (16 or 32) free.
    void reset(int numRegisters) {
        numRegisters_ = uint8_t(numRegisters);
        const int allocatable = numRegisters - kFirstAllocatableRegister;
        freeMask_ = (uint64_t(1) << allocatable) - 1;
        freeCount_ = allocatable;
        ages_ = Ranks{};
    }

    int numRegisters() const { return numRegisters_; }
    int64_t freeCount() const { return freeCount_; }
    uint64_t freeMask() const { return freeMask_; }
    int inUse() const { return numRegisters_ - kFirstAllocatableRegister - int(freeCount_); }
    bool isFree(int r) const { return (freeMask_ >> (r - kFirstAllocatableRegister)) & 1; }
    int rank(int r) const { return ages_[r - kFirstAllocatableRegister]; }

    // Takes the highest free register (the caller has seen freeCount() > 0); it becomes
    // the most recently used.
    int takeFree() {
        const int bit = 63 - std::countl_zero(freeMask_);
        freeMask_ &= ~(uint64_t(1) << bit);
        --freeCount_;
        moveToFront(bit, int8_t(numRegisters_));
        return bit + kFirstAllocatableRegister;
    }

    // Register r, in use, becomes the most recently used.
    void touch(int r) { moveToFront(r - kFirstAllocatableRegister, ages_[r - kFirstAllocatableRegister]); }

    // Register r, in use, returns to the free set; the registers used less recently move up.
    void release(int r) {
        const int i = r - kFirstAllocatableRegister;
        ages_ += (ages_ > ages_[i]);  // a true lane is -1
        ages_[i] = int8_t(numRegisters_);
        freeMask_ |= uint64_t(1) << i;
        ++freeCount_;
    }

    // The register of rank k, for k below inUse().
    int registerOfRank(int k) const {
        const Ranks equal = ages_ == int8_t(k);
        __m128i half[2];
        std::memcpy(half, &equal, sizeof half);
        const uint32_t bits = uint32_t(_mm_movemask_epi8(half[0])) | uint32_t(_mm_movemask_epi8(half[1])) << 16;
        return std::countr_zero(bits) + kFirstAllocatableRegister;
    }

private:
    using Ranks = int8_t __attribute__((vector_size(32)));

    // Entry i gets rank 0; every rank below `from` moves one further back.
    void moveToFront(int i, int8_t from) {
        ages_ -= (ages_ < from);  // a true lane is -1
        ages_[i] = 0;
    }

    alignas(32) Ranks ages_{};
    uint64_t freeMask_ = 0;
    int64_t freeCount_ = 0;
    uint8_t numRegisters_ = 0;
};

// A table of register bindings follows its variables when their array moved from
// oldBase (count records) to newBase with the same indices. Entries pointing elsewhere
// stay as they are.
template <class Table, class Var>
void rebaseBindings(Table& table, const Var* oldBase, std::size_t count, Var* newBase) {
    const auto from = reinterpret_cast<uintptr_t>(oldBase);
    const uintptr_t end = from + count * sizeof(Var);
    for (auto& e : table) {
        const auto p = reinterpret_cast<uintptr_t>(e.var);
        if (p >= from && p < end) e.var = newBase + (p - from) / sizeof(Var);
    }
}

}  // namespace qivo
