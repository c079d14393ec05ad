// Active integers: construction, assignment and destruction of their variables, sums,
// differences, products, comparisons and selects, assignments under a branch mask, the
// marks of doubles, and the conversion of active doubles to integers, at recording time
// and in both kernel widths, also as idouble.to_int, the iint class and the integer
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
#include "support/recorded_branches.h"
#include "support/recording.h"

namespace {

using qivo::ibool;
using qivo::idouble;
using qivo::iint;
using qivo::python::Cmp;
using qivo::python::IntArith;
using qivo::test::boundSlot;
using qivo::test::Function;
using qivo::test::IfChain;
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
        iint s, m, p;
        qivo::python::integerArith<IntArith::Add>(i, i, s);
        qivo::python::integerArith<IntArith::Sub>(i, i, s);
        qivo::python::integerArith<IntArith::Mult>(i, i, p);
        int64_t k = 3;
        CQIV_iIntVarForceVariable(&k);
        CQIV_iIntVarSaveToStack(&k);
        CQIV_iIntVarMaskAssign(s.cell(), &k, 3);
        qivo::python::integerExtremum<false>(i, i, m);
        ibool e;
        qivo::python::compareIntegers<Cmp::Equal>(i, i, e);
        random = random && CQIV_iVarIsRandom(m.cellAsDouble()) && CQIV_iBoolVarIsRandom(e.cell());
    }
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(random);
    for (const char* name : {"CQIV_iIntVarConstructor", "CQIV_iIntVarDouble2Int", "CQIV_iIntVarDestructor",
                             "CQIV_iIntVarAdd", "CQIV_iIntVarSub", "CQIV_iIntVarCmpGreater", "CQIV_iIntVarCmpEqual",
                             "CQIV_iIntVarIf", "CQIV_iIntVarMult", "CQIV_iIntVarForceVariable", "CQIV_iVarForceVariable",
                             "CQIV_iIntVarSaveToStack", "CQIV_iVarSaveToStack"})
        EXPECT_NE(said.find(std::string("Experimental API Error: Cannot use ") + name + " with UseIR=true\n"),
                  std::string::npos)
            << name;
    // The masked assignment leaves the message to the functions it calls.
    EXPECT_EQ(said.find("CQIV_iIntVarMaskAssign"), std::string::npos);
}

// Operand pairs for the integer operations; sums, differences and products wrap around
// at 2^63, and products of operands beyond 32 bits keep all their low 64 bits.
struct IntegerPair {
    int64_t a, b;
};
const IntegerPair kPairs[] = {
    {int64_t(1) << 62, int64_t(1) << 62}, {kMin64, 1}, {-3, 5}, {7, 7}, {kMax64, -1}, {-1, kMin64}, {0, kMax64}, {5, -3},
    {int64_t(1) << 32, 2}, {(int64_t(1) << 32) + 3, 5}, {kMin64, -1}, {-(int64_t(1) << 40) - 7, 123456789},
    {0x123456789ABCDEF, -0x0FEDCBA98765}, {kMax64, kMax64},
};

// Two's-complement references, independent of the code under test.
int64_t wrappedSum(int64_t a, int64_t b) { return std::bit_cast<int64_t>(std::bit_cast<uint64_t>(a) + uint64_t(b)); }
int64_t wrappedDifference(int64_t a, int64_t b) {
    return std::bit_cast<int64_t>(std::bit_cast<uint64_t>(a) - uint64_t(b));
}
int64_t wrappedProduct(int64_t a, int64_t b) {
    return std::bit_cast<int64_t>(std::bit_cast<uint64_t>(a) * std::bit_cast<uint64_t>(b));
}

TEST(IntegerRecording, ArithmeticAndComparisonsOfPassiveIntegers) {
    ScopedRecording rec;
    EXPECT_EQ(wrappedSum(int64_t(1) << 62, int64_t(1) << 62), kMin64);
    EXPECT_EQ(wrappedProduct(int64_t(1) << 32, 2), int64_t(1) << 33);
    EXPECT_EQ(wrappedProduct(kMin64, -1), kMin64);
    for (const IntegerPair& p : kPairs) {
        const int64_t a = p.a, b = p.b, sum = 0, difference = 0, product = 0;
        const bool greater = false, equal = false;
        CQIV_iIntVarAdd(&a, &b, &sum);
        CQIV_iIntVarSub(&a, &b, &difference);
        CQIV_iIntVarMult(&a, &b, &product);
        CQIV_iIntVarCmpGreater(&a, &b, &greater);
        CQIV_iIntVarCmpEqual(&a, &b, &equal);
        qivo::RecordingContext& c = rec.context();
        EXPECT_EQ(lane(c.getVarRO(&sum).value), wrappedSum(a, b)) << a << ' ' << b;
        EXPECT_EQ(lane(c.getVarRO(&difference).value), wrappedDifference(a, b)) << a << ' ' << b;
        EXPECT_EQ(lane(c.getVarRO(&product).value), wrappedProduct(a, b)) << a << ' ' << b;
        EXPECT_EQ(qivo::test::recordedTruth(c, &greater), a > b) << a << ' ' << b;
        EXPECT_EQ(qivo::test::recordedTruth(c, &equal), a == b) << a << ' ' << b;
        for (const void* r : {(const void*)&sum, (const void*)&difference, (const void*)&product, (const void*)&greater,
                              (const void*)&equal})
            EXPECT_FALSE(c.getVarRO(r).isRandom);
        // The index forms give the same values.
        const uint64_t ia = c.addressMap.at(&a), ib = c.addressMap.at(&b);
        EXPECT_EQ(lane(rec.var(CQIV_aIntVarAdd(ia, ib)).value), wrappedSum(a, b));
        EXPECT_EQ(lane(rec.var(CQIV_aIntVarSub(ia, ib)).value), wrappedDifference(a, b));
        EXPECT_EQ(lane(rec.var(CQIV_aIntVarMult(ia, ib)).value), wrappedProduct(a, b));
        EXPECT_EQ(qivo::truthOf(rec.var(CQIV_aIntVarCmpGreater(ia, ib))), a > b);
        EXPECT_EQ(qivo::truthOf(rec.var(CQIV_aIntVarCmpEqual(ia, ib))), a == b);
        for (const int64_t* v : {&a, &b, &sum, &difference, &product}) CQIV_iIntVarDestructor(v);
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
    iint sum, difference, product, minimum, maximum;
    qivo::python::integerArith<IntArith::Add>(a, b, sum);
    qivo::python::integerArith<IntArith::Sub>(a, b, difference);
    qivo::python::integerArith<IntArith::Mult>(a, b, product);
    qivo::python::integerExtremum<false>(a, b, minimum);
    qivo::python::integerExtremum<true>(a, b, maximum);
    ibool eq, ne, lt, le, gt, ge;
    qivo::python::compareIntegers<Cmp::Equal>(a, b, eq);
    qivo::python::compareIntegers<Cmp::NotEqual>(a, b, ne);
    qivo::python::compareIntegers<Cmp::Less>(a, b, lt);
    qivo::python::compareIntegers<Cmp::LessEqual>(a, b, le);
    qivo::python::compareIntegers<Cmp::Greater>(a, b, gt);
    qivo::python::compareIntegers<Cmp::GreaterEqual>(a, b, ge);
    for (const iint* i : {&sum, &difference, &product, &minimum, &maximum})
        EXPECT_TRUE(CQIV_iVarIsRandom(i->cellAsDouble()));
    for (const ibool* k : {&eq, &ne, &lt, &le, &gt, &ge}) EXPECT_TRUE(CQIV_iBoolVarIsRandom(k->cell()));
    const uint64_t ints[] = {slotOf(sum), slotOf(difference), slotOf(product), slotOf(minimum), slotOf(maximum)};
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
            const int64_t wantInts[] = {wrappedSum(x, y), wrappedDifference(x, y), wrappedProduct(x, y), std::min(x, y),
                                        std::max(x, y)};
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
    CQIV_iIntVarMult(&r, &r, &r);
    CQIV_iIntVarForceVariable(&r);
    CQIV_iIntVarSaveToStack(&r);
    int64_t d = 6;
    CQIV_iIntVarMaskAssign(&r, &d, 6);
    CQIV_aIntVarDestructor(1);
    EXPECT_EQ(CQIV_aIntVarAdd(1, 2) | CQIV_aIntVarSub(1, 2) | CQIV_aIntVarMult(1, 2) | CQIV_aIntVarCmpGreater(1, 2) |
                  CQIV_aIntVarCmpEqual(1, 2) | CQIV_aIntVarIf(1, 2, 3) | CQIV_aIntVarConstructorConstant(4) |
                  CQIV_aIntVarAssign(1, 2, true),
              0u);
    EXPECT_EQ(r, 5);
    EXPECT_EQ(d, 6);
    EXPECT_FALSE(k);
    iint i;
    qivo::python::toInt(idouble(-3e9), i);
    EXPECT_EQ(i.value(), kMin32);
}

// The index forms: a constant, assignments (to no destination, over an old one, onto
// itself) and the end of a variable, which a second call or index 0 leave alone.
TEST(IntegerRecording, IndexFormsConstructAssignAndEnd) {
    ScopedRecording rec;
    const uint64_t n = CQIV_aIntVarConstructorConstant(kMin64 + 5);
    ASSERT_NE(n, 0u);
    EXPECT_FALSE(rec.var(n).isRandom);
    EXPECT_EQ(lane(rec.var(n).value), kMin64 + 5);
    const uint64_t m = CQIV_aIntVarAssign(n, 0, false);
    EXPECT_NE(m, n);
    EXPECT_EQ(lane(rec.var(m).value), kMin64 + 5);
    EXPECT_EQ(CQIV_aIntVarAssign(m, m, true), m);
    const uint64_t old = CQIV_aIntVarConstructorConstant(-1);
    // The old destination ends and the new variable takes its index.
    EXPECT_EQ(CQIV_aIntVarAssign(n, old, false), old);
    EXPECT_EQ(lane(rec.var(old).value), kMin64 + 5);
    CQIV_aIntVarDestructor(n);
    EXPECT_TRUE(rec.var(n).isFreed);
    CQIV_aIntVarDestructor(n);
    CQIV_aIntVarDestructor(0);
    // The freed index is handed out once, to the next variable only.
    const uint64_t next = CQIV_aIntVarConstructorConstant(1);
    EXPECT_EQ(next, n);
    EXPECT_NE(CQIV_aIntVarConstructorConstant(2), n);
}

// Index-form products and assignments of a random integer, moved and copied, in the
// kernel's lanes.
template <class Recording, class Run>
void checkIndexFormLanes() {
    Recording rec;
    iint input(3);
    const uint64_t si = integerInput(input);
    const uint64_t i = rec.context().addressMap.at(input.cell());
    const uint64_t square = CQIV_aIntVarMult(i, i);
    const uint64_t moved = CQIV_aIntVarAssign(square, 0, true);
    const uint64_t copied = CQIV_aIntVarAssign(moved, CQIV_aIntVarConstructorConstant(7), false);
    const uint64_t cube = CQIV_aIntVarMult(copied, i);
    for (uint64_t v : {moved, copied, cube}) EXPECT_TRUE(rec.var(v).isRandom);
    // The moved-from index goes on as a passive value: its register went to `moved`.
    EXPECT_FALSE(rec.var(square).isRandom);
    EXPECT_EQ(lane(rec.var(square).value), 9);
    EXPECT_EQ(lane(rec.var(cube).value), 27);
    // A read of the moved-from index gives its recording-time value in every lane.
    const uint64_t fromMoved = CQIV_aIntVarMult(square, i);
    const uint64_t sm = qivo::slotOf(rec.state(), rec.var(moved)), sc = qivo::slotOf(rec.state(), rec.var(cube));
    const uint64_t sf = qivo::slotOf(rec.state(), rec.var(fromMoved));
    Run run(rec.stop());
    const int64_t xs[] = {-3, 1 << 20, (int64_t(1) << 31) + 1, kMin64, 0x1234567, -(int64_t(1) << 33), 7, kMax64};
    for (int l = 0; l < run.lanes(); ++l) run.value(si, l) = std::bit_cast<double>(xs[l]);
    run.forward();
    for (int l = 0; l < run.lanes(); ++l) {
        EXPECT_EQ(lane(run.value(sm, l)), wrappedProduct(xs[l], xs[l])) << xs[l];
        EXPECT_EQ(lane(run.value(sc, l)), wrappedProduct(wrappedProduct(xs[l], xs[l]), xs[l])) << xs[l];
        EXPECT_EQ(lane(run.value(sf, l)), wrappedProduct(9, xs[l])) << xs[l];
    }
}

TEST(IntegerRecording, IndexFormLanes) {
    QIVO_REQUIRE_CPU(false);
    checkIndexFormLanes<KernelRecording, KernelRun>();
    if (!qivo::test::hasAvx512()) GTEST_SKIP() << "CPU lacks AVX-512 F/DQ/BW";
    checkIndexFormLanes<KernelRecording8, KernelRun8>();
}

// A passive integer forced into the kernel keeps its eight bytes in every lane; one kept
// for the adjoint kernel is marked for the stack area.
TEST(IntegerRecording, MarksOfDoublesServeIntegers) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    const int64_t big = -0x0123456789ABCDEF, kept = 5;
    CQIV_iIntVarForceVariable(&big);
    EXPECT_TRUE(CQIV_iVarIsRandom(reinterpret_cast<const double*>(&big)));
    EXPECT_FALSE(rec.context().getVarRO(&big).allowPatch);
    CQIV_iIntVarSaveToStack(&kept);
    EXPECT_TRUE(rec.context().getVarRO(&kept).pendingStackSave);
    const int64_t square = 0;
    CQIV_iIntVarMult(&big, &big, &square);
    EXPECT_TRUE(CQIV_iVarIsRandom(reinterpret_cast<const double*>(&square)));
    const uint64_t sb = boundSlot(rec.context(), &big), ss = boundSlot(rec.context(), &square);
    KernelRun run(rec.stop());
    run.forward();
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(lane(run.value(sb, l)), big);
        EXPECT_EQ(lane(run.value(ss, l)), wrappedProduct(big, big));
    }
}

// Inside a clause of a recorded branch the destination takes the source only in the
// clause's lanes; without a mask in force the masked assignment is the plain one.
TEST(IntegerRecording, MaskedAssignmentChangesOnlyTheClauseLanes) {
    QIVO_REQUIRE_CPU(false);
    const int64_t xs[] = {-4, 9, 0, 3};
    KernelRecording rec;
    iint input(xs[1]);
    const uint64_t si = integerInput(input);
    const qivo::python::IntConstant zero(0), three(3);
    iint tripled;
    qivo::python::integerArith<IntArith::Mult>(input, three, tripled);
    ibool positive;
    qivo::python::compareIntegers<Cmp::Greater>(input, zero, positive);
    int64_t clause = 5, plain = 6;
    {
        Function f;
        IfChain chain(f);
        if (chain.when(positive.cell())) {
            const int64_t old = clause;
            clause = tripled.value();
            CQIV_iIntVarMaskAssign(tripled.cell(), &clause, old);
        }
    }
    EXPECT_EQ(clause, 27);
    CQIV_iIntVarMaskAssign(tripled.cell(), &plain, 6);
    EXPECT_EQ(plain, 27);
    EXPECT_TRUE(CQIV_iVarIsRandom(reinterpret_cast<const double*>(&clause)));
    EXPECT_TRUE(CQIV_iVarIsRandom(reinterpret_cast<const double*>(&plain)));
    const uint64_t sc = boundSlot(rec.context(), &clause), sp = boundSlot(rec.context(), &plain);
    KernelRun run(rec.stop());
    for (int l = 0; l < 4; ++l) run.value(si, l) = std::bit_cast<double>(xs[l]);
    run.forward();
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(lane(run.value(sc, l)), xs[l] > 0 ? 3 * xs[l] : 5) << "lane " << l;
        EXPECT_EQ(lane(run.value(sp, l)), 3 * xs[l]) << "lane " << l;
    }
}

// A clause that no sample takes (the mask a passive false) keeps the old value, at
// recording time and in every lane.
TEST(IntegerRecording, MaskedAssignmentUnderAPassiveFalseMaskKeepsTheOldValue) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    iint input(2);
    const uint64_t si = integerInput(input);
    int64_t y = 5;
    rec.state().maskActive = 1;
    rec.state().assignMask = 0;
    CQIV_iIntVarMaskAssign(input.cell(), &y, 5);
    rec.state().maskActive = 0;
    rec.state().assignMask = 1;
    EXPECT_EQ(y, 5);
    EXPECT_EQ(lane(rec.context().getVarRO(&y).value), 5);
    const uint64_t sy = boundSlot(rec.context(), &y);
    KernelRun run(rec.stop());
    for (int l = 0; l < 4; ++l) run.value(si, l) = std::bit_cast<double>(int64_t(l + 100));
    run.forward();
    for (int l = 0; l < 4; ++l) EXPECT_EQ(lane(run.value(sy, l)), 5) << "lane " << l;
}

}  // namespace
