// Construction, copies, moves, assignment, forcing and destruction of recorded doubles,
// checked in the recording and in kernel runs.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/codegen/op_stats.h"
#include "support/active_double.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/op_stats.h"
#include "support/random_graph.h"
#include "support/recording.h"

namespace {

using qivo::test::ADouble;
using qivo::test::KernelRecording;
using qivo::test::KernelRun;
using qivo::test::Dual;
using qivo::test::ScopedRecording;
using Stats = qivo::test::OpStats;

constexpr std::array<double, 4> kX = {0.3, -1.7, 2.5, 1.25};
constexpr std::array<double, 4> kY = {1.1, 0.7, -2.3, 4.2};

// Copies, moves, assignments and deaths in the middle of a computation.
template <class T>
T shuffled(const T& x, const T& y) {
    auto a = std::make_unique<T>(x * y);
    T b(*a);                        // copy
    T c(std::move(*a));             // move
    a.reset();                      // the moved-from object dies
    b = b * x;                      // assignment of a temporary
    c = c + b;                      // and again
    T d = c;                        // copy
    auto e = std::make_unique<T>(d / y);
    T f = *e;                       // copy assignment into an existing object below
    f = d;
    e.reset();
    T z = f * y + c - b;
    return z;
}

// Runs f(x, y) as kernels over the four lanes and compares with plain doubles (bit for
// bit) and dual numbers.
template <class F>
void expectKernelsAgree(F f, qivo::test::OptionList options = {}) {
    KernelRecording rec(options);
    ADouble x(kX[0]), y(kY[0]);
    x.markAsInput();
    y.markAsInput();
    ADouble z = f(x, y);
    z.markAsOutput();
    const uint64_t sx = x.slot(), sy = y.slot(), sz = z.slot();
    KernelRun run(rec.stop());
    for (int l = 0; l < 4; ++l) run.value(sx, l) = kX[l], run.value(sy, l) = kY[l];
    run.forward();
    run.reverseSeeded(sz);
    for (int l = 0; l < 4; ++l) {
        Dual dx(kX[l]), dy(kY[l]);
        dx.d[0] = dx.m[0] = 1;
        dy.d[1] = dy.m[1] = 1;
        const Dual r = f(dx, dy);
        EXPECT_EQ(run.value(sz, l), f(kX[l], kY[l])) << "lane " << l;
        EXPECT_NEAR(run.adjoint(sx, l), r.d[0], 1e-14 * r.m[0]) << "lane " << l;
        EXPECT_NEAR(run.adjoint(sy, l), r.d[1], 1e-14 * r.m[1]) << "lane " << l;
    }
}

TEST(VariableLifecycle, CopiesMovesAssignmentsAndDeathsKeepValuesAndAdjoints) {
    QIVO_REQUIRE_CPU(false);
    auto f = [](const auto& x, const auto& y) { return shuffled(x, y); };
    expectKernelsAgree(f);
    expectKernelsAgree(f, {{qivo::AssignByRegMove, 0}});
    expectKernelsAgree(f, {{qivo::PatchStackOps, 0}});
}

TEST(VariableLifecycle, MovingAValueWhoseAdjointWasOnlyReadKeepsItsAdjoint) {
    QIVO_REQUIRE_CPU(false);
    // s's adjoint is bound for reading only (s is the destination of an in-place update)
    // when s is moved; the rules recorded before read s's adjoint from its slot.
    auto f = [](const auto& x, const auto& y) {
        using T = std::decay_t<decltype(x)>;
        T s = x * x;
        T u = s * y;
        if constexpr (std::is_same_v<T, ADouble>) CQIV_CodeFlush();
        T p = x * y;
        s += p;
        T m(std::move(s));
        return m * y + u;
    };
    expectKernelsAgree(f);
}

TEST(VariableLifecycle, MovingAValueAfterAFlushKeepsItsStackCopy) {
    QIVO_REQUIRE_CPU(false);
    auto f = [](const auto& x, const auto& y) {
        using T = std::decay_t<decltype(x)>;
        T a = x * y;
        T t = a * y;  // a's value is read by t's adjoint rule
        if constexpr (std::is_same_v<T, ADouble>) CQIV_CodeFlush();
        T b(std::move(a));
        return b * t;
    };
    expectKernelsAgree(f);
}

// A moved-from object keeps its plain value; read again, the kernels see that value too
// (as a recording constant), whether the move constructs or assigns, and whether the
// value was in a register or in its slot.
TEST(VariableLifecycle, AMovedFromObjectReadsAsItsPlainValueInTheKernels) {
    QIVO_REQUIRE_CPU(false);
    for (bool assign : {false, true}) {
        for (bool flush : {false, true}) {
            KernelRecording rec;
            ADouble x(kX[0]), y(kY[0]);
            x.markAsInput();
            y.markAsInput();
            ADouble a = x * y;
            if (flush) CQIV_CodeFlush();
            std::optional<ADouble> b;
            if (assign) b.emplace(1.0) = std::move(a);
            else b.emplace(std::move(a));
            const double moved = a.value();
            ADouble z = a * y + *b;
            z.markAsOutput();
            const uint64_t sx = x.slot(), sy = y.slot(), sz = z.slot();
            KernelRun run(rec.stop());
            for (int l = 0; l < 4; ++l) run.value(sx, l) = kX[l], run.value(sy, l) = kY[l];
            run.forward();
            run.reverseSeeded(sz);
            for (int l = 0; l < 4; ++l) {
                const std::string where = std::string(assign ? "assigned" : "constructed") +
                                          (flush ? " after a flush" : "") + ", lane " + std::to_string(l);
                EXPECT_EQ(moved, kX[0] * kY[0]) << where;
                EXPECT_EQ(run.value(sz, l), moved * kY[l] + kX[l] * kY[l]) << where;
                EXPECT_EQ(run.adjoint(sx, l), kY[l]) << where;
                EXPECT_EQ(run.adjoint(sy, l), moved + kX[l]) << where;
            }
        }
    }
}

TEST(VariableLifecycle, AssigningAVariableToItselfWritesNothing) {
    ScopedRecording rec;
    ADouble x(2.0);
    x.markAsInput();
    const uint64_t i = rec.context().addressMap.at(x.address());
    const Stats before;
    EXPECT_EQ(CQIV_aVarAssign(i, i, false), i);
    CQIV_iVarAssign(x.address(), x.address(), true);
    const Stats after;
    EXPECT_EQ(after.forward, before.forward);
    EXPECT_EQ(after.reverse, before.reverse);
    EXPECT_EQ(rec.context().addressMap.at(x.address()), i);
}

TEST(VariableLifecycle, AMoveHandsTheRegisterOverWhileACopyWritesOneRegisterCopy) {
    for (bool move : {true, false}) {
        ScopedRecording rec;
        ADouble x(2.0);
        x.markAsInput();
        ADouble t = x * x;  // t is in a forward register
        double destination = 0;
        const Stats before;
        CQIV_iVarAssign(t.address(), &destination, move);
        const Stats after;
        EXPECT_EQ(after.forward[qivo::QIVO_STAT_ASSIGN_REG] - before.forward[qivo::QIVO_STAT_ASSIGN_REG],
                  move ? 0u : 1u);
        EXPECT_EQ(after.reverse[qivo::QIVO_STAT_ADD_ASSIGN] - before.reverse[qivo::QIVO_STAT_ADD_ASSIGN],
                  move ? 0u : 1u);
        EXPECT_TRUE(CQIV_iVarIsRandom(&destination));
        EXPECT_TRUE(CQIV_iVarIsDiff(&destination));
        CQIV_iVarDestructor(&destination);
    }
}

TEST(VariableLifecycle, AssigningAConstantWritesNoCode) {
    ScopedRecording rec;
    double c = 4.5, d = 0;
    CQIV_iVarConstructor(&c);
    const Stats before;
    CQIV_iVarAssign(&c, &d, false);
    const Stats after;
    EXPECT_EQ(after.forward, before.forward);
    EXPECT_EQ(after.reverse, before.reverse);
    const qivo::VarInfo& v = rec.context().getVarRO(&d);
    EXPECT_EQ(v.value, 4.5);
    EXPECT_FALSE(v.isRandom);
    EXPECT_NE(rec.context().addressMap.at(&c), rec.context().addressMap.at(&d));
}

// The source's first lookup may grow the address map under the destination's entry:
// whatever the number of addresses bound before, the destination (an input) ends up
// bound to the new passive variable holding the source's value, and every other binding
// stays.
TEST(VariableLifecycle, AssigningFromAnUnboundAddressWhileTheAddressMapGrows) {
    for (bool move : {false, true}) {
        for (std::size_t bound = 0; bound < 140; ++bound) {
            ScopedRecording rec;
            std::vector<double> others(bound, 1.5);
            for (double& o : others) CQIV_iVarConstructor(&o);
            double d = 2.0, s = 3.25;
            CQIV_iVarMarkAsInput(&d, nullptr, -1, -1, -1);
            std::vector<uint64_t> before;
            for (const double& o : others) before.push_back(rec.context().addressMap.at(&o));
            CQIV_iVarAssign(&s, &d, move);
            ASSERT_TRUE(rec.context().addressMap.contains(&s)) << bound;
            const uint64_t n = rec.context().addressMap.at(&d);
            EXPECT_NE(n, rec.context().addressMap.at(&s)) << bound;
            EXPECT_EQ(rec.context().state.vars[n].value, 3.25) << bound;
            EXPECT_FALSE(rec.context().state.vars[n].isRandom) << bound;
            for (std::size_t i = 0; i < bound; ++i) ASSERT_EQ(rec.context().addressMap.at(&others[i]), before[i]) << bound;
        }
    }
}

TEST(VariableLifecycle, DestroyingAnOutputKeepsTheCallersSeed) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    ADouble x(kX[0]);
    x.markAsInput();
    auto z = std::make_unique<ADouble>(x * x);
    z->markAsOutput();
    const uint64_t sx = x.slot(), sz = z->slot();
    z.reset();
    ADouble later = x * ADouble(3.0);  // the output's slot is not handed to this one
    EXPECT_NE(later.slot(), sz);
    KernelRun run(rec.stop());
    run.setValues(sx, kX);
    run.forward();
    run.reverseSeeded(sz);
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(run.value(sz, l), kX[l] * kX[l]);
        EXPECT_EQ(run.adjoint(sx, l), 2 * kX[l]);
    }
}

// A move hands the output's register to the new object; the output's slot must still
// receive its value.
TEST(VariableLifecycle, MovingAnOutputKeepsItsValueInItsSlot) {
    QIVO_REQUIRE_CPU(false);
    for (bool checkpoint : {false, true}) {
        KernelRecording rec;
        uint64_t sx, sy, sz;
        {
            ADouble x(kX[0]), y(kY[0]);
            x.markAsInput();
            y.markAsInput();
            if (checkpoint) CQIV_CheckPoint();
            ADouble z = x * y + y;
            z.markAsOutput();
            sx = x.slot(), sy = y.slot(), sz = z.slot();
            ADouble moved = std::move(z);
            ADouble later = moved * x;
        }
        const qivo::test::SeededRun r = qivo::test::runSeeded(rec.stop(), {sx, sy}, {kX, kY}, sz);
        for (int l = 0; l < 4; ++l) {
            EXPECT_EQ(r.afterForward[l], kX[l] * kY[l] + kY[l]) << "checkpoint " << checkpoint << " lane " << l;
            EXPECT_EQ(r.afterReverse[l], kX[l] * kY[l] + kY[l]) << "checkpoint " << checkpoint << " lane " << l;
            EXPECT_EQ(r.adjoints[0][l], kY[l]) << "lane " << l;
            EXPECT_EQ(r.adjoints[1][l], kX[l] + 1) << "lane " << l;
        }
    }
}

// A source moved into an existing object while it still carries work of its own: a
// stack save requested for it, its value already flushed to its slot or stored there by
// an eviction, or the role of an output. The move hands its register and adjoint over
// and the source ends right after.
enum class MovedSource { StackSaveRequested, Flushed, Evicted, Output };

template <class T>
T movedIntoExisting(const T& x, const T& y, MovedSource kind) {
    T a = x * y;
    T t = a * y;  // a's value is read by t's adjoint rule
    if constexpr (std::is_same_v<T, ADouble>) {
        if (kind == MovedSource::StackSaveRequested) CQIV_iVarSaveToStack(a.address());
        if (kind == MovedSource::Flushed) CQIV_CodeFlush();
        if (kind == MovedSource::Output) a.markAsOutput();
    }
    // Values live at once, more than there are registers: a's is evicted.
    std::vector<T> live;
    if (kind == MovedSource::Evicted)
        for (int k = 0; k < 40; ++k) live.push_back(x * T(1.0 + k));
    T b = x + y;
    b = std::move(a);
    T r = b * t + b;
    for (const T& v : live) r = r + v;
    return r;
}

struct MovedSourceCase {
    const char* name;
    MovedSource kind;
};
constexpr MovedSourceCase kMovedSources[] = {{"StackSaveRequested", MovedSource::StackSaveRequested},
                                             {"Flushed", MovedSource::Flushed},
                                             {"Evicted", MovedSource::Evicted},
                                             {"Output", MovedSource::Output}};

class MovedSourceTest : public ::testing::TestWithParam<MovedSourceCase> {};

TEST_P(MovedSourceTest, KeepsValuesAndAdjoints) {
    QIVO_REQUIRE_CPU(false);
    auto f = [](const auto& x, const auto& y) { return movedIntoExisting(x, y, GetParam().kind); };
    expectKernelsAgree(f);
    expectKernelsAgree(f, {{qivo::PatchStackOps, 0}});
}

INSTANTIATE_TEST_SUITE_P(VariableLifecycle, MovedSourceTest, ::testing::ValuesIn(kMovedSources),
                         [](const ::testing::TestParamInfo<MovedSourceCase>& info) { return std::string(info.param.name); });

// The move writes a requested stack save at once; the source's end right after takes no
// second stack slot.
TEST(VariableLifecycle, AMovedSourceWithARequestedSaveUsesOneStackSlot) {
    ScopedRecording rec;
    ADouble x(2.0);
    x.markAsInput();
    ADouble t = x + x;
    ADouble b = x * x;
    CQIV_iVarSaveToStack(t.address());
    const uint64_t before = rec.state().stackCount;
    b = std::move(t);
    EXPECT_EQ(rec.state().stackCount - before, 1u);
    EXPECT_FALSE(rec.context().addressMap.contains(t.address()));
}

TEST(VariableLifecycle, ConstantConstructionLeavesTheAddressUnboundUntilFirstUse) {
    ScopedRecording rec;
    ADouble c(7.0);
    CQIV_iVarConstructorConstant(c.address());
    EXPECT_FALSE(rec.context().addressMap.contains(c.address()));
    ADouble x(2.0);
    x.markAsInput();
    ADouble z = x * c;
    EXPECT_TRUE(rec.context().addressMap.contains(c.address()));
    EXPECT_EQ(rec.context().getVarRO(c.address()).value, 7.0);
    EXPECT_FALSE(CQIV_iVarIsRandom(c.address()));
}

TEST(VariableLifecycle, ConstructorsBindAPassiveVariableHoldingTheObjectsValue) {
    ScopedRecording rec;
    double a = 1.25, b = 2.5;
    CQIV_iVarConstructor(&a);
    CQIV_iVarConstructorUninitialized(&b);
    EXPECT_EQ(rec.context().getVarRO(&a).value, 1.25);
    EXPECT_FALSE(rec.context().getVarRO(&a).isUninitialized);
    EXPECT_TRUE(rec.context().getVarRO(&b).isUninitialized);
    EXPECT_FALSE(CQIV_iVarIsRandom(&a));
}

TEST(VariableLifecycle, ASaveToStackFollowedByDeathUsesOneStackSlot) {
    ScopedRecording rec;
    ADouble x(2.0);
    x.markAsInput();
    auto t = std::make_unique<ADouble>(x + x);
    CQIV_iVarSaveToStack(t->address());
    EXPECT_TRUE(rec.context().getVarRO(t->address()).pendingStackSave);
    const uint64_t before = rec.state().stackCount;
    t.reset();
    EXPECT_EQ(rec.state().stackCount - before, 1u);
}

TEST(VariableLifecycle, SlotQueries) {
    ScopedRecording rec;
    double unbound = 1.0;
    EXPECT_EQ(CQIV_iVarIndex(&unbound), 0u);
    EXPECT_EQ(rec.var(0).address, 0u);  // scratch record 0 got no slot
    ADouble x(2.0);
    CQIV_iVarConstructor(x.address());
    const uint64_t i = rec.context().addressMap.at(x.address());
    EXPECT_EQ(CQIV_iVarIndex(x.address()), rec.var(i).address);
    EXPECT_EQ(CQIV_aVarIndex(i), rec.var(i).address);
    EXPECT_EQ(CQIV_aVarMaxIndex(), rec.context().nextVarIndex);
    // A variable that lost its slot gets a fresh one when asked.
    rec.context().freeVarAddress(rec.var(i));
    EXPECT_NE(CQIV_aVarIndex(i), 0u);
    double placed = 3.0;
    CQIV_iInitVarWithSpecificAddress(&placed, false, 40);
    EXPECT_EQ(CQIV_iVarIndex(&placed), 40u);
    EXPECT_EQ(rec.context().getVarRO(&placed).value, 3.0);
}

TEST(VariableLifecycle, DestructorsOfNothingAndOfFreedIndicesDoNothing) {
    ScopedRecording rec;
    ADouble x(2.0);
    x.markAsInput();
    const uint64_t t = CQIV_aVarAdd(rec.context().addressMap.at(x.address()), rec.context().addressMap.at(x.address()),
                                    false, false);
    CQIV_aVarDestructor(0);
    CQIV_aVarDestructor(t);
    const std::size_t freed = rec.context().freeIndices.size();
    CQIV_aVarDestructor(t);  // a second end would hand the index out twice
    EXPECT_EQ(rec.context().freeIndices.size(), freed);
}

// A variable placed on a slot of the caller's choosing beyond the slots handed out so far:
// the work array reaches it, no variable made later takes it, and the kernels read it.
TEST(VariableLifecycle, APlacedVariableLiesInsideTheWorkArray) {
    QIVO_REQUIRE_CPU(false);
    for (uint64_t slot : {20u, 1000u, 100000u}) {
        SCOPED_TRACE(slot);
        KernelRecording rec;
        uint64_t sz = 0;
        {
            ADouble x(1.0);
            CQIV_iInitVarWithSpecificAddress(x.address(), false, slot);
            x.markAsInput();
            EXPECT_EQ(x.slot(), slot);
            ADouble z = x * 2.0 + 1.0;
            z.markAsOutput();
            sz = z.slot();
            EXPECT_GT(sz, slot);
        }
        const qivo::KernelSet& kernels = rec.stop();
        EXPECT_GT(uint64_t(kernels.workArraySize), sz);
        const qivo::test::SeededRun r = qivo::test::runSeeded(kernels, {slot}, {{1.0, -2.0, 0.5, 3.0}}, sz);
        EXPECT_EQ(r.afterForward, (std::array<double, 4>{3.0, -3.0, 2.0, 7.0}));
        EXPECT_EQ(r.adjoints[0], (std::array<double, 4>{2.0, 2.0, 2.0, 2.0}));
    }
}

// A variable placed on a slot that an ended variable left: the slot leaves the free list,
// and the temporaries made after it, enough to push every value out of the registers, do
// not take it. w = x·a + 40·a².
TEST(VariableLifecycle, AVariablePlacedOnAFreedSlotKeepsIt) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    uint64_t sa = 0, sx = 0, sw = 0;
    {
        ADouble a(1.0);
        a.markAsInput();
        sa = a.slot();
        uint64_t freed = 0;
        {
            const ADouble y = a * a;
            freed = y.slot();
        }
        ADouble x(5.0);
        CQIV_iInitVarWithSpecificAddress(x.address(), false, freed);
        x.markAsInput();
        sx = x.slot();
        ASSERT_EQ(sx, freed);
        std::vector<ADouble> squares;
        for (int k = 0; k < 40; ++k) {
            squares.push_back(a * a);
            EXPECT_NE(squares.back().slot(), sx);
        }
        ADouble w = x * a;
        for (const ADouble& t : squares) w += t;
        w.markAsOutput();
        sw = w.slot();
    }
    KernelRun run(rec.stop());
    const std::array<double, 4> as = {1.0, 2.0, -1.5, 0.5}, xs = {5.0, 7.0, -2.0, 1.0};
    run.setValues(sa, as);
    run.setValues(sx, xs);
    run.forward();
    for (int l = 0; l < 4; ++l) {
        double want = xs[l] * as[l];
        for (int k = 0; k < 40; ++k) want += as[l] * as[l];
        EXPECT_EQ(run.value(sw, l), want) << "lane " << l;
    }
}

// The kernels' own first slots, and slots no work array can reach, are refused: the
// recording fails. A scalar slot counts doubles.
TEST(VariableLifecycle, PlacingAVariableOnASlotOutsideTheWorkArrayFailsTheRecording) {
    struct Case {
        bool scalar;
        uint64_t slot;
        const char* message;
    };
    const Case cases[] = {
        {false, 0, "Work-array slot 0 is one of the kernels' own"},
        {false, 5, "Work-array slot 5 is one of the kernels' own"},
        {true, 23, "Work-array slot 23 is one of the kernels' own"},
        {false, uint64_t(1) << 62, "Work-array slot 4611686018427387904 lies beyond any work array"},
        {true, ~uint64_t(0), "Work-array slot 18446744073709551615 lies beyond any work array"},
    };
    for (const Case& c : cases) {
        qivo::KernelSet kernels;
        kernels.startRecording();
        {
            ADouble x(1.0);
            CQIV_iInitVarWithSpecificAddress(x.address(), c.scalar, c.slot);
        }
        try {
            kernels.stopRecording();
            ADD_FAILURE() << c.message << ": the recording did not fail";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// An assignment of the index forms whose old destination has ended already ends nothing
// again: the index it had is handed out once, to one variable. For each form, a variable
// ends, a copy is assigned over it and one more variable is made; the three indices must
// differ from each other and from the free list's.
TEST(VariableLifecycle, AssigningOverAnEndedIndexHandsNoIndexOutTwice) {
    struct Form {
        const char* name;
        uint64_t (*make)();
        uint64_t (*assign)(uint64_t, uint64_t, bool);
        void (*end)(uint64_t);
    };
    const Form forms[] = {
        {"double", [] { return CQIV_aVarConstructorConstant(1.5); }, CQIV_aVarAssign, CQIV_aVarDestructor},
        {"int", [] { return CQIV_aIntVarConstructorConstant(3); }, CQIV_aIntVarAssign, CQIV_aIntVarDestructor},
        {"bool", [] { return CQIV_aBoolVarConstructorConstant(true); }, CQIV_aBoolVarAssign, CQIV_aBoolVarDestructor},
    };
    for (const Form& form : forms) {
        for (bool move : {false, true}) {
            ScopedRecording rec;
            const uint64_t source = form.make(), ended = form.make();
            form.end(ended);
            const uint64_t copy = form.assign(source, ended, move);
            const uint64_t next = form.make();
            EXPECT_NE(copy, next) << form.name << " move " << move;
            EXPECT_NE(copy, source) << form.name << " move " << move;
            for (uint64_t free : rec.context().freeIndices) {
                EXPECT_NE(free, copy) << form.name << " move " << move;
                EXPECT_NE(free, next) << form.name << " move " << move;
            }
        }
    }
}

// The same in the kernels: a copy assigned over an ended product and a sum made after it
// keep their own values and derivatives, lane by lane.
TEST(VariableLifecycle, ACopyAssignedOverAnEndedIndexKeepsItsValue) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    const uint64_t a = CQIV_aGraphVarMarkAsInput();
    const uint64_t product = CQIV_aVarMult(a, a, false, false);
    CQIV_aVarDestructor(product);
    const uint64_t copy = CQIV_aVarAssign(a, product, false);
    const uint64_t sum = CQIV_aVarAdd(a, a, false, false);
    CQIV_aVarMarkAsOutput(copy, "copy", -1, -1, -1);
    CQIV_aVarMarkAsOutput(sum, "sum", -1, -1, -1);
    const uint64_t sa = CQIV_aVarIndex(a), sCopy = CQIV_aVarIndex(copy), sSum = CQIV_aVarIndex(sum);
    KernelRun run(rec.stop());
    run.setValues(sa, {1.0, -2.0, 3.5, 0.25});
    run.forward();
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(run.value(sCopy, l), run.value(sa, l)) << "lane " << l;
        EXPECT_EQ(run.value(sSum, l), 2 * run.value(sa, l)) << "lane " << l;
    }
    run.reverseSeeded(sCopy);
    for (int l = 0; l < 4; ++l) EXPECT_EQ(run.adjoint(sa, l), 1.0) << "lane " << l;
}

// An index moved from by the index form of assignment, read afterwards: with the register
// handed over, the index reads its recording-time value in every lane, without derivatives
// (as a moved-from object by address does); without the hand-over it keeps its variable.
// y = a·a at a = 1.5, z = move(y), then a read of y after nothing, a flush, a checkpoint or a
// new code block; the destination keeps a·a and 2a lane by lane, through two reverse runs.
template <class Recording, class Run>
void checkReadsOfAMovedFromIndex() {
    constexpr int lanes = Run::kLanes;
    constexpr double kAt = 1.5;
    struct Read {
        const char* name;
        uint64_t (*read)(uint64_t y, uint64_t a);
        double (*value)(double y, double a);
        double (*byY)(double y, double a);  // dw/dy
        double (*byA)(double y, double a);  // dw/da with y held
    };
    const Read reads[] = {
        {"y·a", [](uint64_t y, uint64_t a) { return CQIV_aVarMult(y, a, false, false); },
         [](double y, double a) { return y * a; }, [](double, double a) { return a; }, [](double y, double) { return y; }},
        {"y − a", [](uint64_t y, uint64_t a) { return CQIV_aVarSub(y, a, false, false); },
         [](double y, double a) { return y - a; }, [](double, double) { return 1.0; }, [](double, double) { return -1.0; }},
        {"y / a", [](uint64_t y, uint64_t a) { return CQIV_aVarDiv(y, a); }, [](double y, double a) { return y / a; },
         [](double, double a) { return 1.0 / a; }, [](double y, double a) { return -y / (a * a); }},
        {"y itself", [](uint64_t y, uint64_t) { return CQIV_aVarAssign(y, 0, false); },
         [](double y, double) { return y; }, [](double, double) { return 1.0; }, [](double, double) { return 0.0; }},
    };
    enum Between { Nothing, Flush, CheckPoint, NextBlock };
    for (uint64_t handOver : {1, 0})
        for (Between between : {Nothing, Flush, CheckPoint, NextBlock})
            for (const Read& read : reads) {
                SCOPED_TRACE(std::string(read.name) + ", between " + std::to_string(between) + ", hand-over " +
                             std::to_string(handOver));
                Recording rec({{qivo::AssignByRegMove, handOver}});
                ADouble x(kAt);
                x.markAsInput();
                const uint64_t a = rec.context().addressMap.at(x.address());
                const uint64_t y = CQIV_aVarMult(a, a, false, false);
                const uint64_t z = CQIV_aVarAssign(y, 0, true);
                if (between == Flush) CQIV_CodeFlush();
                if (between == CheckPoint) CQIV_CheckPoint();
                if (between == NextBlock) CQIV_NextCodeBlock();
                const uint64_t w = read.read(y, a);
                CQIV_aVarMarkAsOutput(w, "w", -1, -1, -1);
                CQIV_aVarMarkAsOutput(z, "z", -1, -1, -1);
                const uint64_t sa = x.slot(), sw = CQIV_aVarIndex(w), sz = CQIV_aVarIndex(z);
                Run run(rec.stop());
                run.fillValues(std::numeric_limits<double>::quiet_NaN());
                std::array<double, lanes> as;
                for (int l = 0; l < lanes; ++l) as[l] = 0.75 * l - 2.0, run.value(sa, l) = as[l];
                run.forward();
                for (int pass = 0; pass < 2; ++pass)
                    for (uint64_t seed : {sw, sz}) {
                        run.fillAdjoints(0.0);
                        run.reverseSeeded(seed);
                        for (int l = 0; l < lanes; ++l) {
                            const double al = as[l], y = handOver ? kAt * kAt : al * al;
                            EXPECT_EQ(run.value(sw, l), read.value(y, al)) << "lane " << l;
                            EXPECT_EQ(run.value(sz, l), al * al) << "lane " << l;
                            const double byA = seed == sz ? 2.0 * al
                                               : handOver ? read.byA(y, al)
                                                          : read.byA(y, al) + read.byY(y, al) * 2.0 * al;
                            EXPECT_DOUBLE_EQ(run.adjoint(sa, l), byA) << "pass " << pass << ", lane " << l;
                        }
                    }
            }
}

TEST(VariableLifecycle, AnIndexMovedFromReadsItsRecordingTimeValue) {
    QIVO_REQUIRE_CPU(false);
    checkReadsOfAMovedFromIndex<KernelRecording, KernelRun>();
}

TEST(VariableLifecycle, AnIndexMovedFromReadsItsRecordingTimeValueInEightLanes) {
    QIVO_REQUIRE_CPU(true);
    checkReadsOfAMovedFromIndex<qivo::test::KernelRecording8, qivo::test::KernelRun8>();
}

// The destructor of an address that is not bound makes a passive variable and ends it
// at once: one operation is numbered, and the index and slot it took return to the free
// lists. The first one finds the lists empty and takes a new index and a new slot; the
// second takes and returns them, leaving the lists as they were.
TEST(VariableLifecycle, DestroyingAnUnboundAddressNumbersOneOperationAndFreesWhatItTook) {
    ScopedRecording rec;
    qivo::RecordingContext& c = rec.context();
    ASSERT_TRUE(c.freeIndices.empty());
    ASSERT_TRUE(rec.state().freeSlots.empty());
    const uint64_t next = c.nextVarIndex, bump = rec.state().nextFreeAddress;
    for (double value : {2.5, -0.75}) {
        const uint64_t op = rec.state().opNumber;
        double unbound = value;
        CQIV_iVarDestructor(&unbound);
        EXPECT_FALSE(c.addressMap.contains(&unbound));
        EXPECT_EQ(rec.state().opNumber, op + 1);
        EXPECT_EQ(c.nextVarIndex, next + 1);
        EXPECT_EQ(rec.state().nextFreeAddress, bump + uint64_t(rec.state().width));
        ASSERT_EQ(c.freeIndices, std::vector<uint64_t>{next});
        EXPECT_EQ(rec.state().freeSlots, std::vector<uint64_t>{bump});
        const qivo::VarInfo& v = rec.var(next);
        EXPECT_TRUE(v.isFreed);
        EXPECT_EQ(v.address, 0u);
        EXPECT_EQ(v.value, value);
        EXPECT_EQ(v.createdAt, op + 1);
        EXPECT_FALSE(v.isRandom || v.isDiff);
    }
}

// An assignment ends the old destination and creates the new one at once: the free
// lists are last in, first out, so the new variable takes the old one's index, and its
// slot when it owned one; an output's slot stays the output's, and the new variable
// takes the slot freed last.
TEST(VariableLifecycle, AnAssignmentReusesTheOldDestinationsIndexAndOwnSlot) {
    ScopedRecording rec;
    qivo::RecordingContext& c = rec.context();
    ADouble x(2.0), spare(3.0), kept(4.0), out(5.0);
    x.markAsInput();
    out.markAsOutput();
    for (ADouble* y : {&spare, &kept, &out}) CQIV_iVarConstructor(y->address());
    const uint64_t src = c.addressMap.at(x.address());
    CQIV_iVarDestructor(spare.address());  // a free slot for the output's successor
    for (const auto& [y, owns] : {std::pair{&kept, true}, std::pair{&out, false}}) {
        const uint64_t d = c.addressMap.at(y->address());
        const qivo::VarInfo old = rec.var(d);
        ASSERT_EQ(bool(old.ownsAddress), owns);
        const std::vector<uint64_t> indices = c.freeIndices, slots = rec.state().freeSlots;
        const uint64_t op = rec.state().opNumber;
        const uint64_t n = CQIV_aVarAssign(src, d, false);
        ASSERT_EQ(n, d);
        const qivo::VarInfo& v = rec.var(n);
        EXPECT_EQ(v.createdAt, op + 1);
        EXPECT_FALSE(v.isFreed || v.isOutput);
        EXPECT_TRUE(v.isRandom);
        EXPECT_EQ(v.value, 2.0);
        EXPECT_EQ(c.freeIndices, indices);
        EXPECT_FALSE(v.freshAddress);
        if (owns) {
            EXPECT_EQ(v.address, old.address);
            EXPECT_EQ(rec.state().freeSlots, slots);
        } else {
            ASSERT_FALSE(slots.empty());
            EXPECT_EQ(v.address, slots.back() >> rec.state().slotShift);
            EXPECT_EQ(rec.state().freeSlots, std::vector<uint64_t>(slots.begin(), slots.end() - 1));
        }
    }
}

TEST(VariableLifecycle, ForcedVariablesAndAdjoints) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    ADouble x(kX[0]), c(5.0), d(7.0);
    x.markAsInput();
    CQIV_iVarForceVariable(c.address());  // the constant now lives in the forward kernel
    CQIV_iVarForceDiff(d.address());      // a passive value that collects an adjoint
    EXPECT_TRUE(CQIV_iVarIsRandom(c.address()));
    EXPECT_FALSE(rec.context().getVarRO(c.address()).allowPatch);
    EXPECT_TRUE(CQIV_iVarIsDiff(d.address()));
    EXPECT_FALSE(CQIV_iVarIsRandom(d.address()));
    ADouble z = c * x + d * x;
    z.markAsOutput();
    const uint64_t sx = x.slot(), sc = c.slot(), sd = d.slot(), sz = z.slot();
    KernelRun run(rec.stop());
    run.setValues(sx, kX);
    run.forward();
    run.reverseSeeded(sz);
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(run.value(sz, l), 5.0 * kX[l] + 7.0 * kX[l]);
        EXPECT_EQ(run.value(sc, l), 5.0);  // forced into the kernel's values
        EXPECT_EQ(run.adjoint(sd, l), kX[l]);
        EXPECT_EQ(run.adjoint(sx, l), 12.0);
    }
}

TEST(VariableLifecycle, AddressFormsNameThemselvesInTheExperimentalMode) {
    ScopedRecording rec({{qivo::UseIR, 1}});
    double a = 1.0;
    testing::internal::CaptureStdout();
    CQIV_iVarConstructor(&a);
    CQIV_iVarConstructorUninitialized(&a);
    CQIV_iVarConstructorConstant(&a);
    CQIV_iVarForceVariable(&a);
    CQIV_iVarForceDiff(&a);
    CQIV_iVarSaveToStack(&a);
    std::string expected;
    for (const char* f : {"CQIV_iVarConstructor", "CQIV_iVarConstructorUninitialized", "CQIV_iVarConstructorConstant",
                          "CQIV_iVarForceVariable", "CQIV_iVarForceDiff", "CQIV_iVarSaveToStack"})
        expected += std::string("Experimental API Error: Cannot use ") + f + " with UseIR=true\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

TEST(VariableLifecycle, NothingHappensOutsideARecording) {
    ScopedRecording rec({}, 4, false);
    double a = 1.0, b = 2.0;
    CQIV_iVarConstructor(&a);
    CQIV_iVarAssign(&a, &b, false);
    CQIV_iVarDestructor(&a);
    EXPECT_EQ(CQIV_aVarAssign(6, 0, false), 0u);
    EXPECT_EQ(CQIV_iVarIndex(&a), 0u);
    EXPECT_TRUE(rec.context().addressMap.empty());
}

}  // namespace
