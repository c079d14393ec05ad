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
#include "support/math_reference.h"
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
long double phi(double x) { return normalCdfReference(x); }
long double density(double x) { return normalDensityReference(x); }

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

// Relative error of 2^x on [−600, 1023.4] and up to the largest finite result; below
// −1022, into the subnormals, the error in ulp (of the smallest subnormal there).
TEST(InlineMathLanes, Exp2SweepErrors) {
    QIVO_REQUIRE_CPU(false);
    Worst rel, top, low;
    const std::vector<double> high = uniform(1023.4, std::nextafter(1024.0, 0.0), 5);
    for (auto [in, worst] : {std::pair{&kExp2Sweep, &rel}, std::pair{&high, &top}}) {
        const Results r = run<false>(Fn::Exp2, *in);
        for (std::size_t i = 0; i < kSweep; ++i) {
            const long double ref = std::exp2(static_cast<long double>((*in)[i]));
            worst->see(std::fabs(r.out[i] - ref) / ref, (*in)[i]);
        }
    }
    const std::vector<double> below = uniform(-1080.0, -600.0, 7);
    const Results r = run<false>(Fn::Exp2, below);
    for (std::size_t i = 0; i < kSweep; ++i) low.see(ulpError(r.out[i], std::exp2((long double)below[i])), below[i]);
    report("Exp2 relative error", rel);
    report("Exp2 relative error on [1023.4, 1024)", top);
    report("Exp2 ulp error on [-1080, -600]", low);
    EXPECT_LE(rel.err, 2.3e-16L);  // measured 2.224e-16
    EXPECT_LE(top.err, 2.3e-16L);  // measured 2.046e-16
    EXPECT_LE(low.err, 1.6L);  // measured 1.46
}

// Error of log2 x in ulp of the result: positive normals, around 1 (where the result is
// small and only relative accuracy counts), and subnormals.
TEST(InlineMathLanes, Log2SweepErrors) {
    QIVO_REQUIRE_CPU(false);
    // Near 1: 1 + k·2^−40 for |k| ≤ 2^20, and 1 + k·2^−n for |k| ≤ 1000 and n up to 61.
    std::vector<double> near1(kSweep), sub(kSweep);
    std::mt19937_64 gen(6);
    for (std::size_t i = 0; i < kSweep; ++i) {
        const double k = double(int64_t(gen() % 2097153) - 1048576);
        near1[i] = i % 2 ? 1.0 + std::ldexp(k, -40) : 1.0 + std::ldexp(std::fmod(k, 1001.0), -int(gen() % 50) - 12);
    }
    for (double& x : sub) x = std::bit_cast<double>(1 + gen() % 0x000FFFFFFFFFFFFFull);
    const std::pair<const char*, const std::vector<double>*> sweeps[] = {
        {"Log2 ulp error on positive normals", &kLog2Sweep},
        {"Log2 ulp error near 1", &near1},
        {"Log2 ulp error on subnormals", &sub}};
    for (const auto& [what, in] : sweeps) {
        const Results r = run<false>(Fn::Log2, *in);
        Worst w;
        for (std::size_t i = 0; i < kSweep; ++i) w.see(ulpError(r.out[i], std::log2(static_cast<long double>((*in)[i]))), (*in)[i]);
        report(what, w);
        EXPECT_LE(w.err, 0.6L) << what;  // measured 0.58 near √2
    }
}

// Φ: absolute error everywhere; the lower tail in ulp down to where it underflows (its
// subnormal results in ulp of the smallest subnormal); φ in ulp.
TEST(InlineMathLanes, CDFNormSweepErrors) {
    QIVO_REQUIRE_CPU(false);
    const Results r = run<false>(Fn::CDFNorm, kCdfSweep);
    Worst abs, tail, dens;
    for (std::size_t i = 0; i < kSweep; ++i) {
        const double x = kCdfSweep[i];
        abs.see(std::fabs(r.out[i] - phi(x)), x);
        if (x <= 0) tail.see(ulpError(r.out[i], phi(x)), x);
        dens.see(ulpError(r.aux[i], density(x)), x);
    }
    report("CDFNorm absolute error", abs);
    report("CDFNorm lower-tail ulp error", tail);
    report("CDFNorm density ulp error", dens);
    EXPECT_LE(abs.err, 2.3e-16L);  // measured 2.065e-16: 1 − Φ(−z) rounded
    EXPECT_LE(tail.err, 6.0L);     // measured 4.5
    EXPECT_LE(dens.err, 3.5L);     // measured 3.0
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
const double kRSqrt2Pi = 0.3989422804014327;  // 1/√(2π) rounded

const Case kCases[] = {
    // 2^x: exact where the fraction is 0; subnormal results, 0 below −1075 and at −inf (0
    // below −600 before); the IEEE result up to overflow, +inf from 1024 on (garbage, NaN
    // and −0 before); NaN stays NaN (AVX2 gave 0).
    {Fn::Exp2, 0.0, exact(1.0)},
    {Fn::Exp2, -0.0, exact(1.0)},
    {Fn::Exp2, DBL_TRUE_MIN, exact(1.0)},
    {Fn::Exp2, 1.0, exact(2.0)},
    {Fn::Exp2, 10.0, exact(1024.0)},
    {Fn::Exp2, -600.0, exact(std::ldexp(1.0, -600))},
    {Fn::Exp2, -600.5, kRef},
    {Fn::Exp2, -1000.0, exact(std::ldexp(1.0, -1000))},
    {Fn::Exp2, -1022.0, exact(DBL_MIN)},
    {Fn::Exp2, -1030.25, kRef},
    {Fn::Exp2, -1074.0, exact(DBL_TRUE_MIN)},
    {Fn::Exp2, -1076.0, exact(0.0)},
    {Fn::Exp2, -1100.0, exact(0.0)},
    {Fn::Exp2, -3e9, exact(0.0)},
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
    // log2 x: exactly e at 2^e, 0 at 1; subnormals scaled into range; −inf at ±0, NaN
    // below 0 and for NaN, +inf at +inf.
    {Fn::Log2, 8.0, exact(3.0)},
    {Fn::Log2, 1.0, exact(0.0)},
    {Fn::Log2, std::nextafter(1.0, 0.0), kRef},
    {Fn::Log2, std::nextafter(1.0, 2.0), kRef},
    {Fn::Log2, std::sqrt(2.0), kRef},
    {Fn::Log2, std::nextafter(std::sqrt(0.5), 0.0), kRef},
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
    // Φ and φ: 0.5 and 1/√(2π) at ±0; both within their bounds through the lent 2^512
    // beyond |x| = 27 and into Φ's subnormal range; 0 and 1 from about ±38.5 on and at ±inf;
    // NaN gives NaN in both.
    {Fn::CDFNorm, 0.0, exact(0.5), exact(kRSqrt2Pi)},
    {Fn::CDFNorm, -0.0, exact(0.5), exact(kRSqrt2Pi)},
    {Fn::CDFNorm, 1.0, kRef},
    {Fn::CDFNorm, -1.0, kRef},
    {Fn::CDFNorm, -1e-300, kRef},
    {Fn::CDFNorm, -7.8, kRef},
    {Fn::CDFNorm, 27.0, kRef},
    {Fn::CDFNorm, -27.0, kRef},
    {Fn::CDFNorm, std::nextafter(-27.0, -kInf), kRef},
    {Fn::CDFNorm, -28.9, kRef},
    {Fn::CDFNorm, 29.0, exact(1.0), kRef},
    {Fn::CDFNorm, -29.0, kRef},
    {Fn::CDFNorm, -37.5, kRef},
    {Fn::CDFNorm, -38.4, kRef},
    {Fn::CDFNorm, -38.5, exact(0.0), kRef},
    {Fn::CDFNorm, 38.5, exact(1.0), kRef},
    {Fn::CDFNorm, -40.0, exact(0.0), exact(0.0)},
    {Fn::CDFNorm, -1e300, exact(0.0), exact(0.0)},
    {Fn::CDFNorm, kInf, exact(1.0), exact(0.0)},
    {Fn::CDFNorm, -kInf, exact(0.0), exact(0.0)},
    {Fn::CDFNorm, kQuietNaN, kNaN, kNaN},
    {Fn::CDFNorm, kNegativeNaN, kNaN, kNaN},
};

// The sweep bounds above, per function.
bool nearReference(Fn f, double x, double got, bool aux) {
    switch (f) {
        case Fn::Exp2:
            return std::fabs(got - std::exp2((long double)x)) <= 2.3e-16L * std::exp2((long double)x) ||
                   ulpError(got, std::exp2((long double)x)) <= 1.6L;
        case Fn::Log2: return ulpError(got, std::log2((long double)x)) <= 0.6L;
        default:
            if (aux) return ulpError(got, density(x)) <= 3.5L;
            return x > 0 ? std::fabs(got - phi(x)) <= 2.3e-16L : ulpError(got, phi(x)) <= 6.0L;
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
