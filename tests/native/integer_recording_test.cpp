// Active integers: construction, assignment and destruction of their variables, sums,
// differences, comparisons and selects, and the conversion of active doubles to integers,
// at recording time and in both kernel widths, also as idouble.to_int and the integer
// functions of the math submodule run them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/recording/bool_values.h"
#include "double_to_int.h"
#include "idouble.h"
#include "iint.h"
#include "python/idouble_math.h"
#include "python/iint_arithmetic.h"
#include "python/iint_comparisons.h"
#include "support/bool_lanes.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/recording.h"

namespace {

using qivo::ibool;
using qivo::idouble;
using qivo::iint;
using qivo::python::Cmp;
using qivo::python::IntArith;
using qivo::test::KernelRecording;
using qivo::test::KernelRecording8;
using qivo::test::KernelRun;
using qivo::test::KernelRun8;
using qivo::test::ScopedRecording;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

struct Truncation {
    double x;
    int64_t to32, to64;
};
const Truncation kTruncations[] = {
    {2.9, 2, 2},
    {-2.9, -2, -2},
    {-0.0, 0, 0},
    {0.999, 0, 0},
    {2147483647.5, 2147483647, 2147483647},
    {2147483648.0, kMin32, 2147483648},
    {-2147483648.9, kMin32, -2147483648},
    {-2147483649.0, kMin32, -2147483649},
    {3e9, kMin32, 3000000000},
    {-3e9, kMin32, -3000000000},
    {9.2233720368547748e18, kMin32, 9223372036854774784},
    {9223372036854775808.0, kMin32, kMin64},
    {-9223372036854775808.0, kMin32, kMin64},
    {-1e19, kMin32, kMin64},
    {kInf, kMin32, kMin64},
    {-kInf, kMin32, kMin64},
    {kNaN, kMin32, kMin64},
};

TEST(DoubleToInt, TruncatesAsTheProcessorDoes) {
    for (const Truncation& t : kTruncations) {
        EXPECT_EQ(qivo::truncateToInt32(t.x), t.to32) << t.x;
        EXPECT_EQ(qivo::truncateToInt64(t.x), t.to64) << t.x;
    }
    static_assert(qivo::truncateToInt32(-2.5) == -2 && qivo::truncateToInt64(1e300) == kMin64);
}

int64_t lane(double d) { return std::bit_cast<int64_t>(d); }

// One recording of i = to_int(x) for an input x, run over every truncation case; the
// kernel's integer lanes. Records through the code of idouble.to_int.
template <class Recording, class Run>
std::vector<int64_t> kernelTruncations() {
    Recording rec;
    idouble x(1.5);
    CQIV_iVarMarkAsInput(x.cell(), nullptr, -1, -1, -1);
    iint i;
    qivo::python::toInt(x, i);
    const iint result(std::move(i));
    EXPECT_TRUE(CQIV_iVarIsRandom(result.cellAsDouble()));
    EXPECT_FALSE(CQIV_iVarIsDiff(result.cellAsDouble()));
    const uint64_t sx = CQIV_iVarIndex(x.cell()), si = CQIV_iVarIndex(result.cellAsDouble());
    Run run(rec.stop());
    std::vector<int64_t> out;
    const std::size_t n = std::size(kTruncations), lanes = std::size_t(run.lanes());
    for (std::size_t first = 0; first < n; first += lanes) {
        for (std::size_t l = 0; l < lanes; ++l) run.value(sx, int(l)) = kTruncations[std::min(first + l, n - 1)].x;
        run.forward();
        for (std::size_t l = 0; l < lanes && first + l < n; ++l) out.push_back(lane(run.value(si, int(l))));
    }
    return out;
}

// Four-lane kernels convert to 32 bits, as to_int's plain value does; eight-lane kernels
// to 64 bits.
TEST(IntegerRecording, ToIntKernelsConvertPerWidth) {
    QIVO_REQUIRE_CPU(false);
    const auto four = kernelTruncations<KernelRecording, KernelRun>();
    for (std::size_t k = 0; k < four.size(); ++k) EXPECT_EQ(four[k], kTruncations[k].to32) << kTruncations[k].x;
    if (!qivo::test::hasAvx512()) GTEST_SKIP() << "CPU lacks AVX-512 F/DQ/BW";
    const auto eight = kernelTruncations<KernelRecording8, KernelRun8>();
    for (std::size_t k = 0; k < eight.size(); ++k) EXPECT_EQ(eight[k], kTruncations[k].to64) << kTruncations[k].x;
}

// The recording-time value: 64 bits for a passive double; to_int then stores its 32-bit
// plain value, which the next use of the integer reads.
TEST(IntegerRecording, PassiveConversionKeepsTheRecordingTimeValue) {
    ScopedRecording rec;
    for (const Truncation& t : kTruncations) {
        const double x = t.x;
        const int64_t r = 99;
        CQIV_iIntVarDouble2Int(&x, &r);
        const qivo::VarInfo& v = rec.context().getVarRO(&r);
        EXPECT_FALSE(v.isRandom);
        EXPECT_EQ(lane(v.value), t.to64) << x;
        CQIV_iIntVarDestructor(&r);
        EXPECT_FALSE(rec.context().addressMap.contains(&r));
    }
    idouble x(-2.7);
    iint i;
    qivo::python::toInt(x, i);
    EXPECT_EQ(i.value(), -2);
    EXPECT_FALSE(CQIV_iVarIsRandom(i.cellAsDouble()));
}

TEST(IntegerRecording, ConversionIntoABoundResultEndsItsOldVariable) {
    ScopedRecording rec;
    idouble x(3.5), y(-1.5);
    CQIV_iVarMarkAsInput(x.cell(), nullptr, -1, -1, -1);
    const int64_t r = 0;
    CQIV_iIntVarDouble2Int(x.cell(), &r);
    const uint64_t first = rec.context().addressMap.at(&r);
    CQIV_iIntVarDouble2Int(y.cell(), &r);
    const uint64_t second = rec.context().addressMap.at(&r);
    EXPECT_FALSE(rec.var(second).isRandom);
    EXPECT_EQ(lane(rec.var(second).value), -1);
    EXPECT_TRUE(first == second || rec.var(first).isFreed);
    CQIV_iIntVarDestructor(&r);
}

TEST(IntegerRecording, AssignmentCarriesValueAndActivity) {
    ScopedRecording rec;
    idouble x(7.25);
    CQIV_iVarMarkAsInputNoDiff(x.cell(), nullptr, -1, -1, -1);
    iint random;
    qivo::python::toInt(x, random);
    const iint constant(41);
    {
        const iint a(random), b(constant);
        EXPECT_TRUE(CQIV_iVarIsRandom(a.cellAsDouble()));
        EXPECT_EQ(lane(rec.context().getVarRO(a.cell()).value), 7);
        EXPECT_FALSE(CQIV_iVarIsRandom(b.cellAsDouble()));
        EXPECT_EQ(lane(rec.context().getVarRO(b.cell()).value), 41);
        EXPECT_NE(rec.context().addressMap.at(a.cell()), rec.context().addressMap.at(random.cell()));
    }
    // Ended with the objects: only the sources' variables stay bound.
    const std::size_t bound = rec.context().addressMap.size();
    { const iint c(random); }
    EXPECT_EQ(rec.context().addressMap.size(), bound);
    // An address assigned to itself, or two addresses of one variable, change nothing.
    CQIV_iIntVarAssign(random.cell(), random.cell());
    EXPECT_TRUE(CQIV_iVarIsRandom(random.cellAsDouble()));
}

TEST(IntegerRecording, ExperimentalModeIsToldAndRecordingGoesOn) {
    ScopedRecording rec({{qivo::UseIR, 1}});
    testing::internal::CaptureStdout();
    bool random = false;
    {
        idouble x(2.5);
        CQIV_iVarMarkAsInput(x.cell(), nullptr, -1, -1, -1);
        iint i;
        qivo::python::toInt(x, i);
        random = CQIV_iVarIsRandom(i.cellAsDouble());
        iint s, m;
        qivo::python::integerArith<IntArith::Add>(i, i, s);
        qivo::python::integerArith<IntArith::Sub>(i, i, s);
        qivo::python::integerExtremum<false>(i, i, m);
        ibool e;
        qivo::python::compareIntegers<Cmp::Equal>(i, i, e);
        random = random && CQIV_iVarIsRandom(m.cellAsDouble()) && CQIV_iBoolVarIsRandom(e.cell());
    }
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(random);
    for (const char* name : {"CQIV_iIntVarConstructor", "CQIV_iIntVarDouble2Int", "CQIV_iIntVarDestructor",
                             "CQIV_iIntVarAdd", "CQIV_iIntVarSub", "CQIV_iIntVarCmpGreater", "CQIV_iIntVarCmpEqual",
                             "CQIV_iIntVarIf"})
        EXPECT_NE(said.find(std::string("Experimental API Error: Cannot use ") + name + " with UseIR=true\n"),
                  std::string::npos)
            << name;
}

// Operand pairs for the integer operations; sums and differences wrap around at 2^63.
struct IntegerPair {
    int64_t a, b;
};
const IntegerPair kPairs[] = {
    {int64_t(1) << 62, int64_t(1) << 62}, {kMin64, 1}, {-3, 5}, {7, 7}, {kMax64, -1}, {-1, kMin64}, {0, kMax64}, {5, -3},
};

// Two's-complement references, independent of the code under test.
int64_t wrappedSum(int64_t a, int64_t b) { return std::bit_cast<int64_t>(std::bit_cast<uint64_t>(a) + uint64_t(b)); }
int64_t wrappedDifference(int64_t a, int64_t b) {
    return std::bit_cast<int64_t>(std::bit_cast<uint64_t>(a) - uint64_t(b));
}

TEST(IntegerRecording, SumsDifferencesAndComparisonsOfPassiveIntegers) {
    ScopedRecording rec;
    EXPECT_EQ(wrappedSum(int64_t(1) << 62, int64_t(1) << 62), kMin64);
    for (const IntegerPair& p : kPairs) {
        const int64_t a = p.a, b = p.b, sum = 0, difference = 0;
        const bool greater = false, equal = false;
        CQIV_iIntVarAdd(&a, &b, &sum);
        CQIV_iIntVarSub(&a, &b, &difference);
        CQIV_iIntVarCmpGreater(&a, &b, &greater);
        CQIV_iIntVarCmpEqual(&a, &b, &equal);
        qivo::RecordingContext& c = rec.context();
        EXPECT_EQ(lane(c.getVarRO(&sum).value), wrappedSum(a, b)) << a << ' ' << b;
        EXPECT_EQ(lane(c.getVarRO(&difference).value), wrappedDifference(a, b)) << a << ' ' << b;
        EXPECT_EQ(qivo::test::recordedTruth(c, &greater), a > b) << a << ' ' << b;
        EXPECT_EQ(qivo::test::recordedTruth(c, &equal), a == b) << a << ' ' << b;
        for (const void* r : {(const void*)&sum, (const void*)&difference, (const void*)&greater, (const void*)&equal})
            EXPECT_FALSE(c.getVarRO(r).isRandom);
        // The index forms give the same values.
        const uint64_t ia = c.addressMap.at(&a), ib = c.addressMap.at(&b);
        EXPECT_EQ(lane(rec.var(CQIV_aIntVarAdd(ia, ib)).value), wrappedSum(a, b));
        EXPECT_EQ(lane(rec.var(CQIV_aIntVarSub(ia, ib)).value), wrappedDifference(a, b));
        EXPECT_EQ(qivo::truthOf(rec.var(CQIV_aIntVarCmpGreater(ia, ib))), a > b);
        EXPECT_EQ(qivo::truthOf(rec.var(CQIV_aIntVarCmpEqual(ia, ib))), a == b);
        for (const int64_t* v : {&a, &b, &sum, &difference}) CQIV_iIntVarDestructor(v);
        for (const bool* v : {&greater, &equal}) CQIV_iBoolVarDestructor(v);
    }
}

// A result address that is bound already keeps its binding.
TEST(IntegerRecording, BoundResultAddressesKeepTheirVariable) {
    ScopedRecording rec;
    const int64_t a = 2, b = 3, r = 0;
    const bool k = true;
    CQIV_iIntVarAdd(&a, &b, &r);
    const uint64_t first = rec.context().addressMap.at(&r);
    CQIV_iIntVarSub(&a, &b, &r);
    CQIV_iIntVarIf(&k, &a, &b, &r);
    EXPECT_EQ(rec.context().addressMap.at(&r), first);
    EXPECT_EQ(lane(rec.var(first).value), 5);
}

// An integer input of the kernels: the marks of doubles take its address, since integers
// and doubles share one address map; its lanes are then any 64-bit integers.
uint64_t integerInput(const iint& i) {
    CQIV_iVarMarkAsInputNoDiff(i.cellAsDouble(), nullptr, -1, -1, -1);
    return CQIV_iVarIndex(i.cellAsDouble());
}

uint64_t slotOf(const iint& i) { return CQIV_iVarIndex(i.cellAsDouble()); }
uint64_t slotOf(const ibool& b) { return CQIV_iVarIndex(reinterpret_cast<const double*>(b.cell())); }

// One recording of every integer operation of the math submodule on two random inputs,
// through the code the submodule runs, compared lane by lane with plain C++.
template <class Recording, class Run>
void checkIntegerLanes() {
    Recording rec;
    iint a(1), b(2);
    const uint64_t sa = integerInput(a), sb = integerInput(b);
    iint sum, difference, minimum, maximum;
    qivo::python::integerArith<IntArith::Add>(a, b, sum);
    qivo::python::integerArith<IntArith::Sub>(a, b, difference);
    qivo::python::integerExtremum<false>(a, b, minimum);
    qivo::python::integerExtremum<true>(a, b, maximum);
    ibool eq, ne, lt, le, gt, ge;
    qivo::python::compareIntegers<Cmp::Equal>(a, b, eq);
    qivo::python::compareIntegers<Cmp::NotEqual>(a, b, ne);
    qivo::python::compareIntegers<Cmp::Less>(a, b, lt);
    qivo::python::compareIntegers<Cmp::LessEqual>(a, b, le);
    qivo::python::compareIntegers<Cmp::Greater>(a, b, gt);
    qivo::python::compareIntegers<Cmp::GreaterEqual>(a, b, ge);
    for (const iint* i : {&sum, &difference, &minimum, &maximum}) EXPECT_TRUE(CQIV_iVarIsRandom(i->cellAsDouble()));
    for (const ibool* k : {&eq, &ne, &lt, &le, &gt, &ge}) EXPECT_TRUE(CQIV_iBoolVarIsRandom(k->cell()));
    const uint64_t ints[] = {slotOf(sum), slotOf(difference), slotOf(minimum), slotOf(maximum)};
    const uint64_t bools[] = {slotOf(eq), slotOf(ne), slotOf(lt), slotOf(le), slotOf(gt), slotOf(ge)};
    Run run(rec.stop());
    const std::size_t n = std::size(kPairs), lanes = std::size_t(run.lanes());
    for (std::size_t first = 0; first < n; first += lanes) {
        for (std::size_t l = 0; l < lanes; ++l) {
            const IntegerPair& p = kPairs[std::min(first + l, n - 1)];
            run.value(sa, int(l)) = std::bit_cast<double>(p.a);
            run.value(sb, int(l)) = std::bit_cast<double>(p.b);
        }
        run.forward();
        for (std::size_t l = 0; l < lanes && first + l < n; ++l) {
            const int64_t x = kPairs[first + l].a, y = kPairs[first + l].b;
            const int64_t wantInts[] = {wrappedSum(x, y), wrappedDifference(x, y), std::min(x, y), std::max(x, y)};
            const bool wantBools[] = {x == y, x != y, x < y, x <= y, x > y, x >= y};
            for (std::size_t k = 0; k < std::size(ints); ++k)
                EXPECT_EQ(lane(run.value(ints[k], int(l))), wantInts[k]) << k << ": " << x << ' ' << y;
            for (std::size_t k = 0; k < std::size(bools); ++k)
                EXPECT_EQ(qivo::test::boolLane(run.value(bools[k], int(l))), wantBools[k]) << k << ": " << x << ' ' << y;
        }
    }
}

TEST(IntegerRecording, OperationLanesAgreeWithPlainIntegers) {
    QIVO_REQUIRE_CPU(false);
    checkIntegerLanes<KernelRecording, KernelRun>();
    if (!qivo::test::hasAvx512()) GTEST_SKIP() << "CPU lacks AVX-512 F/DQ/BW";
    checkIntegerLanes<KernelRecording8, KernelRun8>();
}

// Unlike the select of doubles, a passive condition with a random operand is selected
// lane by lane: the result is random whichever operand the condition names.
TEST(IntegerRecording, SelectWithAPassiveConditionAndARandomOperandIsRandom) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    iint random(4);
    const uint64_t sr = integerInput(random);
    const qivo::python::IntConstant constant(9);
    const ibool no(false);
    iint t;
    CQIV_iIntVarIf(no.cell(), random.cell(), constant.cell(), t.cell());
    EXPECT_TRUE(CQIV_iVarIsRandom(t.cellAsDouble()));
    EXPECT_EQ(lane(rec.context().getVarRO(t.cell()).value), 9);
    const uint64_t st = slotOf(t);
    KernelRun run(rec.stop());
    for (int l = 0; l < 4; ++l) run.value(sr, l) = std::bit_cast<double>(int64_t(l));
    run.forward();
    for (int l = 0; l < 4; ++l) EXPECT_EQ(lane(run.value(st, l)), 9);
}

TEST(IntegerRecording, NothingHappensWithoutARecording) {
    const double x = 2.5;
    const int64_t r = 5;
    CQIV_iIntVarConstructor(&r);
    CQIV_iIntVarDouble2Int(&x, &r);
    CQIV_iIntVarAssign(&r, &r);
    CQIV_iIntVarDestructor(&r);
    const bool k = false;
    CQIV_iIntVarAdd(&r, &r, &r);
    CQIV_iIntVarSub(&r, &r, &r);
    CQIV_iIntVarCmpGreater(&r, &r, &k);
    CQIV_iIntVarCmpEqual(&r, &r, &k);
    CQIV_iIntVarIf(&k, &r, &r, &r);
    EXPECT_EQ(CQIV_aIntVarAdd(1, 2) | CQIV_aIntVarSub(1, 2) | CQIV_aIntVarCmpGreater(1, 2) | CQIV_aIntVarCmpEqual(1, 2) |
                  CQIV_aIntVarIf(1, 2, 3),
              0u);
    EXPECT_EQ(r, 5);
    EXPECT_FALSE(k);
    iint i;
    qivo::python::toInt(idouble(-3e9), i);
    EXPECT_EQ(i.value(), kMin32);
}

}  // namespace
