// Per-lane rounding of doubles to integral doubles (floor, ceil, trunc) and the conversion
// of doubles to signed 64-bit integer lanes.
#pragma once

#include "core/emitters/encoding.h"

namespace qivo::emit {

// ┌─────────────────────┬──────────────────────────────────┬──────────────────────────────┐
// │ row                 │ AVX2                             │ AVX-512                      │
// ├─────────────────────┼──────────────────────────────────┼──────────────────────────────┤
// │ vroundpd/rndscalepd │ VEX.256.66.0F3A.WIG 09 /r ib     │ EVEX.512.66.0F3A.W1 09 /r ib │
// │ vcvtpd2dq           │ VEX.256.F2.0F.WIG E6 /r (xmm,ymm)│ —                            │
// │ vpmovsxdq           │ VEX.256.66.0F38.WIG 25 /r        │ —                            │
// │ vcvtpd2qq           │ —                                │ EVEX.512.66.0F.W1 7B /r      │
// └─────────────────────┴──────────────────────────────────┴──────────────────────────────┘
inline constexpr VecOp kVroundpd{Map::M0F3A, PP::P66, 0, 1, 0x09};
inline constexpr VecOp kVcvtpd2dq{Map::M0F, PP::PF2, 0, 0, 0xE6};
inline constexpr VecOp kVpmovsxdq{Map::M0F38, PP::P66, 0, 0, 0x25};
inline constexpr VecOp kVcvtpd2qq{Map::M0F, PP::P66, 0, 1, 0x7B};

// Rounding immediates. Bit 2 clear: the immediate, not the MXCSR mode, decides; bit 3
// clear: inexact results still raise the precision flag; bits 7:4 (vrndscalepd scale) 0.
enum class RoundMode : uint8_t { Down = 1, Up = 2, TowardZero = 3 };

// {rz-sae} on a register-form EVEX instruction: b = 1 with L'L = 11.
inline constexpr EvexExtra kRoundTowardZeroSae{0, 1, 3, 0};

namespace detail {

template <bool Avx512, std::size_t C>
inline void roundLanes(Seq<C>& s, int x, int out, RoundMode mode) {
    vecRR<Avx512>(s, kVroundpd, out, 0, x);
    s.u8(uint8_t(mode));
}

template <bool Forward, bool Avx512>
inline void roundEmit(uint8_t*& cursor, int64_t x, int64_t out, RoundMode mode) {
    if (!regsOk<Avx512>(x, out)) return;
    Seq<8> s;
    roundLanes<Avx512>(s, int(x), int(out), mode);
    s.template commit<Forward>(cursor);
}

}  // namespace detail

template <bool Forward, bool Avx512>
struct Floor {
    static void code(uint8_t*& cursor, int64_t x, int64_t out) {
        detail::roundEmit<Forward, Avx512>(cursor, x, out, RoundMode::Down);
    }
};

template <bool Forward, bool Avx512>
struct Ceil {
    static void code(uint8_t*& cursor, int64_t x, int64_t out) {
        detail::roundEmit<Forward, Avx512>(cursor, x, out, RoundMode::Up);
    }
};

template <bool Forward, bool Avx512>
struct Trunc {
    static void code(uint8_t*& cursor, int64_t x, int64_t out) {
        detail::roundEmit<Forward, Avx512>(cursor, x, out, RoundMode::TowardZero);
    }
};

// Integer lane = x truncated.
// AVX2 has no double-to-int64 conversion: truncate, convert to int32 and sign-extend, so
// lanes outside the int32 range (and NaN) give the int32 indefinite value -2^31.
// AVX-512 converts straight to int64 with round-toward-zero embedded; out-of-range lanes
// give -2^63.
template <bool Forward, bool Avx512>
struct Double2Int {
    static void code(uint8_t*& cursor, int64_t x, int64_t out) {
        if (!regsOk<Avx512>(x, out)) return;
        Seq<16> s;
        if constexpr (Avx512) {
            evexRR(s, kVcvtpd2qq, int(out), 0, int(x), kRoundTowardZeroSae);
        } else {
            detail::roundLanes<false>(s, int(x), int(out), RoundMode::TowardZero);
            vexRR(s, kVcvtpd2dq, int(out), 0, int(out));  // xmm out <- ymm out
            vexRR(s, kVpmovsxdq, int(out), 0, int(out));  // ymm out <- xmm out
        }
        s.template commit<Forward>(cursor);
    }
};

}  // namespace qivo::emit
