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
// for a rank below that finds registers in use only. Two 16-byte compares update or
// search all ranks at once; with 16 registers every allocatable entry lies in the first
// half, and the second is neither kept nor searched.
class RegisterPool {
public:
    // Every allocatable register of a kernel with `numRegisters` (16 or 32) free.
    void reset(int numRegisters) {
        numRegisters_ = uint8_t(numRegisters);
        limit_ = bytes(int8_t(numRegisters));
        leastRecent_ = bytes(int8_t(numRegisters - kFirstAllocatableRegister - 1));
        twoHalves_ = numRegisters - kFirstAllocatableRegister > 16;
        const int allocatable = numRegisters - kFirstAllocatableRegister;
        freeMask_ = (uint64_t(1) << allocatable) - 1;
        std::memset(ages_, 0, sizeof ages_);
    }

    int numRegisters() const { return numRegisters_; }
    // The free registers are counted from their mask, kept alone: the recording paths
    // test the mask itself.
    int64_t freeCount() const { return std::popcount(freeMask_); }
    uint64_t freeMask() const { return freeMask_; }
    int inUse() const { return numRegisters_ - kFirstAllocatableRegister - int(freeCount()); }
    bool isFree(int r) const { return (freeMask_ >> (r - kFirstAllocatableRegister)) & 1; }
    int rank(int r) const { return ages_[r - kFirstAllocatableRegister]; }

    // The highest free register, which takeFree takes (the caller has seen a free one).
    // 63 ^ count rather than 63 - count: the compiler then uses the bit scan's index as
    // it is, where the difference cost two more steps in each caller.
    int highestFree() const { return (63 ^ std::countl_zero(freeMask_)) + kFirstAllocatableRegister; }

    // Takes the highest free register (the caller has seen a free one); it becomes
    // the most recently used. Always inline, also into the large binding functions.
    [[gnu::always_inline]] int takeFree() {
        const int bit = highestFree() - kFirstAllocatableRegister;
        freeMask_ &= ~(uint64_t(1) << bit);
        moveToFront(bit);
        return bit + kFirstAllocatableRegister;
    }

    // Register r, in use, becomes the most recently used: the registers used more recently
    // move one further back. Its entry is the only one holding its rank (the others in
    // use hold other ranks, the rest at least the number in use), so a compare with the
    // rank finds it.
    // (Entries are indexed as std::size_t, so that their addresses take no sign extension.)
    // touch, release and moveToFront are always inline: the compiler left them out of line
    // in the allocators' binding paths, where the call cost more than the update.
    [[gnu::always_inline]] void touch(int r) { touchRanks(bytes(ages_[std::size_t(r) - kFirstAllocatableRegister])); }

    // Register r, in use, returns to the free set; the registers used less recently move
    // up. Its entry is found by its rank, as in touch.
    [[gnu::always_inline]] void release(int r) {
        const std::size_t i = std::size_t(r) - kFirstAllocatableRegister;
        releaseRanks(bytes(ages_[i]), i);
    }

    // When every allocatable register is in use: the least recently used register r for
    // which skip(r) is false. With Keep it stays in use and becomes the most recently
    // used, else it returns to the free set. The search steps down the ranks in every
    // lane at once, starting from a rank kept from the reset, so that the common first
    // hit is found without making the rank and is moved by the rank the search holds.
    template <bool Keep, class Skip>
    int evict(Skip skip) {
        __m128i rank = leastRecent_;
        int r = registerOf(rank);
        while (skip(r)) {
            rank = _mm_add_epi8(rank, _mm_cmpeq_epi8(rank, rank));  // every lane one lower
            r = registerOf(rank);
        }
        if constexpr (Keep) touchRanks(rank);
        else releaseRanks(rank, std::size_t(r) - kFirstAllocatableRegister);
        return r;
    }

    // Returns the least recently used register to the free set when every allocatable
    // register is in use, and tells which it was: no rank is above its, so the others
    // keep theirs and its entry alone takes the number of registers, as in release.
    int releaseLeastRecent() {
        const __m128i rank = leastRecent_;
        uint32_t bits = 0;
        forHalves([&](int h) {  // a true lane is -1
            const __m128i a = half(h);
            const __m128i found = _mm_cmpeq_epi8(a, rank);
            bits |= uint32_t(_mm_movemask_epi8(found)) << (16 * h);
            setHalf(h, _mm_max_epu8(a, _mm_and_si128(found, limit_)));
        });
        const int i = std::countr_zero(bits);
        freeMask_ |= uint64_t(1) << i;
        return i + kFirstAllocatableRegister;
    }

    // The register of rank k, for k below inUse().
    int registerOfRank(int k) const { return registerOf(bytes(int8_t(k))); }

private:
    // The register whose rank is in every lane of `rank`, a rank below inUse(). Exactly
    // one entry holds it, so the count of trailing zeros needs no case for no bit set.
    [[gnu::always_inline]] int registerOf(__m128i rank) const {
        uint32_t bits = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(half(0), rank)));
        if (twoHalves_) bits |= uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(half(1), rank))) << 16;
        return __builtin_ctz(bits) + kFirstAllocatableRegister;
    }
    // touch and release for the register of the rank in every lane of `rank`, entry i.
    [[gnu::always_inline]] void touchRanks(__m128i rank) {
        forHalves([&](int h) {  // a true lane is -1
            const __m128i a = half(h);
            setHalf(h, _mm_andnot_si128(_mm_cmpeq_epi8(a, rank), _mm_sub_epi8(a, _mm_cmplt_epi8(a, rank))));
        });
    }
    [[gnu::always_inline]] void releaseRanks(__m128i rank, std::size_t i) {
        forHalves([&](int h) {  // a true lane is -1
            // The entry found keeps its rank in the sum and takes the number of registers,
            // which exceeds every rank, in the maximum; no other lane changes there.
            const __m128i a = half(h);
            const __m128i moved = _mm_add_epi8(a, _mm_cmpgt_epi8(a, rank));
            setHalf(h, _mm_max_epu8(moved, _mm_and_si128(_mm_cmpeq_epi8(a, rank), limit_)));
        });
        freeMask_ |= uint64_t(1) << i;
    }
    // f(h) for each half holding allocatable entries; whether there are two is read
    // before f(0), whose stores may alias it. Always inline, for the same reason.
    template <class F>
    [[gnu::always_inline]] void forHalves(F f) {
        const bool two = twoHalves_;
        f(0);
        if (two) f(1);
    }
    // The ranks are kept as two SSE2 halves: the library is built for baseline x86-64,
    // where a 32-byte generic vector would be split into byte-by-byte code.
    __m128i half(int h) const { return _mm_load_si128(reinterpret_cast<const __m128i*>(ages_) + h); }
    void setHalf(int h, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(ages_) + h, v); }

    // Every lane x. Widened to 32 bits first: the compiler would otherwise pass the byte
    // through memory, and the vector load of it would wait for the byte store.
    static __m128i bytes(int8_t x) { return _mm_set1_epi32(int32_t(uint8_t(x) * 0x01010101u)); }
    // Lanes of half h that are entry i: -1 there, 0 elsewhere.
    static __m128i lane(int h, int i) {
        const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        return _mm_cmpeq_epi8(index, bytes(int8_t(i - 16 * h)));
    }
    // Entry i, of a register taken now, gets rank 0; the registers in use move one further
    // back. The entry is set within the vector stores: a byte store between them would
    // make the next vector load wait until it is written.
    [[gnu::always_inline]] void moveToFront(int i) {
        forHalves([&](int h) {  // a true lane is -1
            const __m128i a = half(h);
            setHalf(h, _mm_andnot_si128(lane(h, i), _mm_sub_epi8(a, _mm_cmplt_epi8(a, limit_))));
        });
    }

    alignas(32) int8_t ages_[32] = {};
    __m128i limit_ = {};        // the number of registers in every lane, set once by reset
    __m128i leastRecent_ = {};  // the highest rank in every lane, set once by reset
    uint64_t freeMask_ = 0;
    uint8_t numRegisters_ = 0;
    bool twoHalves_ = false;  // the second half holds allocatable entries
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

// Bindings of two records whose contents were exchanged: each follows its content to the
// other record.
template <class Table, class Var>
void exchangeBindings(Table& table, Var* a, Var* b) {
    for (auto& e : table) {
        if (e.var == a) e.var = b;
        else if (e.var == b) e.var = a;
    }
}

}  // namespace qivo
