// The math methods of the Python class idouble, driven natively through the code the
// bindings run and recorded through a kernel set: kernel lanes against the platform
// library, adjoints against closed forms, over the domain edges, and aliases recording
// exactly what the names they stand beside record.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/codegen/op_stats.h"
#include "idouble.h"
#include "python/idouble_arithmetic.h"
#include "python/idouble_math.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/reference.h"

namespace {

using qivo::idouble;
using qivo::python::Arith;
using qivo::python::MathMethod;
using qivo::test::bits;
using qivo::test::KernelRecording;
using qivo::test::KernelRun;
using Lanes = std::array<double, 4>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// ln 2 and 2/sqrt(pi), the factors in the closed-form derivatives of exp2, log2, erf and erfc
// below.
constexpr double kLn2 = 0.6931471805599453;
constexpr double kTwoOverSqrtPi = 1.1283791670955126;

// Both NaN, equal (infinities included), or within the tolerance.
bool agrees(double got, double want, double tolerance) {
    // NaN on only one side is a mismatch. The equality check catches equal infinities, whose
    // difference is NaN and would fail the tolerance check.
    if (std::isnan(want) || std::isnan(got)) return std::isnan(want) && std::isnan(got);
    return got == want || std::abs(got - want) <= tolerance;
}

// Linear search of the bindings' table by name; an unknown name throws, so a misspelt case fails
// instead of testing nothing.
const MathMethod& method(const char* name) {
    for (const MathMethod& f : qivo::python::kMathMethods)
        if (std::strcmp(f.name, name) == 0) return f;
    throw std::invalid_argument(name);
}

// A result handed to Python: a new object recorded as a copy of t (the result rule, for a
// thread that records and an active t).
std::shared_ptr<idouble> handOver(const idouble& t) { return std::make_shared<idouble>(t); }

// z = f(x, y) recorded with x and y inputs; per lane the kernel's z, dz/dx and dz/dy.
struct KernelLanes {
    Lanes z, dx, dy;
};
template <class F>
KernelLanes record(F f, const Lanes& xs, const Lanes& ys = {}) {
    KernelRecording rec;
    idouble x(xs[0]), y(ys[0]);
    CQIV_iVarMarkAsInput(x.cell(), nullptr, -1, -1, -1);
    CQIV_iVarMarkAsInput(y.cell(), nullptr, -1, -1, -1);
    const std::shared_ptr<idouble> z = f(x, y);
    CQIV_iVarMarkAsOutput(z->cell(), nullptr, -1, -1, -1);
    // Slot indices address the kernel's value and adjoint arrays in the run below.
    const uint64_t sx = CQIV_iVarIndex(x.cell()), sy = CQIV_iVarIndex(y.cell()), sz = CQIV_iVarIndex(z->cell());
    KernelRun r(rec.stop());
    for (int l = 0; l < 4; ++l) r.value(sx, l) = xs[l], r.value(sy, l) = ys[l];
    r.forward();
    for (int l = 0; l < 4; ++l) r.adjoint(sz, l) = 1.0;
    r.reverse();
    KernelLanes out;
    for (int l = 0; l < 4; ++l) out.z[l] = r.value(sz, l), out.dx[l] = r.adjoint(sx, l), out.dy[l] = r.adjoint(sy, l);
    return out;
}

// Applies a table method the way the binding does, into a fresh idouble, then hands the result
// over as Python would receive it.
std::shared_ptr<idouble> applied(const MathMethod& f, const idouble& x) {
    idouble t;
    qivo::python::applyMath(f, x, t);
    return handOver(t);
}

// Drives z = x*y + sin x through the arithmetic and math paths together. The value is compared bit
// for bit with the platform sin; the derivatives dz/dx = y + cos x and dz/dy = x are compared
// exactly.
TEST(IDoubleMath, MainRoadProductPlusSine) {
    QIVO_REQUIRE_CPU(false);
    const Lanes xs = {0.3, -1.7, 2.5, 1e-3}, ys = {1.1, 0.7, -2.3, 4.2};
    const KernelLanes r = record(
        [](const idouble& x, const idouble& y) {
            idouble p, s, t;
            qivo::python::arith<Arith::Mult>(x, y, p);
            const auto product = handOver(p);
            const auto sine = applied(method("sin"), x);
            qivo::python::arith<Arith::Add>(*product, *sine, t);
            return handOver(t);
        },
        xs, ys);
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(bits(r.z[l]), bits(xs[l] * ys[l] + qivo::test::opaque(::sin)(xs[l]))) << "lane " << l;
        EXPECT_EQ(r.dx[l], ys[l] + qivo::test::opaque(::cos)(xs[l])) << "lane " << l;
        EXPECT_EQ(r.dy[l], xs[l]) << "lane " << l;
    }
}

// Kernel values of the inline exponentials and logarithms carry a small error of their
// own; the others call the library and agree bit for bit.
double tolerance(const std::string& name, double want) {
    // The exponentials get a relative bound. The logarithms add an absolute 2e-13, because near x
    // = 1 their result is near zero and a relative bound alone would shrink to nothing.
    if (name == "exp" || name == "exp2") return 1e-15 * std::abs(want);
    if (name == "log" || name == "log2") return 2e-13 + 1e-15 * std::abs(want);
    return 0.0;
}

// The name of a table method, its closed-form derivative, and four lane inputs for it.
struct MethodCase {
    const char* name;
    double (*derivative)(double);
    Lanes xs;
};

// Mixed signs for the general set, strictly positive inputs for the logarithms and square roots,
// and inputs inside (-1, 1) for the inverse sines, cosines and hyperbolic tangents. acosh and
// log1p get their own sets, one input just above 1 and one tiny input.
constexpr Lanes kGeneral = {0.3, -0.7, 1.5, -2.5};
constexpr Lanes kPositive = {0.3, 1.5, 12.0, 1e-3};
constexpr Lanes kUnit = {0.3, -0.7, 0.999, -0.5};

// Derivative for trunc, floor and ceil, which are sampled only away from their jumps.
double zero(double) { return 0.0; }

const MethodCase kMethodCases[] = {
    {"exp", [](double x) { return std::exp(x); }, kGeneral},
    {"exp2", [](double x) { return std::exp2(x) * kLn2; }, kGeneral},
    {"expm1", [](double x) { return std::exp(x); }, kGeneral},
    {"log", [](double x) { return 1 / x; }, kPositive},
    {"log2", [](double x) { return 1 / (x * kLn2); }, kPositive},
    {"log10", [](double x) { return 1 / (x * std::log(10.0)); }, kPositive},
    {"log1p", [](double x) { return 1 / (1 + x); }, {0.3, -0.7, 1.5, 1e-9}},
    {"sqrt", [](double x) { return 0.5 / std::sqrt(x); }, kPositive},
    {"trunc", zero, {2.7, -2.7, 0.5, -0.5}},
    {"floor", zero, {2.7, -2.7, 0.5, -0.5}},
    {"ceil", zero, {2.7, -2.7, 0.5, -0.5}},
    {"sin", [](double x) { return std::cos(x); }, kGeneral},
    {"cos", [](double x) { return -std::sin(x); }, kGeneral},
    {"tan", [](double x) { return 1 / (std::cos(x) * std::cos(x)); }, kGeneral},
    {"asin", [](double x) { return 1 / std::sqrt(1 - x * x); }, kUnit},
    {"acos", [](double x) { return -1 / std::sqrt(1 - x * x); }, kUnit},
    {"atan", [](double x) { return 1 / (1 + x * x); }, kGeneral},
    {"arcsin", [](double x) { return 1 / std::sqrt(1 - x * x); }, kUnit},
    {"arccos", [](double x) { return -1 / std::sqrt(1 - x * x); }, kUnit},
    {"arctan", [](double x) { return 1 / (1 + x * x); }, kGeneral},
    {"sinh", [](double x) { return std::cosh(x); }, kGeneral},
    {"cosh", [](double x) { return std::sinh(x); }, kGeneral},
    {"tanh", [](double x) { return 1 - std::tanh(x) * std::tanh(x); }, kGeneral},
    {"asinh", [](double x) { return 1 / std::sqrt(x * x + 1); }, kGeneral},
    {"acosh", [](double x) { return 1 / std::sqrt(x * x - 1); }, {1.5, 2.5, 12.0, 1.0001}},
    {"atanh", [](double x) { return 1 / (1 - x * x); }, kUnit},
    {"arcsinh", [](double x) { return 1 / std::sqrt(x * x + 1); }, kGeneral},
    {"arccosh", [](double x) { return 1 / std::sqrt(x * x - 1); }, {1.5, 2.5, 12.0, 1.0001}},
    {"arctanh", [](double x) { return 1 / (1 - x * x); }, kUnit},
    {"erf", [](double x) { return kTwoOverSqrtPi * std::exp(-x * x); }, kGeneral},
    {"erfc", [](double x) { return -kTwoOverSqrtPi * std::exp(-x * x); }, kGeneral},
    {"cbrt", [](double x) { return 1 / (3 * std::cbrt(x) * std::cbrt(x)); }, kGeneral},
};

TEST(IDoubleMath, EveryMethodMatchesTheLibraryAndItsDerivative) {
    QIVO_REQUIRE_CPU(false);
    // Adding a method to the table, or removing one, changes its size and fails here before any
    // lane is checked.
    ASSERT_EQ(std::size(kMethodCases), std::size(qivo::python::kMathMethods));
    for (const MethodCase& c : kMethodCases) {
        const MathMethod& f = method(c.name);
        const KernelLanes r = record([&](const idouble& x, const idouble&) { return applied(f, x); }, c.xs);
        for (int l = 0; l < 4; ++l) {
            // want is the method's plain, non-kernel function at the same input.
            const double x = c.xs[l], want = f.plain(x), d = c.derivative(x);
            EXPECT_TRUE(agrees(r.z[l], want, tolerance(c.name, want)))
                << c.name << "(" << x << ") = " << r.z[l] << " for " << want;
            // Derivative bound: 1e-14 relative, plus the value's own tolerance scaled by |d/want|
            // and widened fourfold. For exp the value tolerance is 1e-15*|want|, so the extra term
            // is 4e-15*|d|; for methods with zero value tolerance it vanishes.
            EXPECT_TRUE(agrees(r.dx[l], d, 1e-14 * std::abs(d) + 4 * tolerance(c.name, want) * std::abs(d / want)))
                << c.name << "'(" << x << ") = " << r.dx[l] << " for " << d;
        }
    }
}

// The edges of the domains follow IEEE arithmetic in the plain value and in the kernel;
// nothing stops for them. Derivatives are the closed forms wherever they are evaluated,
// outside the domain too.
TEST(IDoubleMath, DomainEdgesGiveNaNAndInfinities) {
    QIVO_REQUIRE_CPU(false);
    struct Edge {
        const char* name;
        Lanes xs;
        Lanes values, derivatives;
    };
    // Each lane gives an input, its expected value and its closed-form derivative. atanh(2) has a
    // NaN value but a derivative of 1/(1 - 4) = -1/3 evaluated outside the domain, and sqrt(0) has
    // derivative 0.5/0 = infinity.
    const Edge edges[] = {
        {"sqrt", {-1.0, 0.0, 4.0, -kInf}, {kNaN, 0.0, 2.0, kNaN}, {kNaN, kInf, 0.25, kNaN}},
        {"log", {0.0, -1.0, 1.0, kInf}, {-kInf, kNaN, 0.0, kInf}, {kInf, -1.0, 1.0, 0.0}},
        {"atanh", {1.0, -1.0, 2.0, 0.0}, {kInf, -kInf, kNaN, 0.0}, {kInf, kInf, 1.0 / (1.0 - 4.0), 1.0}},
        {"asin", {1.0, -1.0, 1.5, 0.0}, {std::asin(1.0), -std::asin(1.0), kNaN, 0.0}, {kInf, kInf, kNaN, 1.0}},
        {"acosh", {1.0, 0.5, kInf, 2.0}, {0.0, kNaN, kInf, qivo::test::opaque(::acosh)(2.0)},
         {kInf, kNaN, 0.0, 1 / std::sqrt(3.0)}},
    };
    for (const Edge& e : edges) {
        const MathMethod& f = method(e.name);
        for (int l = 0; l < 4; ++l) {
            // The plain path first, outside any recording, compared exactly.
            idouble x(e.xs[l]), t;
            qivo::python::applyMath(f, x, t);
            EXPECT_TRUE(agrees(t.value(), e.values[l], 0)) << e.name << "(" << e.xs[l] << ") = " << t.value();
        }
        // Then the same lanes through the kernel, with the method's value tolerance.
        const KernelLanes r = record([&](const idouble& x, const idouble&) { return applied(f, x); }, e.xs);
        for (int l = 0; l < 4; ++l) {
            EXPECT_TRUE(agrees(r.z[l], e.values[l], tolerance(e.name, e.values[l])))
                << e.name << "(" << e.xs[l] << ") = " << r.z[l];
            // Relative bound of 1e-15; a NaN derivative must also be NaN in the kernel.
            EXPECT_TRUE(agrees(r.dx[l], e.derivatives[l], 1e-15 * std::abs(e.derivatives[l])))
                << e.name << "'(" << e.xs[l] << ") = " << r.dx[l];
        }
    }
}

// Counters of both writers after recording f(x) for an input x.
std::array<uint64_t, 2 * qivo::kNumOpStats> countersOf(const MathMethod& f) {
    KernelRecording rec;
    idouble x(0.5);
    CQIV_iVarMarkAsInput(x.cell(), nullptr, -1, -1, -1);
    const auto z = applied(f, x);
    std::array<uint64_t, 2 * qivo::kNumOpStats> counters{};
    // The first kNumOpStats entries take one writer's counters and the rest take the other's, so
    // one array comparison covers both.
    CQIV_GetOpStats(counters.data(), counters.data() + qivo::kNumOpStats);
    return counters;
}

TEST(IDoubleMath, AliasesRecordWhatTheirNamesRecord) {
    const std::pair<const char*, const char*> aliases[] = {{"asin", "arcsin"},   {"acos", "arccos"},
                                                           {"atan", "arctan"},   {"asinh", "arcsinh"},
                                                           {"acosh", "arccosh"}, {"atanh", "arctanh"}};
    for (auto [name, alias] : aliases) {
        // Equal counters mean that the alias records the same operations as the name beside it.
        EXPECT_EQ(countersOf(method(name)), countersOf(method(alias))) << alias;
        for (double x : {0.5, -0.25, 1.5, kNaN}) {
            idouble a(x), b(x), ta, tb;
            qivo::python::applyMath(method(name), a, ta);
            qivo::python::applyMath(method(alias), b, tb);
            // Compares bits rather than using ==, so NaN results must agree too and the signs of
            // zeros count.
            EXPECT_EQ(bits(ta.value()), bits(tb.value())) << alias << "(" << x << ")";
        }
    }
}

TEST(IDoubleMath, Atan2AndPowWithAnIdoubleOrAFloat) {
    QIVO_REQUIRE_CPU(false);
    const Lanes as = {1.0, -0.7, 2.5, -3.0}, bs = {0.5, -1.5, 0.25, 2.0};
    const KernelLanes atan2 = record(
        [](const idouble& a, const idouble& b) {
            idouble t;
            qivo::python::arith<Arith::Atan2>(a, b, t);
            return handOver(t);
        },
        as, bs);
    const Lanes xs = {0.3, 1.7, 2.5, 1e-3}, ys = {-2.25, 0.7, 4.0, 3.0};
    const KernelLanes pow = record(
        [](const idouble& x, const idouble& y) {
            idouble t;
            qivo::python::arith<Arith::Pow>(x, y, t);
            return handOver(t);
        },
        xs, ys);
    constexpr double c = 1.25;
    const KernelLanes atan2c = record(
        [](const idouble& a, const idouble&) {
            idouble t;
            // The constant takes the second operand's place: the expectations are atan2(a, c) and
            // pow(x, c).
            qivo::python::arithWithConstant<Arith::Atan2, false>(a, c, t);
            return handOver(t);
        },
        as);
    const KernelLanes powc = record(
        [](const idouble& x, const idouble&) {
            idouble t;
            qivo::python::arithWithConstant<Arith::Pow, false>(x, c, t);
            return handOver(t);
        },
        xs);
    for (int l = 0; l < 4; ++l) {
        const double a = as[l], b = bs[l], x = xs[l], y = ys[l];
        // atan2 is compared bit for bit with the library, pow only to 2e-14 relative. Every xs
        // lane is positive, so log(x) in the pow derivative is defined.
        EXPECT_EQ(bits(atan2.z[l]), bits(std::atan2(a, b))) << l;
        // For atan2(a, b), the partial derivatives are b/(a^2 + b^2) with respect to a and -a/(a^2
        // + b^2) with respect to b.
        EXPECT_NEAR(atan2.dx[l], b / (a * a + b * b), 1e-15) << l;
        EXPECT_NEAR(atan2.dy[l], -a / (a * a + b * b), 1e-15) << l;
        EXPECT_EQ(bits(atan2c.z[l]), bits(std::atan2(a, c))) << l;
        EXPECT_NEAR(atan2c.dx[l], c / (a * a + c * c), 1e-15) << l;
        EXPECT_NEAR(pow.z[l], std::pow(x, y), 2e-14 * std::pow(x, y)) << l;
        EXPECT_NEAR(pow.dx[l], y * std::pow(x, y - 1), 2e-14 * std::abs(y * std::pow(x, y - 1))) << l;
        EXPECT_NEAR(pow.dy[l], std::log(x) * std::pow(x, y), 2e-14 * std::abs(std::log(x) * std::pow(x, y))) << l;
        EXPECT_NEAR(powc.z[l], std::pow(x, c), 2e-14 * std::pow(x, c)) << l;
        EXPECT_NEAR(powc.dx[l], c * std::pow(x, c - 1), 2e-14 * c * std::pow(x, c - 1)) << l;
    }
    // atan2 takes self as the ordinate.
    idouble one(1.0), zeroValue(0.0), t;
    // atan2(1, 0) = pi/2; with the operands swapped it would be atan2(0, 1) = 0.
    qivo::python::arith<Arith::Atan2>(one, zeroValue, t);
    EXPECT_EQ(t.value(), 1.5707963267948966);
}

// copysign from recorded operations, lane by lane against the same rules in plain C++:
// the magnitude is x where x > 0 - x, else 0 - x; its sign is + where y >= 0. The
// derivative follows the selected branches; the sign operand gets none.
TEST(IDoubleMath, ActiveCopysignFollowsItsRulesInEveryLane) {
    QIVO_REQUIRE_CPU(false);
    const std::array<std::pair<double, double>, 12> cases = {{{3.0, -2.0},
                                                              {-3.0, 2.0},
                                                              {3.0, -0.0},
                                                              {3.0, kNaN},
                                                              {-0.0, -1.0},
                                                              {0.0, 1.0},
                                                              {kNaN, 1.0},
                                                              {-2.5, -kInf},
                                                              {kInf, -1.0},
                                                              {-kInf, 0.0},
                                                              {1e-300, -1e-300},
                                                              {-7.0, 0.0}}};
    // Worked cases: x = -0.0 gives n = +0.0, and n < x is false, so a = +0.0 and y = -1 returns
    // 0.0 - 0.0 = +0.0. y = NaN fails y >= 0, so 3 becomes -3. y = -0.0 passes, so 3 stays 3.
    auto rule = [](double x, double y) {
        const double n = 0.0 - x, a = n < x ? x : n;
        return y >= 0.0 ? a : 0.0 - a;
    };
    // The twelve cases run as three kernel runs of four lanes each.
    for (std::size_t first = 0; first < cases.size(); first += 4) {
        Lanes xs, ys;
        for (int l = 0; l < 4; ++l) xs[l] = cases[first + l].first, ys[l] = cases[first + l].second;
        const KernelLanes r = record(
            [](const idouble& x, const idouble& y) {
                idouble t;
                qivo::python::activeCopysign(x, y, t);
                // During recording, checks the recording-time value, which comes from lane 0 of
                // each group, against the same rule.
                EXPECT_EQ(bits(t.value()), bits([&] {
                    const double n = 0.0 - x.value(), a = n < x.value() ? x.value() : n;
                    return y.value() >= 0.0 ? a : 0.0 - a;
                }()));
                return handOver(t);
            },
            xs, ys);
        for (int l = 0; l < 4; ++l) {
            const double x = xs[l], y = ys[l];
            EXPECT_EQ(bits(r.z[l]), bits(rule(x, y))) << x << ", " << y;
            // The derivative is the product of the two branch signs. For x = NaN or x = -0.0, 0 -
            // x < x is false, which gives -1 for the magnitude branch.
            EXPECT_EQ(r.dx[l], (0.0 - x < x ? 1.0 : -1.0) * (y >= 0.0 ? 1.0 : -1.0)) << x << ", " << y;
            EXPECT_EQ(r.dy[l], 0.0) << x << ", " << y;
        }
    }
    // The cases the sign rules decide, as plain values.
    auto plain = [](double x, double y) {
        idouble a(x), b(y), t;
        qivo::python::activeCopysign(a, b, t);
        return t.value();
    };
    EXPECT_EQ(plain(3.0, -2.0), -3.0);
    EXPECT_EQ(plain(-3.0, 2.0), 3.0);
    EXPECT_EQ(bits(plain(3.0, -0.0)), bits(3.0));
    EXPECT_EQ(plain(3.0, kNaN), -3.0);
    EXPECT_EQ(bits(plain(-0.0, -1.0)), bits(0.0));
    // For x = NaN, n < x is false, so n, which is NaN, passes through both branches.
    EXPECT_TRUE(std::isnan(plain(kNaN, -1.0)));
}

// Passive operands decide every choice at recording time: no code in either kernel.
TEST(IDoubleMath, ActiveCopysignOfPassiveOperandsRecordsNoCode) {
    KernelRecording rec;
    idouble x(3.0), y(-1.0), t;
    std::array<uint64_t, 2 * qivo::kNumOpStats> before{}, after{};
    // Snapshots the counters around the call; no operand is marked as an input, so equal snapshots
    // show that nothing was recorded.
    CQIV_GetOpStats(before.data(), before.data() + qivo::kNumOpStats);
    qivo::python::activeCopysign(x, y, t);
    CQIV_GetOpStats(after.data(), after.data() + qivo::kNumOpStats);
    EXPECT_EQ(before, after);
    EXPECT_EQ(t.value(), -3.0);
    EXPECT_FALSE(CQIV_iVarIsRandom(t.cell()));
}

TEST(IDoubleMath, IsInfOnlyForTheInfinities) {
    // Only the two infinities count; NaN, zero and the largest finite magnitudes do not.
    for (double x : {kInf, -kInf}) EXPECT_TRUE(qivo::python::isInfinite(idouble(x))) << x;
    for (double x : {kNaN, 0.0, -1.0, std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()})
        EXPECT_FALSE(qivo::python::isInfinite(idouble(x))) << x;
}

}  // namespace
