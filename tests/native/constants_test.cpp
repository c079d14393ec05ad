#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "core/recording/constants.h"
#include "qivo.h"

using qivo::Constants;
using qivo::constIndex;

namespace {

uint64_t bitsOf(double d) { return std::bit_cast<uint64_t>(d); }

Constants recordingStart() {
    Constants c;
    c.writeFixedBlock();
    return c;
}

uint64_t find(Constants& c, double v, bool lookup = true) { return constIndex<double>(c, &v, lookup); }
uint64_t find(Constants& c, long v, bool lookup = true) { return constIndex<long>(c, &v, lookup); }
uint64_t findMask(Constants& c, unsigned long v, bool lookup = true) { return constIndex<unsigned long>(c, &v, lookup); }
uint64_t find(Constants& c, bool v, bool lookup = true) { return constIndex<bool>(c, &v, lookup); }

struct FixedEntry {
    uint64_t index;  // the CIndex constant
    uint64_t entry;  // its documented entry number
    uint64_t count;
    uint64_t bits;
};

// Doubles are written as decimals, so the table checks the stored bits independently.
const FixedEntry fixedTable[] = {
    {0, 0, 1, 0}, {1, 1, 1, 1}, {2, 2, 1, 2}, {3, 3, 1, 3}, {4, 4, 1, 4}, {5, 5, 1, 5}, {6, 6, 1, 6}, {7, 7, 1, 7},
    {CIndex::const_one, 8, 8, bitsOf(1.0)},
    {CIndex::const_log10, 16, 1, bitsOf(0.4342944819032518)},
    {CIndex::const_sqrt, 17, 1, bitsOf(0.5)},
    {CIndex::const_log2, 18, 1, bitsOf(1.4426950408889634)},
    {CIndex::const_exp2, 19, 1, bitsOf(0.6931471805599453)},
    {CIndex::const_erf, 20, 1, bitsOf(1.12837916709551)},
    {CIndex::const_erfc, 21, 1, bitsOf(-1.12837916709551)},
    {CIndex::const_mone, 22, 1, bitsOf(-1.0)},
    {CIndex::const_half, 23, 1, bitsOf(0.5)},
    {CIndex::const_cbrt, 24, 1, bitsOf(0.3333333333333333)},
    {CIndex::const_exp, 25, 1, bitsOf(1.0)},
    {26, 26, 6, 0},
    {CIndex::const_exp_C0, 32, 4, bitsOf(233.1842117223149)},
    {CIndex::const_exp_C1, 36, 4, bitsOf(4368.211668792106)},
    {CIndex::const_exp_P0, 40, 4, bitsOf(0.023093347705734523)},
    {CIndex::const_exp_P1, 44, 4, bitsOf(20.202065669316532)},
    {CIndex::const_exp_P2, 48, 4, bitsOf(1513.906801156151)},
    {CIndex::const_exp_min_arg, 52, 4, bitsOf(-600.0)},
    {CIndex::const_double_bias, 56, 4, 1023},
    {CIndex::const_log2_mask1, 60, 4, (uint64_t(1) << 52) - 1},
    {CIndex::const_log2_mask2, 64, 4, bitsOf(1.0)},
    {CIndex::const_log2_P0, 68, 4, bitsOf(1.0951117053899218e-06)},
    {CIndex::const_log2_P1, 72, 4, bitsOf(-4.181161379255892e-05)},
    {CIndex::const_log2_P2, 76, 4, bitsOf(0.0014565708015553624)},
    {CIndex::const_log2_P3, 80, 4, bitsOf(0.10401466235272258)},
    {CIndex::const_log2_P4, 84, 4, bitsOf(0.8863365258297192)},
    {CIndex::const_log2_P5, 88, 4, bitsOf(2.67718628240473)},
    {CIndex::const_log2_P6, 92, 4, bitsOf(3.3218527209854813)},
    {CIndex::const_log2_P7, 96, 4, bitsOf(1.442695040888962)},
    {CIndex::const_log2_P8, 100, 4, bitsOf(2.644801992527609e-18)},
    {CIndex::const_log2_C0, 104, 4, bitsOf(0.021170431309196807)},
    {CIndex::const_log2_C1, 108, 4, bitsOf(0.2941879386788543)},
    {CIndex::const_log2_C2, 112, 4, bitsOf(1.391992654940989)},
    {CIndex::const_log2_C3, 116, 4, bitsOf(2.9236172140456658)},
    {CIndex::const_log2_C4, 120, 4, bitsOf(2.802532847786378)},
    {CIndex::const_log2_C5, 124, 4, bitsOf(1.0)},
    {CIndex::const_cvt_epi64_epi32, 128, 1, 0x0000000200000000},
    {CIndex::const_cvt_epi64_epi32 + 1, 129, 1, 0x0000000600000004},
    {CIndex::const_cvt_epi64_epi32 + 2, 130, 2, 0},
    {CIndex::const_cdf_norm_RT2PI, 132, 4, bitsOf(2.5066282746310002)},
    {CIndex::const_cdf_norm_SPLIT, 136, 4, bitsOf(7.07106781186547)},
    {CIndex::const_cdf_norm_N0, 140, 4, bitsOf(220.206867912376)},
    {CIndex::const_cdf_norm_N1, 144, 4, bitsOf(221.213596169931)},
    {CIndex::const_cdf_norm_N2, 148, 4, bitsOf(112.079291497871)},
    {CIndex::const_cdf_norm_N3, 152, 4, bitsOf(33.912866078383)},
    {CIndex::const_cdf_norm_N4, 156, 4, bitsOf(6.37396220353165)},
    {CIndex::const_cdf_norm_N5, 160, 4, bitsOf(0.700383064443688)},
    {CIndex::const_cdf_norm_N6, 164, 4, bitsOf(0.0352624965998911)},
    {CIndex::const_cdf_norm_M0, 168, 4, bitsOf(440.413735824752)},
    {CIndex::const_cdf_norm_M1, 172, 4, bitsOf(793.826512519948)},
    {CIndex::const_cdf_norm_M2, 176, 4, bitsOf(637.333633378831)},
    {CIndex::const_cdf_norm_M3, 180, 4, bitsOf(296.564248779674)},
    {CIndex::const_cdf_norm_M4, 184, 4, bitsOf(86.7807322029461)},
    {CIndex::const_cdf_norm_M5, 188, 4, bitsOf(16.064177579207)},
    {CIndex::const_cdf_norm_M6, 192, 4, bitsOf(1.75566716318264)},
    {CIndex::const_cdf_norm_M7, 196, 4, bitsOf(0.0883883476483184)},
    {CIndex::const_cdf_norm_37, 200, 4, bitsOf(37.0)},
    {CIndex::const_cdf_norm_13o20, 204, 4, bitsOf(0.65)},
    {CIndex::const_cdf_norm_4, 208, 4, bitsOf(4.0)},
    {CIndex::const_cdf_norm_3, 212, 4, bitsOf(3.0)},
    {CIndex::const_cdf_norm_2, 216, 4, bitsOf(2.0)},
    {CIndex::const_cdf_norm_1, 220, 4, bitsOf(1.0)},
    {CIndex::const_cdf_norm_LOG2OFEd2, 224, 4, bitsOf(0.7213475204444817)},
};

}  // namespace

TEST(ConstantMemory, FixedBlockHoldsEveryEntryWithItsExactBits) {
    Constants c = recordingStart();
    ASSERT_EQ(c.values.size(), 228u);
    EXPECT_EQ(CIndex::const_end_index, 228u);
    uint64_t covered = 0;
    for (const FixedEntry& e : fixedTable) {
        EXPECT_EQ(e.index, e.entry);
        for (uint64_t k = 0; k < e.count; ++k)
            EXPECT_EQ(c.values[e.entry + k], e.bits) << "entry " << e.entry + k;
        covered += e.count;
    }
    EXPECT_EQ(covered, 228u);
}

TEST(ConstantMemory, FixedBlockReadAsKernelsReadIt) {
    Constants c = recordingStart();
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.values.data());
    double d;
    std::memcpy(&d, bytes + 0x40, 8);
    EXPECT_EQ(d, 1.0);
    // At 0x400 the AVX2 logarithm reads eight 32-bit lane indices.
    int32_t perm[8];
    std::memcpy(perm, bytes + 0x400, sizeof perm);
    EXPECT_EQ(std::vector<int32_t>(perm, perm + 8), (std::vector<int32_t>{0, 2, 4, 6, 0, 0, 0, 0}));
    std::memcpy(&d, bytes + 0x700, 8);
    EXPECT_EQ(d, M_LOG2E / 2);
    std::memcpy(&d, bytes + 0x718, 8);  // last entry of the block
    EXPECT_EQ(d, 0.7213475204444817);
}

TEST(ConstantMemory, ZeroOfEveryKindFindsEntryZero) {
    Constants c = recordingStart();
    EXPECT_EQ(find(c, 0.0), 0u);
    EXPECT_EQ(find(c, false), 0u);
    EXPECT_EQ(find(c, 0L), 0u);
    EXPECT_EQ(findMask(c, 0UL), 0u);
    EXPECT_EQ(c.values.size(), 228u);
}

TEST(ConstantMemory, SignedZerosAreDistinctEntries) {
    Constants c = recordingStart();
    EXPECT_EQ(find(c, -0.0), 228u);
    EXPECT_EQ(find(c, -0.0), 228u);
    EXPECT_EQ(c.values[228], bitsOf(-0.0));
    // Both zeros share bucket 0, which now remembers -0.0: +0.0 is stored again.
    EXPECT_EQ(find(c, 0.0), 229u);
    EXPECT_EQ(c.values[229], 0u);
    EXPECT_EQ(c.values.size(), 230u);
}

TEST(ConstantMemory, ValuesAreStoredOnceByValue) {
    Constants c = recordingStart();
    const double quietNan = std::numeric_limits<double>::quiet_NaN();
    const double payloadNan = std::bit_cast<double>(uint64_t(0x7ff8000000000123));
    // The fixed block's 1.0 is not indexed: the first request stores it.
    const double samples[] = {1.0, 2.5, -3.75, 1e-300, std::numeric_limits<double>::infinity(), quietNan, payloadNan};
    std::vector<uint64_t> first;
    for (double v : samples) first.push_back(find(c, v));
    for (size_t k = 0; k < first.size(); ++k) EXPECT_EQ(first[k], 228 + k);
    for (size_t k = 0; k < first.size(); ++k) {
        EXPECT_EQ(find(c, samples[k]), first[k]) << samples[k];
        EXPECT_EQ(c.values[first[k]], bitsOf(samples[k]));
    }
    EXPECT_EQ(find(c, 7L), 235u);
    EXPECT_EQ(find(c, 7L), 235u);
    EXPECT_EQ(find(c, -7L), 236u);
    EXPECT_EQ(c.values[236], uint64_t(-7L));
    EXPECT_EQ(c.values.size(), 237u);
}

TEST(ConstantMemory, MasksOfBoolsAndUnsignedValues) {
    Constants c = recordingStart();
    const uint64_t t = find(c, true);
    EXPECT_EQ(t, 228u);
    EXPECT_EQ(c.values[t], ~uint64_t(0));
    EXPECT_EQ(find(c, true), t);
    const uint64_t five = findMask(c, 5UL);
    EXPECT_EQ(c.values[five], ~uint64_t(0));
    EXPECT_EQ(findMask(c, 7UL), five);
    EXPECT_EQ(findMask(c, 9UL, false), five) << "the unsigned form ignores the caller's flag";
}

TEST(ConstantMemory, LookupOffAppendsEvenKnownValues) {
    Constants c = recordingStart();
    const uint64_t a = find(c, 2.5);
    EXPECT_EQ(find(c, 2.5, false), a + 1);
    EXPECT_EQ(find(c, 2.5), a) << "an append without lookup leaves the index as it was";
    c.dedupe = 0;
    EXPECT_EQ(find(c, 2.5), a + 2);
    EXPECT_EQ(findMask(c, 1UL), a + 3);
}

TEST(ConstantMemory, ABucketRemembersOnlyTheLastValue) {
    Constants c = recordingStart();
    // Integers hash to their low 16 bits: 1 and 65537 share bucket 1.
    const uint64_t one = find(c, 1L);
    const uint64_t other = find(c, 65537L);
    EXPECT_NE(one, other);
    EXPECT_EQ(find(c, 1L), other + 1);
    EXPECT_EQ(find(c, 1L), other + 1);
}

TEST(ConstantMemory, DoublesAreBucketedByTheLibraryByteHash) {
    // The bucket of a double is the byte hash with seed 0xc70f6907, modulo 65536. Find
    // a value that shares the bucket of 1.5 and one that does not, and watch the index.
    auto bucket = [](double v) { return std::_Hash_bytes(&v, sizeof v, 0xc70f6907) % 65536; };
    double same = 0, apart = 0;
    for (int k = 1; same == 0; ++k)
        if (bucket(1.5 + k) == bucket(1.5)) same = 1.5 + k;
    for (int k = 1; apart == 0; ++k)
        if (bucket(1.5 + k) != bucket(1.5)) apart = 1.5 + k;

    Constants c = recordingStart();
    const uint64_t x = find(c, 1.5);
    find(c, apart);
    EXPECT_EQ(find(c, 1.5), x);
    find(c, same);
    EXPECT_GT(find(c, 1.5), x) << "a colliding value evicts 1.5 from its bucket";
}

TEST(ConstantMemory, RecordingStartForgetsEarlierConstants) {
    Constants c = recordingStart();
    find(c, 2.5);
    find(c, 3.5);
    c.writeFixedBlock();
    EXPECT_EQ(c.values.size(), 228u);
    EXPECT_EQ(find(c, 3.5), 228u);
}

TEST(ConstantMemory, RawEntriesBypassTheIndex) {
    Constants c = recordingStart();
    EXPECT_EQ(c.append(bitsOf(3.0)), 228u);
    EXPECT_EQ(find(c, 3.0), 229u);
}

TEST(ConstantMemory, LookupBeforeTheFixedBlockStaysInBounds) {
    Constants c;  // no entry 0 yet for an empty bucket to name
    EXPECT_EQ(find(c, 0.0), 0u);
    EXPECT_EQ(find(c, 0.0), 0u);
    EXPECT_EQ(find(c, 1L), 1u);
    EXPECT_EQ(c.values.size(), 2u);
}
