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
    static constexpr uint64_t const_log2_mask2 = 64;
    static constexpr uint64_t const_log2_P0 = 68;
    static constexpr uint64_t const_log2_P1 = 72;
    static constexpr uint64_t const_log2_P2 = 76;
    static constexpr uint64_t const_log2_P3 = 80;
    static constexpr uint64_t const_log2_P4 = 84;
    static constexpr uint64_t const_log2_P5 = 88;
    static constexpr uint64_t const_log2_P6 = 92;
    static constexpr uint64_t const_log2_P7 = 96;
    static constexpr uint64_t const_log2_P8 = 100;
    static constexpr uint64_t const_log2_C0 = 104;
    static constexpr uint64_t const_log2_C1 = 108;
    static constexpr uint64_t const_log2_C2 = 112;
    static constexpr uint64_t const_log2_C3 = 116;
    static constexpr uint64_t const_log2_C4 = 120;
    static constexpr uint64_t const_log2_C5 = 124;
    static constexpr uint64_t const_cvt_epi64_epi32 = 128;
    static constexpr uint64_t const_cdf_norm_RT2PI = 132;
    static constexpr uint64_t const_cdf_norm_SPLIT = 136;
    static constexpr uint64_t const_cdf_norm_N0 = 140;
    static constexpr uint64_t const_cdf_norm_N1 = 144;
    static constexpr uint64_t const_cdf_norm_N2 = 148;
    static constexpr uint64_t const_cdf_norm_N3 = 152;
    static constexpr uint64_t const_cdf_norm_N4 = 156;
    static constexpr uint64_t const_cdf_norm_N5 = 160;
    static constexpr uint64_t const_cdf_norm_N6 = 164;
    static constexpr uint64_t const_cdf_norm_M0 = 168;
    static constexpr uint64_t const_cdf_norm_M1 = 172;
    static constexpr uint64_t const_cdf_norm_M2 = 176;
    static constexpr uint64_t const_cdf_norm_M3 = 180;
    static constexpr uint64_t const_cdf_norm_M4 = 184;
    static constexpr uint64_t const_cdf_norm_M5 = 188;
    static constexpr uint64_t const_cdf_norm_M6 = 192;
    static constexpr uint64_t const_cdf_norm_M7 = 196;
    static constexpr uint64_t const_cdf_norm_37 = 200;
    static constexpr uint64_t const_cdf_norm_13o20 = 204;
    static constexpr uint64_t const_cdf_norm_4 = 208;
    static constexpr uint64_t const_cdf_norm_3 = 212;
    static constexpr uint64_t const_cdf_norm_2 = 216;
    static constexpr uint64_t const_cdf_norm_1 = 220;
    static constexpr uint64_t const_cdf_norm_LOG2OFEd2 = 224;
    // First entry after the fixed block: the recording's own constants start here.
    static constexpr uint64_t const_end_index = 228;
};

#include "flatapi/export.h"

// The thread's constant memory: its number of 8-byte entries (0 without a recording) and
// its first entry (null without a recording). Valid until the next constant is added.
QIVO_API uint64_t CQIV_ConstantsArraySize();
QIVO_API const uint64_t* CQIV_ConstantsArray();
