// Entry numbers of the fixed block at the head of the constant memory. Generated code
// reaches entry k at byte offset 8k from the constant-memory register; a group of four
// equal entries is one 32-byte vector of that value.
#pragma once

#include <cstdint>

struct CIndex {
    // Entries 0 to 7 hold the 64-bit lane indices 0 to 7.
    static constexpr uint64_t const_one = 8;  // 8 entries
    // Single factors of the derivative rules of the unary math functions.
    static constexpr uint64_t const_log10 = 16;
    static constexpr uint64_t const_sqrt = 17;
    static constexpr uint64_t const_log2 = 18;
    static constexpr uint64_t const_exp2 = 19;
    static constexpr uint64_t const_erf = 20;
    static constexpr uint64_t const_erfc = 21;
    static constexpr uint64_t const_mone = 22;
    static constexpr uint64_t const_half = 23;
    static constexpr uint64_t const_cbrt = 24;
    static constexpr uint64_t const_exp = 25;
    // Entries 26 to 31 are zero. From here on every value is a broadcast of 4 entries.
    static constexpr uint64_t const_exp_C0 = 32;
    static constexpr uint64_t const_exp_C1 = 36;
    static constexpr uint64_t const_exp_P0 = 40;
    static constexpr uint64_t const_exp_P1 = 44;
    static constexpr uint64_t const_exp_P2 = 48;
    static constexpr uint64_t const_exp_min_arg = 52;
    static constexpr uint64_t const_double_bias = 56;
    static constexpr uint64_t const_log2_mask1 = 60;
    // log2: m = x·2^-e in [√½, √2) by integer steps on the bits, s = (m − 1)/(m + 1),
    // ln m = 2s + s³·S(s²), and log2 x = e + (2·log2 e)·s + log2 e·(the small rest).
    static constexpr uint64_t const_log2_sqrt_half = 64;  // bits of √½
    static constexpr uint64_t const_log2_offset = 68;     // bits of 1.0 minus bits of √½
    static constexpr uint64_t const_log2_S1 = 72;
    static constexpr uint64_t const_log2_S2 = 76;
    static constexpr uint64_t const_log2_S3 = 80;
    static constexpr uint64_t const_log2_S4 = 84;
    static constexpr uint64_t const_log2_S5 = 88;
    static constexpr uint64_t const_log2_S6 = 92;
    static constexpr uint64_t const_log2_S7 = 96;
    static constexpr uint64_t const_log2_2e_hi = 100;  // 2·log2 e, and what it lacks
    static constexpr uint64_t const_log2_2e_lo = 104;
    static constexpr uint64_t const_log2_e = 108;
    // Normal distribution: Φ(−z) = 2^t·H(z)/(1 + √2·z), t = −z²·log2(e)/2 kept to twice
    // the precision, H = 1/2 + W·P(W − 1) with W = 2z/(z + 5) (K).
    static constexpr uint64_t const_cdf_norm_LN2 = 112;
    static constexpr uint64_t const_cdf_norm_K = 116;
    static constexpr uint64_t const_cdf_norm_SQRT2 = 120;
    static constexpr uint64_t const_cdf_norm_RSQRT2PI = 124;  // 1/√(2π)
    static constexpr uint64_t const_cvt_epi64_epi32 = 128;
    static constexpr uint64_t const_cdf_norm_LOG2OFEd2_lo = 132;
    static constexpr uint64_t const_cdf_norm_40 = 136;     // |x| clamp: Φ(−40) is 0
    static constexpr uint64_t const_cdf_norm_27 = 140;     // beyond, 2^t is taken as 2^(t+512)·2^−512
    static constexpr uint64_t const_cdf_norm_512 = 144;
    static constexpr uint64_t const_cdf_norm_2M512 = 148;  // 2^−512
    static constexpr uint64_t const_cdf_norm_half = 152;
    static constexpr uint64_t const_cdf_norm_4 = 208;
    static constexpr uint64_t const_cdf_norm_2 = 216;
    static constexpr uint64_t const_cdf_norm_LOG2OFEd2 = 224;
    // P's 23 coefficients from the constant term up: the groups from 156 to 256 that the
    // three constants above leave free.
    static constexpr uint64_t const_cdf_norm_P[23] = {156, 160, 164, 168, 172, 176, 180, 184,
                                                      188, 192, 196, 200, 204, 212, 220, 228,
                                                      232, 236, 240, 244, 248, 252, 256};
    // Lower clamp of the full-range 2^x: below it the result is 0.
    static constexpr uint64_t const_exp_floor = 260;
    // First entry after the fixed block: the recording's own constants start here.
    static constexpr uint64_t const_end_index = 264;
};

#include "flatapi/export.h"

// The thread's constant memory: its number of 8-byte entries (0 without a recording) and
// its first entry (null without a recording). Valid until the next constant is added.
QIVO_API uint64_t CQIV_ConstantsArraySize();
QIVO_API const uint64_t* CQIV_ConstantsArray();
