// Inline Exp2, Log2 and CDFNorm run from executable memory with the real fixed block of
// constant memory: dense random sweeps against long double references with the measured
// worst errors as bounds, the documented points, the IEEE special values, and bitwise
// agreement of the AVX2 and AVX-512 sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/emitters/inline_math.h"
#include "core/emitters/value_moves.h"
#include "core/recording/constants.h"
#include "support/bytes.h"
#include "support/cpu.h"
#include "support/kernel.h"
#include "support/reference.h"

using namespace qivo::emit;
using namespace qivo::test;

namespace {

enum class Fn { Exp2, Log2, CDFNorm };

struct Results {
    std::vector<double> out, aux;
};

template <bool Avx512>
Bytes emitFn(Fn f, int64_t x, int64_t out, int64_t aux) {
    switch (f) {
        case Fn::Exp2: return emitForward<Exp2, Avx512>(x, out);
        case Fn::Log2: return emitForward<Log2, Avx512>(x, out);
        default: return emitForward<CDFNorm, Avx512>(x, out, aux);
    }
}

// Runs f over the inputs, lane by lane: one kernel of G sequences, each with registers of
// its own drawn from every bank, called once per chunk of G vectors.
template <bool Avx512>
Results run(Fn f, const std::vector<double>& in) {
    constexpr int L = Width<Avx512>::lanes;
    constexpr int G = 64;
    constexpr int64_t first = 6;  // slot 5 holds the array-input base the prologue loads
    std::vector<int64_t> pool;
    for (int64_t r = 3; r <= Width<Avx512>::maxReg; ++r) pool.push_back(r);
    const std::size_t n = pool.size();

    Bytes body;
    for (int64_t g = 0; g < G; ++g) {
        const int64_t x = pool[g % n], out = pool[(g + 5) % n], aux = pool[(g + 9) % n];
        const int64_t slot = first + 3 * g;
        body = concat({body, emitForward<LoadValueVALY, Avx512>(x, slot), emitFn<Avx512>(f, x, out, aux),
                       emitForward<SaveValueVAL, Avx512>(out, slot + 1),
                       emitForward<SaveValueVAL, Avx512>(aux, slot + 2)});
    }
    ExecBuffer code(frameKernel<Avx512>(body));
    const auto kernel = code.as<KernelFunction>();

    qivo::Constants constants;
    constants.writeFixedBlock();
    KernelArrays a((first + 3 * G) * L, L, constants.values.size(), L);
    for (std::size_t i = 0; i < constants.values.size(); ++i)
        a.constants[i] = std::bit_cast<double>(constants.values[i]);

    Results r{std::vector<double>(in.size()), std::vector<double>(in.size())};
    for (std::size_t start = 0; start < in.size(); start += G * L) {
        for (int g = 0; g < G; ++g)
            for (int l = 0; l < L; ++l) {
                const std::size_t i = start + g * L + l;
                a.values.lane(first + 3 * g, l, L) = i < in.size() ? in[i] : 0.0;
            }
        kernel(a.values.data(), a.adjoints.data(), a.constants.data(), a.stack.data());
        for (int g = 0; g < G; ++g)
            for (int l = 0; l < L; ++l) {
                const std::size_t i = start + g * L + l;
                if (i >= in.size()) continue;
                r.out[i] = a.values.lane(first + 3 * g + 1, l, L);
                r.aux[i] = a.values.lane(first + 3 * g + 2, l, L);
            }
    }
    return r;
}

constexpr std::size_t kSweep = 100000;

std::vector<double> uniform(double lo, double hi, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> d(lo, hi);
    std::vector<double> v(kSweep);
    for (double& x : v) x = d(gen);
    return v;
}

// Positive normal doubles with a uniform exponent and random mantissa bits.
std::vector<double> positiveNormals(uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::vector<double> v(kSweep);
    for (double& x : v) {
        const uint64_t field = 1 + gen() % 2046, mantissa = gen() & 0x000FFFFFFFFFFFFFull;
        x = std::bit_cast<double>(field << 52 | mantissa);
    }
    return v;
}

// References in x87 extended precision (valgrind computes long double in double precision,
// so the sweep bounds do not hold under it).
long double phi(long double x) { return 0.5L * std::erfc(-x / std::sqrt(2.0L)); }
long double density(long double x) {
    return std::exp(-x * x / 2) / std::sqrt(2 * 3.141592653589793238462643383279503L);
}

struct Worst {
    long double err = 0;
    double at = 0;
    void see(long double e, double x) {
        if (e > err) err = e, at = x;
    }
};

void report(const char* what, const Worst& w) {
    std::printf("  %-40s %.3Le at x = %.17g\n", what, w.err, w.at);
}

const std::vector<double> kExp2Sweep = uniform(-600.0, 1023.4, 1);
const std::vector<double> kLog2Sweep = positiveNormals(2);
const std::vector<double> kCdfSweep = uniform(-38.5, 38.5, 3);

}  // namespace

// Relative error of 2^x on [−600, 1023.4], and up to the largest finite result.
TEST(InlineMathLanes, Exp2SweepRelativeError) {
    QIVO_REQUIRE_CPU(false);
    Worst rel, top;
    const std::vector<double> high = uniform(1023.4, std::nextafter(1024.0, 0.0), 5);
    for (auto [in, worst] : {std::pair{&kExp2Sweep, &rel}, std::pair{&high, &top}}) {
        const Results r = run<false>(Fn::Exp2, *in);
        for (std::size_t i = 0; i < kSweep; ++i) {
            const long double ref = std::exp2(static_cast<long double>((*in)[i]));
            worst->see(std::fabs(r.out[i] - ref) / ref, (*in)[i]);
        }
    }
    report("Exp2 relative error", rel);
    report("Exp2 relative error on [1023.4, 1024)", top);
    EXPECT_LE(rel.err, 2.3e-16L);  // measured 2.224e-16
    EXPECT_LE(top.err, 2.3e-16L);  // measured 2.046e-16
}

// Absolute error of log2 x on positive normals (the result reaches ±1023, whose ulp is
// 1.1e-13, so most of this is the rounding of the result itself).
TEST(InlineMathLanes, Log2SweepAbsoluteError) {
    QIVO_REQUIRE_CPU(false);
    const Results r = run<false>(Fn::Log2, kLog2Sweep);
    Worst abs, near1, subnormal;
    for (std::size_t i = 0; i < kSweep; ++i) {
        const long double ref = std::log2(static_cast<long double>(kLog2Sweep[i]));
        abs.see(std::fabs(r.out[i] - ref), kLog2Sweep[i]);
    }
    // Where the result is small, the rational part alone shows.
    const std::vector<double> mid = uniform(0.5, 2.0, 4);
    const Results m = run<false>(Fn::Log2, mid);
    for (std::size_t i = 0; i < kSweep; ++i)
        near1.see(std::fabs(m.out[i] - std::log2(static_cast<long double>(mid[i]))), mid[i]);
    // Subnormals, scaled into the normal range first; their results lie beyond 1022.
    std::vector<double> sub(kSweep);
    std::mt19937_64 gen(6);
    for (double& x : sub) x = std::bit_cast<double>(1 + gen() % 0x000FFFFFFFFFFFFFull);
    const Results t = run<false>(Fn::Log2, sub);
    for (std::size_t i = 0; i < kSweep; ++i)
        subnormal.see(std::fabs(t.out[i] - std::log2(static_cast<long double>(sub[i]))), sub[i]);
    report("Log2 absolute error", abs);
    report("Log2 absolute error on [0.5, 2]", near1);
    report("Log2 absolute error on subnormals", subnormal);
    EXPECT_LE(abs.err, 6e-14L);            // measured 5.701e-14: half an ulp of results near 1023
    EXPECT_LE(near1.err, 4e-16L);          // measured 3.933e-16
    EXPECT_LE(subnormal.err, 1.2e-13L);    // measured 1.138e-13: half an ulp beyond 1024
}

// Absolute error of Φ everywhere, relative error of the lower tail while the density is
// above the exponential's cut (|x| below about 28.8), and relative error of φ.
TEST(InlineMathLanes, CDFNormSweepErrors) {
    QIVO_REQUIRE_CPU(false);
    const Results r = run<false>(Fn::CDFNorm, kCdfSweep);
    Worst abs, tail, dens;
    for (std::size_t i = 0; i < kSweep; ++i) {
        const double x = kCdfSweep[i];
        const long double ref = phi(x);
        abs.see(std::fabs(r.out[i] - ref), x);
        if (x <= 0 && x > -28.8) tail.see(std::fabs(r.out[i] - ref) / ref, x);
        if (std::fabs(x) < 28.8) dens.see(std::fabs(r.aux[i] - density(x)) / density(x), x);
    }
    report("CDFNorm absolute error", abs);
    report("CDFNorm lower-tail relative error", tail);
    report("CDFNorm density relative error", dens);
    EXPECT_LE(abs.err, 1.7e-16L);  // measured 1.619e-16
    EXPECT_LE(tail.err, 9e-9L);    // measured 8.912e-9 near x = -7.8, inherent in the algorithm
    EXPECT_LE(dens.err, 8e-14L);   // measured 7.940e-14: the rounding of -x²/2 near the cut
}

namespace {

// What a lane must hold: exactly these bits, NaN, or the long double reference within
// the sweep's bound.
enum class Want { Exact, NaN, Ref };
struct Expect {
    Want want;
    double v = 0;
};
Expect exact(double v) { return {Want::Exact, v}; }
const Expect kNaN{Want::NaN};
const Expect kRef{Want::Ref};

struct Case {
    Fn fn;
    double x;
    Expect out;
    Expect aux = kRef;  // CDFNorm only
};

const double kInf = INFINITY;
const double kQuietNaN = std::bit_cast<double>(uint64_t(0x7FF8000000000123ull));
const double kNegativeNaN = std::bit_cast<double>(uint64_t(0xFFF800000000ABCDull));
const double kLargestSubnormal = std::bit_cast<double>(uint64_t(0x000FFFFFFFFFFFFFull));
const double kSplit = 7.07106781186547;
const double kRt2Pi = 2.5066282746310002;

const Case kCases[] = {
    // 2^x: exact where the fraction is 0; the cut below −600 (also −inf); the IEEE result
    // up to overflow, +inf from 1024 on (garbage, NaN and −0 before); NaN stays NaN (AVX2
    // gave 0).
    {Fn::Exp2, 0.0, exact(1.0)},
    {Fn::Exp2, -0.0, exact(1.0)},
    {Fn::Exp2, DBL_TRUE_MIN, exact(1.0)},
    {Fn::Exp2, 1.0, exact(2.0)},
    {Fn::Exp2, 10.0, exact(1024.0)},
    {Fn::Exp2, -600.0, exact(std::ldexp(1.0, -600))},
    {Fn::Exp2, -600.5, exact(0.0)},
    {Fn::Exp2, -1e300, exact(0.0)},
    {Fn::Exp2, -kInf, exact(0.0)},
    {Fn::Exp2, 0.5, kRef},  // r rounds to 0 (ties to even)
    {Fn::Exp2, 1.5, kRef},  // r rounds to 2
    {Fn::Exp2, -599.5, kRef},
    {Fn::Exp2, 1023.0, exact(std::ldexp(1.0, 1023))},
    {Fn::Exp2, 1023.4, kRef},
    {Fn::Exp2, 1023.5, kRef},
    {Fn::Exp2, 1023.6, kRef},
    {Fn::Exp2, 1023.9999999, kRef},
    {Fn::Exp2, std::nextafter(1024.0, 0.0), kRef},
    {Fn::Exp2, 1024.0, exact(kInf)},
    {Fn::Exp2, 1024.4, exact(kInf)},
    {Fn::Exp2, 1025.0, exact(kInf)},
    {Fn::Exp2, 1100.0, exact(kInf)},
    {Fn::Exp2, 1513.906801156151, exact(kInf)},
    {Fn::Exp2, 2147483648.0, exact(kInf)},
    {Fn::Exp2, 1e300, exact(kInf)},
    {Fn::Exp2, DBL_MAX, exact(kInf)},
    {Fn::Exp2, kInf, exact(kInf)},
    {Fn::Exp2, kQuietNaN, kNaN},
    {Fn::Exp2, kNegativeNaN, kNaN},
    // log2 x: the rational term P8/C5 at 1.0 and below the rounding unit elsewhere;
    // subnormals scaled into range; −inf at ±0, NaN below 0 and for NaN, +inf at +inf (the
    // sequence gave 2049, −1023 and 1024 there).
    {Fn::Log2, 8.0, exact(3.0)},
    {Fn::Log2, 1.0, exact(2.644801992527609e-18)},
    {Fn::Log2, 2.0, exact(1.0)},
    {Fn::Log2, 0.5, exact(-1.0)},
    {Fn::Log2, DBL_MIN, exact(-1022.0)},
    {Fn::Log2, DBL_TRUE_MIN, exact(-1074.0)},
    {Fn::Log2, std::ldexp(1.0, -1050), exact(-1050.0)},
    {Fn::Log2, kLargestSubnormal, kRef},
    {Fn::Log2, 3 * DBL_TRUE_MIN, kRef},
    {Fn::Log2, std::ldexp(1.7, -1040), kRef},
    {Fn::Log2, 0.3, kRef},
    {Fn::Log2, 1e-3, kRef},
    {Fn::Log2, DBL_MAX, kRef},
    {Fn::Log2, 0.0, exact(-kInf)},
    {Fn::Log2, -0.0, exact(-kInf)},
    {Fn::Log2, kInf, exact(kInf)},
    {Fn::Log2, -1.0, kNaN},
    {Fn::Log2, -2.0, kNaN},
    {Fn::Log2, -DBL_TRUE_MIN, kNaN},
    {Fn::Log2, -DBL_MAX, kNaN},
    {Fn::Log2, -kInf, kNaN},
    {Fn::Log2, kQuietNaN, kNaN},
    {Fn::Log2, kNegativeNaN, kNaN},
    // Φ and φ: 0.5 and 1/√(2π) at ±0; the split takes the rational branch, just above it
    // the continued fraction; 0 and 1 beyond ±37 and at ±inf; φ is cut to 0 beyond about
    // 28.8; NaN gives NaN in both.
    {Fn::CDFNorm, 0.0, exact(0.5), exact(1.0 / kRt2Pi)},
    {Fn::CDFNorm, -0.0, exact(0.5), exact(1.0 / kRt2Pi)},
    {Fn::CDFNorm, 1.0, kRef},
    {Fn::CDFNorm, -1.0, kRef},
    {Fn::CDFNorm, kSplit, kRef},
    {Fn::CDFNorm, std::nextafter(kSplit, kInf), kRef},
    {Fn::CDFNorm, -kSplit, kRef},
    {Fn::CDFNorm, -std::nextafter(kSplit, kInf), kRef},
    {Fn::CDFNorm, 28.5, kRef},
    {Fn::CDFNorm, -28.5, kRef},
    {Fn::CDFNorm, 29.0, exact(1.0), exact(0.0)},
    {Fn::CDFNorm, -29.0, exact(0.0), exact(0.0)},
    {Fn::CDFNorm, 37.0, exact(1.0), exact(0.0)},
    {Fn::CDFNorm, 37.5, exact(1.0), exact(0.0)},
    {Fn::CDFNorm, -37.5, exact(0.0), exact(0.0)},
    {Fn::CDFNorm, kInf, exact(1.0), exact(0.0)},
    {Fn::CDFNorm, -kInf, exact(0.0), exact(0.0)},
    {Fn::CDFNorm, kQuietNaN, kNaN, kNaN},
    {Fn::CDFNorm, kNegativeNaN, kNaN, kNaN},
};

// The sweep bounds above, per function.
bool nearReference(Fn f, double x, double got, bool aux) {
    const long double g = got;
    switch (f) {
        case Fn::Exp2: return std::fabs(g - std::exp2((long double)x)) <= 2.3e-16L * std::exp2((long double)x);
        case Fn::Log2: {
            // Subnormals give results beyond 1024, whose rounding alone reaches 1.1e-13.
            const double ref = double(std::log2((long double)x));
            const long double halfUlp = (std::nextafter(std::fabs(ref), kInf) - std::fabs(ref)) / 2.0L;
            return std::fabs(g - std::log2((long double)x)) <= std::max(6e-14L, halfUlp);
        }
        default:
            if (aux) return std::fabs(g - density(x)) <= 8e-14L * density(x);
            if (std::fabs(g - phi(x)) > 1.7e-16L) return false;
            return x > 0 || std::fabs(g - phi(x)) <= 9e-9L * phi(x);
    }
}

void check(const Case& c, double got, const Expect& e, bool aux, const char* width) {
    char what[96];
    std::snprintf(what, sizeof what, "%s %s(%.17g)%s", width,
                  c.fn == Fn::Exp2 ? "Exp2" : c.fn == Fn::Log2 ? "Log2" : "CDFNorm", c.x, aux ? " aux" : "");
    switch (e.want) {
        case Want::Exact: EXPECT_EQ(bits(got), bits(e.v)) << what << " = " << got << ", want " << e.v; break;
        case Want::NaN: EXPECT_TRUE(std::isnan(got)) << what << " = " << got; break;
        case Want::Ref: EXPECT_TRUE(nearReference(c.fn, c.x, got, aux)) << what << " = " << got; break;
    }
}

template <bool Avx512>
void checkCases() {
    const char* width = Avx512 ? "AVX-512" : "AVX2";
    for (Fn f : {Fn::Exp2, Fn::Log2, Fn::CDFNorm}) {
        std::vector<const Case*> cases;
        std::vector<double> in;
        for (const Case& c : kCases)
            if (c.fn == f) cases.push_back(&c), in.push_back(c.x);
        const Results r = run<Avx512>(f, in);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            check(*cases[i], r.out[i], cases[i]->out, false, width);
            if (f == Fn::CDFNorm) check(*cases[i], r.aux[i], cases[i]->aux, true, width);
        }
    }
}

bool sameLane(double a, double b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

}  // namespace

TEST(InlineMathLanes, PointsAndSpecialValuesAvx2) {
    QIVO_REQUIRE_CPU(false);
    checkCases<false>();
}

TEST(InlineMathLanes, PointsAndSpecialValuesAvx512) {
    QIVO_REQUIRE_CPU(true);
    checkCases<true>();
}

// The AVX-512 sequences give the AVX2 results bit for bit (NaN for NaN) over the sweeps
// and all special values.
TEST(InlineMathLanes, WidthsAgree) {
    QIVO_REQUIRE_CPU(true);
    const std::pair<Fn, const std::vector<double>*> sweeps[] = {
        {Fn::Exp2, &kExp2Sweep}, {Fn::Log2, &kLog2Sweep}, {Fn::CDFNorm, &kCdfSweep}};
    for (const auto& [f, sweep] : sweeps) {
        std::vector<double> in = *sweep;
        for (const Case& c : kCases) in.push_back(c.x);
        const Results a = run<false>(f, in), b = run<true>(f, in);
        int mismatches = 0;
        for (std::size_t i = 0; i < in.size() && mismatches < 10; ++i) {
            const bool same = sameLane(a.out[i], b.out[i]) && (f != Fn::CDFNorm || sameLane(a.aux[i], b.aux[i]));
            if (!same) ++mismatches;
            EXPECT_TRUE(same) << "x = " << in[i] << ": AVX2 " << a.out[i] << " / " << a.aux[i] << ", AVX-512 "
                              << b.out[i] << " / " << b.aux[i];
        }
    }
}
