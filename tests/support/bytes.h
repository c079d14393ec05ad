// Byte strings of emitted code, and emission in both writing directions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qivo::test {

using Bytes = std::vector<uint8_t>;

// "C5 FD 10 5F 40" (spaces optional) -> bytes.
Bytes hex(const std::string& text);
// Bytes -> "C5 FD 10 5F 40".
std::string toHex(const Bytes& b);
Bytes concat(std::initializer_list<Bytes> parts);

inline constexpr uint8_t kGuardByte = 0xCC;

// Writes one emission with the forward and with the backward writer, each into a buffer
// filled with guard bytes, and checks the writer contract: both give the same bytes, the
// forward cursor moves up by their length, the backward bytes end at the old cursor and
// its cursor moves down by the same length, and no byte outside them changes.
template <template <bool, bool> class E, bool Avx512, class... A>
Bytes emitBoth(A... args) {
    constexpr std::size_t kSize = 16384, kPad = 64;
    std::vector<uint8_t> fwd(kSize, kGuardByte), bwd(kSize, kGuardByte);

    uint8_t* const start = fwd.data() + kPad;
    uint8_t* c = start;
    E<true, Avx512>::code(c, int64_t(args)...);
    const std::ptrdiff_t n = c - start;
    EXPECT_GE(n, 0);
    Bytes out(start, start + n);

    uint8_t* const top = bwd.data() + kSize - kPad;
    c = top;
    E<false, Avx512>::code(c, int64_t(args)...);
    const std::ptrdiff_t nb = top - c;
    EXPECT_EQ(n, nb) << "backward emission length differs";
    if (nb >= 0 && nb <= std::ptrdiff_t(kSize - 2 * kPad)) {
        EXPECT_EQ(toHex(Bytes(c + 1, top + 1)), toHex(out)) << "backward bytes differ";
    }

    for (std::size_t i = 0; i < kSize; ++i) {
        const bool inFwd = fwd.data() + i >= start && fwd.data() + i < start + n;
        if (!inFwd && fwd[i] != kGuardByte) {
            ADD_FAILURE() << "forward emission touched byte " << i;
            break;
        }
        const bool inBwd = bwd.data() + i > c && bwd.data() + i <= top;
        if (!inBwd && bwd[i] != kGuardByte) {
            ADD_FAILURE() << "backward emission touched byte " << i;
            break;
        }
    }
    return out;
}

// Forward emission only, for building long kernels out of emitters whose writer contract
// is tested elsewhere.
template <template <bool, bool> class E, bool Avx512, class... A>
Bytes emitForward(A... args) {
    uint8_t buf[1024];  // the longest single emission is under 600 bytes
    uint8_t* c = buf;
    E<true, Avx512>::code(c, int64_t(args)...);
    return Bytes(buf, c);
}

// Both widths' emission in one go for "nothing written" checks.
template <template <bool, bool> class E, bool Avx512, class... A>
bool writesNothing(A... args) {
    return emitBoth<E, Avx512>(args...).empty();
}

}  // namespace qivo::test
