// Finite-difference runs: a base run, bumped runs whose result lines stand beside the
// adjoint lines of the debug prints, and the end of a run by count or by stop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "idouble.h"
#include "support/recording.h"

namespace {

// Result line k of a quotient written as `quotient`.
std::string resultLine(const std::string& k, const std::string& quotient) {
    return "QIVODebug::" + k + "::Adj:base_fd\t" + quotient + " {} @ :0\n";
}

// One repetition of a computation with `debugVariables` debug prints, ending with its output.
void repetition(int debugVariables, double output) {
    for (int i = 0; i < debugVariables; ++i) QIVOGetDebugVarCounterInc();
    QIVDebugResult(&output);
}

}  // namespace

TEST(FiniteDifferenceRun, NothingOnAThreadWithoutARun) {
    std::thread([] {
        EXPECT_FALSE(QIVDebugNeedBumpBase());
        testing::internal::CaptureStdout();
        repetition(0, 1.0);
        repetition(1, 2.0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }).join();
}

// Two debug variables per repetition: a base and two bumped runs, whose result lines are
// numbered 0 and 1; the run then ends by itself and later results write nothing.
TEST(FiniteDifferenceRun, RunEndsAfterOneResultPerDebugVariable) {
    std::thread([] {
        QIVDebugStart(0, 1.0);
        EXPECT_TRUE(QIVDebugNeedBumpBase());
        EXPECT_TRUE(QIVOIsDebugPrintNow());
        testing::internal::CaptureStdout();
        repetition(2, 1.0);
        const std::string base = testing::internal::GetCapturedStdout();
        EXPECT_EQ(base, "");
        testing::internal::CaptureStdout();
        repetition(2, 1.0 + 5e-7);
        repetition(2, 1.0 - 2.5e-7);
        EXPECT_TRUE(!QIVDebugNeedBumpBase());
        repetition(2, 3.0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  resultLine("0000000000", "5.00000000069889") + resultLine("0000000001", "-2.50000000034944"));
        EXPECT_TRUE(QIVOIsDebugPrintNow()) << "an end by count leaves printing on";
    }).join();
}

TEST(FiniteDifferenceRun, QuotientsOfAZeroBase) {
    std::thread([] {
        QIVDebugStart(0, 1.0);
        testing::internal::CaptureStdout();
        repetition(3, 0.0);
        repetition(3, 5e-7);
        repetition(3, -1e-22);
        repetition(3, 2e-7 / 3);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), resultLine("0000000000", "5") +
                                                              resultLine("0000000001", "-1e-15") +
                                                              resultLine("0000000002", "0.666666666666667"));
        EXPECT_FALSE(QIVDebugNeedBumpBase());
    }).join();
}

// A repetition that counts another number of debug variables does not end the run; a
// stop does, and turns printing off; a new start needs a new base.
TEST(FiniteDifferenceRun, StopEndsTheRunAndANewStartNeedsANewBase) {
    std::thread([] {
        QIVDebugStart(1, 2.0);
        testing::internal::CaptureStdout();
        repetition(2, 1.0);
        repetition(0, 1.0);
        repetition(5, 1.0);
        EXPECT_TRUE(QIVDebugNeedBumpBase());
        QIVDebugStop();
        EXPECT_FALSE(QIVDebugNeedBumpBase());
        EXPECT_FALSE(QIVOIsDebugPrintNow());
        repetition(1, 7.0);
        QIVDebugStart(0, 1.0);
        repetition(1, 10.0);
        repetition(1, 10.0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  resultLine("0000000000", "0") + resultLine("0000000001", "0") + resultLine("0000000000", "0"));
        EXPECT_FALSE(QIVDebugNeedBumpBase());
    }).join();
}

// The active-double form records nothing of the run while the thread records and hands
// the active value through; outside a recording it is the plain form.
TEST(FiniteDifferenceRun, ActiveDoubleForm) {
    std::thread([] {
        {
            qivo::test::ScopedRecording rec;
            QIVDebugStart(0, 1.0);
            qivo::idouble x(2.0);
            CQIV_iVarMarkAsInput(x.cell(), nullptr, -1, -1, -1);
            const qivo::idouble y = QIVDebugResult(x);
            EXPECT_EQ(y.value(), 2.0);
            EXPECT_TRUE(CQIV_iVarIsRandom(y.cell()));
            EXPECT_TRUE(rec.context().addressMap.contains(y.cell()));
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(QIVDebugResult(qivo::idouble(1.0)).value(), 1.0);  // the base
        EXPECT_EQ(QIVDebugResult(qivo::idouble(1.0)).value(), 1.0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), resultLine("0000000000", "0"));
    }).join();
}

// An instrumented start of a recording starts a run in lane 0 with scale 1.
TEST(FiniteDifferenceRun, InstrumentedRecordingStartsARun) {
    std::thread([] {
        setenv("QIVO_INSTRUMENT_CODE", "1", 1);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        {
            qivo::test::ScopedRecording rec;
            EXPECT_TRUE(QIVDebugNeedBumpBase());
            EXPECT_EQ(*QIVOGetDebugPrintAVXIndex(), 0u);
            EXPECT_EQ(QIVODebugPrintScaler(), 1.0);
        }
        unsetenv("QIVO_INSTRUMENT_CODE");
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }).join();
}
