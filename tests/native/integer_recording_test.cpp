// Active integers: construction, assignment and destruction of their variables, and the
// conversion of active doubles to integers at recording time and in both kernel widths,
// also as idouble.to_int runs it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "double_to_int.h"
#include "idouble.h"
#include "iint.h"
#include "python/idouble_math.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/recording.h"

namespace {

using qivo::idouble;
using qivo::iint;
using qivo::test::KernelRecording;
using qivo::test::KernelRecording8;
using qivo::test::KernelRun;
using qivo::test::KernelRun8;
using qivo::test::ScopedRecording;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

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
    }
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(random);
    for (const char* name : {"CQIV_iIntVarConstructor", "CQIV_iIntVarDouble2Int", "CQIV_iIntVarDestructor"})
        EXPECT_NE(said.find(std::string("Experimental API Error: Cannot use ") + name + " with UseIR=true\n"),
                  std::string::npos)
            << name;
}

TEST(IntegerRecording, NothingHappensWithoutARecording) {
    const double x = 2.5;
    const int64_t r = 5;
    CQIV_iIntVarConstructor(&r);
    CQIV_iIntVarDouble2Int(&x, &r);
    CQIV_iIntVarAssign(&r, &r);
    CQIV_iIntVarDestructor(&r);
    EXPECT_EQ(r, 5);
    iint i;
    qivo::python::toInt(idouble(-3e9), i);
    EXPECT_EQ(i.value(), kMin32);
}

}  // namespace
