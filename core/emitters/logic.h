// Bool lane logic and per-lane selects. A bool lane is all 64 bits set (true) or all clear
// (false), so AND, OR and XOR of whole lanes are the logical operations and a select is a
// bitwise blend: NaN payloads pass through unchanged.
#pragma once

#include "core/emitters/arithmetic.h"
#include "core/emitters/encoding.h"
#include "core/emitters/value_moves.h"

namespace qivo::emit {

// ┌──────────┬──────────────────────────────┬───────────────────────────────┐
// │ row      │ AVX2                         │ AVX-512                       │
// ├──────────┼──────────────────────────────┼───────────────────────────────┤
// │ vandpd   │ VEX.256.66.0F.WIG 54 /r      │ EVEX.512.66.0F.W1 54 /r       │
// │ vandnpd  │ VEX.256.66.0F.WIG 55 /r      │ EVEX.512.66.0F.W1 55 /r       │
// │ vorpd    │ VEX.256.66.0F.WIG 56 /r      │ EVEX.512.66.0F.W1 56 /r       │
// │ vxorpd   │ kVxorpd (value_moves.h)      │                               │
// │ vaddpd   │ kVaddpd (arithmetic.h)       │                               │
// └──────────┴──────────────────────────────┴───────────────────────────────┘
inline constexpr VecOp kVandpd{Map::M0F, PP::P66, 0, 1, 0x54};
inline constexpr VecOp kVandnpd{Map::M0F, PP::P66, 0, 1, 0x55};
inline constexpr VecOp kVorpd{Map::M0F, PP::P66, 0, 1, 0x56};

template <bool Forward, bool Avx512>
struct BoolAnd {
    static void code(uint8_t*& cursor, int64_t a, int64_t b, int64_t out) {
        singleRR<Forward, Avx512, kVandpd>(cursor, out, a, b);
    }
};

template <bool Forward, bool Avx512>
struct BoolOr {
    static void code(uint8_t*& cursor, int64_t a, int64_t b, int64_t out) {
        singleRR<Forward, Avx512, kVorpd>(cursor, out, a, b);
    }
};

template <bool Forward, bool Avx512>
struct BoolXor {
    static void code(uint8_t*& cursor, int64_t a, int64_t b, int64_t out) {
        singleRR<Forward, Avx512, kVxorpd>(cursor, out, a, b);
    }
};

// out = mask ? a : b per lane:
//   vandpd out, mask, a; vandnpd tmp, mask, b; vorpd out, out, tmp.
// That order writes out before its last reads of mask and b. The register allocation
// gives a select a result register of its own, but should out name mask or b, the blend
// of b goes first instead (same registers in ModRM.rm, so the same length), and the
// result stays right for any aliasing.
template <bool Forward, bool Avx512>
struct IfCond {
    static void code(uint8_t*& cursor, int64_t mask, int64_t a, int64_t b, int64_t out) {
        if (!regsOk<Avx512>(mask, a, b, out)) return;
        const uint64_t m = uint64_t(mask), o = uint64_t(out);
        const Insn kept = rrInsn<Avx512, kVandpd>(o, m, uint64_t(a));
        const Insn other = rrInsn<Avx512, kVandnpd>(kTmp, m, uint64_t(b));
        const Insn joined = rrInsn<Avx512, kVorpd>(o, o, kTmp);
        if (out != mask && out != b) putInsns<Forward>(cursor, kept, other, joined);
        else putInsns<Forward>(cursor, other, kept, joined);
    }
};

namespace detail {

// tmp = blend(mask, v); acc = acc + tmp. Any aliasing is fine: tmp is computed first.
template <bool Forward, bool Avx512, VecOp Blend>
inline void maskedAddAssign(uint8_t*& cursor, int64_t mask, int64_t acc, int64_t v) {
    if (!regsOk<Avx512>(mask, acc, v)) return;
    putInsns<Forward>(cursor, rrInsn<Avx512, Blend>(kTmp, uint64_t(mask), uint64_t(v)),
                      rrInsn<Avx512, kVaddpd>(uint64_t(acc), uint64_t(acc), kTmp));
}

}  // namespace detail

// acc = acc + (mask AND v)
template <bool Forward, bool Avx512>
struct IfAddAssign {
    static void code(uint8_t*& cursor, int64_t mask, int64_t acc, int64_t v) {
        detail::maskedAddAssign<Forward, Avx512, kVandpd>(cursor, mask, acc, v);
    }
};

// acc = acc + ((NOT mask) AND v)
template <bool Forward, bool Avx512>
struct IfNotAddAssign {
    static void code(uint8_t*& cursor, int64_t mask, int64_t acc, int64_t v) {
        detail::maskedAddAssign<Forward, Avx512, kVandnpd>(cursor, mask, acc, v);
    }
};

}  // namespace qivo::emit
