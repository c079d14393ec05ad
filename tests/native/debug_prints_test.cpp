// Debug prints of recorded variables: the recording-time lines of instrumented
// operations and of prints of the caller's choice, and the lines that the kernels write
// with the values and adjoints of every run, compared as exact texts on standard output.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>

#include "external_function.h"
#include "support/active_double.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/recording.h"

namespace {

using qivo::test::ADouble;
using qivo::test::KernelRecording;
using qivo::test::KernelRun;

constexpr std::array<double, 4> kX = {0.3, -1.7, 2.5, 1e-3};
constexpr std::array<double, 4> kY = {1.25, 0.5, -2.0, 4.0};

std::string id10(uint64_t n) {
    std::ostringstream o;
    o << std::setw(10) << std::setfill('0') << n;
    return o.str();
}

// The recording starts instrumented, with prints on and a current block, file and line.
class DebugPrints : public testing::Test {
protected:
    DebugPrints() {
        QIVODebugPrintOn();
        QIVODebugPutCurrentBlockName("blk");
        QIVODebugPutCurrentFileName("model.cpp");
        QIVODebugPutCurrentFileLine(42);
    }
    // The next operation's number, as the prints show it.
    std::string nextOp() const { return id10(rec_.state().opNumber + 1); }

    KernelRecording rec_{{{qivo::Instrument, 1}}};
};

// x and y inputs, z = x·y an output: the two operand prints at recording time, then the
// lines of a forward run (in recording order) and of a reverse run seeded on z (in
// reverse order), in lane 0.
TEST_F(DebugPrints, InstrumentedProductPrintsItsOperandsAtRecordingAndInEveryRun) {
    QIVO_REQUIRE_CPU(false);
    ADouble x(kX[0]), y(kY[0]);
    x.markAsInput();
    y.markAsInput();
    const std::string op = nextOp();
    const std::string sx = std::to_string(x.slot()), sy = std::to_string(y.slot());
    testing::internal::CaptureStdout();
    ADouble z = x * y;
    ADouble w = z + x;  // not instrumented
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QIVODebug::0000000000::" + op + "::Val:qivo_rec\t0.3 v[" + sx + "]{blk} [rv,adj]  * arg[1] @ model.cpp:42\n" +
                  "QIVODebug::0000000001::" + op + "::Val:qivo_rec\t1.25 v[" + sy +
                  "]{blk} [rv,adj]  * arg[2] @ model.cpp:42\n");
    EXPECT_EQ(QIVOGetTotalDebugPrints(), 2u);
    EXPECT_EQ(QIVOGetTotalNumberOfVars(), 2u);
    EXPECT_EQ(QIVODebugGetRecValue(1), 1.25);
    EXPECT_TRUE(QIVODebugGetRandomFlag(0) && QIVODebugGetDiffFlag(1));
    EXPECT_STREQ(QIVODebugGetVarName(0), "blk");
    EXPECT_STREQ(QIVODebugGetFileName(1), "model.cpp");
    EXPECT_EQ(QIVODebugGetLineNum(1), 42);
    z.markAsOutput();
    const uint64_t slotX = x.slot(), slotY = y.slot(), slotZ = z.slot();

    KernelRun run(rec_.stop());
    for (int l = 0; l < 4; ++l) {
        run.value(slotX, l) = kX[l] + 1.0;
        run.value(slotY, l) = kY[l] * 3.0;
    }
    testing::internal::CaptureStdout();
    run.forward();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QIVODebug::0000000000::" + op + "::Val:qivo_val\t1.3 v[" + sx + "]{blk} [rv,adj]  * arg[1] @ model.cpp:42\n" +
                  "QIVODebug::0000000001::" + op + "::Val:qivo_val\t3.75 v[" + sy +
                  "]{blk} [rv,adj]  * arg[2] @ model.cpp:42\n");
    run.fillAdjoints(0.0);
    for (int l = 0; l < 4; ++l) run.adjoint(slotZ, l) = 1.0;
    testing::internal::CaptureStdout();
    run.reverse();
    // At the prints, before the product in the recording, its adjoints have reached x
    // (adj x = y) and y (adj y = x).
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QIVODebug::0000000001::" + op + "::Adj:qivo_adj\t1.3 {blk} [rv,adj]  * arg[2]@ model.cpp:42\n" +
                  "QIVODebug::0000000000::" + op + "::Adj:qivo_adj\t3.75 {blk} [rv,adj]  * arg[1]@ model.cpp:42\n");
    EXPECT_EQ(QIVODebugGetFwdValue(0), 1.3);
    EXPECT_EQ(QIVODebugGetFwdValue(1), 3.75);
    EXPECT_EQ(QIVODebugGetAdjValue(0), 3.75);
    EXPECT_EQ(QIVODebugGetAdjValue(1), 1.3);
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(run.value(slotZ, l), (kX[l] + 1.0) * (kY[l] * 3.0));
        EXPECT_EQ(run.adjoint(slotX, l), kY[l] * 3.0);
    }
}

// A passive operand gets an id, a line and its list entries, but no call in the kernels.
TEST_F(DebugPrints, PassiveOperandIsPrintedAtRecordingOnly) {
    QIVO_REQUIRE_CPU(false);
    ADouble x(kX[0]), c(3.0);
    x.markAsInput();
    const std::string op = nextOp(), sx = std::to_string(x.slot());
    const std::size_t calls = qivo::pendingExtFunctions.size();
    testing::internal::CaptureStdout();
    ADouble z = x * c;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QIVODebug::0000000000::" + op + "::Val:qivo_rec\t0.3 v[" + sx + "]{blk} [rv,adj]  * arg[1] @ model.cpp:42\n" +
                  "QIVODebug::0000000001::" + op + "::Val:qivo_rec\t3 v[0]{blk} [const]  * arg[2] @ model.cpp:42\n");
    EXPECT_EQ(qivo::pendingExtFunctions.size(), calls + 1);
    EXPECT_FALSE(QIVODebugGetRandomFlag(1) || QIVODebugGetDiffFlag(1));
    EXPECT_EQ(QIVODebugGetRecValue(1), 3.0);
    z.markAsOutput();
    const uint64_t slotX = x.slot();
    KernelRun run(rec_.stop());
    for (int l = 0; l < 4; ++l) run.value(slotX, l) = kX[l];
    testing::internal::CaptureStdout();
    run.forward();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QIVODebug::0000000000::" + op + "::Val:qivo_val\t0.3 v[" + sx + "]{blk} [rv,adj]  * arg[1] @ model.cpp:42\n");
}

// Every instrumented address form prints its operands under its own name; addition,
// fmod and the absolute value print nothing.
TEST_F(DebugPrints, EveryInstrumentedOperationPrintsUnderItsName) {
    using Unary = void (*)(const double*, const double*);
    using Binary = void (*)(const double*, const double*, const double*);
    const struct {
        Unary f;
        const char* name;
    } unary[] = {{CQIV_iVarLog, "Log"},     {CQIV_iVarLog10, "Log10"}, {CQIV_iVarSin, "Sin"},
                 {CQIV_iVarCos, "Cos"},     {CQIV_iVarTan, "Tan"},     {CQIV_iVarAsin, "Asin"},
                 {CQIV_iVarAcos, "Acos"},   {CQIV_iVarAtan, "Atan"},   {CQIV_iVarSinh, "Sinh"},
                 {CQIV_iVarCosh, "Cosh"},   {CQIV_iVarExp, "Exp"},     {CQIV_iVarSqrt, "Sqrt"},
                 {CQIV_iVarTanh, "Tanh"},   {CQIV_iVarCeil, "Ceil"},   {CQIV_iVarFloor, "Floor"},
                 {CQIV_iVarLog2, "Log2"},   {CQIV_iVarExpm1, "Expm1"}, {CQIV_iVarExp2, "Exp2"},
                 {CQIV_iVarLog1p, "Log1p"}, {CQIV_iVarAsinh, "Asinh"}, {CQIV_iVarAcosh, "Acosh"},
                 {CQIV_iVarAtanh, "Atanh"}, {CQIV_iVarErf, "Erf"},     {CQIV_iVarErfc, "Erfc"},
                 {CQIV_iVarCbrt, "Cbrt"},   {CQIV_iVarRound, "Round"}, {CQIV_iVarTrunc, "Trunc"},
                 {CQIV_iVarRint, "Rint"},   {CQIV_iVarNearbyint, "Nearbyint"},
                 {CQIV_iVarAbs, nullptr},   {CQIV_iVarFabs, nullptr}};
    const struct {
        Binary f;
        const char* name;
    } binary[] = {
        {[](const double* a, const double* b, const double* r) { CQIV_iVarSub(a, b, r, false, false); }, "-"},
        {[](const double* a, const double* b, const double* r) { CQIV_iVarMult(a, b, r, false, false); }, "*"},
        {CQIV_iVarDiv, "Div"},
        {CQIV_iVarPow, "Pow"},
        {CQIV_iVarAtan2, "Atan2"},
        {[](const double* a, const double* b, const double* r) { CQIV_iVarAdd(a, b, r, false, false); }, nullptr},
        {CQIV_iVarFmod, nullptr}};
    ADouble x(0.5), y(0.25);
    x.markAsInput();
    y.markAsInput();
    const std::string sx = std::to_string(x.slot()), sy = std::to_string(y.slot());
    uint64_t id = 0;
    auto printed = [&](const std::string& op, const char* name, const std::string& slot, const char* value, int arg) {
        return "QIVODebug::" + id10(id++) + "::" + op + "::Val:qivo_rec\t" + value + " v[" + slot + "]{blk} [rv,adj]  " +
               name + " arg[" + std::to_string(arg) + "] @ model.cpp:42\n";
    };
    for (const auto& u : unary) {
        SCOPED_TRACE(u.name ? u.name : "not instrumented");
        const std::string op = nextOp();
        double result = 0.0;
        testing::internal::CaptureStdout();
        u.f(x.address(), &result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), u.name ? printed(op, u.name, sx, "0.5", 1) : "");
    }
    for (const auto& b : binary) {
        SCOPED_TRACE(b.name ? b.name : "not instrumented");
        const std::string op = nextOp();
        double result = 0.0;
        testing::internal::CaptureStdout();
        b.f(x.address(), y.address(), &result);
        std::string want;
        if (b.name) {
            want = printed(op, b.name, sx, "0.5", 1);
            want += printed(op, b.name, sy, "0.25", 2);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
    }
    // With printing off, instrumented operations print nothing and take no ids.
    QIVODebugPrintOff();
    double result = 0.0;
    CQIV_iVarSin(x.address(), &result);
    EXPECT_EQ(QIVOGetTotalDebugPrints(), id);
}

// Only the operations whose numbers lie in the instrumented range print.
TEST(DebugPrintsRange, OnlyOperationsInTheInstrumentedRangePrint) {
    KernelRecording rec({{qivo::Instrument, 1}, {qivo::InstrumentStart, 0}, {qivo::InstrumentStep, 2}});
    QIVODebugPrintOn();
    ADouble x(0.5);
    x.markAsInput();
    int printedOps = 0;
    for (int k = 0; k < 6; ++k) {
        const bool inRange = (rec.state().opNumber + 1) % 2 == 0;
        const uint64_t before = QIVOGetTotalDebugPrints();
        ADouble z = x * x;
        EXPECT_EQ(QIVOGetTotalDebugPrints() - before, inRange ? 2u : 0u);
        printedOps += inRange;
    }
    EXPECT_GT(printedOps, 0);
}

// A print of the caller's choice: its creation's operation number, label QIVO_PRINT and
// argument 0; a variable without adjoint shows "???" in the adjoint run and files 0. Its
// printed lane (2), forward shift (0.5, first run only) and adjoint scale (2) as chosen.
TEST_F(DebugPrints, PrintOfTheCallersChoiceInAChosenLaneWithShiftAndScale) {
    QIVO_REQUIRE_CPU(false);
    ADouble x(kX[0]), y(kY[0]);
    x.markAsInput();
    y.markAsInputNoDiff();
    QIVDebugStart(2, 2.0);  // lane 2, adjoints times 2, printing on
    QIVODebugPrintOff();
    QIVODebugAdj(y.address(), "y", "f.cpp", 7);  // printing off: no id, no line
    EXPECT_EQ(QIVOGetTotalDebugPrints(), 0u);
    QIVODebugPrintOn();
    const std::string created = id10(uint64_t(CQIV_GetVarConstructedAt(y.address())));
    const std::string sy = std::to_string(y.slot());
    testing::internal::CaptureStdout();
    QIVODebugAdj(y.address(), "y", "f.cpp", 7);
    const std::string yLine = "{y} [rv]  QIVO_PRINT arg[0] @ f.cpp:7\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QIVODebug::0000000000::" + created + "::Val:qivo_rec\t1.25 v[" + sy + "]" + yLine);
    QIVODebugPrintOff();  // the product is not instrumented then
    ADouble z = x * y;
    QIVODebugPrintOn();
    z.markAsOutput();
    const std::string zCreated = id10(uint64_t(CQIV_GetVarConstructedAt(z.address())));
    const std::string sz = std::to_string(z.slot());
    const std::string zLine = "{z} [rv,adj]  QIVO_PRINT arg[0] @ :18446744073709551615\n";
    testing::internal::CaptureStdout();
    QIVODebugAdj(z.address(), "z", nullptr, -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QIVODebug::0000000001::" + zCreated + "::Val:qivo_rec\t0.375 v[" + sz + "]" + zLine);
    const double shift = 0.5;
    QIVODebugSetFwdShifts(&shift, 1);
    const uint64_t slotX = x.slot(), slotY = y.slot(), slotZ = z.slot();

    KernelRun run(rec_.stop());
    for (int l = 0; l < 4; ++l) {
        run.value(slotX, l) = kX[l];
        run.value(slotY, l) = kY[l];
    }
    testing::internal::CaptureStdout();
    run.forward();
    // The shift raises y's lane 2 before the product reads it: z = 2.5 × (−2 + 0.5).
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QIVODebug::0000000000::" + created + "::Val:qivo_val\t-1.5 v[" + sy + "]" + yLine +
                  "QIVODebug::0000000001::" + zCreated + "::Val:qivo_val\t-3.75 v[" + sz + "]" + zLine);
    EXPECT_EQ(QIVODebugGetFwdValue(0), -1.5);
    EXPECT_EQ(*QIVODebugGetFwdShift(0), 0.0);
    run.fillAdjoints(0.0);
    for (int l = 0; l < 4; ++l) run.adjoint(slotZ, l) = 1.0 + l;
    testing::internal::CaptureStdout();
    run.reverse();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QIVODebug::0000000001::" + zCreated +
                  "::Adj:qivo_adj\t6 {z} [rv,adj]  QIVO_PRINT arg[0]@ :18446744073709551615\n"
                  "QIVODebug::0000000000::" +
                  created + "::Adj:qivo_adj\t??? {y} [rv]  QIVO_PRINT arg[0]@ f.cpp:7\n");
    EXPECT_EQ(QIVODebugGetAdjValue(1), 6.0);
    EXPECT_EQ(QIVODebugGetAdjValue(0), 0.0);
    // The second run is not shifted (the first one shifted y's input in place).
    run.value(slotY, 2) = kY[2];
    testing::internal::CaptureStdout();
    run.forward();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QIVODebug::0000000000::" + created + "::Val:qivo_val\t-2 v[" + sy + "]" + yLine +
                  "QIVODebug::0000000001::" + zCreated + "::Val:qivo_val\t-5 v[" + sz + "]" + zLine);
}

// Values as a stream writes them with precision 15, the operation of an unknown
// address, and the print without id.
TEST_F(DebugPrints, NumbersInTheirTextForms) {
    const struct {
        double value;
        const char* text;
    } rows[] = {{1.0 / 3.0, "0.333333333333333"}, {1e-5, "1e-05"}, {1e15, "1e+15"}, {123456789012345.0, "123456789012345"},
                {-0.0, "-0"},
                {1e300 * 1e10, "inf"}};
    for (const auto& row : rows) {
        double v = row.value;
        CQIV_iVarConstructor(&v);
        const std::string op = id10(uint64_t(CQIV_GetVarConstructedAt(&v)));
        const std::string id = id10(QIVOGetTotalDebugPrints());
        testing::internal::CaptureStdout();
        QIVODebugAdj(&v, "v", "f", 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "QIVODebug::" + id + "::" + op + "::Val:qivo_rec\t" + row.text + " v[0]{v} [const]  QIVO_PRINT arg[0] @ f:1\n");
    }
    double v = 2.0;
    *QIVOGetDebugVarCounter() = 1234;
    testing::internal::CaptureStdout();
    QIVODebugAdj(&v, nullptr, nullptr, 3);  // an unknown address: operation -1
    *QIVOGetDebugVarCounter() = ~uint64_t(0);
    const uint64_t files = QIVOGetTotalNumberOfVars();
    QIVODebugAdj(&v, nullptr, nullptr, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QIVODebug::0000001234::-1::Val:qivo_rec\t2 v[0]{} [const]  QIVO_PRINT arg[0] @ :3\n"
              "QIVODebug::9999999999::-1::Val:qivo_rec\t2 v[0]{} [const]  QIVO_PRINT arg[0] @ :3\n");
    EXPECT_EQ(QIVOGetTotalNumberOfVars(), files) << "a print without id files nothing";
}

// A stop at a chosen id: the message on both streams, the print filed and counted, and
// the recording goes on when the trap is ignored.
TEST_F(DebugPrints, StopAtAChosenIdTellsBothStreamsAndGoesOnAfterTheTrap) {
    ADouble x(2.0);
    x.markAsInput();
    QIVOSetStopRecordingAt(1);
    const auto previous = std::signal(SIGTRAP, SIG_IGN);
    const std::string op = nextOp(), sx = std::to_string(x.slot());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ADouble z = x * x;
    const std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
    std::signal(SIGTRAP, previous);
    const std::string stop = "Stopped recording at check id: 1. Run under debugger to inspect.\n";
    EXPECT_EQ(out, "QIVODebug::0000000000::" + op + "::Val:qivo_rec\t2 v[" + sx + "]{blk} [rv,adj]  * arg[1] @ model.cpp:42\n" +
                       "QIVODebug::0000000001::" + op + "::Val:qivo_rec\t2 v[" + sx +
                       "]{blk} [rv,adj]  * arg[2] @ model.cpp:42\n" + stop);
    EXPECT_EQ(err, stop);
    EXPECT_EQ(QIVOGetTotalDebugPrints(), 2u);
    EXPECT_EQ(QIVOGetTotalNumberOfVars(), 2u);
    EXPECT_TRUE(CQIV_iVarIsRandom(z.address()));
}

TEST(DebugPrintsDeathTest, StopAtAChosenIdTraps) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            KernelRecording rec({{qivo::Instrument, 1}});
            QIVODebugPrintOn();
            QIVOSetStopRecordingAt(1);
            ADouble x(2.0);
            x.markAsInput();
            ADouble z = x * x;
        },
        testing::KilledBySignal(SIGTRAP), "Stopped recording at check id: 1. Run under debugger to inspect.");
}

// A lane beyond the slot's lanes is refused: "???" and nothing filed, and the shift that
// would have written into another slot is not applied.
TEST_F(DebugPrints, LaneBeyondTheSlotIsRefused) {
    QIVO_REQUIRE_CPU(false);
    ADouble x(kX[0]);
    x.markAsInput();
    ADouble z = x * x;
    z.markAsOutput();
    const uint64_t slotX = x.slot(), slotZ = z.slot();
    const std::string op = id10(uint64_t(CQIV_GetVarConstructedAt(z.address())));
    const std::string sx = std::to_string(slotX);
    QIVODebugPrintOff();
    const double shifts[2] = {100.0, 100.0};
    QIVODebugSetFwdShifts(shifts, 2);
    KernelRun run(rec_.stop());
    for (int l = 0; l < 4; ++l) run.value(slotX, l) = kX[l];
    *QIVOGetDebugPrintAVXIndex() = 7;
    QIVODebugPrintOn();
    testing::internal::CaptureStdout();
    run.forward();
    run.fillAdjoints(0.0);
    for (int l = 0; l < 4; ++l) run.adjoint(slotZ, l) = 1.0;
    run.reverse();
    const std::string print = "{blk} [rv,adj]  * arg[";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QIVODebug::0000000000::" + op + "::Val:qivo_val\t??? v[" + sx + "]" + print + "1] @ model.cpp:42\n" +
                  "QIVODebug::0000000001::" + op + "::Val:qivo_val\t??? v[" + sx + "]" + print + "2] @ model.cpp:42\n" +
                  "QIVODebug::0000000001::" + op + "::Adj:qivo_adj\t??? " + print + "2]@ model.cpp:42\n" +
                  "QIVODebug::0000000000::" + op + "::Adj:qivo_adj\t??? " + print + "1]@ model.cpp:42\n");
    *QIVOGetDebugPrintAVXIndex() = 0;
    EXPECT_EQ(QIVODebugGetFwdValue(0), 0.0);
    EXPECT_EQ(QIVODebugGetAdjValue(1), 0.0);
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(run.value(slotZ, l), kX[l] * kX[l]);
        EXPECT_EQ(run.adjoint(slotX, l), 2 * kX[l]);
    }
}

// 8-lane kernels print lane i of 8-lane slots.
TEST(DebugPrints8, EightLaneKernelsPrintTheirLanes) {
    QIVO_REQUIRE_CPU(true);
    qivo::test::KernelRecording8 rec({{qivo::Instrument, 1}});
    QIVODebugPrintOn();
    ADouble x(1.0);
    x.markAsInput();
    testing::internal::CaptureStdout();
    ADouble z = x * x;
    testing::internal::GetCapturedStdout();
    QIVODebugPrintOff();
    z.markAsOutput();
    const uint64_t slotX = x.slot(), slotZ = z.slot();
    qivo::test::KernelRun8 run(rec.stop());
    for (int l = 0; l < 8; ++l) run.value(slotX, l) = 10.0 + l;
    *QIVOGetDebugPrintAVXIndex() = 6;
    run.forward();
    run.fillAdjoints(0.0);
    for (int l = 0; l < 8; ++l) run.adjoint(slotZ, l) = 1.0;
    run.reverse();
    *QIVOGetDebugPrintAVXIndex() = 0;
    EXPECT_EQ(QIVODebugGetFwdValue(0), 16.0);
    EXPECT_EQ(QIVODebugGetAdjValue(0), 32.0);
}

// A thread that runs the kernels uses its own debug state: printing off, its own lists.
TEST_F(DebugPrints, KernelsRunOnAnotherThreadUseThatThreadsState) {
    QIVO_REQUIRE_CPU(false);
    ADouble x(kX[0]);
    x.markAsInput();
    ADouble z = x * x;
    z.markAsOutput();
    const uint64_t slotX = x.slot();
    const qivo::KernelSet& kernels = rec_.stop();
    double seen = 0.0;
    testing::internal::CaptureStdout();
    std::thread([&] {
        KernelRun run(kernels);
        for (int l = 0; l < 4; ++l) run.value(slotX, l) = kX[l] + 5.0;
        run.forward();
        seen = QIVODebugGetFwdValue(0);
    }).join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(seen, kX[0] + 5.0);
    EXPECT_EQ(QIVODebugGetFwdValue(0), 0.0);
}

// A print of a scalar input (one double for every lane), in each lane a kernel of
// Lanes lanes has: it shows that double, and its forward shift moves it for every lane
// of z = a·s after it (a a vector input); the adjoint of s is the sum over the lanes.
template <class Recording, class Run>
void scalarInputPrintedInEveryLane() {
    constexpr int lanes = Run::kLanes;
    for (int printed = 0; printed < lanes; ++printed) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes, lane " << printed);
        QIVODebugInit();
        Recording rec;
        QIVODebugPrintOn();
        ADouble a(1.0), s(7.0);
        a.markAsInput();
        CQIV_iVarMarkAsScalarInput(s.address());
        QIVODebugAdj(s.address(), "s", "f.cpp", 3);
        QIVODebugPrintOff();
        ADouble z = a * s;
        z.markAsOutput();
        const double shift = 0.5;
        QIVODebugSetFwdShifts(&shift, 1);
        const uint64_t slotA = a.slot(), entryS = s.slot(), slotZ = z.slot();
        Run run(rec.stop());
        run.fillValues(0.0);
        double* sValue = &run.value(entryS / lanes, int(entryS % lanes));
        *sValue = 7.0;
        double sum = 0.0;
        for (int l = 0; l < lanes; ++l) sum += run.value(slotA, l) = 1.0 + l;
        *QIVOGetDebugPrintAVXIndex() = uint64_t(printed);
        run.forward();
        EXPECT_EQ(QIVODebugGetFwdValue(0), 7.5);
        EXPECT_EQ(*sValue, 7.5);
        for (int l = 0; l < lanes; ++l) EXPECT_EQ(run.value(slotZ, l), (1.0 + l) * 7.5) << "lane " << l;
        run.fillAdjoints(0.0);
        run.reverseSeeded(slotZ);
        EXPECT_EQ(run.scalarAdjoint(entryS), sum);
        EXPECT_EQ(QIVODebugGetAdjValue(0), sum);
        *QIVOGetDebugPrintAVXIndex() = 0;
    }
}

TEST(DebugPrintsOfScalars, FourLanes) {
    QIVO_REQUIRE_CPU(false);
    scalarInputPrintedInEveryLane<qivo::test::KernelRecording, KernelRun>();
}

TEST(DebugPrintsOfScalars, EightLanes) {
    QIVO_REQUIRE_CPU(true);
    scalarInputPrintedInEveryLane<qivo::test::KernelRecording8, qivo::test::KernelRun8>();
}

// A print of no address records nothing.
TEST_F(DebugPrints, PrintOfNoAddressRecordsNothing) {
    QIVODebugAdj(nullptr, "none", "f.cpp", 1);
    QIVODebugAssignmentOp(nullptr, "+", 1, 0);
    EXPECT_EQ(QIVOGetTotalDebugPrints(), 0u);
}

}  // namespace
