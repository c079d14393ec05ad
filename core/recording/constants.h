// The constant memory of a recording: one array of 8-byte entries that kernels receive
// as their third argument, led by the fixed block that emitters address through CIndex.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "flatapi/constants.h"

namespace qivo {

struct Constants {
    static constexpr uint64_t bucketCount = 65536;

    uint8_t dedupe = 1;  // look a value up before appending it
    // Entry k is at byte offset 8k of generated code's constant memory.
    std::vector<uint64_t> values;
    // Per bucket, the entry last stored through it. An empty bucket names entry 0, which
    // holds zero bits, so zero is found without a special case and nothing else is.
    std::vector<uint64_t> buckets = std::vector<uint64_t>(bucketCount, 0);

    // Start of a recording: forgets every bucket and leaves exactly the fixed block.
    void writeFixedBlock();
    // A double of the fixed block, as the inline math sequences read it.
    static double fixed(uint64_t entry);

    // Raw entries (external-function addresses, look-up tables) bypass the index.
    uint64_t append(uint64_t bits) {
        values.push_back(bits);
        return values.size() - 1;
    }

    // One hash, one bucket read, one compare; no probing. A bucket remembers only the
    // last value stored through it, so colliding values may be stored more than once.
    // Inlined: most look-ups find their value; storing a new one, which may grow the
    // table, stays out of line.
    [[gnu::always_inline]] uint64_t intern(uint64_t bits, uint64_t bucket, bool lookup) {
        const bool indexed = dedupe && lookup;
        if (indexed) {
            const uint64_t i = buckets[bucket];
            // Before the fixed block exists even entry 0 is missing.
            if (i < values.size() && values[i] == bits) return i;
        }
        return store(bits, indexed ? &buckets[bucket] : nullptr);
    }

private:
    // Appends bits, noting the new entry in *bucket unless it is null.
    [[gnu::noinline]] uint64_t store(uint64_t bits, uint64_t* bucket) {
        const uint64_t i = append(bits);
        if (bucket) *bucket = i;
        return i;
    }
};

// Entry holding the constant *v, appended unless the index finds it.
template <class T>
uint64_t constIndex(Constants& c, const T* v, bool lookup);

// The bucket of a double: std::hash<double> of libstdc++ (its byte hash of the 8 bytes
// with seed 0xc70f6907, and 0 for either zero) modulo the bucket count. The byte hash's
// steps for exactly 8 bytes are written out here, as the library call costs several
// times as much; the buckets, and so the constant tables, stay those of the library.
inline uint64_t doubleBucket(uint64_t bits) {
    constexpr uint64_t mul = 0xc6a4a7935bd1e995;
    constexpr auto shiftMix = [](uint64_t x) { return x ^ (x >> 47); };
    constexpr uint64_t start = 0xc70f6907 ^ (8 * mul);
    const uint64_t hash = shiftMix(shiftMix((start ^ shiftMix(bits * mul) * mul) * mul) * mul);
    return (bits << 1 ? hash : 0) % Constants::bucketCount;  // no bit but the sign: a zero
}

// Found again by exact bits: +0.0 and -0.0 are different entries, a NaN is found by its
// payload. Both zeros hash to bucket 0, like every zero below.
template <>
inline uint64_t constIndex<double>(Constants& c, const double* v, bool lookup) {
    const auto bits = std::bit_cast<uint64_t>(*v);
    return c.intern(bits, doubleBucket(bits), lookup);
}

template <>
inline uint64_t constIndex<long>(Constants& c, const long* v, bool lookup) {
    const auto bits = uint64_t(*v);
    return c.intern(bits, bits % Constants::bucketCount, lookup);
}

// Stored as a lane mask: all ones for any non-zero value. Always looked up.
template <>
inline uint64_t constIndex<unsigned long>(Constants& c, const unsigned long* v, bool) {
    const uint64_t bits = *v ? ~uint64_t(0) : 0;
    return c.intern(bits, bits % Constants::bucketCount, true);
}

// Stored as a lane mask: the byte sign-extended and negated, so true gives all ones.
template <>
inline uint64_t constIndex<bool>(Constants& c, const bool* v, bool lookup) {
    const uint8_t byte = *reinterpret_cast<const uint8_t*>(v);
    return c.intern(uint64_t(-int64_t(int8_t(byte))), byte % Constants::bucketCount, lookup);
}

}  // namespace qivo
