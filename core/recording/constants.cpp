// The fixed block of the constant memory: lane indices, ones, the derivative factors of
// the unary math functions and the coefficients and masks of the inline math sequences.
#include "core/recording/constants.h"

#include <algorithm>
#include <array>

namespace qivo {

namespace {

// `count` consecutive entries holding `bits`; groups follow each other without gaps.
struct Group {
    uint64_t entry;
    uint64_t count;
    uint64_t bits;
};

constexpr Group fixedGroups[] = {
    {0, 1, 0}, {1, 1, 1}, {2, 1, 2}, {3, 1, 3}, {4, 1, 4}, {5, 1, 5}, {6, 1, 6}, {7, 1, 7},  // lanes
    {CIndex::const_one, 8, 0x3ff0000000000000},     // 1.0
    {CIndex::const_log10, 1, 0x3fdbcb7b1526e50e},   // log10(e)
    {CIndex::const_sqrt, 1, 0x3fe0000000000000},    // 0.5
    {CIndex::const_log2, 1, 0x3ff71547652b82fe},    // log2(e)
    {CIndex::const_exp2, 1, 0x3fe62e42fefa39ef},    // ln 2
    {CIndex::const_erf, 1, 0x3ff20dd750429b61},     // 2/sqrt(pi) to 15 digits
    {CIndex::const_erfc, 1, 0xbff20dd750429b61},    // -2/sqrt(pi) to 15 digits
    {CIndex::const_mone, 1, 0xbff0000000000000},    // -1.0
    {CIndex::const_half, 1, 0x3fe0000000000000},    // 0.5
    {CIndex::const_cbrt, 1, 0x3fd5555555555555},    // 1/3
    {CIndex::const_exp, 1, 0x3ff0000000000000},     // 1.0
    {26, 6, 0},
    {CIndex::const_exp_C0, 4, 0x406d25e50ffb5c3c},  // 233.1842117223149
    {CIndex::const_exp_C1, 4, 0x40b110362fed0bae},  // 4368.211668792106
    {CIndex::const_exp_P0, 4, 0x3f97a5c8549aead3},  // 0.023093347705734523
    {CIndex::const_exp_P1, 4, 0x403433ba93615bde},  // 20.202065669316532
    {CIndex::const_exp_P2, 4, 0x4097a7a0907b7693},  // 1513.906801156151
    {CIndex::const_exp_min_arg, 4, 0xc082c00000000000},  // -600.0
    {CIndex::const_double_bias, 4, 1023},                // integer exponent bias
    {CIndex::const_log2_mask1, 4, 0x000fffffffffffff},   // mantissa field
    {CIndex::const_log2_mask2, 4, 0x3ff0000000000000},   // 1.0
    {CIndex::const_log2_P0, 4, 0x3eb25f780dc52b80},      // 1.0951117053899218e-06
    {CIndex::const_log2_P1, 4, 0xbf05ebdc1c53f6b6},      // -4.181161379255892e-05
    {CIndex::const_log2_P2, 4, 0x3f57dd4cfd3f4de6},      // 0.0014565708015553624
    {CIndex::const_log2_P3, 4, 0x3fbaa0b4751c0356},      // 0.10401466235272258
    {CIndex::const_log2_P4, 4, 0x3fec5cde6af60b7f},      // 0.8863365258297192
    {CIndex::const_log2_P5, 4, 0x40056ae0a441d339},      // 2.67718628240473
    {CIndex::const_log2_P6, 4, 0x400a932784f6170d},      // 3.3218527209854813
    {CIndex::const_log2_P7, 4, 0x3ff71547652b82f8},      // 1.442695040888962
    {CIndex::const_log2_P8, 4, 0x3c4864dcb5510386},      // 2.644801992527609e-18
    {CIndex::const_log2_C0, 4, 0x3f95adb39875fadb},      // 0.021170431309196807
    {CIndex::const_log2_C1, 4, 0x3fd2d3f9a5e0369a},      // 0.2941879386788543
    {CIndex::const_log2_C2, 4, 0x3ff6459a1713e671},      // 1.391992654940989
    {CIndex::const_log2_C3, 4, 0x400763916c02ca46},      // 2.9236172140456658
    {CIndex::const_log2_C4, 4, 0x40066b965779aa79},      // 2.802532847786378
    {CIndex::const_log2_C5, 4, 0x3ff0000000000000},      // 1.0
    // vpermd indices that gather the low halves of four 64-bit lanes: 0, 2, 4, 6, 0, 0, 0, 0.
    {CIndex::const_cvt_epi64_epi32, 1, 0x0000000200000000},
    {CIndex::const_cvt_epi64_epi32 + 1, 1, 0x0000000600000004},
    {CIndex::const_cvt_epi64_epi32 + 2, 2, 0},
    {CIndex::const_cdf_norm_RT2PI, 4, 0x40040d931ff62705},  // 2.5066282746310002
    {CIndex::const_cdf_norm_SPLIT, 4, 0x401c48c6001f0aba},  // 7.07106781186547
    {CIndex::const_cdf_norm_N0, 4, 0x406b869ea974c7e5},     // 220.206867912376
    {CIndex::const_cdf_norm_N1, 4, 0x406ba6d5c7a28cf2},     // 221.213596169931
    {CIndex::const_cdf_norm_N2, 4, 0x405c05131ca58d3c},     // 112.079291497871
    {CIndex::const_cdf_norm_N3, 4, 0x4040f4d8cbb02431},     // 33.912866078383
    {CIndex::const_cdf_norm_N4, 4, 0x40197eeff2a86f23},     // 6.37396220353165
    {CIndex::const_cdf_norm_N5, 4, 0x3fe66989be8ea71f},     // 0.700383064443688
    {CIndex::const_cdf_norm_N6, 4, 0x3fa20ded0b57fbde},     // 0.0352624965998911
    {CIndex::const_cdf_norm_M0, 4, 0x407b869ea974c7e5},     // 440.413735824752
    {CIndex::const_cdf_norm_M1, 4, 0x4088ce9cb298974a},     // 793.826512519948
    {CIndex::const_cdf_norm_M2, 4, 0x4083eaab47fa1777},     // 637.333633378831
    {CIndex::const_cdf_norm_M3, 4, 0x4072890729ba7820},     // 296.564248779674
    {CIndex::const_cdf_norm_M4, 4, 0x4055b1f78433a59a},     // 86.7807322029461
    {CIndex::const_cdf_norm_M5, 4, 0x4030106df11bd49d},     // 16.064177579207
    {CIndex::const_cdf_norm_M6, 4, 0x3ffc173673887d11},     // 1.75566716318264
    {CIndex::const_cdf_norm_M7, 4, 0x3fb6a09e667f3bca},     // 0.0883883476483184
    {CIndex::const_cdf_norm_37, 4, 0x4042800000000000},     // 37.0
    {CIndex::const_cdf_norm_13o20, 4, 0x3fe4cccccccccccd},  // 0.65
    {CIndex::const_cdf_norm_4, 4, 0x4010000000000000},      // 4.0
    {CIndex::const_cdf_norm_3, 4, 0x4008000000000000},      // 3.0
    {CIndex::const_cdf_norm_2, 4, 0x4000000000000000},      // 2.0
    {CIndex::const_cdf_norm_1, 4, 0x3ff0000000000000},      // 1.0
    {CIndex::const_cdf_norm_LOG2OFEd2, 4, 0x3fe71547652b82fe},  // log2(e)/2
};

constexpr bool groupsTileTheBlock() {
    uint64_t next = 0;
    for (const Group& g : fixedGroups) {
        if (g.entry != next || g.count == 0) return false;
        next += g.count;
    }
    return next == CIndex::const_end_index;
}
static_assert(groupsTileTheBlock(), "the fixed block's groups must follow each other up to const_end_index");

constexpr std::array<uint64_t, CIndex::const_end_index> fixedBlock = [] {
    std::array<uint64_t, CIndex::const_end_index> block{};
    for (const Group& g : fixedGroups)
        for (uint64_t k = 0; k < g.count; ++k) block[g.entry + k] = g.bits;
    return block;
}();

}  // namespace

void Constants::writeFixedBlock() {
    std::fill(buckets.begin(), buckets.end(), 0);
    values.assign(fixedBlock.begin(), fixedBlock.end());
}

}  // namespace qivo
