// The exported four-lane math functions: each lane agrees bit for bit with the system
// math library (or with the rounding it names), lanes never mix, and the rounding
// functions treat the current rounding mode and the inexact flag as their names say.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "qivo.h"
#include "support/cpu.h"
#include "support/reference.h"

using namespace qivo::test;

namespace {

using V = std::array<double, 4>;
using Fn1 = __m256d (*)(__m256d);
using Fn2 = __m256d (*)(__m256d, __m256d);

// The functions take and return ymm registers: call them from AVX-enabled code.
__attribute__((target("avx2,fma"), noinline)) V call(Fn1 f, const V& a) {
    // The four lanes are loaded and stored unaligned, so a plain std::array with no 32-byte
    // alignment can be passed in and receive the result.
    V r;
    _mm256_storeu_pd(r.data(), f(_mm256_loadu_pd(a.data())));
    return r;
}
// This is the two-argument form: a and b go in as separate registers. Lane l of the result is
// compared only with the library call on a[l] and b[l].
__attribute__((target("avx2,fma"), noinline)) V call(Fn2 f, const V& a, const V& b) {
    V r;
    _mm256_storeu_pd(r.data(), f(_mm256_loadu_pd(a.data()), _mm256_loadu_pd(b.data())));
    return r;
}

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The tests compare this value by its bits wherever it appears, so a function must give back the
// same NaN bits the library gives, not just any NaN.
const double kNegPayloadNaN = std::bit_cast<double>(uint64_t(0xFFF8000000012345));

// Lane values: zeros, subnormals, infinities, NaNs, large and small magnitudes and the
// interesting points of the functions' domains.
std::vector<double> laneValues() {
    // The fixed values come first. Then come 400 raw random bit patterns and 400 values drawn from
    // [-4, 4), so a failing lane can be traced to a named input when it falls in the fixed part.
    std::vector<double> v = {0.0,   -0.0,   5e-324, -2.5e-310, 2.2250738585072014e-308, kInf, -kInf, kNaN,
                             kNegPayloadNaN, 0.3, -1.7, 2.5, 1e-3, -1e-3, 1.0, -1.0, 0.5, -0.5, 0.9999999999999999,
                             1.0000000000000002, 2.0, 3.0, 10.0, 100.0, 709.7, 710.0, -745.2, -746.0, 1e300, -1e300,
                             1e-300, 1e22, -1e22, 3.141592653589793, 1.5707963267948966, 4503599627370497.0, 37.5,
                             -37.5, 27.0, -8.0};
    // The fixed seed makes every run draw the same values, so a failure seen once comes back on
    // the next run.
    std::mt19937_64 rng(20240601);
    // Bit-casting raw 64-bit words reaches every exponent, so subnormals, infinities and NaNs with
    // assorted payloads turn up among these lanes.
    for (int i = 0; i < 400; ++i) v.push_back(std::bit_cast<double>(rng()));
    std::uniform_real_distribution<double> near(-4.0, 4.0);
    for (int i = 0; i < 400; ++i) v.push_back(near(rng));
    while (v.size() % 4) v.push_back(0.75);
    // The list was padded with 0.75 up to a multiple of four, so lanes() at the last step of i
    // never reads past the end.
    return v;
}

// The four values start at index i. Callers step i by 4 over a vector whose size is a multiple of
// four.
V lanes(const std::vector<double>& v, std::size_t i) { return {v[i], v[i + 1], v[i + 2], v[i + 3]}; }

// The check compares bit patterns, not values: 0.0 against -0.0, or two NaNs with different bits,
// count as mismatches, while a NaN matches a NaN with identical bits. When b is given, the failing
// lane's second operand is added to the message.
void expectLanes(const V& got, const V& want, const char* what, const V& a, const V* b = nullptr) {
    for (int l = 0; l < 4; ++l)
        EXPECT_EQ(bits(got[l]), bits(want[l])) << what << " lane " << l << " of (" << a[0] << ", " << a[1] << ", "
                                               << a[2] << ", " << a[3] << ")"
                                               << (b ? " with second lane " + std::to_string((*b)[l]) : std::string())
                                               << ": got " << got[l] << ", want " << want[l];
}

// Each entry pairs an exported vector function with the scalar library function it must match,
// plus a name for the failure messages.
struct Lib1 {
    const char* name;
    Fn1 vec;
    double (*lib)(double);
};
struct Lib2 {
    const char* name;
    Fn2 vec;
    double (*lib)(double, double);
};

// Token pasting builds the exported symbol from the library name: L1(cos) pairs CQIV_mm256_cos_pd
// with ::cos. The pointer type double (*)(double) selects the double overload.
#define L1(f) Lib1{#f, &CQIV_mm256_##f##_pd, &::f}
#define L2(f) Lib2{#f, &CQIV_mm256_##f##_pd, &::f}

// Every entry is checked against every lane value, NaN bit patterns included, because expectLanes
// compares bits.
const Lib1 kLib1[] = {L1(cos),   L1(sin),   L1(tan),  L1(acos),  L1(asin),  L1(atan), L1(cosh),  L1(sinh),
                      L1(tanh),  L1(acosh), L1(asinh), L1(atanh), L1(exp),   L1(exp2), L1(expm1), L1(log),
                      L1(log10), L1(log2),  L1(log1p), L1(erf),   L1(erfc),  L1(cbrt)};
const Lib2 kLib2[] = {L2(atan2), L2(pow), L2(fmod)};

}  // namespace

TEST(VectorMath, LibraryFunctionsAgreeWithTheLibraryLaneByLane) {
    QIVO_REQUIRE_CPU(false);
    const std::vector<double> v = laneValues();
    for (const Lib1& f : kLib1)
        for (std::size_t i = 0; i < v.size(); i += 4) {
            const V a = lanes(v, i);
            V want;
            // Each expected lane is one scalar call on that lane's value alone, so any leak
            // between lanes in the vector result shows up as a mismatch.
            for (int l = 0; l < 4; ++l) want[l] = opaque(f.lib)(a[l]);
            expectLanes(call(f.vec, a), want, f.name, a);
        }
    // Second arguments from a rotated copy, so every pair of value classes meets.
    for (const Lib2& f : kLib2)
        for (std::size_t shift = 1; shift < 48; shift += 3)
            for (std::size_t i = 0; i < v.size(); i += 4) {
                const V a = lanes(v, i);
                V b;
                // b[l] is taken shift places after a[l], wrapping at the end. With i = 0, l = 2
                // and shift = 4, b[2] is v[6]. The shifts run 1, 4, …, 46, which is sixteen
                // partners for each value.
                for (int l = 0; l < 4; ++l) b[l] = v[(i + l + shift) % v.size()];
                V want;
                for (int l = 0; l < 4; ++l) want[l] = opaque(f.lib)(a[l], b[l]);
                expectLanes(call(f.vec, a, b), want, f.name, a, &b);
            }
}

TEST(VectorMath, LanesNeverMix) {
    QIVO_REQUIRE_CPU(false);
    // The base is 2 in every lane and the exponents 0 to 3 differ, so a result taken from the
    // wrong lane breaks the expected 1, 2, 4, 8.
    EXPECT_EQ(call(&CQIV_mm256_pow_pd, V{2, 2, 2, 2}, V{0, 1, 2, 3}), (V{1, 2, 4, 8}));
    // The lanes hit four cases of log: e gives about 1, 1 gives exactly 0, -2 gives NaN and 0
    // gives -infinity.
    const V l = call(&CQIV_mm256_log_pd, V{std::exp(1.0), 1.0, -2.0, 0.0});
    // Lane 0 is compared with the library result, not with 1.0, because e rounded to a double need
    // not make log return exactly 1.
    EXPECT_EQ(l[0], opaque(&::log)(std::exp(1.0)));
    EXPECT_EQ(l[1], 0.0);
    EXPECT_TRUE(std::isnan(l[2]));
    EXPECT_EQ(l[3], -kInf);
}

// Each lane is one library call, lane 0 first: the last lane that sets errno decides it.
TEST(VectorMath, LibraryIsCalledInLaneOrder) {
    QIVO_REQUIRE_CPU(false);
    // errno is cleared so that only this call sets it. log of -1 sets EDOM and log of 0 sets
    // ERANGE, and the later lanes 2.0 and 3.0 set nothing, so the final value names whichever of
    // the first two lanes ran last.
    errno = 0;
    call(&CQIV_mm256_log_pd, V{-1.0, 0.0, 2.0, 3.0});  // EDOM, then ERANGE
    EXPECT_EQ(errno, ERANGE);
    errno = 0;
    call(&CQIV_mm256_log_pd, V{0.0, -1.0, 2.0, 3.0});  // ERANGE, then EDOM
    EXPECT_EQ(errno, EDOM);
}

namespace {

std::vector<double> roundingValues() {
    // Halves test ties. 0.49999999999999994 is the largest double below 0.5. The values near
    // 4503599627370496 (2^52) sit where doubles stop having a fraction bit, so rounding must
    // return them unchanged.
    std::vector<double> v = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
                             0.3, -0.3, 1.0, -1.0, 5e-324, -5e-324, 2.2250738585072014e-308, 4503599627370495.5,
                             -4503599627370495.5, 4503599627370496.0, 4503599627370497.0, 9007199254740993.0,
                             2251799813685247.75, 1e300, -1e300, kInf, -kInf, kNaN, kNegPayloadNaN, 0.9999999999999999,
                             -0.9999999999999999, 123456.5};
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200; ++i) v.push_back(std::bit_cast<double>(rng()));
    std::uniform_int_distribution<int64_t> ints(-1000000, 1000000);
    // An integer divided by 4 is exact, so about a quarter of these are whole, a quarter are .5
    // ties and half end in .25 or .75.
    for (int i = 0; i < 200; ++i) v.push_back(double(ints(rng)) / 4);  // quarters and halves
    std::uniform_real_distribution<double> near(-10.0, 10.0);
    for (int i = 0; i < 200; ++i) v.push_back(near(rng));
    while (v.size() % 4) v.push_back(0.25);
    return v;
}

}  // namespace

// trunc, floor, ceil and round by their own rule; nearbyint and rint in every rounding mode.
TEST(VectorMath, RoundingFunctionsAgreeWithTheLibrary) {
    QIVO_REQUIRE_CPU(false);
    const std::vector<double> v = roundingValues();
    const Lib1 fixed[] = {L1(trunc), L1(floor), L1(ceil), L1(round)};
    const Lib1 moded[] = {L1(nearbyint), L1(rint)};
    for (std::size_t i = 0; i < v.size(); i += 4) {
        const V a = lanes(v, i);
        for (const Lib1& f : fixed) {
            V want;
            for (int l = 0; l < 4; ++l) want[l] = opaque(f.lib)(a[l]);
            expectLanes(call(f.vec, a), want, f.name, a);
        }
        // nearbyint and rint follow the current mode, so their expected lanes are recomputed
        // inside each mode.
        for (int mode : {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
            // The ASSERT stops the test if the mode cannot be set, so expected values are never
            // computed under a mode other than the one named.
            ASSERT_EQ(std::fesetround(mode), 0);
            for (const Lib1& f : moded) {
                V want;
                for (int l = 0; l < 4; ++l) want[l] = opaque(f.lib)(a[l]);
                const V got = call(f.vec, a);
                // The mode goes back to nearest before the lanes are checked and reported, then is
                // set again before the next function's expected values.
                std::fesetround(FE_TONEAREST);
                expectLanes(got, want, f.name, a);
                ASSERT_EQ(std::fesetround(mode), 0);
            }
            // Round-to-nearest is restored before the next mode starts and after the last one.
            std::fesetround(FE_TONEAREST);
        }
    }
}

TEST(VectorMath, RoundHalvesGoAwayFromZero) {
    QIVO_REQUIRE_CPU(false);
    // -0.3 rounds to -0.0, but EXPECT_EQ treats -0.0 and 0.0 as equal, so the signbit checks below
    // tell the two zeros apart.
    const V r = call(&CQIV_mm256_round_pd, V{0.5, -2.5, 0.49999999999999994, -0.3});
    EXPECT_EQ(r, (V{1.0, -3.0, 0.0, -0.0}));
    EXPECT_TRUE(std::signbit(r[3]));
    EXPECT_FALSE(std::signbit(r[2]));
    // 2^52 + 1 has no fraction bits. Adding 0.5 to it rounds up to 2^52 + 2 under
    // round-to-nearest, so round must return the value untouched rather than take that path.
    const double big = 4503599627370497.0;  // 2^52 + 1
    EXPECT_EQ(call(&CQIV_mm256_round_pd, V{big, -big, 2.5, -0.5}), (V{big, -big, 3.0, -1.0}));
}

// rint raises the inexact flag where it rounds; nearbyint, trunc, floor and ceil never do.
TEST(VectorMath, InexactFlagOnlyFromRint) {
    QIVO_REQUIRE_CPU(false);
    // 2.5 and -0.3 need rounding; 7.0 and 1e300 are already integers. Toward zero or to nearest,
    // -0.3 gives -0.0, which expectLanes tells apart from 0.0 by bits.
    const V a{2.5, -0.3, 7.0, 1e300};
    struct Row {
        const char* name;
        Fn1 f;
        V want;
        bool inexact;
    };
    const Row rows[] = {
        {"rint", &CQIV_mm256_rint_pd, {2.0, -0.0, 7.0, 1e300}, true},
        {"nearbyint", &CQIV_mm256_nearbyint_pd, {2.0, -0.0, 7.0, 1e300}, false},
        {"trunc", &CQIV_mm256_trunc_pd, {2.0, -0.0, 7.0, 1e300}, false},
        {"floor", &CQIV_mm256_floor_pd, {2.0, -1.0, 7.0, 1e300}, false},
        {"ceil", &CQIV_mm256_ceil_pd, {3.0, -0.0, 7.0, 1e300}, false},
    };
    for (const Row& r : rows) {
        // Flags are cleared before each call and read straight after it, so only that function's
        // flags are counted and the checks that follow cannot add any.
        std::feclearexcept(FE_ALL_EXCEPT);
        const V got = call(r.f, a);
        const bool inexact = std::fetestexcept(FE_INEXACT) != 0;
        expectLanes(got, r.want, r.name, a);
        EXPECT_EQ(inexact, r.inexact) << r.name;
    }
    // Exact lanes raise nothing, even through rint.
    std::feclearexcept(FE_ALL_EXCEPT);
    call(&CQIV_mm256_rint_pd, V{2.0, -0.0, 7.0, 1e300});
    EXPECT_FALSE(std::fetestexcept(FE_INEXACT));
}

TEST(VectorMath, MinTakesTheOtherLaneWhereOneIsNaN) {
    QIVO_REQUIRE_CPU(false);
    // In lanes 0 and 1 only one operand is NaN. Lane 2 has zeros of opposite sign, and a's +0.0
    // must come back, which is checked by bits.
    const V got = call(&CQIV_mm256_min_pd, V{kNaN, 1, 0.0, 2}, V{3, kNaN, -0.0, 1});
    EXPECT_EQ(got[0], 3.0);
    EXPECT_EQ(got[1], 1.0);
    EXPECT_EQ(bits(got[2]), bits(0.0));
    EXPECT_EQ(got[3], 1.0);
    // Both NaN give b; equal lanes and opposite zeros give a; otherwise the smaller.
    const V both = call(&CQIV_mm256_min_pd, V{kNaN, -0.0, -kInf, 5}, V{kNegPayloadNaN, 0.0, kInf, 5});
    EXPECT_EQ(bits(both[0]), bits(kNegPayloadNaN));
    EXPECT_EQ(bits(both[1]), bits(-0.0));
    EXPECT_EQ(both[2], -kInf);
    EXPECT_EQ(both[3], 5.0);
    const std::vector<double> v = laneValues();
    for (std::size_t i = 0; i < v.size(); i += 4) {
        const V a = lanes(v, i);
        V b, want;
        for (int l = 0; l < 4; ++l) {
            // The partner sits at i + 4l + 7, wrapping at the end: offsets 7, 11, 15 and 19 past
            // i, so b never reuses a's own group of four.
            b[l] = v[(i + 4 * l + 7) % v.size()];
            // The expected value is a unless a is NaN or a > b. For a = 1 and b = NaN, a > b is
            // false, so the lane gives 1; for a = NaN it gives b, whatever b is.
            want[l] = !std::isnan(a[l]) && !(a[l] > b[l]) ? a[l] : b[l];
        }
        expectLanes(call(&CQIV_mm256_min_pd, a, b), want, "min", a, &b);
    }
}
