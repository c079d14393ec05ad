// The fixed block of the constant memory: lane indices, ones, the derivative factors of
// the unary math functions and the coefficients and masks of the inline math sequences.
#include "core/recording/constants.h"

#include <algorithm>
#include <array>
#include <bit>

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
    {CIndex::const_log2_sqrt_half, 4, 0x3fe6a09e667f3bcd},  // √½
    {CIndex::const_log2_offset, 4, 0x00095f619980c433},     // bits of 1.0 minus bits of √½
    // 2·artanh(s) = 2s + s³·S(s²) on s² ≤ (3 − 2√2)², fitted at Chebyshev nodes.
    {CIndex::const_log2_S1, 4, 0x3fe5555555555558},  // 0.666666666666667
    {CIndex::const_log2_S2, 4, 0x3fd99999999952d7},  // 0.39999999999899444
    {CIndex::const_log2_S3, 4, 0x3fd2492492df281a},  // 0.2857142862600327
    {CIndex::const_log2_S4, 4, 0x3fcc71c62e3f11e6},  // 0.22222211130259878
    {CIndex::const_log2_S5, 4, 0x3fc7462b51cb66b1},  // 0.18182889455674947
    {CIndex::const_log2_S6, 4, 0x3fc39fe51a7c18f9},  // 0.15331710618210773
    {CIndex::const_log2_S7, 4, 0x3fc2b5900de53b32},  // 0.14616585424888623
    {CIndex::const_log2_2e_hi, 4, 0x40071547652b82fe},  // 2·log2(e)
    {CIndex::const_log2_2e_lo, 4, 0x3c8777d0ffda0d24},  // 4.0710547481862066e-17
    {CIndex::const_log2_e, 4, 0x3ff71547652b82fe},      // log2(e)
    {CIndex::const_cdf_norm_LN2, 4, 0x3fe62e42fefa39ef},       // ln 2
    {CIndex::const_cdf_norm_K, 4, 0x4014000000000000},         // 5.0
    {CIndex::const_cdf_norm_SQRT2, 4, 0x3ff6a09e667f3bcd},     // √2
    {CIndex::const_cdf_norm_RSQRT2PI, 4, 0x3fd9884533d43651},  // 1/√(2π)
    // vpermd indices that gather the low halves of four 64-bit lanes: 0, 2, 4, 6, 0, 0, 0, 0.
    {CIndex::const_cvt_epi64_epi32, 1, 0x0000000200000000},
    {CIndex::const_cvt_epi64_epi32 + 1, 1, 0x0000000600000004},
    {CIndex::const_cvt_epi64_epi32 + 2, 2, 0},
    {CIndex::const_cdf_norm_LOG2OFEd2_lo, 4, 0x3c6777d0ffda0d24},  // 1.0177636870465517e-17
    {CIndex::const_cdf_norm_40, 4, 0x4044000000000000},     // 40.0
    {CIndex::const_cdf_norm_27, 4, 0x403b000000000000},     // 27.0
    {CIndex::const_cdf_norm_512, 4, 0x4080000000000000},    // 512.0
    {CIndex::const_cdf_norm_2M512, 4, 0x1ff0000000000000},  // 2^-512
    {CIndex::const_cdf_norm_half, 4, 0x3fe0000000000000},   // 0.5
    // (H(W) − 1/2)/W as a polynomial in W − 1 on z in [0, 40], fitted at Chebyshev nodes;
    // the three constants the 2^x sequence shares keep their entries.
    {CIndex::const_cdf_norm_P[0], 4, 0x3fbeee1ec7f7be30},  // 0.12082092649483722
    {CIndex::const_cdf_norm_P[1], 4, 0xbfc86e89a0bcb166},  // -0.19087334011545493
    {CIndex::const_cdf_norm_P[2], 4, 0x3fc7e51e40ffeea6},  // 0.1866796319371719
    {CIndex::const_cdf_norm_P[3], 4, 0xbfc1cbc44fece146},  // -0.1390309705982508
    {CIndex::const_cdf_norm_P[4], 4, 0x3fb4f58ee9d875c7},  // 0.08187192162627986
    {CIndex::const_cdf_norm_P[5], 4, 0xbfa32fab40e91ffb},  // -0.037473060296690584
    {CIndex::const_cdf_norm_P[6], 4, 0x3f892ddc97024d3d},  // 0.012294505461147959
    {CIndex::const_cdf_norm_P[7], 4, 0xbf6115ef021acd43},  // -0.0020856540803266
    {CIndex::const_cdf_norm_P[8], 4, 0xbf389db535555a94},  // -0.00037561105758269456
    {CIndex::const_cdf_norm_P[9], 4, 0x3f35b170c8b44333},  // 0.00033101085200919477
    {CIndex::const_cdf_norm_P[10], 4, 0xbf093ac1e304ff20},  // -4.812149234334332e-05
    {CIndex::const_cdf_norm_P[11], 4, 0xbefd7448bd0837e1},  // -2.8089747333530263e-05
    {CIndex::const_cdf_norm_P[12], 4, 0x3ee7c92c6bbe2a5d},  // 1.134196951803784e-05
    {CIndex::const_cdf_norm_4, 4, 0x4010000000000000},  // 4.0
    {CIndex::const_cdf_norm_P[13], 4, 0x3ec0c2d93427b002},  // 1.9980820138345437e-06
    {CIndex::const_cdf_norm_2, 4, 0x4000000000000000},  // 2.0
    {CIndex::const_cdf_norm_P[14], 4, 0xbebe79faa4df0a8d},  // -1.8165398105596422e-06
    {CIndex::const_cdf_norm_LOG2OFEd2, 4, 0x3fe71547652b82fe},  // log2(e)/2
    {CIndex::const_cdf_norm_P[15], 4, 0xbe823d69739a0a52},  // -1.358977728579269e-07
    {CIndex::const_cdf_norm_P[16], 4, 0x3e92e689d40155fa},  // 2.8164000199135066e-07
    {CIndex::const_cdf_norm_P[17], 4, 0x3e4ff17fcc3b0f6e},  // 1.4874784410609637e-08
    {CIndex::const_cdf_norm_P[18], 4, 0xbe67335f1081929c},  // -4.321461416558129e-08
    {CIndex::const_cdf_norm_P[19], 4, 0xbe3161244c88d6f8},  // -4.046470888010164e-09
    {CIndex::const_cdf_norm_P[20], 4, 0x3e3672e4570a1d42},  // 5.226767783021848e-09
    {CIndex::const_cdf_norm_P[21], 4, 0x3e0e6fbe209e2d75},  // 8.858185862219861e-10
    {CIndex::const_cdf_norm_P[22], 4, 0xbde839a26c084fee},  // -1.7626105264254949e-10
    {CIndex::const_exp_floor, 4, 0xc091300000000000},        // -1100.0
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

double Constants::fixed(uint64_t entry) { return std::bit_cast<double>(fixedBlock[entry]); }

void Constants::writeFixedBlock() {
    std::fill(buckets.begin(), buckets.end(), 0);
    values.assign(fixedBlock.begin(), fixedBlock.end());
}

}  // namespace qivo
