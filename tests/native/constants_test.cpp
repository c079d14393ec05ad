/*
 * Tests the constant pool that recorded kernels read. Recording start writes a fixed block of 264
 * words, and constIndex then finds or appends values of double, long, unsigned long and bool. It
 * deduplicates through a hash index with one remembered entry per bucket, so a colliding value or
 * an append without lookup can store a value twice. The tests check exact stored bits, byte
 * offsets as kernels read them, and bucket behaviour against the library hash.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "core/recording/constants.h"
#include "qivo.h"

using qivo::Constants;
using qivo::constIndex;

namespace {

// Comparing raw bits instead of doubles keeps -0.0 apart from 0.0 and lets NaNs compare equal to
// themselves.
uint64_t bitsOf(double d) { return std::bit_cast<uint64_t>(d); }

// Every test that expects fresh entries at 264 starts here, because the fixed block fills words 0
// to 263.
Constants recordingStart() {
    Constants c;
    c.writeFixedBlock();
    return c;
}

// The overloads pick constIndex's type from the argument, so 0.0, 0L and false each take their own
// encoding path.
uint64_t find(Constants& c, double v, bool lookup = true) { return constIndex<double>(c, &v, lookup); }
uint64_t find(Constants& c, long v, bool lookup = true) { return constIndex<long>(c, &v, lookup); }
// Named apart from find because an unsigned value is stored as a mask, not as its own bits.
uint64_t findMask(Constants& c, unsigned long v, bool lookup = true) { return constIndex<unsigned long>(c, &v, lookup); }
uint64_t find(Constants& c, bool v, bool lookup = true) { return constIndex<bool>(c, &v, lookup); }

// Describes a run of count identical 64-bit words starting at word entry, each holding bits.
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
    {CIndex::const_log2_sqrt_half, 64, 4, bitsOf(0.7071067811865476)},
    {CIndex::const_log2_offset, 68, 4, bitsOf(1.0) - bitsOf(0.7071067811865476)},
    {CIndex::const_log2_S1, 72, 4, bitsOf(0.666666666666667)},
    {CIndex::const_log2_S2, 76, 4, bitsOf(0.39999999999899444)},
    {CIndex::const_log2_S3, 80, 4, bitsOf(0.2857142862600327)},
    {CIndex::const_log2_S4, 84, 4, bitsOf(0.22222211130259878)},
    {CIndex::const_log2_S5, 88, 4, bitsOf(0.18182889455674947)},
    {CIndex::const_log2_S6, 92, 4, bitsOf(0.15331710618210773)},
    {CIndex::const_log2_S7, 96, 4, bitsOf(0.14616585424888623)},
    {CIndex::const_log2_2e_hi, 100, 4, bitsOf(2.8853900817779268)},
    {CIndex::const_log2_2e_lo, 104, 4, bitsOf(4.0710547481862066e-17)},
    {CIndex::const_log2_e, 108, 4, bitsOf(1.4426950408889634)},
    {CIndex::const_cdf_norm_LN2, 112, 4, bitsOf(0.6931471805599453)},
    {CIndex::const_cdf_norm_K, 116, 4, bitsOf(5.0)},
    {CIndex::const_cdf_norm_SQRT2, 120, 4, bitsOf(1.4142135623730951)},
    {CIndex::const_cdf_norm_RSQRT2PI, 124, 4, bitsOf(0.3989422804014327)},
    {CIndex::const_cvt_epi64_epi32, 128, 1, 0x0000000200000000},
    {CIndex::const_cvt_epi64_epi32 + 1, 129, 1, 0x0000000600000004},
    {CIndex::const_cvt_epi64_epi32 + 2, 130, 2, 0},
    {CIndex::const_cdf_norm_LOG2OFEd2_lo, 132, 4, bitsOf(1.0177636870465517e-17)},
    {CIndex::const_cdf_norm_40, 136, 4, bitsOf(40.0)},
    {CIndex::const_cdf_norm_27, 140, 4, bitsOf(27.0)},
    {CIndex::const_cdf_norm_512, 144, 4, bitsOf(512.0)},
    {CIndex::const_cdf_norm_2M512, 148, 4, bitsOf(0x1p-512)},
    {CIndex::const_cdf_norm_half, 152, 4, bitsOf(0.5)},
    {CIndex::const_cdf_norm_P[0], 156, 4, bitsOf(0.12082092649483722)},
    {CIndex::const_cdf_norm_P[1], 160, 4, bitsOf(-0.19087334011545493)},
    {CIndex::const_cdf_norm_P[2], 164, 4, bitsOf(0.1866796319371719)},
    {CIndex::const_cdf_norm_P[3], 168, 4, bitsOf(-0.1390309705982508)},
    {CIndex::const_cdf_norm_P[4], 172, 4, bitsOf(0.08187192162627986)},
    {CIndex::const_cdf_norm_P[5], 176, 4, bitsOf(-0.037473060296690584)},
    {CIndex::const_cdf_norm_P[6], 180, 4, bitsOf(0.012294505461147959)},
    {CIndex::const_cdf_norm_P[7], 184, 4, bitsOf(-0.0020856540803266)},
    {CIndex::const_cdf_norm_P[8], 188, 4, bitsOf(-0.00037561105758269456)},
    {CIndex::const_cdf_norm_P[9], 192, 4, bitsOf(0.00033101085200919477)},
    {CIndex::const_cdf_norm_P[10], 196, 4, bitsOf(-4.812149234334332e-05)},
    {CIndex::const_cdf_norm_P[11], 200, 4, bitsOf(-2.8089747333530263e-05)},
    {CIndex::const_cdf_norm_P[12], 204, 4, bitsOf(1.134196951803784e-05)},
    {CIndex::const_cdf_norm_4, 208, 4, bitsOf(4.0)},
    {CIndex::const_cdf_norm_P[13], 212, 4, bitsOf(1.9980820138345437e-06)},
    {CIndex::const_cdf_norm_2, 216, 4, bitsOf(2.0)},
    {CIndex::const_cdf_norm_P[14], 220, 4, bitsOf(-1.8165398105596422e-06)},
    {CIndex::const_cdf_norm_LOG2OFEd2, 224, 4, bitsOf(0.7213475204444817)},
    {CIndex::const_cdf_norm_P[15], 228, 4, bitsOf(-1.358977728579269e-07)},
    {CIndex::const_cdf_norm_P[16], 232, 4, bitsOf(2.8164000199135066e-07)},
    {CIndex::const_cdf_norm_P[17], 236, 4, bitsOf(1.4874784410609637e-08)},
    {CIndex::const_cdf_norm_P[18], 240, 4, bitsOf(-4.321461416558129e-08)},
    {CIndex::const_cdf_norm_P[19], 244, 4, bitsOf(-4.046470888010164e-09)},
    {CIndex::const_cdf_norm_P[20], 248, 4, bitsOf(5.226767783021848e-09)},
    {CIndex::const_cdf_norm_P[21], 252, 4, bitsOf(8.858185862219861e-10)},
    {CIndex::const_cdf_norm_P[22], 256, 4, bitsOf(-1.7626105264254949e-10)},
    {CIndex::const_exp_floor, 260, 4, bitsOf(-1100.0)},
};

}  // namespace

// The counts must add up to 264, so every word of the block is checked against the table at least
// once.
TEST(ConstantMemory, FixedBlockHoldsEveryEntryWithItsExactBits) {
    Constants c = recordingStart();
    ASSERT_EQ(c.values.size(), 264u);
    EXPECT_EQ(CIndex::const_end_index, 264u);
    uint64_t covered = 0;
    for (const FixedEntry& e : fixedTable) {
        EXPECT_EQ(e.index, e.entry);
        for (uint64_t k = 0; k < e.count; ++k)
            EXPECT_EQ(c.values[e.entry + k], e.bits) << "entry " << e.entry + k;
        covered += e.count;
    }
    EXPECT_EQ(covered, 264u);
}

// Offsets are in bytes, so 0x40 / 8 = word 8, the first copy of 1.0.
TEST(ConstantMemory, FixedBlockReadAsKernelsReadIt) {
    Constants c = recordingStart();
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.values.data());
    double d;
    std::memcpy(&d, bytes + 0x40, 8);
    EXPECT_EQ(d, 1.0);
    // At 0x400 the AVX2 logarithm reads eight 32-bit lane indices.
    int32_t perm[8];
    // 0x400 / 8 = word 128. Read as little-endian 32-bit halves, word 128 (0x0000000200000000)
    // gives 0 then 2, and word 129 gives 4 then 6; words 130 and 131 are zero.
    std::memcpy(perm, bytes + 0x400, sizeof perm);
    EXPECT_EQ(std::vector<int32_t>(perm, perm + 8), (std::vector<int32_t>{0, 2, 4, 6, 0, 0, 0, 0}));
    // 0x700 / 8 = word 224, the first of the four copies of const_cdf_norm_LOG2OFEd2.
    std::memcpy(&d, bytes + 0x700, 8);
    EXPECT_EQ(d, M_LOG2E / 2);
    // 0x718 / 8 = word 227, the fourth of those copies.
    std::memcpy(&d, bytes + 0x718, 8);  // last entry of the block
    EXPECT_EQ(d, 0.7213475204444817);
}

TEST(ConstantMemory, ZeroOfEveryKindFindsEntryZero) {
    Constants c = recordingStart();
    EXPECT_EQ(find(c, 0.0), 0u);
    EXPECT_EQ(find(c, false), 0u);
    EXPECT_EQ(find(c, 0L), 0u);
    EXPECT_EQ(findMask(c, 0UL), 0u);
    // No request grew the pool, so all four zeros matched word 0 rather than being appended.
    EXPECT_EQ(c.values.size(), 264u);
}

TEST(ConstantMemory, SignedZerosAreDistinctEntries) {
    Constants c = recordingStart();
    // -0.0 has different bits from word 0, so it gets the first free word; the repeat finds it
    // through its bucket.
    EXPECT_EQ(find(c, -0.0), 264u);
    EXPECT_EQ(find(c, -0.0), 264u);
    EXPECT_EQ(c.values[264], bitsOf(-0.0));
    // Both zeros share bucket 0, which now remembers -0.0: +0.0 is stored again.
    EXPECT_EQ(find(c, 0.0), 265u);
    EXPECT_EQ(c.values[265], 0u);
    EXPECT_EQ(c.values.size(), 266u);
}

TEST(ConstantMemory, ValuesAreStoredOnceByValue) {
    Constants c = recordingStart();
    const double quietNan = std::numeric_limits<double>::quiet_NaN();
    const double payloadNan = std::bit_cast<double>(uint64_t(0x7ff8000000000123));
    // The fixed block's 1.0 is not indexed: the first request stores it.
    const double samples[] = {1.0, 2.5, -3.75, 1e-300, std::numeric_limits<double>::infinity(), quietNan, payloadNan};
    std::vector<uint64_t> first;
    for (double v : samples) first.push_back(find(c, v));
    // Seven samples in order take words 264 to 270, including two NaNs with different bits.
    for (size_t k = 0; k < first.size(); ++k) EXPECT_EQ(first[k], 264 + k);
    for (size_t k = 0; k < first.size(); ++k) {
        EXPECT_EQ(find(c, samples[k]), first[k]) << samples[k];
        EXPECT_EQ(c.values[first[k]], bitsOf(samples[k]));
    }
    // Integers continue after the doubles: 7L goes to 271 and is found again, and -7L is a new
    // word holding its two's-complement bits.
    EXPECT_EQ(find(c, 7L), 271u);
    EXPECT_EQ(find(c, 7L), 271u);
    EXPECT_EQ(find(c, -7L), 272u);
    EXPECT_EQ(c.values[272], uint64_t(-7L));
    EXPECT_EQ(c.values.size(), 273u);
}

TEST(ConstantMemory, MasksOfBoolsAndUnsignedValues) {
    Constants c = recordingStart();
    const uint64_t t = find(c, true);
    EXPECT_EQ(t, 264u);
    // true is stored as all-ones, not as 1.
    EXPECT_EQ(c.values[t], ~uint64_t(0));
    EXPECT_EQ(find(c, true), t);
    const uint64_t five = findMask(c, 5UL);
    // Any nonzero unsigned value becomes the same all-ones mask, so 5, 7 and 9 all resolve to one
    // word.
    EXPECT_EQ(c.values[five], ~uint64_t(0));
    EXPECT_EQ(findMask(c, 7UL), five);
    EXPECT_EQ(findMask(c, 9UL, false), five) << "the unsigned form ignores the caller's flag";
}

TEST(ConstantMemory, LookupOffAppendsEvenKnownValues) {
    Constants c = recordingStart();
    const uint64_t a = find(c, 2.5);
    // With lookup off the value is appended again at a+1, even though 2.5 is known.
    EXPECT_EQ(find(c, 2.5, false), a + 1);
    EXPECT_EQ(find(c, 2.5), a) << "an append without lookup leaves the index as it was";
    c.dedupe = 0;
    // Setting dedupe to 0 turns lookup off even when the caller asks for it, for doubles and masks
    // alike: a+2, then a+3.
    EXPECT_EQ(find(c, 2.5), a + 2);
    EXPECT_EQ(findMask(c, 1UL), a + 3);
}

TEST(ConstantMemory, ABucketRemembersOnlyTheLastValue) {
    Constants c = recordingStart();
    // Integers hash to their low 16 bits: 1 and 65537 share bucket 1.
    const uint64_t one = find(c, 1L);
    const uint64_t other = find(c, 65537L);
    EXPECT_NE(one, other);
    // Bucket 1 now holds 65537, so 1 is appended at other+1; the second call finds that new entry.
    EXPECT_EQ(find(c, 1L), other + 1);
    EXPECT_EQ(find(c, 1L), other + 1);
}

TEST(ConstantMemory, DoublesAreBucketedByTheLibraryByteHash) {
    // The bucket of a double is the byte hash with seed 0xc70f6907, modulo 65536. Find
    // a value that shares the bucket of 1.5 and one that does not, and watch the index.
    auto bucket = [](double v) { return std::_Hash_bytes(&v, sizeof v, 0xc70f6907) % 65536; };
    double same = 0, apart = 0;
    // Tries 2.5, 3.5, and so on until one lands in 1.5's bucket; the next loop finds the first
    // that does not.
    for (int k = 1; same == 0; ++k)
        if (bucket(1.5 + k) == bucket(1.5)) same = 1.5 + k;
    for (int k = 1; apart == 0; ++k)
        if (bucket(1.5 + k) != bucket(1.5)) apart = 1.5 + k;

    Constants c = recordingStart();
    const uint64_t x = find(c, 1.5);
    find(c, apart);
    // A value in another bucket leaves 1.5's entry in place.
    EXPECT_EQ(find(c, 1.5), x);
    find(c, same);
    EXPECT_GT(find(c, 1.5), x) << "a colliding value evicts 1.5 from its bucket";
}

TEST(ConstantMemory, DoubleBucketsAreThoseOfTheLibraryHash) {
    // Special values, then bit patterns spread over every exponent and payload.
    std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 1.5, 0.1, 1e-300, 5e-324, -5e-324,
                                  std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                                  std::bit_cast<double>(uint64_t(0xfff8000000000123))};
    // A fixed-seed linear congruential step gives 100000 repeatable bit patterns, covering NaN
    // payloads and subnormals.
    uint64_t bits = 0x0123456789abcdef;
    for (int k = 0; k < 100000; ++k) {
        bits = bits * 6364136223846793005u + 1442695040888963407u;
        values.push_back(std::bit_cast<double>(bits));
    }
    // Quarter steps from -250 to 250 add exact small values, with and without fractions.
    for (int k = -1000; k <= 1000; ++k) values.push_back(k * 0.25);
    for (double v : values)
        ASSERT_EQ(qivo::doubleBucket(bitsOf(v)), std::hash<double>{}(v) % Constants::bucketCount)
            << std::hex << bitsOf(v);
}

TEST(ConstantMemory, RecordingStartForgetsEarlierConstants) {
    Constants c = recordingStart();
    find(c, 2.5);
    find(c, 3.5);
    // Rewriting the fixed block cuts the pool back to 264 words and forgets the index, so 3.5
    // takes word 264 again.
    c.writeFixedBlock();
    EXPECT_EQ(c.values.size(), 264u);
    EXPECT_EQ(find(c, 3.5), 264u);
}

TEST(ConstantMemory, RawEntriesBypassTheIndex) {
    Constants c = recordingStart();
    // append stores raw bits without entering them in the index, so the later find of 3.0 appends
    // a second copy at 265.
    EXPECT_EQ(c.append(bitsOf(3.0)), 264u);
    EXPECT_EQ(find(c, 3.0), 265u);
}

TEST(ConstantMemory, LookupBeforeTheFixedBlockStaysInBounds) {
    // The test checks that a lookup into an empty bucket does not name word 0 before word 0
    // exists.
    Constants c;  // no entry 0 yet for an empty bucket to name
    EXPECT_EQ(find(c, 0.0), 0u);
    EXPECT_EQ(find(c, 0.0), 0u);
    EXPECT_EQ(find(c, 1L), 1u);
    // Two words after both requests: 0.0 at word 0, found again by the repeat, and 1L at word 1.
    EXPECT_EQ(c.values.size(), 2u);
}
