// Arithmetic on signed 64-bit integer lanes.
#pragma once

#include "core/emitters/encoding.h"

namespace qivo::emit {

// ┌──────────┬──────────────────────────────┬───────────────────────────────┐
// │ row      │ AVX2                         │ AVX-512                       │
// ├──────────┼──────────────────────────────┼───────────────────────────────┤
// │ vpaddq   │ VEX.256.66.0F.WIG D4 /r      │ EVEX.512.66.0F.W1 D4 /r       │
// │ vpsubq   │ VEX.256.66.0F.WIG FB /r      │ EVEX.512.66.0F.W1 FB /r       │
// │ vpmuldq  │ VEX.256.66.0F38.WIG 28 /r    │ EVEX.512.66.0F38.W1 28 /r     │
// └──────────┴──────────────────────────────┴───────────────────────────────┘
inline constexpr VecOp kVpaddq{Map::M0F, PP::P66, 0, 1, 0xD4};
inline constexpr VecOp kVpsubq{Map::M0F, PP::P66, 0, 1, 0xFB};
inline constexpr VecOp kVpmuldq{Map::M0F38, PP::P66, 0, 1, 0x28};

// out = a + b, wrapping
template <bool Forward, bool Avx512>
struct IntAdd {
    static void code(uint8_t*& cursor, int64_t a, int64_t b, int64_t out) {
        singleRR<Forward, Avx512>(cursor, kVpaddq, out, a, b);
    }
};

// out = a - b, wrapping
template <bool Forward, bool Avx512>
struct IntSub {
    static void code(uint8_t*& cursor, int64_t a, int64_t b, int64_t out) {
        singleRR<Forward, Avx512>(cursor, kVpsubq, out, a, b);
    }
};

// out = (signed low 32 bits of a) * (signed low 32 bits of b) as a 64-bit product, in
// both widths; lanes beyond the int32 range do not give their 64-bit product.
template <bool Forward, bool Avx512>
struct IntMult {
    static void code(uint8_t*& cursor, int64_t a, int64_t b, int64_t out) {
        singleRR<Forward, Avx512>(cursor, kVpmuldq, out, a, b);
    }
};

}  // namespace qivo::emit
