// Recording of the arithmetic operations through the flat API, compiled into kernels and
// run lane by lane against plain C++.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/codegen/op_stats.h"
#include "support/active_double.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/recording.h"
#include "support/reference.h"

namespace {

using qivo::test::ADouble;
using qivo::test::KernelRecording;
using qivo::test::KernelRun;
using qivo::test::ScopedRecording;

// Records small expressions through both the ADouble wrapper and the flat CQIV_ entry points,
// compiles the recording into kernels and replays it over four lanes. Each lane's value is
// compared bit for bit with plain double arithmetic, and each adjoint is checked against a
// closed-form derivative within a tolerance. Recording only sees lane 0's inputs, and the kernel
// replay fills all four lanes from these arrays. The remaining tests skip the kernel and inspect
// recording state: the address map, the op counters sampled before and after one step, checkpoint
// bookkeeping, and messages captured from stdout.
constexpr std::array<double, 4> kX = {0.3, -1.7, 2.5, 1e-3};
constexpr std::array<double, 4> kY = {1.1, 0.7, -2.3, 4.2};

// Generic so that one expression, z = xy + x/y − 3x + (x−y)x, is evaluated both on doubles and on
// ADouble. The bit-for-bit value checks depend on both evaluations doing the same operations in
// the same order.
template <class T>
T mainRoad(const T& x, const T& y) {
    return x * y + x / y - T(3.0) * x + (x - y) * x;
}

// Kernel values and adjoints of one output over two inputs, lane by lane.
struct TwoInputRun {
    std::array<double, 4> z, dx, dy;
};

// The order is required: input slots are filled before forward(), and reverseSeeded(sz) runs only
// after forward(), so the adjoints read here come from the output seeded alone.
TwoInputRun runTwoInputs(const qivo::KernelSet& kernels, uint64_t sx, uint64_t sy, uint64_t sz) {
    KernelRun run(kernels);
    run.setValues(sx, kX);
    run.setValues(sy, kY);
    run.forward();
    run.reverseSeeded(sz);
    TwoInputRun r;
    for (int l = 0; l < 4; ++l) {
        r.z[l] = run.value(sz, l);
        r.dx[l] = run.adjoint(sx, l);
        r.dy[l] = run.adjoint(sy, l);
    }
    return r;
}

void expectMainRoad(const TwoInputRun& r) {
    for (int l = 0; l < 4; ++l) {
        const double x = kX[l], y = kY[l];
        // The value must match exactly, not just approximately, because the kernel repeats the
        // double evaluation operation for operation.
        EXPECT_EQ(qivo::test::bits(r.z[l]), qivo::test::bits(mainRoad(x, y))) << "lane " << l;
        // dz/dx = y + 1/y - 3 + (2x - y); dz/dy = x - x/y² - x
        EXPECT_NEAR(r.dx[l], 2 * x + 1 / y - 3, 4e-15 * (std::abs(y) + 1 / std::abs(y) + 3 + 2 * std::abs(x)))
            << "lane " << l;
        // The partial derivative simplifies to −x/y². For lane 0 (x = 0.3, y = 1.1) that is
        // −0.3/1.21 ≈ −0.2479. As for dx above, the tolerance scales with the magnitudes of the
        // terms the kernel sums, not with the final result.
        EXPECT_NEAR(r.dy[l], -x / (y * y), 4e-15 * (2 * std::abs(x) + std::abs(x / (y * y)))) << "lane " << l;
    }
}

// Inputs are marked before the expression is recorded and the output after it. Slot numbers are
// read before rec.stop() hands over the kernels.
TEST(ArithmeticRecording, MainRoadByAddressMatchesPlainValuesAndClosedFormAdjoints) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    ADouble x(kX[0]), y(kY[0]);
    x.markAsInput();
    y.markAsInput();
    ADouble z = mainRoad(x, y);
    z.markAsOutput();
    EXPECT_EQ(z.value(), mainRoad(kX[0], kY[0]));
    const uint64_t sx = x.slot(), sy = y.slot(), sz = z.slot();
    expectMainRoad(runTwoInputs(rec.stop(), sx, sy, sz));
}

TEST(ArithmeticRecording, MainRoadByIndexMatchesPlainValuesAndClosedFormAdjoints) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    const uint64_t x = CQIV_aGraphVarMarkAsInput();
    const uint64_t y = CQIV_aGraphVarMarkAsInput();
    rec.var(x).value = kX[0];
    rec.var(y).value = kY[0];
    double constant = 3.0;
    // The constant 3.0 becomes a variable through its local address, and its index is then looked
    // up in addressMap.
    CQIV_iVarConstructor(&constant);
    const uint64_t three = rec.context().addressMap.at(&constant);
    const uint64_t xy = CQIV_aVarMult(x, y, false, false);
    const uint64_t q = CQIV_aVarDiv(x, y);
    const uint64_t t = CQIV_aVarMult(three, x, true, false);
    const uint64_t d = CQIV_aVarSub(x, y, false, false);
    const uint64_t p = CQIV_aVarMult(d, x, false, false);
    const uint64_t z = CQIV_aVarAdd(CQIV_aVarSub(CQIV_aVarAdd(xy, q, false, false), t, false, false), p, false, false);
    EXPECT_EQ(rec.var(z).value, mainRoad(kX[0], kY[0]));
    CQIV_aVarMarkAsOutput(z, nullptr, -1, -1, -1);
    const uint64_t sx = CQIV_aVarIndex(x), sy = CQIV_aVarIndex(y), sz = CQIV_aVarIndex(z);
    expectMainRoad(runTwoInputs(rec.stop(), sx, sy, sz));
}

// Expects the index forms to return 0 and the address forms to leave both the address map and the
// op counter untouched.
TEST(ArithmeticRecording, OutsideARecordingNothingIsRecorded) {
    ScopedRecording rec({}, 4, false);
    double a = 1, b = 2, r = 0;
    EXPECT_EQ(CQIV_aVarAdd(6, 7, false, false), 0u);
    EXPECT_EQ(CQIV_aVarSub(6, 7, false, false), 0u);
    EXPECT_EQ(CQIV_aVarMult(6, 7, false, false), 0u);
    EXPECT_EQ(CQIV_aVarDiv(6, 7), 0u);
    CQIV_iVarAdd(&a, &b, &r, false, false);
    CQIV_iVarMult(&a, &b, &r, false, false);
    CQIV_iVarDiv(&a, &b, &r);
    CQIV_iVarAddAssign(&a, &b);
    CQIV_iVarAddAssignR(&a, &b);
    EXPECT_TRUE(rec.context().addressMap.empty());
    EXPECT_EQ(rec.state().opNumber, 0u);
}

// One output of one input x, recorded by f, with its kernel derivative per lane.
template <class F>
std::array<std::array<double, 2>, 4> valueAndDerivative(F f, const std::array<double, 4>& xs) {
    // Records f on xs[0], then replays it with all of xs. Each lane yields {value, adjoint of x},
    // with the output's adjoint seeded.
    KernelRecording rec;
    ADouble x(xs[0]);
    x.markAsInput();
    ADouble z = f(x);
    z.markAsOutput();
    const uint64_t sx = x.slot(), sz = z.slot();
    KernelRun run(rec.stop());
    run.setValues(sx, xs);
    run.forward();
    run.reverseSeeded(sz);
    std::array<std::array<double, 2>, 4> out;
    for (int l = 0; l < 4; ++l) out[l] = {run.value(sz, l), run.adjoint(sx, l)};
    return out;
}

// Covers operand aliasing, meaning one variable on both sides, in-place updates, and a moved self
// operand. Example, "t+=t" at a = 0.3: t = 0.09 doubles to 0.18, and the derivative is 4a = 1.2.
TEST(ArithmeticRecording, SelfOperandsAndInPlaceForms) {
    QIVO_REQUIRE_CPU(false);
    struct Case {
        const char* name;
        ADouble (*f)(const ADouble&);
        double (*value)(double);
        double (*derivative)(double);
    };
    const Case cases[] = {
        {"a*a", [](const ADouble& a) { return a * a; }, [](double a) { return a * a; }, [](double a) { return 2 * a; }},
        {"a/a", [](const ADouble& a) { return a / a; }, [](double) { return 1.0; }, [](double) { return 0.0; }},
        {"a+a", [](const ADouble& a) { return a + a; }, [](double a) { return a + a; }, [](double) { return 2.0; }},
        {"a-a", [](const ADouble& a) { return a - a; }, [](double) { return 0.0; }, [](double) { return 0.0; }},
        {"t+=t", [](const ADouble& a) { ADouble t = a * a; t += t; return t; },
         [](double a) { return a * a + a * a; }, [](double a) { return 4 * a; }},
        {"t-=t", [](const ADouble& a) { ADouble t = a * a; t -= t; return t; }, [](double) { return 0.0; },
         [](double) { return 0.0; }},
        {"t+=a", [](const ADouble& a) { ADouble t = a * a; t += a; return t; }, [](double a) { return a * a + a; },
         [](double a) { return 2 * a + 1; }},
        {"t-=a", [](const ADouble& a) { ADouble t = a * a; t -= a; return t; }, [](double a) { return a * a - a; },
         [](double a) { return 2 * a - 1; }},
        // An expiring operand that is the updated variable itself.
        {"t+=move(t)", [](const ADouble& a) { ADouble t = a * a; t += std::move(t); return t; },
         [](double a) { return a * a + a * a; }, [](double a) { return 4 * a; }},
        {"t+=move(t), then t*a",
         [](const ADouble& a) {
             // t moved into its own update must still read as 2a² afterwards, so the product t·a
             // has derivative 6a².
             ADouble t = a * a;
             t += std::move(t);
             return t * a;
         },
         [](double a) { return (a * a + a * a) * a; }, [](double a) { return 6 * a * a; }},
        {"t+=temporary", [](const ADouble& a) { ADouble t = a * a; t += a * ADouble(3.0); return t; },
         [](double a) { return a * a + a * 3.0; }, [](double a) { return 2 * a + 3; }},
        {"constant+=temporary, read before and after",
         [](const ADouble& a) {
             // `before` must keep c's old value 2 even after c is updated in place. That gives 2a
             // + 3a = 5a and a constant derivative of 5.
             ADouble c(2.0);
             ADouble before = c * a;
             c += ADouble(1.0);
             return before + c * a;
         },
         [](double a) { return 2.0 * a + 3.0 * a; }, [](double) { return 5.0; }},
        {"constant+=constant, read before and after",
         [](const ADouble& a) {
             ADouble c(2.0), one(1.0);
             ADouble before = c * a;
             c += one;
             return before + c * a;
         },
         [](double a) { return 2.0 * a + 3.0 * a; }, [](double) { return 5.0; }},
    };
    for (const Case& c : cases) {
        const auto r = valueAndDerivative(c.f, kX);
        for (int l = 0; l < 4; ++l) {
            EXPECT_EQ(r[l][0], c.value(kX[l])) << c.name << " lane " << l;
            const double a = std::abs(kX[l]);
            // The 1/|a| term lets lanes with small inputs pass. At a = 1e-3 the bound reaches
            // about 4e-12, which matters for a/a, whose adjoint is a difference of terms near 1/a.
            EXPECT_NEAR(r[l][1], c.derivative(kX[l]), 4e-15 * (1 + a + 1 / a)) << c.name << " lane " << l;
        }
    }
}

// Counters of both writers while recording.
struct Stats {
    // Each snapshot copies the forward and reverse counters at construction. The difference
    // between two snapshots therefore counts the code written between them.
    std::array<uint64_t, qivo::kNumOpStats> forward{}, reverse{};
    Stats() { CQIV_GetOpStats(forward.data(), reverse.data()); }
};

// With both operands differentiable, the forward code gets one product and the reverse code gets
// one fused update per operand's adjoint, and no plain product.
TEST(ArithmeticRecording, ProductOfTwoDiffOperandsCountsOneMultAndTwoFusedUpdates) {
    ScopedRecording rec;
    ADouble x(2.0), y(3.0);
    x.markAsInput();
    y.markAsInput();
    const Stats before;
    ADouble z = x * y;
    const Stats after;
    EXPECT_EQ(after.forward[qivo::QIVO_STAT_MULT] - before.forward[qivo::QIVO_STAT_MULT], 1u);
    EXPECT_EQ(after.reverse[qivo::QIVO_STAT_MULTADD_ASSIGN231] - before.reverse[qivo::QIVO_STAT_MULTADD_ASSIGN231],
              2u);
    EXPECT_EQ(after.reverse[qivo::QIVO_STAT_MULT], before.reverse[qivo::QIVO_STAT_MULT]);
}

// Passive operands write no code at all but still number a variable for each of a, b, r1 and r2.
TEST(ArithmeticRecording, PassiveArithmeticWritesNoCodeAndCreatesOneVariablePerResult) {
    ScopedRecording rec;
    double a = 2.0, b = 5.0, r1 = 0, r2 = 0;
    const Stats before;
    const uint64_t ops = rec.state().opNumber;
    CQIV_iVarMult(&a, &b, &r1, false, false);
    r1 = a * b;
    CQIV_iVarDiv(&r1, &b, &r2);
    const Stats after;
    EXPECT_EQ(after.forward, before.forward);
    EXPECT_EQ(after.reverse, before.reverse);
    EXPECT_EQ(rec.state().opNumber - ops, 4u);  // a, b, and the two results
    EXPECT_EQ(rec.context().getVarRO(&r1).value, 10.0);
    EXPECT_EQ(rec.context().getVarRO(&r2).value, 2.0);
    EXPECT_FALSE(CQIV_iVarIsRandom(&r2));
}

TEST(ArithmeticRecording, UnboundOperandIsAPassiveConstantOfTheRandomOperandsProduct) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    ADouble x(kX[0]);
    x.markAsInput();
    double seven = 7.0, z = 0.0;
    const Stats before;
    // The address of seven was never bound, so recording binds it to a new passive constant that
    // is loaded once in the forward code.
    CQIV_iVarMult(x.address(), &seven, &z, false, false);
    const Stats after;
    EXPECT_TRUE(rec.context().addressMap.contains(&seven));
    EXPECT_FALSE(CQIV_iVarIsRandom(&seven));
    EXPECT_FALSE(CQIV_iVarIsDiff(&seven));
    EXPECT_EQ(rec.context().getVarRO(&seven).value, 7.0);
    EXPECT_EQ(after.forward[qivo::QIVO_STAT_LOAD_CONST] - before.forward[qivo::QIVO_STAT_LOAD_CONST], 1u);
    // Only the random operand gets an adjoint update.
    EXPECT_EQ(after.reverse[qivo::QIVO_STAT_MULTADD_ASSIGN231] - before.reverse[qivo::QIVO_STAT_MULTADD_ASSIGN231],
              1u);
    CQIV_iVarMarkAsOutput(&z, nullptr, -1, -1, -1);
    const uint64_t sx = x.slot(), sz = CQIV_iVarIndex(&z);
    KernelRun run(rec.stop());
    run.setValues(sx, kX);
    run.forward();
    run.reverseSeeded(sz);
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(run.value(sz, l), kX[l] * 7.0);
        // The adjoint of x is the constant factor in every lane.
        EXPECT_EQ(run.adjoint(sx, l), 7.0);
    }
}

// The result address is already bound to y's variable. The test expects that binding to stay and
// the computed sum to take the next index, which no address refers to.
TEST(ArithmeticRecording, BoundResultAddressKeepsItsVariable) {
    ScopedRecording rec;
    ADouble x(2.0), y(3.0);
    x.markAsInput();
    CQIV_iVarConstructor(y.address());
    const uint64_t bound = rec.context().addressMap.at(y.address());
    const uint64_t next = rec.context().nextVarIndex;
    CQIV_iVarAdd(x.address(), x.address(), y.address(), false, false);
    EXPECT_EQ(rec.context().addressMap.at(y.address()), bound);
    EXPECT_EQ(rec.context().nextVarIndex, next + 1);  // the unreachable result
    EXPECT_FALSE(CQIV_iVarIsRandom(y.address()));
}

// Only t is differentiable, so the reverse code gets one AddAssign and the forward code one Add,
// and c stays non-differentiable.
TEST(ArithmeticRecording, InPlaceAdditionWithOnlyTheDestinationDiffUpdatesTheAddedAdjoint) {
    ScopedRecording rec;
    ADouble x(2.0), c(3.0);
    x.markAsInput();
    ADouble t = x * x;
    const Stats before;
    t += c;
    const Stats after;
    EXPECT_EQ(after.reverse[qivo::QIVO_STAT_ADD_ASSIGN] - before.reverse[qivo::QIVO_STAT_ADD_ASSIGN], 1u);
    EXPECT_EQ(after.forward[qivo::QIVO_STAT_ADD] - before.forward[qivo::QIVO_STAT_ADD], 1u);
    EXPECT_TRUE(CQIV_iVarIsDiff(t.address()));
    EXPECT_FALSE(CQIV_iVarIsDiff(c.address()));
}

// t is marked checkpointed because it is read after CQIV_CheckPoint. Updating it in place must
// push its slot onto checkpointVars and clear the flag.
TEST(ArithmeticRecording, InPlaceAdditionOfAVariableReadAcrossACheckpointSavesItsSlot) {
    ScopedRecording rec;
    ADouble x(2.0), y(3.0);
    x.markAsInput();
    ADouble t = x * y;
    CQIV_CheckPoint();
    ADouble u = t * x;  // t is read after the checkpoint
    ASSERT_TRUE(rec.context().getVarRO(t.address()).checkpointed);
    const uint64_t slot = t.slot();
    testing::internal::CaptureStdout();
    t += y;
    // The += form announces the save on stdout.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "+= save to snap \n");
    EXPECT_EQ(rec.context().checkpointVars.back(), std::vector<uint64_t>{slot});
    EXPECT_FALSE(rec.context().getVarRO(t.address()).checkpointed);

    ADouble s = x * y;
    CQIV_CheckPoint();
    ADouble v = s * x;
    ASSERT_TRUE(rec.context().getVarRO(s.address()).checkpointed);
    testing::internal::CaptureStdout();
    // The -= form saves the slot the same way but prints nothing.
    s -= y;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(rec.context().checkpointVars.back(), std::vector<uint64_t>{s.slot()});
}

TEST(ArithmeticRecording, InPlaceFormsNameThemselvesInTheExperimentalMode) {
    ScopedRecording rec({{qivo::UseIR, 1}});
    ADouble x(2.0), y(3.0);
    testing::internal::CaptureStdout();
    // With UseIR set, each in-place form prints an error naming its entry point. The temporary on
    // the right of the third update routes it through CQIV_iVarAddAssignR.
    x += y;
    x -= y;
    x += ADouble(1.0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Experimental API Error: Cannot use CQIV_iVarAddAssign with UseIR=true\n"
              "Experimental API Error: Cannot use CQIV_iVarSubAssign with UseIR=true\n"
              "Experimental API Error: Cannot use CQIV_iVarAddAssignR with UseIR=true\n");
}

}  // namespace
