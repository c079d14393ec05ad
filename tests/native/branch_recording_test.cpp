// Recorded branches through the flat API: functions with if, elif, else, nesting and
// early returns recorded once under active conditions, compiled and run on lanes that
// take different paths, against the plain functions and their derivatives; and the
// decisions the branch functions report for passive conditions.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "idouble.h"
#include "support/active_bool.h"
#include "support/active_double.h"
#include "support/bool_lanes.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/recorded_branches.h"

namespace {

using qivo::test::ABool;
using qivo::test::ADouble;
using qivo::test::boolLane;
using qivo::test::boundSlot;
using qivo::test::Function;
using qivo::test::IfChain;
using qivo::test::KernelRecording;
using qivo::test::KernelRun;

// Values and derivatives of a recorded function of one input over inputs in groups of
// the kernel's lanes.
struct Lane {
    double value, derivative;
};
template <class Recording, class Run>
std::vector<Lane> runRecorded(const std::function<ADouble(const ADouble&)>& f, double recordedAt,
                              const std::vector<double>& xs, double* plainResult) {
    Recording rec;
    ADouble x(recordedAt);
    x.markAsInput();
    ADouble y = f(x);
    y.markAsOutput();
    *plainResult = y.value();
    EXPECT_EQ(rec.state().maskActive, 0) << "the mask in force before the function is restored";
    const uint64_t sx = x.slot(), sy = y.slot();
    Run run(rec.stop());
    const std::size_t lanes = std::size_t(run.lanes());
    std::vector<Lane> out;
    for (std::size_t first = 0; first < xs.size(); first += lanes) {
        for (std::size_t l = 0; l < lanes; ++l) run.value(sx, int(l)) = xs[std::min(first + l, xs.size() - 1)];
        run.forward();
        run.fillAdjoints(0.0);
        for (std::size_t l = 0; l < lanes; ++l) run.adjoint(sy, int(l)) = 1.0;
        run.reverse();
        for (std::size_t l = 0; l < lanes && first + l < xs.size(); ++l)
            out.push_back({run.value(sy, int(l)), run.adjoint(sx, int(l))});
    }
    return out;
}

// Recorded at each of the inputs in turn, the function gives every input's value and
// derivative, and the recording-time result is the plain function's at the recorded input.
template <class Recording = KernelRecording, class Run = KernelRun>
void expectRecordedFunction(const std::function<ADouble(const ADouble&)>& f, double (*plain)(double),
                            double (*derivative)(double), const std::vector<double>& xs) {
    for (double at : xs) {
        SCOPED_TRACE(testing::Message() << "recorded at x = " << at);
        double plainResult = 0;
        const std::vector<Lane> lanes = runRecorded<Recording, Run>(f, at, xs, &plainResult);
        EXPECT_EQ(plainResult, plain(at));
        for (std::size_t i = 0; i < xs.size(); ++i) {
            EXPECT_DOUBLE_EQ(lanes[i].value, plain(xs[i])) << "x = " << xs[i];
            EXPECT_DOUBLE_EQ(lanes[i].derivative, derivative(xs[i])) << "x = " << xs[i];
        }
    }
}

// y = x < 0 ? -x : x, written as if/else with masked assignments.
ADouble absolute(const ADouble& x) {
    const ADouble zero(0.0);
    ADouble y(0.0);
    Function f;
    {
        IfChain chain(f);
        if (chain.when(x < zero)) y.assignMasked(zero - x);
        if (chain.otherwise()) y.assignMasked(x);
    }
    return y;
}

TEST(BranchRecording, AbsoluteValueByIfElseOnMixedSigns) {
    QIVO_REQUIRE_CPU(false);
    expectRecordedFunction(
        absolute, [](double x) { return std::fabs(x); }, [](double x) { return x < 0 ? -1.0 : 1.0; },
        {-2.0, 0.5, -0.25, 3.0, 1.5, -7.0, 0.125, -1.0});
}

// g(x) = 2x if x > 0 else -x, returned from both clauses.
ADouble twiceOrNegated(const ADouble& x) {
    const ADouble zero(0.0), two(2.0);
    ADouble result(0.0);
    Function f;
    {
        IfChain chain(f);
        if (chain.when(x > zero)) {
            result.assignMasked(two * x);
            if (f.returnNow()) return result;
        }
        if (chain.otherwise()) {
            result.assignMasked(zero - x);
            if (f.returnNow()) return result;
        }
    }
    return result;
}

TEST(BranchRecording, ReturnsFromBothClauses) {
    QIVO_REQUIRE_CPU(false);
    expectRecordedFunction(
        twiceOrNegated, [](double x) { return x > 0 ? 2 * x : -x; }, [](double x) { return x > 0 ? 2.0 : -1.0; },
        {-2, -1, 1, 2, -3, 3, 0.5, -0.5});
}

// An early return, an elif chain, a nested if/else and a call of another recorded
// function inside a clause:
//   if x > 4: return 10
//   if x > 1: y = x*x
//   elif x > -1:
//       if x > 0: y = 3x  else: y = h(x)     with h(x) = -x if x < -0.5 else x*x*x
//   else: y = -2x
//   return y + 1
ADouble inner(const ADouble& x) {
    const ADouble half(-0.5), zero(0.0);
    ADouble r(0.0);
    Function f;
    {
        IfChain chain(f);
        if (chain.when(x < half)) {
            r.assignMasked(zero - x);
            if (f.returnNow()) return r;
        }
    }
    r.assignMasked(x * x * x);
    return r;
}

ADouble branchy(const ADouble& x) {
    const ADouble four(4.0), one(1.0), minusOne(-1.0), zero(0.0), three(3.0), two(2.0), ten(10.0);
    ADouble result(0.0), y(0.0);
    Function f;
    {
        IfChain chain(f);
        if (chain.when(x > four)) {
            result.assignMasked(ten);
            if (f.returnNow()) return result;
        }
    }
    {
        IfChain chain(f);
        if (chain.when(x > one)) y.assignMasked(x * x);
        if (chain.orWhen(x > minusOne)) {
            IfChain nested(f);
            if (nested.when(x > zero)) y.assignMasked(three * x);
            if (nested.otherwise()) y.assignMasked(inner(x));
        }
        if (chain.otherwise()) y.assignMasked(zero - two * x);
    }
    result.assignMasked(y + one);
    return result;
}

double branchyPlain(double x) {
    if (x > 4) return 10;
    double y;
    if (x > 1) y = x * x;
    else if (x > -1) y = x > 0 ? 3 * x : (x < -0.5 ? -x : x * x * x);
    else y = -2 * x;
    return y + 1;
}

double branchyDerivative(double x) {
    if (x > 4) return 0;
    if (x > 1) return 2 * x;
    if (x > -1) return x > 0 ? 3 : (x < -0.5 ? -1 : 3 * x * x);
    return -2;
}

const std::vector<double> kBranchyInputs = {5.0, 2.5, 0.5, -0.25, -0.75, -3.0, 4.5, 1.25};

TEST(BranchRecording, NestedChainsElifEarlyReturnsAndCallsOnMixedLanes) {
    QIVO_REQUIRE_CPU(false);
    expectRecordedFunction(branchy, branchyPlain, branchyDerivative, kBranchyInputs);
}

TEST(BranchRecording, NestedChainsInEightLanes) {
    QIVO_REQUIRE_CPU(true);
    expectRecordedFunction<qivo::test::KernelRecording8, qivo::test::KernelRun8>(branchy, branchyPlain,
                                                                                 branchyDerivative, kBranchyInputs);
}

// A bool assigned under the mask keeps its old lanes outside the clause.
TEST(BranchRecording, MaskedBoolAssignmentChangesOnlyTheClauseLanes) {
    QIVO_REQUIRE_CPU(false);
    const std::array<double, 4> xs = {-1.0, 2.0, -3.0, 0.5};
    KernelRecording rec;
    ADouble x(xs[1]), zero(0.0), one(1.0);
    x.markAsInput();
    ABool flag = x > one;
    {
        Function f;
        IfChain chain(f);
        if (chain.when(x < zero)) flag.assignMasked(ABool(true));
    }
    EXPECT_TRUE(flag.value());
    const uint64_t sx = x.slot(), sf = boundSlot(rec.context(), flag.address());
    KernelRun run(rec.stop());
    run.setValues(sx, xs);
    run.forward();
    for (int l = 0; l < 4; ++l) EXPECT_EQ(boolLane(run.value(sf, l)), xs[l] < 0 || xs[l] > 1) << "lane " << l;
}

// The bindings' idouble assigned into an existing object inside a clause: the lanes
// outside the clause keep the old value, and only the clause's lanes pass the adjoint on.
TEST(BranchRecording, IdoubleAssignmentInsideAClauseIsMasked) {
    QIVO_REQUIRE_CPU(false);
    const std::array<double, 4> xs = {-1.0, 2.0, -3.0, 0.5};
    KernelRecording rec;
    qivo::idouble x(xs[0]), zero(0.0), y(5.0);
    CQIV_iVarMarkAsInput(x.cell(), nullptr, -1, -1, -1);
    {
        Function f;
        IfChain chain(f);
        bool negative = xs[0] < 0;
        CQIV_iVarLess(x.cell(), zero.cell(), &negative);
        if (chain.when(&negative)) y = x;
        CQIV_iBoolVarDestructor(&negative);
    }
    EXPECT_EQ(y.value(), xs[0]);
    CQIV_iVarMarkAsOutput(y.cell(), nullptr, -1, -1, -1);
    const uint64_t sx = CQIV_iVarIndex(x.cell()), sy = CQIV_iVarIndex(y.cell());
    KernelRun run(rec.stop());
    run.setValues(sx, xs);
    run.forward();
    run.reverseSeeded(sy);
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(run.value(sy, l), xs[l] < 0 ? xs[l] : 5.0) << "lane " << l;
        EXPECT_EQ(run.adjoint(sx, l), xs[l] < 0 ? 1.0 : 0.0) << "lane " << l;
    }
}

// Standard algorithms move active doubles out of an object and assign into it later; under
// a mask, the lanes the mask leaves out keep the object's old value. a = 3x and b = x + 1
// have their order exchanged by each idiom, inside a clause taken where x < 0.5 or after
// a return there, with the register hand-over of moves on and off.
struct Exchange {
    const char* name;
    void (*run)(std::vector<qivo::idouble>&);
};
const Exchange kExchanges[] = {
    {"std::swap", [](std::vector<qivo::idouble>& v) { std::swap(v[0], v[1]); }},
    {"std::iter_swap", [](std::vector<qivo::idouble>& v) { std::iter_swap(v.begin(), v.begin() + 1); }},
    {"std::exchange", [](std::vector<qivo::idouble>& v) { v[0] = std::exchange(v[1], qivo::idouble(v[0])); }},
    {"std::reverse", [](std::vector<qivo::idouble>& v) { std::reverse(v.begin(), v.end()); }},
    {"std::rotate", [](std::vector<qivo::idouble>& v) { std::rotate(v.begin(), v.begin() + 1, v.end()); }},
    {"a move, then an assignment into the moved-from object",
     [](std::vector<qivo::idouble>& v) {
         qivo::idouble t(std::move(v[0]));
         v[0] = v[1];
         v[1] = t;
     }},
};

TEST(BranchRecording, ExchangesOfActiveDoublesKeepTheLanesTheMaskLeavesOut) {
    QIVO_REQUIRE_CPU(false);
    const std::array<double, 4> xs = {0.2, 0.9, 0.1, 1.4};
    for (const bool afterReturn : {false, true})
        for (const uint64_t regMove : {1, 0})
            for (const Exchange& e : kExchanges) {
                SCOPED_TRACE(testing::Message() << e.name << (afterReturn ? ", after a return" : ", in a clause")
                                                << ", register hand-over " << regMove);
                KernelRecording rec({{qivo::AssignByRegMove, regMove}});
                qivo::idouble x(xs[0]), three(3.0), one(1.0), half(0.5);
                CQIV_iVarMarkAsInput(x.cell(), nullptr, -1, -1, -1);
                std::vector<qivo::idouble> v(2);
                v[0].setValue(3.0 * xs[0]);
                CQIV_iVarMult(x.cell(), three.cell(), v[0].cell(), false, false);
                v[1].setValue(xs[0] + 1.0);
                CQIV_iVarAdd(x.cell(), one.cell(), v[1].cell(), false, false);
                bool below = xs[0] < 0.5;
                CQIV_iVarLess(x.cell(), half.cell(), &below);
                {
                    Function f;
                    {
                        IfChain chain(f);
                        if (chain.when(&below)) {
                            if (afterReturn) f.returnNow();
                            else e.run(v);
                        }
                    }
                    if (afterReturn) e.run(v);
                }
                CQIV_iBoolVarDestructor(&below);
                CQIV_iVarMarkAsOutput(v[0].cell(), nullptr, -1, -1, -1);
                const uint64_t sx = CQIV_iVarIndex(x.cell()), sy = CQIV_iVarIndex(v[0].cell());
                KernelRun run(rec.stop());
                run.setValues(sx, xs);
                run.forward();
                run.reverseSeeded(sy);
                for (int l = 0; l < 4; ++l) {
                    // Exchanged where the clause runs: where x < 0.5 in a clause, elsewhere after a return.
                    const bool exchanged = (xs[l] < 0.5) != afterReturn;
                    EXPECT_EQ(run.value(sy, l), exchanged ? xs[l] + 1.0 : 3.0 * xs[l]) << "lane " << l;
                    EXPECT_EQ(run.adjoint(sx, l), exchanged ? 1.0 : 3.0) << "lane " << l;
                }
            }
}

// ---- Decisions for passive conditions -------------------------------------------------------

TEST(BranchRecording, PassiveTrueConditionRecordsOnlyTheFirstClause) {
    KernelRecording rec;
    Function f;
    IfChain chain(f);
    EXPECT_TRUE(chain.when(ABool(true)));
    EXPECT_EQ(rec.state().maskActive, 0);
    EXPECT_FALSE(chain.orWhen(ABool(true)));
    EXPECT_FALSE(chain.otherwise());
    EXPECT_EQ(rec.state().maskActive, 0);
}

TEST(BranchRecording, PassiveFalseConditionGoesToElseWithoutMask) {
    KernelRecording rec;
    Function f;
    IfChain chain(f);
    EXPECT_FALSE(chain.when(ABool(false)));
    EXPECT_FALSE(chain.orWhen(ABool(false)));
    EXPECT_TRUE(chain.orWhen(ABool(true)));
    EXPECT_FALSE(chain.otherwise());
    EXPECT_EQ(rec.state().maskActive, 0);
}

// A random condition records every clause, the mask following the clause's lanes; a
// passive true elif after it is recorded under "enclosing and not taken".
TEST(BranchRecording, RandomConditionRecordsEveryClause) {
    KernelRecording rec;
    ADouble x(1.0), zero(0.0);
    x.markAsInput();
    Function f;
    IfChain chain(f);
    EXPECT_TRUE(chain.when(x > zero));
    EXPECT_EQ(rec.state().maskActive, 1);
    EXPECT_TRUE(rec.state().assignMask);
    EXPECT_TRUE(CQIV_iBoolVarIsRandom(reinterpret_cast<const bool*>(&rec.state().assignMask)));
    EXPECT_TRUE(chain.orWhen(ABool(true)));
    EXPECT_FALSE(rec.state().assignMask) << "x > 0 was taken at recording time";
    EXPECT_TRUE(chain.otherwise());
    EXPECT_FALSE(rec.state().assignMask);
}

TEST(BranchRecording, ReturnsWithoutAMaskAndInsideAClauseNoSampleTakes) {
    KernelRecording rec;
    {
        Function f;
        EXPECT_TRUE(f.returnNow());
    }
    Function f;
    IfChain chain(f);
    EXPECT_FALSE(chain.when(ABool(false)));
    // The bindings skip the clause; a return recorded there anyway is no return.
    f.state().currentMask = 0;
    EXPECT_FALSE(f.returnNow());
    EXPECT_EQ(f.state().returnedMask, 0);
    EXPECT_EQ(rec.state().maskActive, 0);
}

// A function recorded inside a clause leaves the clause's mask in force when it ends.
TEST(BranchRecording, FunctionEndRestoresTheEnclosingMask) {
    QIVO_REQUIRE_CPU(false);
    const std::array<double, 4> xs = {-1.0, 2.0, -3.0, 0.5};
    KernelRecording rec;
    ADouble x(xs[0]), zero(0.0), minusTwo(-2.0);
    x.markAsInput();
    const auto* mask = reinterpret_cast<const bool*>(&rec.state().assignMask);
    Function outer;
    IfChain chain(outer);
    ASSERT_TRUE(chain.when(x < zero));
    const ABool before(false), after(false);
    CQIV_iBoolVarAssign(mask, before.address());
    {
        Function nested;
        IfChain inside(nested);
        EXPECT_TRUE(inside.when(x < minusTwo));
    }
    CQIV_iBoolVarAssign(mask, after.address());
    EXPECT_EQ(rec.state().maskActive, 1);
    EXPECT_TRUE(rec.state().assignMask);
    const uint64_t sx = x.slot(), sb = boundSlot(rec.context(), before.address()),
                   sa = boundSlot(rec.context(), after.address());
    KernelRun run(rec.stop());
    run.setValues(sx, xs);
    run.forward();
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(boolLane(run.value(sb, l)), xs[l] < 0) << "lane " << l;
        EXPECT_EQ(boolLane(run.value(sa, l)), xs[l] < 0) << "lane " << l;
    }
}

}  // namespace
