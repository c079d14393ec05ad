// Recording of active bools, comparisons and selects through the flat API, compiled into
// kernels and run lane by lane against plain C++: the lanes and recording-time values of
// every comparison (NaN, zeros and infinities included), the logic operations, selects
// with their adjoints, bool assignment, and the masked assignments without a mask and
// under a mask that no sample takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "core/codegen/op_stats.h"
#include "support/active_bool.h"
#include "support/active_double.h"
#include "support/bool_lanes.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/op_stats.h"

namespace {

using qivo::test::ABool;
using qivo::test::ADouble;
using qivo::test::boolLane;
using qivo::test::boundSlot;
using qivo::test::KernelRecording;
using qivo::test::KernelRun;
using qivo::test::opCount;
using qivo::test::recordedTruth;

// A quiet NaN makes every ordered comparison and == false and != true, even against itself, so
// pairs with it check that both the recorded value and every lane follow those IEEE rules.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The index of the variable bound to an address, and the truth value and slot of a bool
// variable given by index.
template <class Recording>
uint64_t indexOf(Recording& rec, const void* address) {
    // Looks up the variable index the recording context holds for an address; the address must
    // already be bound, as after markAsInput or a recorded comparison.
    return rec.context().addressMap.at(address);
}
template <class Recording>
bool truthOfIndex(Recording& rec, uint64_t i) {
    // Reads the truth from the first byte of the variable's value storage rather than converting
    // that value as a double.
    return *reinterpret_cast<const uint8_t*>(&rec.var(i).value);
}
template <class Recording>
uint64_t slotOfIndex(Recording& rec, uint64_t i) {
    // Gives the kernel slot where a variable given by index lives, so that its lanes can be read
    // from the run after the recording stops.
    return rec.state().varAddress(rec.var(i));
}

// ---- Comparisons ---------------------------------------------------------------------------

struct Comparison {
    const char* name;
    // Writes the result of comparing the two operand addresses through the bool pointer, which
    // binds that bool's address to a new result variable.
    std::function<void(const double*, const double*, const bool*)> byAddress;
    std::function<uint64_t(uint64_t, uint64_t)> byIndex;  // empty: no index form
    // The reference operator that every lane and recording-time value must match; the one-operand
    // tests ignore the second argument.
    bool (*plain)(double, double);
};

// IsNan and IsFinite take one operand, so they are wrapped to fit the two-operand signatures.
// IsFinite has no index form, so its index slot stays zero. The eight entries fit in the sixteen
// bools of results.
const std::vector<Comparison> kComparisons = {
    {"Less", CQIV_iVarLess, CQIV_aVarLess, [](double a, double b) { return a < b; }},
    {"LessEqual", CQIV_iVarLessEqual, CQIV_aVarLessEqual, [](double a, double b) { return a <= b; }},
    {"Equal", CQIV_iVarEqual, CQIV_aVarEqual, [](double a, double b) { return a == b; }},
    {"NotEqual", CQIV_iVarNotEqual, CQIV_aVarNotEqual, [](double a, double b) { return a != b; }},
    {"GreaterEqual", CQIV_iVarGreaterEqual, CQIV_aVarGreaterEqual, [](double a, double b) { return a >= b; }},
    {"Greater", CQIV_iVarGreater, CQIV_aVarGreater, [](double a, double b) { return a > b; }},
    {"IsNan", [](const double* a, const double*, const bool* r) { CQIV_iVarIsNan(a, r); },
     [](uint64_t a, uint64_t) { return CQIV_aVarIsNan(a); }, [](double a, double) { return std::isnan(a); }},
    {"IsFinite", [](const double* a, const double*, const bool* r) { CQIV_iVarIsFinite(a, r); }, {},
     [](double a, double) { return std::isfinite(a); }},
};

// Operand pairs, four to a kernel run: NaN on either side and both, equal values, the two
// zeros, infinities against each other, ordinary order both ways.
const std::vector<std::pair<double, double>> kPairs = {
    {kNaN, 1.0},   {1.0, kNaN},   {kNaN, kNaN}, {1.0, 1.0},   {-0.0, 0.0},  {kInf, -kInf},
    {-kInf, kInf}, {0.5, 2.0},    {2.0, 0.5},   {kInf, kInf}, {-3.0, -3.0}, {1e-300, -1e-300},
};

// Every comparison recorded with each pair as the recording-time operands: every kernel
// lane is the plain comparison of its lane's operands, and the recording-time value is
// the plain comparison of the recording-time operands, in both forms.
template <class Recording, class Run>
void expectComparisonsAgreeWithThePlainOperators() {
    // Each pair gets a fresh recording below, so the recording-time values cover every pair, not
    // only the first.
    const std::size_t n = kComparisons.size();
    for (const auto& [x0, y0] : kPairs) {
        SCOPED_TRACE(testing::Message() << "recorded at (" << x0 << ", " << y0 << ")");
        Recording rec;
        ADouble x(x0), y(y0);
        // Marking both as inputs makes the comparisons random, so they are recorded into the
        // kernel instead of being evaluated once as passive values.
        x.markAsInput();
        y.markAsInput();
        const uint64_t ix = indexOf(rec, x.address()), iy = indexOf(rec, y.address());
        // Each result bool stays bound by address until stop, so it must live in storage that does
        // not move while the comparisons are being recorded.
        std::array<bool, 16> results{};
        // An index slot of zero marks a comparison without an index form; the lane check below
        // skips it.
        std::vector<uint64_t> addressSlots(n), indexSlots(n, 0);
        for (std::size_t k = 0; k < n; ++k) {
            kComparisons[k].byAddress(x.address(), y.address(), &results[k]);
            addressSlots[k] = boundSlot(rec.context(), &results[k]);
            // The recording-time truth must equal the plain operator applied to this pair, with no
            // kernel run involved.
            EXPECT_EQ(recordedTruth(rec.context(), &results[k]), kComparisons[k].plain(x0, y0)) << kComparisons[k].name;
            if (!kComparisons[k].byIndex) continue;
            const uint64_t r = kComparisons[k].byIndex(ix, iy);
            EXPECT_EQ(truthOfIndex(rec, r), kComparisons[k].plain(x0, y0)) << kComparisons[k].name;
            indexSlots[k] = slotOfIndex(rec, r);
        }
        const uint64_t sx = x.slot(), sy = y.slot();
        Run run(rec.stop());
        const std::size_t lanes = std::size_t(run.lanes());
        // Kernel runs take as many pairs as there are lanes. With four lanes, first is 0, 4 and 8
        // and covers all twelve pairs exactly. With eight lanes, first is 0 and 8, and in the
        // second run lanes 4 to 7 repeat pair 11.
        for (std::size_t first = 0; first < kPairs.size(); first += lanes) {
            // Clamping to the last pair fills the spare lanes of the final run with a real pair,
            // so they are checked against known operands too.
            auto pairAt = [&](std::size_t l) { return kPairs[std::min(first + l, kPairs.size() - 1)]; };
            for (std::size_t l = 0; l < lanes; ++l) {
                run.value(sx, int(l)) = pairAt(l).first;
                run.value(sy, int(l)) = pairAt(l).second;
            }
            run.forward();
            for (std::size_t k = 0; k < n; ++k) {
                for (std::size_t l = 0; l < lanes; ++l) {
                    const auto [a, b] = pairAt(l);
                    const bool want = kComparisons[k].plain(a, b);
                    // boolLane turns a lane of the result slot into the truth it carries, for
                    // comparison with the plain operator on that lane's own operands.
                    EXPECT_EQ(boolLane(run.value(addressSlots[k], int(l))), want)
                        << kComparisons[k].name << " by address of (" << a << ", " << b << ")";
                    if (indexSlots[k]) {
                        EXPECT_EQ(boolLane(run.value(indexSlots[k], int(l))), want)
                            << kComparisons[k].name << " by index of (" << a << ", " << b << ")";
                    }
                }
            }
        }
    }
}

TEST(BoolRecording, ComparisonLanesAndRecordingTimeValuesAgreeWithThePlainOperators) {
    QIVO_REQUIRE_CPU(false);
    expectComparisonsAgreeWithThePlainOperators<KernelRecording, KernelRun>();
}

// The same checks through the eight-lane recording and run types; with twelve pairs, the second
// run uses the clamped lanes.
TEST(BoolRecording, ComparisonLanesAgreeWithThePlainOperatorsInEightLanes) {
    QIVO_REQUIRE_CPU(true);
    expectComparisonsAgreeWithThePlainOperators<qivo::test::KernelRecording8, qivo::test::KernelRun8>();
}

// Neither operand is an input, so the comparison and the not are evaluated once at recording time.
// The counts of compare and xor operations must not grow, and no result may be random.
TEST(BoolRecording, PassiveOperandsRecordNoCodeAndKeepTheirRecordingTimeValues) {
    KernelRecording rec;
    ADouble one(1.0), two(2.0);
    const uint64_t cmps = opCount(qivo::QIVO_STAT_CMP), xors = opCount(qivo::QIVO_STAT_XOR);
    const ABool less = one < two;
    const ABool notLess = !less;
    // The not of a passive true built by index is a passive false, read back through its index.
    const uint64_t passiveNot = CQIV_aVarNot(CQIV_aBoolVarConstructorConstant(true));
    EXPECT_TRUE(recordedTruth(rec.context(), less.address()));
    EXPECT_FALSE(recordedTruth(rec.context(), notLess.address()));
    EXPECT_FALSE(truthOfIndex(rec, passiveNot));
    EXPECT_FALSE(CQIV_iBoolVarIsRandom(less.address()) || CQIV_iBoolVarIsRandom(notLess.address()) ||
                 CQIV_aBoolVarIsRandom(passiveNot));
    EXPECT_EQ(opCount(qivo::QIVO_STAT_CMP), cmps);
    EXPECT_EQ(opCount(qivo::QIVO_STAT_XOR), xors);
}

// After the finiteness test only its result address is bound: its temporary and the
// zero it compares with are unbound again.
TEST(BoolRecording, FinitenessTestLeavesOnlyItsResultBound) {
    KernelRecording rec;
    ADouble x(kInf);
    x.markAsInput();
    // The variable map must grow by exactly one entry, the result bool, whatever the test creates
    // internally.
    const uint64_t before = CQIV_GetVarMapSize();
    bool finite = false;
    CQIV_iVarIsFinite(x.address(), &finite);
    EXPECT_EQ(CQIV_GetVarMapSize(), before + 1);
    // x is infinite, so the recording-time truth is false, yet the result is still random because
    // x is an input.
    EXPECT_FALSE(recordedTruth(rec.context(), &finite));
    EXPECT_TRUE(CQIV_iBoolVarIsRandom(&finite));
    // A raw bool has no wrapper to release its binding, so the destructor is called by hand before
    // it goes out of scope.
    CQIV_iBoolVarDestructor(&finite);
}

// The comparisons and the finiteness test name the comparison function in the message of
// the intermediate-representation mode, and record as usual.
TEST(BoolRecording, ComparisonsReportTheIntermediateRepresentationMode) {
    // The recording is opened with UseIR set to 1; the comparisons must still record normally,
    // apart from the printed message.
    KernelRecording rec({{qivo::UseIR, 1}});
    ADouble x(1.0), y(2.0);
    x.markAsInput();
    testing::internal::CaptureStdout();
    const ABool less = x < y;
    bool finite = false;
    CQIV_iVarIsFinite(x.address(), &finite);
    // Both the comparison and the finiteness test print the same line naming CQIV_iVarCmp, so
    // exactly two identical lines are expected.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Experimental API Error: Cannot use CQIV_iVarCmp with UseIR=true\n"
              "Experimental API Error: Cannot use CQIV_iVarCmp with UseIR=true\n");
    EXPECT_TRUE(CQIV_iBoolVarIsRandom(less.address()));
    // x is 1.0, which is finite, so the recording-time truth is true.
    EXPECT_TRUE(recordedTruth(rec.context(), &finite));
    CQIV_iBoolVarDestructor(&finite);
}

// ---- Logic ---------------------------------------------------------------------------------

// The four combinations of two random bools, one per lane, through both forms, and with
// passive operands mixed in.
TEST(BoolRecording, LogicLanesMatchTheTruthTables) {
    QIVO_REQUIRE_CPU(false);
    // With x < 0 as a and y < 0 as b, the lanes carry (a, b) = (T,T), (T,F), (F,T), (F,F), which
    // is the full truth table.
    const std::array<double, 4> xs = {-1, -1, 1, 1}, ys = {-1, 1, -1, 1};
    // Each lane in turn supplies the recording-time operands, so the recording-time truth of every
    // operation is checked for all four combinations.
    for (int recorded = 0; recorded < 4; ++recorded) {
        SCOPED_TRACE(testing::Message() << "recorded at lane " << recorded);
        KernelRecording rec;
        ADouble x(xs[recorded]), y(ys[recorded]), zero(0.0);
        x.markAsInput();
        y.markAsInput();
        // yes and no are passive constants, so the mixed cases below combine a random bool with a
        // fixed one.
        const ABool a = x < zero, b = y < zero, yes(true), no(false);
        struct Case {
            const char* name;
            bool (*plain)(bool, bool);
            uint64_t slot;
            bool truth;
        };
        std::vector<Case> cases;
        std::vector<ABool> keep;  // alive until the recording stops, so their slots are written
        // Seven results are pushed and each slot is looked up by the element's address right after
        // the push. Reserving eight keeps the vector from reallocating, so those bound addresses
        // stay valid until stop.
        keep.reserve(8);
        auto byAddress = [&](const char* name, bool (*plain)(bool, bool), ABool r) {
            keep.push_back(r);
            cases.push_back({name, plain, boundSlot(rec.context(), keep.back().address()),
                             recordedTruth(rec.context(), keep.back().address())});
        };
        auto byIndex = [&](const char* name, bool (*plain)(bool, bool), uint64_t r) {
            cases.push_back({name, plain, slotOfIndex(rec, r), truthOfIndex(rec, r)});
        };
        byAddress("and", [](bool p, bool q) { return p && q; }, a & b);
        byAddress("or", [](bool p, bool q) { return p || q; }, a | b);
        byAddress("xor", [](bool p, bool q) { return p != q; }, a ^ b);
        byAddress("not", [](bool p, bool) { return !p; }, !a);
        // Combining with a passive true or false reduces to a itself, or to its negation for xor,
        // and every lane must show that.
        byAddress("and true", [](bool p, bool) { return p; }, a & yes);
        byAddress("or false", [](bool p, bool) { return p; }, a | no);
        byAddress("xor true", [](bool p, bool) { return !p; }, a ^ yes);
        const uint64_t ia = indexOf(rec, a.address()), ib = indexOf(rec, b.address());
        byIndex("and by index", [](bool p, bool q) { return p && q; }, CQIV_aVarAnd(ia, ib));
        byIndex("or by index", [](bool p, bool q) { return p || q; }, CQIV_aVarOr(ia, ib));
        byIndex("xor by index", [](bool p, bool q) { return p != q; }, CQIV_aVarXor(ia, ib));
        byIndex("not by index", [](bool p, bool) { return !p; }, CQIV_aVarNot(ia));
        const uint64_t sx = x.slot(), sy = y.slot();
        KernelRun run(rec.stop());
        // setValues writes one array element per lane, so lane l carries xs[l] and ys[l].
        run.setValues(sx, xs);
        run.setValues(sy, ys);
        run.forward();
        for (const Case& c : cases) {
            for (int l = 0; l < 4; ++l)
                EXPECT_EQ(boolLane(run.value(c.slot, l)), c.plain(xs[l] < 0, ys[l] < 0)) << c.name << " lane " << l;
            // The recording-time truth is compared with the plain operation on the recorded lane's
            // operands.
            EXPECT_EQ(c.truth, c.plain(xs[recorded] < 0, ys[recorded] < 0)) << c.name;
        }
    }
}

// ---- Bool assignment -----------------------------------------------------------------------

TEST(BoolRecording, AssignedBoolsCarryTheSourceLanes) {
    QIVO_REQUIRE_CPU(false);
    const std::array<double, 4> xs = {-1, 2, -3, 4};
    KernelRecording rec;
    ADouble x(xs[0]), zero(0.0);
    x.markAsInput();
    const ABool a = x < zero;
    ABool copy(false);
    // Assigning a random bool to a passive one makes the copy carry a's lanes, which is checked
    // through its bound address below.
    copy = a;
    const uint64_t ia = indexOf(rec, a.address());
    const uint64_t copies = opCount(qivo::QIVO_STAT_ASSIGN_REG);
    // Assigning by index with the move flag false records exactly one register copy.
    const uint64_t byIndex = CQIV_aBoolVarAssign(ia, 0, false);
    EXPECT_EQ(opCount(qivo::QIVO_STAT_ASSIGN_REG), copies + 1);
    // With move (and option slot 1) the source's register is handed over without code.
    const uint64_t moved = CQIV_aBoolVarAssign(byIndex, 0, true);
    EXPECT_EQ(opCount(qivo::QIVO_STAT_ASSIGN_REG), copies + 1);
    // Passing moved as both arguments returns moved itself.
    EXPECT_EQ(CQIV_aBoolVarAssign(moved, moved, false), moved);
    // xs[0] is -1, so the recorded truth of the moved bool is true.
    EXPECT_TRUE(truthOfIndex(rec, moved));
    EXPECT_TRUE(recordedTruth(rec.context(), copy.address()));
    const uint64_t sCopy = boundSlot(rec.context(), copy.address()), sMoved = slotOfIndex(rec, moved);
    const uint64_t sx = x.slot();
    KernelRun run(rec.stop());
    run.setValues(sx, xs);
    run.forward();
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(boolLane(run.value(sCopy, l)), xs[l] < 0) << "lane " << l;
        EXPECT_EQ(boolLane(run.value(sMoved, l)), xs[l] < 0) << "lane " << l;
    }
}

// ---- Selects -------------------------------------------------------------------------------

// z = c ? x² : 3y with c = x < y on mixed lanes: values, and adjoints that reach each
// operand only in its own lanes; a select of one variable on both sides gives it the
// whole adjoint.
TEST(BoolRecording, SelectRoutesTheAdjointToTheChosenOperand) {
    QIVO_REQUIRE_CPU(false);
    // The condition x < y holds in lanes 0 and 3 and fails in lanes 1 and 2, so both branches are
    // exercised within one run.
    const std::array<double, 4> xs = {0.3, -1.7, 2.5, 1e-3}, ys = {1.1, -2.0, -2.3, 4.2};
    KernelRecording rec;
    ADouble x(xs[1]), y(ys[1]), three(3.0);
    x.markAsInput();
    y.markAsInput();
    const ABool c = x < y;
    ADouble z = select(c, x * x, three * y);
    ADouble same = select(c, x, x);
    z.markAsOutput();
    same.markAsOutput();
    // In recorded lane 1, -1.7 < -2.0 is false, so z takes 3y = -6.0.
    EXPECT_EQ(z.value(), 3.0 * ys[1]);
    // The index form is given y and x in swapped order, so its taken lanes hold y and the others
    // hold x, as checked below.
    const uint64_t byIndex = CQIV_aVarIf(indexOf(rec, c.address()), indexOf(rec, y.address()), indexOf(rec, x.address()));
    const uint64_t sIndex = slotOfIndex(rec, byIndex);
    const uint64_t sx = x.slot(), sy = y.slot(), sz = z.slot(), ss = same.slot();
    KernelRun run(rec.stop());
    run.setValues(sx, xs);
    run.setValues(sy, ys);
    run.forward();
    // Adjoints are zeroed before each seeded reverse pass, so the second pass does not add onto
    // the first.
    run.fillAdjoints(0.0);
    run.reverseSeeded(sz);
    for (int l = 0; l < 4; ++l) {
        const bool taken = xs[l] < ys[l];
        EXPECT_EQ(run.value(sz, l), taken ? xs[l] * xs[l] : 3.0 * ys[l]) << "lane " << l;
        EXPECT_EQ(run.value(sIndex, l), taken ? ys[l] : xs[l]) << "lane " << l;
        // In taken lanes d(x²)/dx = 2x, for example 0.6 in lane 0; in the other lanes x gets
        // nothing from z.
        EXPECT_EQ(run.adjoint(sx, l), taken ? 2.0 * xs[l] : 0.0) << "lane " << l;
        // y reaches z only through 3y, so it gets 3 in untaken lanes and zero where x² was chosen.
        EXPECT_EQ(run.adjoint(sy, l), taken ? 0.0 : 3.0) << "lane " << l;
    }
    run.fillAdjoints(0.0);
    run.reverseSeeded(ss);
    // Both branches are x, so whichever branch a lane takes, x gets the full seed of 1.
    for (int l = 0; l < 4; ++l) EXPECT_EQ(run.adjoint(sx, l), 1.0) << "lane " << l;
}

TEST(BoolRecording, PassiveConditionRecordsOnlyTheChosenOperand) {
    QIVO_REQUIRE_CPU(false);
    const std::array<double, 4> xs = {0.3, -1.7, 2.5, 1e-3}, ys = {1.1, -2.0, -2.3, 4.2};
    KernelRecording rec;
    ADouble x(xs[0]), y(ys[0]);
    x.markAsInput();
    y.markAsInput();
    const uint64_t blends = opCount(qivo::QIVO_STAT_IF_COND);
    const uint64_t maskedAdjoints = opCount(qivo::QIVO_STAT_IF_ADD_ASSIGN, false);
    // A passive false condition records neither a blend nor a masked adjoint update; z is y.
    ADouble z = select(ABool(false), x, y);
    EXPECT_EQ(opCount(qivo::QIVO_STAT_IF_COND), blends);
    EXPECT_EQ(opCount(qivo::QIVO_STAT_IF_ADD_ASSIGN, false), maskedAdjoints);
    z.markAsOutput();
    const uint64_t sx = x.slot(), sy = y.slot(), sz = z.slot();
    KernelRun run(rec.stop());
    run.setValues(sx, xs);
    run.setValues(sy, ys);
    run.forward();
    run.reverseSeeded(sz);
    for (int l = 0; l < 4; ++l) {
        // z equals y in every lane, and only y receives the adjoint, which is 1.
        EXPECT_EQ(run.value(sz, l), ys[l]);
        EXPECT_EQ(run.adjoint(sx, l), 0.0);
        EXPECT_EQ(run.adjoint(sy, l), 1.0);
    }
}

TEST(BoolRecording, RandomConditionBetweenPassiveOperandsSelectsLanesWithoutAdjoint) {
    QIVO_REQUIRE_CPU(false);
    const std::array<double, 4> xs = {-1, 2, -3, 4};
    KernelRecording rec;
    ADouble x(xs[0]), zero(0.0), one(1.0), two(2.0);
    x.markAsInput();
    const uint64_t maskedAdjoints = opCount(qivo::QIVO_STAT_IF_ADD_ASSIGN, false) +
                                    opCount(qivo::QIVO_STAT_IF_NOT_ADD_ASSIGN, false);
    // The condition is random but both branches are passive, so z varies by lane yet carries no
    // derivative and records no masked adjoint update.
    ADouble z = select(x < zero, one, two);
    EXPECT_TRUE(CQIV_iVarIsRandom(z.address()));
    EXPECT_FALSE(CQIV_iVarIsDiff(z.address()));
    EXPECT_EQ(opCount(qivo::QIVO_STAT_IF_ADD_ASSIGN, false) + opCount(qivo::QIVO_STAT_IF_NOT_ADD_ASSIGN, false),
              maskedAdjoints);
    const uint64_t sx = x.slot(), sz = z.slot();
    KernelRun run(rec.stop());
    run.setValues(sx, xs);
    run.forward();
    // For example lane 0 has x = -1 < 0, so z is 1.0; lane 1 has x = 2, so z is 2.0.
    for (int l = 0; l < 4; ++l) EXPECT_EQ(run.value(sz, l), xs[l] < 0 ? 1.0 : 2.0);
}

// A comparison into a bound result address gives the address a new variable: the
// variable it replaces is still the mask of an earlier select, whose adjoint must read
// the old lanes, not the new comparison's.
TEST(BoolRecording, ComparisonIntoABoundAddressKeepsTheReplacedMaskForTheAdjoint) {
    QIVO_REQUIRE_CPU(false);
    const std::array<double, 4> xs = {-1.5, 2.0, -3.0, 4.5};
    KernelRecording rec;
    ADouble x(xs[0]), zero(0.0), ten(10.0), two(2.0), three(3.0);
    x.markAsInput();
    bool mask = xs[0] < 0;
    CQIV_iVarLess(x.address(), zero.address(), &mask);
    const ADouble a = two * x, b = three * x;
    ADouble z(mask ? a.value() : b.value());
    // The select into z reads the mask variable bound at this moment, which is x < 0.
    CQIV_iVarIf(&mask, a.address(), b.address(), z.address());
    mask = xs[0] > 10;
    // Rebinding the same address to x > 10, which is false in every lane, is what the mask slot
    // below shows.
    CQIV_iVarGreater(x.address(), ten.address(), &mask);
    z.markAsOutput();
    const uint64_t sm = boundSlot(rec.context(), &mask);
    const uint64_t sx = x.slot(), sz = z.slot();
    KernelRun run(rec.stop());
    run.setValues(sx, xs);
    run.forward();
    run.reverseSeeded(sz);
    for (int l = 0; l < 4; ++l) {
        EXPECT_FALSE(boolLane(run.value(sm, l))) << "lane " << l;
        // z uses the old mask. In lane 0, -1.5 < 0 gives z = 2 × -1.5 = -3.
        EXPECT_EQ(run.value(sz, l), (xs[l] < 0 ? 2.0 : 3.0) * xs[l]) << "lane " << l;
        // If the reverse pass read the new all-false mask, every lane would get 3 and lanes 0 and
        // 2 would fail; the expected values are 2, 3, 2 and 3.
        EXPECT_EQ(run.adjoint(sx, l), xs[l] < 0 ? 2.0 : 3.0) << "lane " << l;
    }
}

// ---- Masked assignment outside recorded branches --------------------------------------------

TEST(BoolRecording, MaskedAssignmentWithoutAMaskIsThePlainAssignment) {
    QIVO_REQUIRE_CPU(false);
    const std::array<double, 4> xs = {-1, 2, -3, 4};
    KernelRecording rec;
    ADouble x(xs[2]), two(2.0), zero(0.0), y(5.0);
    x.markAsInput();
    // With no mask active, assignMasked records an ordinary assignment, so y follows 2x and
    // carries its derivative.
    y.assignMasked(two * x);
    ABool flag(false);
    flag.assignMasked(x < zero);
    // x is recorded at xs[2] = -3, so y is -6 and flag is true.
    EXPECT_EQ(y.value(), 2.0 * xs[2]);
    EXPECT_TRUE(flag.value());
    y.markAsOutput();
    const uint64_t sx = x.slot(), sy = y.slot(), sf = boundSlot(rec.context(), flag.address());
    KernelRun run(rec.stop());
    run.setValues(sx, xs);
    run.forward();
    run.reverseSeeded(sy);
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(run.value(sy, l), 2.0 * xs[l]);
        EXPECT_EQ(boolLane(run.value(sf, l)), xs[l] < 0);
        // y = 2x, so x gets an adjoint of 2 in every lane from the seed on y.
        EXPECT_EQ(run.adjoint(sx, l), 2.0);
    }
}

// Inside a clause that no sample takes (the mask a passive false) an assignment changes
// nothing: the destinations keep their old values and stay passive.
TEST(BoolRecording, MaskedAssignmentUnderAPassiveFalseMaskKeepsTheOldValue) {
    // No kernel is run, so this test has no CPU requirement.
    KernelRecording rec;
    ADouble x(-2.0), zero(0.0), y(5.0);
    x.markAsInput();
    ABool flag(false);
    // An active mask whose assignMask is 0 stands for a clause taken by no sample, which is what
    // the assignments below run under.
    rec.state().maskActive = 1;
    rec.state().assignMask = 0;
    y.assignMasked(x);
    flag.assignMasked(x < zero);
    EXPECT_EQ(y.value(), 5.0);
    EXPECT_FALSE(flag.value());
    EXPECT_FALSE(CQIV_iVarIsRandom(y.address()));
    EXPECT_FALSE(CQIV_iBoolVarIsRandom(flag.address()));
    // The context's read-only view of y must also still hold 5.0, not only the wrapper's value.
    EXPECT_EQ(rec.context().getVarRO(y.address()).value, 5.0);
    // The mask fields are set back to maskActive 0 and assignMask 1 before the recording goes out
    // of scope.
    rec.state().maskActive = 0;
    rec.state().assignMask = 1;
}

}  // namespace
