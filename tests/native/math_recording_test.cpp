// Recording of the math functions through the flat API, compiled into kernels and run
// lane by lane: kernel values against the platform library (bit for bit where the kernel
// calls it, within the measured bounds of the inline sequences), adjoints against closed
// forms, over domain edges, for random, passive and diff operands.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/codegen/op_stats.h"
#include "normal_values.h"
#include "support/active_double.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/op_stats.h"
#include "support/recording.h"
#include "support/reference.h"

namespace {

using qivo::test::ADouble;
using qivo::test::bits;
using qivo::test::KernelRecording;
using qivo::test::KernelRecording8;
using qivo::test::KernelRun;
using qivo::test::KernelRun8;
using qivo::test::opaque;
using Stats = qivo::test::OpStats;
using qivo::test::ScopedRecording;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLn2 = 0.6931471805599453;
constexpr double kTwoOverSqrtPi = 1.12837916709551;

// Whether got agrees with want: both NaN, equal (infinities and zeros of either sign
// included), or within tolerance.
bool agrees(double got, double want, double tolerance) {
    if (std::isnan(want) || std::isnan(got)) return std::isnan(want) && std::isnan(got);
    return got == want || std::abs(got - want) <= tolerance;
}

// One recording of z = f(x) with x an input and z an output, run over every input in
// groups of the kernel's lanes: per input the kernel's z and dz/dx.
struct Lane {
    double value, derivative;
};
template <class Recording, class Run>
std::vector<Lane> runLanes(const std::function<ADouble(const ADouble&)>& f, const std::vector<double>& xs) {
    Recording rec;
    ADouble x(xs[0]);
    x.markAsInput();
    ADouble z = f(x);
    z.markAsOutput();
    const uint64_t sx = x.slot(), sz = z.slot();
    Run run(rec.stop());
    const int lanes = run.lanes();
    std::vector<Lane> out;
    for (std::size_t first = 0; first < xs.size(); first += std::size_t(lanes)) {
        run.fillValues(kNaN);
        for (int l = 0; l < lanes; ++l) run.value(sx, l) = xs[std::min(first + std::size_t(l), xs.size() - 1)];
        run.forward();
        run.fillAdjoints(kNaN);
        run.reverseSeeded(sz);
        for (int l = 0; l < lanes && first + std::size_t(l) < xs.size(); ++l)
            out.push_back({run.value(sz, l), run.adjoint(sx, l)});
    }
    return out;
}

std::vector<Lane> runOneInput(const std::function<ADouble(const ADouble&)>& f, const std::vector<double>& xs,
                              int width = 4) {
    return width == 8 ? runLanes<KernelRecording8, KernelRun8>(f, xs) : runLanes<KernelRecording, KernelRun>(f, xs);
}

// ---- The main road ------------------------------------------------------------------------

TEST(MathRecording, MainRoadProductPlusSine) {
    QIVO_REQUIRE_CPU(false);
    const std::array<double, 4> xs = {0.3, -1.7, 2.5, 1e-3}, ys = {1.1, 0.7, -2.3, 4.2};
    KernelRecording rec;
    ADouble x(xs[0]), y(ys[0]);
    x.markAsInput();
    y.markAsInput();
    ADouble z = x * y + apply(CQIV_iVarSin, opaque(::sin), x);
    z.markAsOutput();
    const uint64_t sx = x.slot(), sy = y.slot(), sz = z.slot();
    KernelRun run(rec.stop());
    run.setValues(sx, xs);
    run.setValues(sy, ys);
    run.forward();
    run.reverseSeeded(sz);
    for (int l = 0; l < 4; ++l) {
        const double x0 = xs[l], y0 = ys[l];
        EXPECT_EQ(bits(run.value(sz, l)), bits(x0 * y0 + opaque(::sin)(x0))) << "lane " << l;
        EXPECT_EQ(run.adjoint(sx, l), y0 + opaque(::cos)(x0)) << "lane " << l;
        EXPECT_EQ(run.adjoint(sy, l), x0) << "lane " << l;
    }
}

// ---- Functions of one argument --------------------------------------------------------------

// Inputs of every function of one argument: ordinary values, zeros, infinities, NaN, and
// the edges of the domains (logarithms and roots of negative numbers, the poles of
// atanh, tan and the logarithms, the overflow of exp, exp2, sinh and cosh).
const std::vector<double> kUnaryInputs = {
    0.3,  -0.7,    1.5,   -2.5,     0.0,   -0.0,  kInf,    -kInf,   kNaN,   1e-8,   12.0,  -30.0,
    1.0,  -1.0,    0.999, -0.999,   1.0001, 1e10, 1e-300,  1e300,   5e-324, 0.5,    700.0, 709.7,
    710,  -745.0,  -800,  1023.9,   1024,   -1074.5, 1.5707963267948966, 3.0, -1e-20, 40.0, -40.0, 1e200,
};

// The error an inline kernel value may have against the library's value `want` at x:
// the inline sequence's measured bound plus the rounding of the library's own result.
using Tolerance = double (*)(double x, double want);
double exact(double, double) { return 0; }
// Below -600 the inline 2^x is 0.
double exp2Bound(double x, double w) { return (x < -600 ? 1 : 4.5e-16) * std::abs(w); }
double log2Bound(double, double w) { return 1.2e-13 + 1.2e-16 * std::abs(w); }
// exp x = 2^(x·log2 e): the rounding of the product adds |x|·2^-53 relatively.
double expBound(double x, double w) {
    return (x * 1.4426950408889634 < -600 ? 1 : 4.5e-16 + 1.2e-16 * std::abs(x)) * std::abs(w);
}
double logBound(double, double w) { return 1.2e-13 + 4.5e-16 * std::abs(w); }

struct UnaryCase {
    const char* name;
    void (*record)(const double*, const double*);
    double (*plain)(double);
    double (*derivative)(double);
    Tolerance tolerance;
};

const UnaryCase kUnaryCases[] = {
    {"sqrt", CQIV_iVarSqrt, ::sqrt, [](double x) { return 0.5 / std::sqrt(x); }, exact},
    {"log2", CQIV_iVarLog2, ::log2, [](double x) { return 1 / (x * kLn2); }, log2Bound},
    {"exp2", CQIV_iVarExp2, ::exp2, [](double x) { return std::exp2(x) * kLn2; }, exp2Bound},
    {"log10", CQIV_iVarLog10, ::log10, [](double x) { return 1 / (x * std::log(10.0)); }, exact},
    {"sin", CQIV_iVarSin, ::sin, [](double x) { return std::cos(x); }, exact},
    {"cos", CQIV_iVarCos, ::cos, [](double x) { return -std::sin(x); }, exact},
    {"tan", CQIV_iVarTan, ::tan, [](double x) { return 1 / (std::cos(x) * std::cos(x)); }, exact},
    {"asin", CQIV_iVarAsin, ::asin, [](double x) { return 1 / std::sqrt(1 - x * x); }, exact},
    {"acos", CQIV_iVarAcos, ::acos, [](double x) { return -1 / std::sqrt(1 - x * x); }, exact},
    {"atan", CQIV_iVarAtan, ::atan, [](double x) { return 1 / (1 + x * x); }, exact},
    {"sinh", CQIV_iVarSinh, ::sinh, [](double x) { return std::cosh(x); }, exact},
    {"cosh", CQIV_iVarCosh, ::cosh, [](double x) { return std::sinh(x); }, exact},
    {"tanh", CQIV_iVarTanh, ::tanh, [](double x) { return 1 - std::tanh(x) * std::tanh(x); }, exact},
    {"asinh", CQIV_iVarAsinh, ::asinh, [](double x) { return 1 / std::sqrt(x * x + 1); }, exact},
    {"acosh", CQIV_iVarAcosh, ::acosh, [](double x) { return 1 / std::sqrt(x * x - 1); }, exact},
    {"atanh", CQIV_iVarAtanh, ::atanh, [](double x) { return 1 / (1 - x * x); }, exact},
    {"erf", CQIV_iVarErf, ::erf, [](double x) { return kTwoOverSqrtPi * std::exp(-x * x); }, exact},
    {"erfc", CQIV_iVarErfc, ::erfc, [](double x) { return -kTwoOverSqrtPi * std::exp(-x * x); }, exact},
    {"cbrt", CQIV_iVarCbrt, ::cbrt, [](double x) { return 1 / (3 * std::cbrt(x) * std::cbrt(x)); }, exact},
    {"expm1", CQIV_iVarExpm1, ::expm1, [](double x) { return 1 + std::expm1(x); }, exact},
    {"log1p", CQIV_iVarLog1p, ::log1p, [](double x) { return 1 / (1 + x); }, exact},
    {"exp", CQIV_iVarExp, ::exp, [](double x) { return std::exp(x); }, expBound},
    {"log", CQIV_iVarLog, ::log, [](double x) { return 1 / x; }, logBound},
    {"abs", CQIV_iVarAbs, ::fabs, [](double x) { return std::signbit(x) ? -1.0 : 1.0; }, exact},
    {"fabs", CQIV_iVarFabs, ::fabs, [](double x) { return std::signbit(x) ? -1.0 : 1.0; }, exact},
};

std::string show(double x) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", x);
    return text;
}

TEST(MathRecording, EveryFunctionOfOneArgumentMatchesTheLibraryAndItsDerivative) {
    QIVO_REQUIRE_CPU(false);
    for (const UnaryCase& c : kUnaryCases) {
        const auto lanes = runOneInput([&](const ADouble& x) { return apply(c.record, opaque(c.plain), x); },
                                       kUnaryInputs);
        ASSERT_EQ(lanes.size(), kUnaryInputs.size());
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            const double x = kUnaryInputs[i];
            const double want = opaque(c.plain)(x);
            if (c.tolerance == exact)
                EXPECT_TRUE(bits(lanes[i].value) == bits(want) || (std::isnan(want) && std::isnan(lanes[i].value)))
                    << c.name << "(" << show(x) << ") = " << show(lanes[i].value) << " for " << show(want);
            else
                EXPECT_TRUE(agrees(lanes[i].value, want, c.tolerance(x, want)))
                    << c.name << "(" << show(x) << ") = " << show(lanes[i].value) << " for " << show(want);
            // The rules compute with a few roundings, and the inline results they read
            // carry their own bounds.
            const double d = c.derivative(x);
            const bool inlineValue = c.tolerance != exact && std::isfinite(want) && want != 0;
            const double dt = 1e-14 * std::abs(d) + (inlineValue ? 4 * c.tolerance(x, want) * std::abs(d / want) : 0);
            EXPECT_TRUE(agrees(lanes[i].derivative, d, dt))
                << c.name << "'(" << show(x) << ") = " << show(lanes[i].derivative) << " for " << show(d);
        }
    }
}

// A random operand without adjoint writes forward code only, a passive one no code at
// all; both results have the library's value.
TEST(MathRecording, RandomAndPassiveOperandsOfOneArgument) {
    QIVO_REQUIRE_CPU(false);
    for (const UnaryCase& c : kUnaryCases) {
        const double x0 = 0.3;
        KernelRecording rec;
        ADouble random(x0), passive(x0);
        random.markAsInputNoDiff();
        const Stats before;
        ADouble zr = apply(c.record, opaque(c.plain), random);
        const Stats middle;
        ADouble zp = apply(c.record, opaque(c.plain), passive);
        const Stats after;
        EXPECT_EQ(before.reverse, middle.reverse) << c.name << ": adjoint code for an operand without adjoint";
        EXPECT_NE(before.forward, middle.forward) << c.name;
        EXPECT_EQ(middle.forward, after.forward) << c.name << ": forward code for a passive operand";
        EXPECT_EQ(middle.reverse, after.reverse) << c.name;
        EXPECT_FALSE(CQIV_iVarIsRandom(zp.address())) << c.name;
        EXPECT_TRUE(CQIV_iVarIsRandom(zr.address())) << c.name;
        EXPECT_FALSE(CQIV_iVarIsDiff(zr.address())) << c.name;
        // The recording-time value of the result (log goes through log2 and a product).
        const double want = c.plain == ::log ? opaque(::log2)(x0) * kLn2 : opaque(c.plain)(x0);
        EXPECT_EQ(bits(rec.var(rec.context().addressMap.at(zp.address())).value), bits(want))
            << c.name;

        zr.markAsOutput();
        const uint64_t sx = random.slot(), sz = zr.slot();
        KernelRun run(rec.stop());
        const std::array<double, 4> xs = {0.3, 1.5, -0.7, 12.0};
        run.setValues(sx, xs);
        run.forward();
        for (int l = 0; l < 4; ++l) {
            const double w = opaque(c.plain)(xs[l]);
            EXPECT_TRUE(agrees(run.value(sz, l), w, c.tolerance(xs[l], w))) << c.name << " lane " << l;
        }
    }
}

// Statistics of the kernels' calls: a recorded sine calls sin forward and cos backward.
TEST(MathRecording, CallsAreCountedInTheKernelThatMakesThem) {
    ScopedRecording rec;
    ADouble x(0.5);
    x.markAsInput();
    const Stats before;
    ADouble z = apply(CQIV_iVarSin, opaque(::sin), x);
    const Stats after;
    EXPECT_EQ(after.fwd(before, qivo::QIVO_STAT_MATH_sin), 1u);
    EXPECT_EQ(after.fwd(before, qivo::QIVO_STAT_UNARY_MATH), 1u);
    EXPECT_EQ(after.rev(before, qivo::QIVO_STAT_MATH_cos), 1u);
    EXPECT_EQ(after.rev(before, qivo::QIVO_STAT_MATH_sin), 0u);
    const Stats beforeExp;
    ADouble e = apply(CQIV_iVarExp, opaque(::exp), x);
    const Stats afterExp;
    EXPECT_EQ(afterExp.fwd(beforeExp, qivo::QIVO_STAT_EXP2), 1u);
    EXPECT_EQ(afterExp.fwd(beforeExp, qivo::QIVO_STAT_UNARY_MATH), 0u);
    EXPECT_EQ(afterExp.rev(beforeExp, qivo::QIVO_STAT_UNARY_MATH), 0u);
}

TEST(MathRecording, OutsideARecordingNothingIsRecorded) {
    ScopedRecording rec({}, 4, false);
    double a = 1, b = 2, r = 0;
    EXPECT_EQ(CQIV_aVarSin(6), 0u);
    EXPECT_EQ(CQIV_aVarExp(6), 0u);
    EXPECT_EQ(CQIV_aVarLog(6), 0u);
    EXPECT_EQ(CQIV_aVarPow(6, 7), 0u);
    EXPECT_EQ(CQIV_aVarPowO(6, 7), 0u);
    EXPECT_EQ(CQIV_aVarAtan2(6, 7), 0u);
    EXPECT_EQ(CQIV_aVarFmod(6, 7), 0u);
    EXPECT_EQ(CQIV_aVarRound(6), 0u);
    uint64_t density = 99;
    EXPECT_EQ(CQIV_aVarCDFNorm(6, &density, 0.5), 0u);
    EXPECT_EQ(density, 99u);
    CQIV_iVarSqrt(&a, &r);
    CQIV_iVarPow(&a, &b, &r);
    CQIV_iVarAbs(&a, &r);
    CQIV_iVarCDFNorm(&a, &r, &b);
    CQIV_iVarFloor(&a, &r);
    CQIV_iVarFuncCall1Arg("f", CQIV_mm256_exp2_pd, &a, &r);
    EXPECT_TRUE(rec.context().addressMap.empty());
    EXPECT_EQ(rec.state().opNumber, 0u);
}

// ---- Logarithm and powers -------------------------------------------------------------------

TEST(MathRecording, LogarithmsShareOneVariableForLnTwo) {
    ScopedRecording rec;
    ADouble x(2.0);
    x.markAsInput();
    const uint64_t start = rec.state().opNumber;
    ADouble a = apply(CQIV_iVarLog, opaque(::log), x);
    const uint64_t afterFirst = rec.state().opNumber;
    ADouble b = apply(CQIV_iVarLog, opaque(::log), x);
    // log2, the constant's variable and the product; then log2 and the product only.
    EXPECT_EQ(afterFirst - start, 3u);
    EXPECT_EQ(rec.state().opNumber - afterFirst, 2u);
}

// pow(x, c) with a constant c: which operations each exponent records, and the kernel's
// value and derivative.
TEST(MathRecording, PowersWithConstantExponents) {
    QIVO_REQUIRE_CPU(false);
    struct Case {
        double exponent;
        uint64_t mult, sqrt, log2, exp2;
    };
    // Beside the power, -1.5 computes x's derivative factor y·x^(y-1) in the forward kernel.
    const Case cases[] = {{2.0, 1, 0, 0, 0}, {0.5, 0, 1, 0, 0}, {1.0, 0, 0, 0, 0},
                          {3.0, 2, 0, 0, 0}, {4.0, 2, 0, 0, 0}, {-1.5, 3, 0, 1, 2}};
    const std::vector<double> xs = {0.7, 2.5, -1.5, 3.0};
    for (const Case& c : cases) {
        const std::string name = "pow(x, " + show(c.exponent) + ")";
        {
            ScopedRecording rec;
            ADouble x(xs[0]), e(c.exponent);
            x.markAsInput();
            const Stats before;
            ADouble z = apply(CQIV_iVarPow, opaque(::pow), x, e);
            const Stats after;
            EXPECT_EQ(after.fwd(before, qivo::QIVO_STAT_MULT), c.mult) << name;
            EXPECT_EQ(after.fwd(before, qivo::QIVO_STAT_SQRT), c.sqrt) << name;
            EXPECT_EQ(after.fwd(before, qivo::QIVO_STAT_LOG2), c.log2) << name;
            EXPECT_EQ(after.fwd(before, qivo::QIVO_STAT_EXP2), c.exp2) << name;
            EXPECT_NE(rec.context().addressMap.at(z.address()), rec.context().addressMap.at(x.address())) << name;
        }
        const auto lanes = runOneInput(
            [&](const ADouble& x) { return apply(CQIV_iVarPow, opaque(::pow), x, ADouble(c.exponent)); }, xs);
        for (std::size_t l = 0; l < xs.size(); ++l) {
            const double x = xs[l], want = std::pow(x, c.exponent);
            const double d = c.exponent * std::pow(x, c.exponent - 1);
            EXPECT_TRUE(agrees(lanes[l].value, want, 2e-14 * std::abs(want))) << name << " at " << x;
            EXPECT_TRUE(agrees(lanes[l].derivative, d, 2e-14 * std::abs(d))) << name << " at " << x;
        }
    }
}

// A random exponent always takes 2^(y·log2|x|), whatever its value, and so does a
// constant exponent that carries an adjoint, which then gets ln x · x^y. The second exp2
// is x's derivative factor y·x^(y-1).
TEST(MathRecording, PowersWithActiveExponentsTakeTheLogarithm) {
    QIVO_REQUIRE_CPU(false);
    for (bool randomExponent : {true, false}) {
        KernelRecording rec;
        ADouble x(1.5), y(2.0);
        x.markAsInput();
        if (randomExponent) y.markAsInput();
        else y.markAsDiff();
        const Stats before;
        ADouble z = apply(CQIV_iVarPow, opaque(::pow), x, y);
        const Stats after;
        EXPECT_EQ(after.fwd(before, qivo::QIVO_STAT_LOG2), 1u);
        EXPECT_EQ(after.fwd(before, qivo::QIVO_STAT_EXP2), 2u);
        z.markAsOutput();
        const uint64_t sx = x.slot(), sy = y.slot(), sz = z.slot();
        KernelRun run(rec.stop());
        const std::array<double, 4> xs = {1.5, 0.3, 4.0, 2.0};
        for (int l = 0; l < 4; ++l) {
            run.value(sx, l) = xs[l];
            if (randomExponent) run.value(sy, l) = 2.0;
        }
        run.forward();
        run.reverseSeeded(sz);
        for (int l = 0; l < 4; ++l) {
            const double x0 = xs[l];
            EXPECT_NEAR(run.value(sz, l), x0 * x0, 2e-15 * x0 * x0);
            EXPECT_NEAR(run.adjoint(sx, l), 2 * x0, 2e-15 * 2 * x0);
            EXPECT_NEAR(run.adjoint(sy, l), std::log(x0) * x0 * x0, 4e-15 * x0 * x0);
        }
    }
}

// ---- Functions of two arguments --------------------------------------------------------------

// What an operand is in a recording of f(a, b).
enum class Kind { Diff, Random, Passive };

struct BinaryCase {
    const char* name;
    // Records the function of a and b; `exact` kernels call the library.
    std::function<ADouble(const ADouble&, const ADouble&)> record;
    double (*plain)(double, double);
    double (*da)(double, double);
    double (*db)(double, double);
    double relative;  // kernel value and derivative tolerance, 0 for bit-for-bit values
    std::array<double, 4> as, bs;
};

// x^y through the vector pow, which has an index form only: the result is bound to the
// returned object's address as an address form would bind it.
ADouble powO(const ADouble& a, const ADouble& b) {
    qivo::RecordingContext& c = *qivo::currentRecordingContext;
    CQIV_iVarConstructor(a.address());
    CQIV_iVarConstructor(b.address());
    const uint64_t z = CQIV_aVarPowO(c.addressMap.at(a.address()), c.addressMap.at(b.address()));
    ADouble r(opaque(::pow)(a.value(), b.value()));
    c.addressMap.emplace(r.address(), z);
    return r;
}

const BinaryCase kBinaryCases[] = {
    {"pow", [](const ADouble& a, const ADouble& b) { return apply(CQIV_iVarPow, opaque(::pow), a, b); }, ::pow,
     [](double a, double b) { return b * std::pow(a, b - 1); },
     [](double a, double b) { return std::log(a) * std::pow(a, b); }, 1e-13,
     {0.7, 2.5, 3.1, 1.3}, {1.7, -0.5, 2.2, 0.3}},
    {"powO", powO, ::pow, [](double a, double b) { return b * std::pow(a, b - 1); },
     [](double a, double b) { return std::log(a) * std::pow(a, b); }, 0, {0.7, 2.5, 3.1, 1.3}, {1.7, -0.5, 2.2, 0.3}},
    {"atan2", [](const ADouble& a, const ADouble& b) { return apply(CQIV_iVarAtan2, opaque(::atan2), a, b); },
     ::atan2, [](double a, double b) { return b / (a * a + b * b); },
     [](double a, double b) { return -a / (a * a + b * b); }, 0, {0.7, -2.5, 3.1, -1.3}, {1.7, -0.5, -2.2, 0.3}},
    // fmod(1, 0.1) = 0.09999999999999995 with quotient 9, although 1/0.1 rounds to 10.
    {"fmod", [](const ADouble& a, const ADouble& b) { return apply(CQIV_iVarFmod, opaque(::fmod), a, b); },
     ::fmod, [](double, double) { return 1.0; },
     [](double a, double b) { return -std::trunc((a - std::fmod(a, b)) / b + std::copysign(0.5, a / b)); }, 0,
     {5.3, -7.25, 1.0, 10.0}, {1.7, 2.0, 0.1, -3.0}},
};

// Every mix of diff, random and passive operands except two passive ones: the kernel
// values and the derivatives of the diff operands per lane.
TEST(MathRecording, EveryFunctionOfTwoArgumentsForEveryOperandMix) {
    QIVO_REQUIRE_CPU(false);
    for (const BinaryCase& c : kBinaryCases) {
        for (Kind ka : {Kind::Diff, Kind::Random, Kind::Passive}) {
            for (Kind kb : {Kind::Diff, Kind::Random, Kind::Passive}) {
                if (ka == Kind::Passive && kb == Kind::Passive) continue;
                const std::string name = std::string(c.name) + " mix " + std::to_string(int(ka)) + std::to_string(int(kb));
                KernelRecording rec;
                ADouble a(c.as[0]), b(c.bs[0]);
                auto mark = [](ADouble& v, Kind k) {
                    if (k == Kind::Diff) v.markAsInput();
                    else if (k == Kind::Random) v.markAsInputNoDiff();
                };
                mark(a, ka);
                mark(b, kb);
                const Stats before;
                ADouble z = c.record(a, b);
                const Stats after;
                if (ka != Kind::Diff && kb != Kind::Diff && c.plain != ::pow) {
                    EXPECT_EQ(before.reverse, after.reverse) << name;
                }
                z.markAsOutput();
                const uint64_t sa = a.slot(), sb = b.slot(), sz = z.slot();
                KernelRun run(rec.stop());
                run.fillValues(kNaN);
                std::array<double, 4> av, bv;
                for (int l = 0; l < 4; ++l) {
                    av[l] = ka == Kind::Passive ? c.as[0] : c.as[l];
                    bv[l] = kb == Kind::Passive ? c.bs[0] : c.bs[l];
                    if (ka != Kind::Passive) run.value(sa, l) = av[l];
                    if (kb != Kind::Passive) run.value(sb, l) = bv[l];
                }
                run.forward();
                run.fillAdjoints(kNaN);
                run.reverseSeeded(sz);
                for (int l = 0; l < 4; ++l) {
                    const double want = opaque(c.plain)(av[l], bv[l]);
                    if (c.relative == 0) EXPECT_EQ(bits(run.value(sz, l)), bits(want)) << name << " lane " << l;
                    else EXPECT_NEAR(run.value(sz, l), want, c.relative * std::abs(want)) << name << " lane " << l;
                    const double tol = std::max(c.relative, 1e-14);
                    if (ka == Kind::Diff) {
                        const double d = c.da(av[l], bv[l]);
                        EXPECT_NEAR(run.adjoint(sa, l), d, tol * std::abs(d)) << name << " d/da lane " << l;
                    }
                    if (kb == Kind::Diff) {
                        const double d = c.db(av[l], bv[l]);
                        EXPECT_NEAR(run.adjoint(sb, l), d, tol * std::abs(d)) << name << " d/db lane " << l;
                    }
                }
            }
        }
    }
}

// fmod(a, b) with only b diff still gives b its derivative, and the result carries an
// adjoint.
TEST(MathRecording, FmodGivesTheDivisorItsDerivative) {
    ScopedRecording rec;
    ADouble a(7.0), b(2.0);
    b.markAsInput();
    const Stats before;
    ADouble z = apply(CQIV_iVarFmod, opaque(::fmod), a, b);
    const Stats after;
    EXPECT_TRUE(CQIV_iVarIsDiff(z.address()));
    EXPECT_EQ(after.rev(before, qivo::QIVO_STAT_NMULTADD_ASSIGN231), 1u);
    EXPECT_EQ(after.rev(before, qivo::QIVO_STAT_FLOOR), 1u);
}

// ---- Absolute value ---------------------------------------------------------------------------

TEST(MathRecording, AbsoluteValueRecordsItsValueAndTheSignAsDerivative) {
    QIVO_REQUIRE_CPU(false);
    ScopedRecording rec;
    ADouble x(-2.0);
    x.markAsInput();
    ADouble z = apply(CQIV_iVarAbs, opaque(::fabs), x);
    EXPECT_TRUE(rec.context().addressMap.contains(z.address()));
    EXPECT_TRUE(CQIV_iVarIsRandom(z.address()));
    EXPECT_TRUE(CQIV_iVarIsDiff(z.address()));
    EXPECT_EQ(rec.var(rec.context().addressMap.at(z.address())).value, 2.0);
}

// ---- Rounding ----------------------------------------------------------------------------------

struct RoundingCase {
    const char* name;
    void (*record)(const double*, const double*);
    double (*plain)(double);
    std::vector<std::pair<double, double>> points;  // (x, expected), beside the library
};

const RoundingCase kRoundingCases[] = {
    {"ceil", CQIV_iVarCeil, ::ceil, {{2.5, 3}, {-2.5, -2}, {-0.5, -0.0}}},
    {"floor", CQIV_iVarFloor, ::floor, {{2.5, 2}, {-2.5, -3}, {-0.5, -1}}},
    {"trunc", CQIV_iVarTrunc, ::trunc, {{2.7, 2}, {-2.7, -2}, {-0.5, -0.0}}},
    {"round",
     CQIV_iVarRound,
     [](double x) { return std::trunc(x + std::copysign(0.49999999999999994, x)); },
     {{2.5, 3}, {-2.5, -3}, {0.49999999999999994, 0}, {0.5, 1}, {-1.5, -2}}},
    {"rint", CQIV_iVarRint, ::rint, {{2.5, 2}, {-2.5, -2}, {3.5, 4}, {-0.5, -0.0}}},
    {"nearbyint", CQIV_iVarNearbyint, ::nearbyint, {{2.5, 2}, {-2.5, -2}, {3.5, 4}, {1.5, 2}}},
};

// The values at halves and negative numbers, and a zero derivative with no adjoint code.
TEST(MathRecording, RoundingGivesTheRightValuesAndZeroDerivatives) {
    QIVO_REQUIRE_CPU(false);
    const std::vector<double> extra = {3.7, -3.7, 0.0, -0.0, kInf, -kInf, kNaN, 1e300, 4503599627370497.0, -1e-300};
    for (const RoundingCase& c : kRoundingCases) {
        std::vector<double> xs;
        for (auto [x, w] : c.points) {
            xs.push_back(x);
            EXPECT_EQ(bits(c.plain(x)), bits(w)) << c.name << "(" << show(x) << ")";
        }
        xs.insert(xs.end(), extra.begin(), extra.end());
        {
            ScopedRecording rec;
            ADouble x(1.5);
            x.markAsInput();
            const Stats before;
            ADouble z = apply(c.record, opaque(c.plain), x);
            const Stats after;
            EXPECT_EQ(before.reverse, after.reverse) << c.name;
            EXPECT_TRUE(CQIV_iVarIsRandom(z.address())) << c.name;
            EXPECT_FALSE(CQIV_iVarIsDiff(z.address())) << c.name;
        }
        const auto lanes = runOneInput([&](const ADouble& x) { return apply(c.record, opaque(c.plain), x); }, xs);
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double want = opaque(c.plain)(xs[i]);
            EXPECT_TRUE(bits(lanes[i].value) == bits(want) || (std::isnan(want) && std::isnan(lanes[i].value)))
                << c.name << "(" << show(xs[i]) << ") = " << show(lanes[i].value);
            EXPECT_EQ(lanes[i].derivative, 0.0) << c.name << "(" << show(xs[i]) << ")";
        }
    }
}

// ---- Normal distribution function ----------------------------------------------------------------

double cdf(double x) { return 0.5 * opaque(::erfc)(-x * M_SQRT1_2); }
double density(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2 * M_PI); }

// The CDF and its density recorded by address, both outputs: kernel values, and the
// adjoint of x from each output alone (φ and -x·φ).
TEST(MathRecording, NormalCdfAndDensityWithTheirDerivatives) {
    QIVO_REQUIRE_CPU(false);
    const std::array<double, 8> xs = {0.0, 1.0, -1.0, 2.5, -7.8, 37.5, -37.5, kNaN};
    KernelRecording rec;
    ADouble x(xs[0]);
    x.markAsInput();
    ADouble p(cdf(xs[0])), q(density(xs[0]));
    const Stats before;
    CQIV_iVarCDFNorm(x.address(), p.address(), q.address());
    const Stats after;
    EXPECT_EQ(after.fwd(before, qivo::QIVO_STAT_CDF), 1u);
    EXPECT_TRUE(CQIV_iVarIsDiff(p.address()));
    EXPECT_TRUE(CQIV_iVarIsDiff(q.address()));
    p.markAsOutput();
    q.markAsOutput();
    const uint64_t sx = x.slot(), sp = p.slot(), sq = q.slot();
    KernelRun run(rec.stop());
    for (std::size_t first = 0; first < xs.size(); first += 4) {
        for (int output = 0; output < 2; ++output) {
            for (int l = 0; l < 4; ++l) run.value(sx, l) = xs[first + l];
            run.forward();
            for (int l = 0; l < 4; ++l) {
                run.adjoint(sp, l) = output == 0;
                run.adjoint(sq, l) = output == 1;
            }
            run.reverse();
            for (int l = 0; l < 4; ++l) {
                const double x0 = xs[first + l];
                const std::string at = " at " + show(x0);
                const double phi = cdf(x0), d = density(x0);
                EXPECT_TRUE(agrees(run.value(sp, l), phi, 3e-16 + 1e-8 * phi)) << "cdf" << at << " " << show(run.value(sp, l));
                // The density's exponential is 0 below 2^-600 (|x| above about 28.8).
                const double cut = std::abs(x0) > 28.8 ? d : 0;
                EXPECT_TRUE(agrees(run.value(sq, l), d, 1e-13 * d + cut)) << "density" << at << " " << show(run.value(sq, l));
                const double want = output == 0 ? d : -x0 * d;
                EXPECT_TRUE(agrees(run.adjoint(sx, l), want, 1e-13 * std::abs(want) + std::abs(x0) * cut))
                    << (output ? "d density/dx" : "d cdf/dx") << at << " " << show(run.adjoint(sx, l));
            }
        }
    }
}

TEST(MathRecording, NormalCdfOfAPassiveValueWritesNoCode) {
    ScopedRecording rec;
    double x = 1.0;
    CQIV_iVarConstructor(&x);
    const uint64_t ix = rec.context().addressMap.at(&x);
    const Stats before;
    uint64_t id = 0;
    const uint64_t iz = CQIV_aVarCDFNorm(ix, &id, 0.25);
    const Stats after;
    EXPECT_EQ(before.forward, after.forward);
    EXPECT_EQ(before.reverse, after.reverse);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(rec.var(id).value, 0.25);
    // The kernel's value, a few ulp from the library's.
    EXPECT_EQ(bits(rec.var(iz).value), bits(qivo::normalValues(1.0).cdf));
    EXPECT_NEAR(rec.var(iz).value, cdf(1.0), 4e-16);
    EXPECT_FALSE(rec.var(iz).isRandom | rec.var(id).isRandom);
    // A null out argument is not written through.
    EXPECT_NE(CQIV_aVarCDFNorm(ix, nullptr, 0.25), 0u);
}

// The density address loses its old variable and takes the new density's, also when it
// is the operand's own address, whose variable lives on as the operand.
TEST(MathRecording, NormalCdfRebindsTheDensityAddress) {
    ScopedRecording rec;
    ADouble x(0.5), p(0.0), q(0.0);
    x.markAsInput();
    ADouble old = x * x;
    q = old;
    const uint64_t before = rec.context().addressMap.at(q.address());
    CQIV_iVarCDFNorm(x.address(), p.address(), q.address());
    const uint64_t after = rec.context().addressMap.at(q.address());
    EXPECT_NE(after, before);
    EXPECT_EQ(rec.var(after).value, q.value());  // the plain double at q
    EXPECT_EQ(rec.context().addressMap.at(p.address()), after - 1);

    const uint64_t ix = rec.context().addressMap.at(x.address());
    CQIV_iVarCDFNorm(x.address(), p.address(), x.address());
    EXPECT_FALSE(rec.var(ix).isFreed);
    EXPECT_NE(rec.context().addressMap.at(x.address()), ix);
    EXPECT_EQ(CQIV_RecordingFailure(), nullptr);
}

// ---- Calls of caller-given vector functions ---------------------------------------------------

TEST(MathRecording, CallOfACallerGivenVectorFunction) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    ADouble x(3.0), passive(-2.0);
    x.markAsInput();
    ADouble z(0.0), zp(0.0);
    testing::internal::CaptureStdout();
    CQIV_iVarFuncCall1Arg("twoToThe", CQIV_mm256_exp2_pd, x.address(), z.address());
    const Stats before;
    CQIV_iVarFuncCall1Arg(nullptr, CQIV_mm256_exp2_pd, passive.address(), zp.address());
    const Stats after;
    std::printf("still printing\n");
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Adding function call to twoToThe\nAdding function call to (null)\nstill printing\n");
    EXPECT_EQ(before.forward, after.forward);
    const uint64_t iz = rec.context().addressMap.at(z.address());
    EXPECT_EQ(rec.var(iz).value, 8.0);
    EXPECT_EQ(rec.var(rec.context().addressMap.at(zp.address())).value, 0.25);
    EXPECT_TRUE(rec.var(iz).isRandom);
    EXPECT_FALSE(rec.var(iz).isDiff);
    z.markAsOutput();
    const uint64_t sx = x.slot(), sz = z.slot();
    KernelRun run(rec.stop());
    const std::array<double, 4> xs = {3.0, -0.5, 10.25, 1100.0};
    run.setValues(sx, xs);
    run.forward();
    for (int l = 0; l < 4; ++l) EXPECT_EQ(bits(run.value(sz, l)), bits(opaque(::exp2)(xs[l])));
}

// A null function: accepted where x is passive and no call is written; where the call
// would be written the kernel would call address 0, so the recording fails instead.
TEST(MathRecording, CallOfANullFunctionFailsWhereItWouldBeWritten) {
    const std::vector<std::pair<std::string, std::function<void(ADouble&)>>> calls = {
        {"CQIV_iVarFuncCall1Arg",
         [](ADouble& x) {
             ADouble z(0.0);
             CQIV_iVarFuncCall1Arg("none", nullptr, x.address(), z.address());
         }},
        {"CQIV_aVarFuncCall1Arg",
         [](ADouble& x) { CQIV_aVarDestructor(CQIV_aVarFuncCall1Arg("none", nullptr, CQIV_iVarIndex(x.address()))); }},
    };
    for (const auto& [name, call] : calls)
        for (const bool random : {false, true}) {
            ScopedRecording rec;
            ADouble x(0.5);
            if (random) x.markAsInput();
            testing::internal::CaptureStdout();
            call(x);
            testing::internal::GetCapturedStdout();
            if (!random) {
                EXPECT_EQ(CQIV_RecordingFailure(), nullptr) << name;
                continue;
            }
            ASSERT_NE(CQIV_RecordingFailure(), nullptr) << name;
            EXPECT_EQ(std::string(CQIV_RecordingFailure()), name + ": the function is missing");
        }
}

// ---- A zero adjoint -------------------------------------------------------------------------------

// z = f(x) and w = x + x, both outputs, run over every input with only w's adjoint seeded:
// per input the adjoint of x. f's rules then run with a zero adjoint, as in the lanes that
// a recorded branch excludes, and must add exactly zero even where their factors are
// infinite or NaN.
template <class Recording, class Run>
std::vector<double> besideAZeroAdjoint(const std::function<ADouble(const ADouble&)>& f, const std::vector<double>& xs) {
    Recording rec;
    ADouble x(0.3);
    x.markAsInput();
    ADouble z = f(x);
    ADouble w = x + x;
    z.markAsOutput();
    w.markAsOutput();
    const uint64_t sx = x.slot(), sw = w.slot();
    Run run(rec.stop());
    const int lanes = run.lanes();
    std::vector<double> out;
    for (std::size_t first = 0; first < xs.size(); first += std::size_t(lanes)) {
        for (int l = 0; l < lanes; ++l) run.value(sx, l) = xs[std::min(first + std::size_t(l), xs.size() - 1)];
        run.forward();
        run.fillAdjoints(0.0);
        run.reverseSeeded(sw);
        for (int l = 0; l < lanes && first + std::size_t(l) < xs.size(); ++l) out.push_back(run.adjoint(sx, l));
    }
    return out;
}

using Unary = std::function<ADouble(const ADouble&)>;
// The density output of the normal distribution function, whose rule reads -x·φ(x).
ADouble normalDensity(const ADouble& x) {
    ADouble p(cdf(x.value())), q(density(x.value()));
    CQIV_iVarCDFNorm(x.address(), p.address(), q.address());
    return q;
}
ADouble normalCdf(const ADouble& x) {
    ADouble p(cdf(x.value())), q(density(x.value()));
    CQIV_iVarCDFNorm(x.address(), p.address(), q.address());
    return p;
}
// The distribution function alone, for a caller that keeps no density.
ADouble normalCdfAlone(const ADouble& x) {
    ADouble p(cdf(x.value()));
    CQIV_iVarCDFNorm(x.address(), p.address(), nullptr);
    return p;
}

// Products and quotients whose other operand is infinite or NaN where x is 0 or negative,
// and the normal distribution function; with the 4-lane cases the functions of one and
// two arguments.
std::vector<std::pair<std::string, Unary>> zeroAdjointCases(bool eightLanes) {
    std::vector<std::pair<std::string, Unary>> cases = {
        {"x log x", [](const ADouble& x) { return x * apply(CQIV_iVarLog, opaque(::log), x); }},
        {"1/x", [](const ADouble& x) { return ADouble(1.0) / x; }},
        {"sqrt(x)/x", [](const ADouble& x) { return apply(CQIV_iVarSqrt, opaque(::sqrt), x) / x; }},
        {"cdf", normalCdf},
        {"cdf alone", normalCdfAlone},
        {"density", normalDensity},
    };
    for (const UnaryCase& c : kUnaryCases) {
        const bool inlined = c.record == CQIV_iVarSqrt || c.record == CQIV_iVarLog2 || c.record == CQIV_iVarExp2 ||
                             c.record == CQIV_iVarExp || c.record == CQIV_iVarLog || c.record == CQIV_iVarAbs;
        if (eightLanes && !inlined) continue;
        cases.push_back({c.name, [&c](const ADouble& x) { return apply(c.record, opaque(c.plain), x); }});
    }
    if (!eightLanes)
        for (const BinaryCase& c : kBinaryCases) {
            cases.push_back({std::string(c.name) + "(x, x)", [&c](const ADouble& x) { return c.record(x, x); }});
            cases.push_back({std::string(c.name) + "(x, 1/x)", [&c](const ADouble& x) { return c.record(x, ADouble(1.0) / x); }});
        }
    return cases;
}

template <class Recording, class Run>
void checkZeroAdjoints(bool eightLanes) {
    for (const auto& [name, f] : zeroAdjointCases(eightLanes)) {
        const auto got = besideAZeroAdjoint<Recording, Run>(f, kUnaryInputs);
        ASSERT_EQ(got.size(), kUnaryInputs.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], 2.0) << name << " beside x + x at " << show(kUnaryInputs[i]);
    }
}

TEST(MathRecording, AZeroAdjointAddsZeroThroughEveryRule) {
    QIVO_REQUIRE_CPU(false);
    checkZeroAdjoints<KernelRecording, KernelRun>(false);
}

TEST(MathRecording, AZeroAdjointAddsZeroThroughEveryRuleEightLanes) {
    QIVO_REQUIRE_CPU(true);
    checkZeroAdjoints<KernelRecording8, KernelRun8>(true);
}

// The derivative of the normal distribution function at ±inf is its density there, 0, and
// so is the derivative of the density (-x·φ(x) as x·φ(x) tends to 0).
TEST(MathRecording, NormalCdfAndDensityDerivativesAtInfinity) {
    QIVO_REQUIRE_CPU(false);
    for (const Unary& f : {Unary(normalCdf), Unary(normalCdfAlone), Unary(normalDensity)}) {
        const auto lanes = runOneInput(f, {kInf, -kInf, 40.0, -40.0});
        for (const Lane& l : lanes) EXPECT_EQ(l.derivative, 0.0);
    }
}

// Without a density address the distribution function and its derivative are those of
// the operation that keeps the density, bit for bit, and the adjoint kernel carries only
// the derivative's own update.
TEST(MathRecording, NormalCdfWithoutItsDensity) {
    QIVO_REQUIRE_CPU(false);
    const std::vector<double> xs = {0.0, 1.0, -1.0, 2.5, -7.8, 37.5, -37.5, kNaN, kInf, -kInf, 1e-300, -0.0};
    const auto kept = runOneInput(normalCdf, xs), alone = runOneInput(normalCdfAlone, xs);
    ASSERT_EQ(kept.size(), alone.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
        EXPECT_EQ(bits(alone[i].value), bits(kept[i].value)) << show(xs[i]);
        EXPECT_EQ(bits(alone[i].derivative), bits(kept[i].derivative)) << show(xs[i]);
    }

    ScopedRecording rec;
    ADouble x(0.5);
    x.markAsInput();
    const Stats before;
    ADouble p = normalCdfAlone(x);
    const Stats after;
    EXPECT_EQ(after.fwd(before, qivo::QIVO_STAT_CDF), 1u);
    EXPECT_TRUE(CQIV_iVarIsDiff(p.address()));
    EXPECT_EQ(p.value(), cdf(0.5));
    // adj x += φ·adj z alone: no product for the density's adjoint, no -x·φ update.
    EXPECT_EQ(after.rev(before, qivo::QIVO_STAT_MULTADD_ASSIGN231), 1u);
    EXPECT_EQ(after.rev(before, qivo::QIVO_STAT_NMULTADD_ASSIGN231), 0u);
    EXPECT_EQ(after.rev(before, qivo::QIVO_STAT_MULT), 0u);
    EXPECT_EQ(CQIV_RecordingFailure(), nullptr);
}

// ---- Eight lanes -------------------------------------------------------------------------------

// The inline functions record in 8-lane recordings; the calls of 4-lane vector functions
// fail the recording with a message instead of leaving lanes 4 to 7 unset.
TEST(MathRecording, EightLanesRecordInlineFunctionsAndRefuseCalls) {
    QIVO_REQUIRE_CPU(true);
    const std::vector<double> xs = {0.3, 1.5, 2.0, 7.25, 1e-3, 12.0, 0.7, 40.0};
    const UnaryCase* inlineCases[] = {&kUnaryCases[0], &kUnaryCases[1], &kUnaryCases[2], &kUnaryCases[21],
                                      &kUnaryCases[22], &kUnaryCases[23]};
    for (const UnaryCase* c : inlineCases) {
        const auto lanes = runOneInput([&](const ADouble& x) { return apply(c->record, opaque(c->plain), x); }, xs, 8);
        ASSERT_EQ(lanes.size(), xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double want = opaque(c->plain)(xs[i]);
            EXPECT_TRUE(agrees(lanes[i].value, want, c->tolerance(xs[i], want))) << c->name << " lane " << i;
            const double d = c->derivative(xs[i]);
            EXPECT_NEAR(lanes[i].derivative, d, 1e-13 * std::abs(d)) << c->name << " lane " << i;
        }
    }
    // A math function, and a caller's function by address and by index.
    const std::vector<std::pair<std::string, std::function<void(ADouble&)>>> calls = {
        {"sin", [](ADouble& x) { ADouble z = apply(CQIV_iVarSin, opaque(::sin), x); }},
        {"caller's function by address",
         [](ADouble& x) {
             ADouble z(0.0);
             CQIV_iVarFuncCall1Arg("twoToThe", CQIV_mm256_exp2_pd, x.address(), z.address());
         }},
        {"caller's function by index",
         [](ADouble& x) {
             CQIV_aVarDestructor(CQIV_aVarFuncCall1Arg("twoToThe", CQIV_mm256_exp2_pd, CQIV_iVarIndex(x.address())));
         }},
    };
    for (const auto& [name, call] : calls) {
        testing::internal::CaptureStderr();
        ScopedRecording rec({}, 8);
        ADouble x(0.5);
        x.markAsInput();
        call(x);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(CQIV_RecordingFailure(), nullptr) << name;
        EXPECT_NE(std::string(CQIV_RecordingFailure()).find("4 lanes"), std::string::npos) << name;
    }
}

}  // namespace
