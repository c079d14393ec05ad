// Conversions of doubles to integers as the processor's truncating conversion
// (cvttsd2si, vcvttpd2dq, vcvttpd2qq) makes them: toward zero, and the most negative
// integer of the width for NaN and for every value whose truncation does not fit. A
// plain C++ cast is undefined there; these are defined everywhere, so recording-time
// values agree with the kernels'.
#pragma once

#include <cstdint>
#include <limits>

namespace qivo {

// To 32 bits, widened to 64 with its sign.
constexpr int64_t truncateToInt32(double x) {
    // Exactly the doubles whose truncation lies in [-2^31, 2^31 - 1].
    if (!(x > -2147483649.0 && x < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return int32_t(x);
}

constexpr int64_t truncateToInt64(double x) {
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
    return int64_t(x);
}

}  // namespace qivo
