// Powers x^y recorded through the flat API and run lane by lane, over the special bases
// (negative, -0, 0, subnormal, positive, ±inf, NaN) and exponents (integers passive and
// active, non-integers, 0, ±0.5, ±inf): kernel values against the platform pow, bit for
// bit where the kernel repeats the recording's own sequence (a product chain, a square
// root), otherwise within the bound of 2^(y·log2|x|); derivatives against the closed forms
// y·x^(y-1) and x^y·ln x wherever those are finite.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/codegen/op_stats.h"
#include "support/active_double.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/op_stats.h"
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

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEps = 0x1p-52;

const std::vector<double> kBases = {-2.5, -1.0, -0.75, -0.0, 0.0, 5e-324, 1e-310, 0.7, 1.0, 2.5, 1e100, kInf, -kInf, kNaN};

// How the exponent enters the recording.
enum class Mode {
    Passive,      // a constant: known while recording
    DiffPassive,  // a constant with an adjoint
    Active,       // an input with an adjoint, its lanes set at run time
};

// x^n as the product chain records it: binary powering of x, or of 1/x for n < 0.
double productChain(double x, double n) {
    const double base = n < 0 ? 1.0 / x : x;
    const auto m = uint64_t(std::fabs(n));
    double p = base;
    for (int b = std::bit_width(m) - 2; b >= 0; --b) {
        p = p * p;
        if ((m >> b) & 1) p = p * base;
    }
    return p;
}

bool chained(double y, Mode mode) {
    return mode == Mode::Passive && y != 0 && y != 0.5 && std::trunc(y) == y && std::fabs(y) <= 64;
}

// The bound of 2^(y·log2|x|) relative to the result: the logarithm's error grows with
// the exponent's size t = y·log2|x|. Below t = -600 the inline 2^t is 0.
double lanesBound(double x, double y) {
    const double t = y * std::log2(std::fabs(x));
    if (t < -600) return 1;
    return 4e-16 * (2 + (std::isfinite(t) ? std::fabs(t) : 0));
}

// got agrees with want: both NaN, equal, or within tolerance.
bool agrees(double got, double want, double tolerance) {
    if (std::isnan(want) || std::isnan(got)) return std::isnan(want) && std::isnan(got);
    return got == want || std::abs(got - want) <= tolerance;
}

struct Lanes {
    std::vector<double> x, y, z, dx, dy;
};

// One recording of z = pow(x, y) (x an input), run over the (x, y) pairs in groups of the
// kernel's lanes. A passive exponent is y[0].
template <class Recording, class Run>
Lanes runPower(const std::vector<double>& xs, const std::vector<double>& ys, Mode mode) {
    Recording rec;
    ADouble x(1.5), y(ys[0]);
    x.markAsInput();
    if (mode == Mode::Active) y.markAsInput();
    if (mode == Mode::DiffPassive) y.markAsDiff();
    ADouble z = apply(CQIV_iVarPow, opaque(::pow), x, y);
    z.markAsOutput();
    const uint64_t sx = x.slot(), sy = y.slot(), sz = z.slot();
    Run run(rec.stop());
    Lanes out;
    const auto lanes = std::size_t(run.lanes());
    for (std::size_t first = 0; first < xs.size(); first += lanes) {
        run.fillValues(kNaN);
        for (std::size_t l = 0; l < lanes; ++l) {
            const std::size_t i = std::min(first + l, xs.size() - 1);
            run.value(sx, int(l)) = xs[i];
            if (mode == Mode::Active) run.value(sy, int(l)) = ys[i];
        }
        run.forward();
        run.fillAdjoints(0.0);
        run.reverseSeeded(sz);
        for (std::size_t l = 0; l < lanes && first + l < xs.size(); ++l) {
            out.x.push_back(xs[first + l]);
            out.y.push_back(mode == Mode::Active ? ys[first + l] : ys[0]);
            out.z.push_back(run.value(sz, int(l)));
            out.dx.push_back(run.adjoint(sx, int(l)));
            out.dy.push_back(mode == Mode::Passive ? 0.0 : run.adjoint(sy, int(l)));
        }
    }
    return out;
}

// Every lane against the platform pow and the closed-form derivatives.
void checkLanes(const Lanes& r, Mode mode, const std::string& name) {
    for (std::size_t i = 0; i < r.x.size(); ++i) {
        const double x = r.x[i], y = r.y[i];
        const double want = opaque(::pow)(x, y);
        const std::string at = name + " at x = " + std::to_string(x) + ", y = " + std::to_string(y);
        if (chained(y, mode)) {
            EXPECT_EQ(bits(r.z[i]), bits(productChain(x, y))) << at;
            EXPECT_TRUE(agrees(r.z[i], want, 2 * std::fabs(y) * kEps * std::fabs(want))) << at << ": " << r.z[i];
        } else if (mode == Mode::Passive && y == 0.5) {
            EXPECT_TRUE(agrees(r.z[i], want, 0)) << at << ": " << r.z[i];
            if (!std::isnan(want)) {
                EXPECT_EQ(bits(r.z[i]), bits(want)) << at;
            }
        } else {
            EXPECT_TRUE(agrees(r.z[i], want, lanesBound(x, y) * std::fabs(want))) << at << ": " << r.z[i];
        }
        // Where the integer powers are chained, each product adds its rounding.
        const double chainBound = 4 * (std::fabs(y) + 1) * kEps;
        // x^y keeps its value where y = 0 (1 for every x) and, as y varies, where it is 0
        // (x = ±0, or x = inf with y < 0): no 0·inf there
        const double dx = y == 0 ? 0.0 : y * opaque(::pow)(x, y - 1);
        if (std::isfinite(dx)) {
            const double bound = chained(y, mode) ? chainBound : lanesBound(x, y - 1) + kEps;
            EXPECT_TRUE(agrees(r.dx[i], dx, bound * std::fabs(dx))) << at << ": d/dx " << r.dx[i] << " for " << dx;
        }
        const double dy = want == 0 && !(x < 0) ? 0.0 : want * std::log(x);
        if (mode != Mode::Passive && std::isfinite(dy)) {
            // ln 1 comes out of log2 1, which need not be exactly 0
            const double bound = (lanesBound(x, y) + kEps) * std::fabs(dy) + 1e-17;
            EXPECT_TRUE(agrees(r.dy[i], dy, bound)) << at << ": d/dy " << r.dy[i] << " for " << dy;
        }
    }
}

struct ExponentCase {
    double y;
    Mode mode;
};

const ExponentCase kExponents[] = {
    {2, Mode::Passive},       {3, Mode::Passive},     {4, Mode::Passive},     {5, Mode::Passive},
    {-1, Mode::Passive},      {-2, Mode::Passive},    {-3, Mode::Passive},    {64, Mode::Passive},
    {65, Mode::Passive},      {-65, Mode::Passive},   {1, Mode::Passive},     {0, Mode::Passive},
    {0.5, Mode::Passive},     {-0.5, Mode::Passive},  {2.5, Mode::Passive},   {-1.5, Mode::Passive},
    {kInf, Mode::Passive},    {-kInf, Mode::Passive}, {kNaN, Mode::Passive},  {3, Mode::DiffPassive},
    {0, Mode::DiffPassive},   {0.5, Mode::DiffPassive}, {-1.5, Mode::DiffPassive}, {-kInf, Mode::DiffPassive},
};

// A constant exponent of each kind over every special base, one recording each.
template <class Recording, class Run>
void checkConstantExponents(const std::string& width) {
    for (const ExponentCase& c : kExponents) {
        const std::string name = width + " pow(x, " + std::to_string(c.y) + ") mode " + std::to_string(int(c.mode));
        checkLanes(runPower<Recording, Run>(kBases, {c.y}, c.mode), c.mode, name);
    }
}

TEST(Powers, ConstantExponentsOverTheSpecialBases) {
    QIVO_REQUIRE_CPU(false);
    checkConstantExponents<KernelRecording, KernelRun>("4 lanes");
}

TEST(Powers, ConstantExponentsOverTheSpecialBasesInEightLanes) {
    QIVO_REQUIRE_CPU(true);
    checkConstantExponents<KernelRecording8, KernelRun8>("8 lanes");
}

// The special values as base and exponent, both active: every pair in one recording.
const std::vector<double> kSpecials = {-kInf, -3.0, -2.5, -1.0, -0.5, -0.0, 0.0, 5e-324, 0.5, 1.0, 2.0, 2.5, kInf, kNaN};

template <class Recording, class Run>
void checkActivePairs(const std::string& name) {
    std::vector<double> xs, ys;
    for (double x : kSpecials)
        for (double y : kSpecials) {
            xs.push_back(x);
            ys.push_back(y);
        }
    checkLanes(runPower<Recording, Run>(xs, ys, Mode::Active), Mode::Active, name);
}

TEST(Powers, ActiveBaseAndExponentOverEverySpecialPair) {
    QIVO_REQUIRE_CPU(false);
    checkActivePairs<KernelRecording, KernelRun>("4 lanes");
}

TEST(Powers, ActiveBaseAndExponentOverEverySpecialPairInEightLanes) {
    QIVO_REQUIRE_CPU(true);
    checkActivePairs<KernelRecording8, KernelRun8>("8 lanes");
}

// Integral exponents with lanes of both parities and signs, in one recording: the sign
// of x where y is odd, at -0 and -inf too, and no derivative in y at a negative x.
TEST(Powers, ActiveIntegralExponentsTakeTheSignOfOddPowers) {
    QIVO_REQUIRE_CPU(false);
    std::vector<double> xs, ys;
    for (double x : {-2.5, -0.0, -kInf, -1e-310, 3.0})
        for (double y : {1.0, 2.0, 3.0, -1.0, -2.0, -3.0, 0x1p53, 0x1p53 - 1}) {
            xs.push_back(x);
            ys.push_back(y);
        }
    const Lanes r = runPower<KernelRecording, KernelRun>(xs, ys, Mode::Active);
    checkLanes(r, Mode::Active, "integral exponents");
    for (std::size_t i = 0; i < r.x.size(); ++i) {
        const double want = std::pow(r.x[i], r.y[i]);
        EXPECT_EQ(std::signbit(r.z[i]), std::signbit(want)) << r.x[i] << " ** " << r.y[i];
        // d/dy = x^y·ln x has no value at a negative x
        if (r.x[i] < 0) {
            EXPECT_TRUE(std::isnan(r.dy[i])) << r.x[i] << " ** " << r.y[i] << ": d/dy " << r.dy[i];
        }
    }
}

// Constants with adjoints: no forward code, the derivative factors are the recording's
// values, and the adjoint kernel applies them (NaN for y at a negative x, as ln x; 0 at
// x = 0, where x^y stays 0).
TEST(Powers, ConstantOperandsWithAdjointsGetTheirDerivatives) {
    QIVO_REQUIRE_CPU(false);
    struct Case {
        double x, y;
        bool yDiff;
        double dx, dy;
    };
    const Case cases[] = {{-2.0, 3.0, true, 12.0, kNaN},
                          {2.0, 3.0, true, 12.0, 8.0 * std::log(2.0)},
                          {0.7, 2.5, false, 2.5 * std::pow(0.7, 1.5), 0.0},
                          {0.0, 2.5, true, 0.0, 0.0}};
    for (const Case& c : cases) {
        KernelRecording rec;
        ADouble x(c.x), y(c.y);
        x.markAsDiff();
        if (c.yDiff) y.markAsDiff();
        ADouble z = apply(CQIV_iVarPow, opaque(::pow), x, y);
        EXPECT_FALSE(CQIV_iVarIsRandom(z.address()));
        z.markAsOutput();
        const uint64_t sx = x.slot(), sy = y.slot(), sz = z.slot();
        KernelRun run(rec.stop());
        run.forward();
        run.fillAdjoints(0.0);
        run.reverseSeeded(sz);
        for (int l = 0; l < 4; ++l) {
            EXPECT_TRUE(agrees(run.adjoint(sx, l), c.dx, 4 * kEps * std::fabs(c.dx))) << c.x << " ** " << c.y;
            if (c.yDiff) {
                EXPECT_TRUE(agrees(run.adjoint(sy, l), c.dy, 4 * kEps * std::fabs(c.dy))) << c.x << " ** " << c.y;
            }
        }
    }
}

// Which operations each constant exponent records in the forward kernel, x diff: beside
// the power, the lanes' route computes x's derivative factor y·x^(y-1), with a square root
// where y - 1 = 0.5.
TEST(Powers, ConstantExponentsRecordChainsRootsOrTheLogarithm) {
    struct Case {
        double exponent;
        uint64_t mult, div, sqrt, log2, exp2;
    };
    const Case cases[] = {{4.0, 2, 0, 0, 0, 0}, {5.0, 3, 0, 0, 0, 0}, {-1.0, 0, 1, 0, 0, 0},
                          {-4.0, 2, 1, 0, 0, 0}, {64.0, 6, 0, 0, 0, 0}, {0.5, 0, 0, 1, 0, 0},
                          {0.0, 0, 0, 0, 0, 0}, {65.0, 3, 0, 0, 1, 2}, {2.5, 3, 0, 0, 1, 2},
                          {1.5, 2, 0, 1, 1, 1}};
    for (const Case& c : cases) {
        KernelRecording rec;
        ADouble x(1.5), e(c.exponent);
        x.markAsInput();
        const Stats before;
        ADouble z = apply(CQIV_iVarPow, opaque(::pow), x, e);
        const Stats after;
        const std::string name = "pow(x, " + std::to_string(c.exponent) + ")";
        EXPECT_EQ(after.fwd(before, qivo::QIVO_STAT_MULT), c.mult) << name;
        EXPECT_EQ(after.fwd(before, qivo::QIVO_STAT_DIV), c.div) << name;
        EXPECT_EQ(after.fwd(before, qivo::QIVO_STAT_SQRT), c.sqrt) << name;
        EXPECT_EQ(after.fwd(before, qivo::QIVO_STAT_LOG2), c.log2) << name;
        EXPECT_EQ(after.fwd(before, qivo::QIVO_STAT_EXP2), c.exp2) << name;
    }
}

}  // namespace
