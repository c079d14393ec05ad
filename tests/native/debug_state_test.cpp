/*
 * Checks the per-thread debug state behind the QIVO C interface. Most tests run their body on a
 * new std::thread so they start from the state as it is created, drive it through the QIVO
 * setters, and then read it back through the getters and through the fields of qivo::debugState().
 * Some checks are only valid in a given order: the first test compares creation values with the
 * values after QIVODebugInit, and a later test sets almost every field before Init to show which
 * ones it clears and which it keeps. The process-wide operator new/delete replacements count live
 * heap bytes, so the last test can show that a thread's state is released when the thread ends.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <thread>

#include "core/debug/debug_state.h"
#include "qivo.h"

// Live heap bytes of the whole process, to see whether a thread's state is freed.
namespace {
std::atomic<int64_t> liveHeapBytes{0};
}

// A zero-byte request asks malloc for 1 byte so a distinct non-null block comes back. The counter
// adds malloc_usable_size, which can exceed n, so delete can subtract the same figure without
// knowing the requested size.
void* operator new(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    liveHeapBytes += int64_t(malloc_usable_size(p));
    return p;
}
// Deleting null changes nothing, so the counter is not touched for it.
void operator delete(void* p) noexcept {
    if (!p) return;
    liveHeapBytes -= int64_t(malloc_usable_size(p));
    std::free(p);
}
// The sized form ignores its size hint and forwards, so every delete path subtracts the same
// usable size that new added.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

// Runs f on a thread that has never used the interface.
template <class F>
void onFreshThread(F f) {
    // Joining before returning keeps reference captures alive, such as the case table in the bump
    // test. It also lets the freeing test read the counter after the thread's state is gone.
    std::thread t(f);
    t.join();
}

// No list can hold 2^64 entries, so this index is always out of reach. It probes getters for their
// default answers and puts for doing nothing.
const uint64_t kMaxIndex = std::numeric_limits<uint64_t>::max();

}  // namespace

// Creation values and post-Init values differ: stop-at goes from 0 to -1, the names go from null
// to empty strings, and the bump variable goes from 0 to -1.
TEST(DebugState, FreshThreadAnswersCreationValues) {
    onFreshThread([] {
        EXPECT_FALSE(QIVOIsDebugPrintNow());
        EXPECT_EQ(QIVODebugPrintScaler(), 1.0);
        EXPECT_EQ(QIVOGetStopRecordingAt(), 0);
        EXPECT_EQ(QIVODebugGetCurrentBlockName(), nullptr);
        EXPECT_EQ(QIVODebugGetCurrentFileName(), nullptr);
        EXPECT_EQ(QIVODebugGetCurrentFileLine(), 0);
        EXPECT_EQ(QIVOGetTotalNumberOfVars(), 0u);
        EXPECT_EQ(QIVOGetTotalDebugPrints(), 0u);
        EXPECT_EQ(*QIVOGetDebugVarCounter(), 0u);
        EXPECT_EQ(*QIVOGetDebugPrintAVXIndex(), 0u);
        int64_t var = 7;
        double bump = 7;
        // The 7s are seeded first, so reading 0 and 0.0 proves the getter wrote both outputs.
        QIVODebugGetFwdBumpVar(&var, &bump);
        EXPECT_EQ(var, 0);
        EXPECT_EQ(bump, 0.0);
        const qivo::DebugState& s = qivo::debugState();
        EXPECT_EQ(s.outputHandle, stdout);
        EXPECT_EQ(s.outputFunction, &fputs);
        EXPECT_EQ(s.runStopped, 1);

        // After Init, both name getters return a non-null empty string, so callers can print them
        // without a null check.
        QIVODebugInit();
        EXPECT_EQ(QIVOGetStopRecordingAt(), -1);
        ASSERT_NE(QIVODebugGetCurrentBlockName(), nullptr);
        EXPECT_STREQ(QIVODebugGetCurrentBlockName(), "");
        EXPECT_STREQ(QIVODebugGetCurrentFileName(), "");
        QIVODebugGetFwdBumpVar(&var, &bump);
        EXPECT_EQ(var, -1);
        EXPECT_FALSE(QIVODebugIsBumpFwdRun());
    });
}

// Has the same signature as fputs, so it can be installed as the output function. It writes
// nothing, and the tests only compare the pointer.
int countingWriter(const char*, FILE*) { return 0; }

// Puts one value in every list, sets the bump, stop-at, names, lane and counters, then calls Init.
// The checks sort the state into what Init clears and what it keeps.
TEST(DebugState, InitResetsTheSessionAndKeepsOutputLaneAndResultLocation) {
    onFreshThread([] {
        FILE* handle = tmpfile();
        ASSERT_NE(handle, nullptr);
        QIVODebugSetOutputFile(handle, countingWriter);
        qivo::DebugState& s = qivo::debugState();
        s.resultFile = "model.cpp";
        s.resultText = "f";
        s.resultLine = 12;
        // Lane 3 survives the Init below, while scaler 2.0 goes back to 1.0.
        QIVDebugStart(3, 2.0);
        QIVOGetDebugVarCounterInc();
        QIVODebugPutRecValue(2, 1.5);
        QIVODebugPutFwdValue(2, 1.5);
        QIVODebugPutAdjValue(2, 1.5);
        QIVODebugPutRandomFlag(2, true);
        QIVODebugPutDiffFlag(2, true);
        QIVODebugPutFileName(2, "a.cpp");
        QIVODebugPutVarName(2, "x");
        QIVODebugPutLineNum(2, 9);
        const double shifts[] = {0.5};
        QIVODebugSetFwdShifts(shifts, 1);
        QIVODebugFwdBumpVar(4, 0.25);
        QIVOSetStopRecordingAt(17);
        QIVODebugPutCurrentBlockName("block");
        QIVODebugPutCurrentFileName("file");
        QIVODebugPutCurrentFileLine(33);
        // These fields have no QIVO setter, so they are written directly through the reference.
        s.resultCounter = 4;
        s.baseValue = 8.0;
        s.baseStored = 1;

        // Clears the lists, counters, bump, print switch and current names. It leaves the output
        // handle and writer, the AVX lane and the result file, text and line untouched.
        QIVODebugInit();
        EXPECT_EQ(*QIVOGetDebugVarCounter(), 0u);
        EXPECT_EQ(QIVOGetTotalDebugPrints(), 0u);
        EXPECT_EQ(s.resultCounter, 0);
        EXPECT_EQ(s.baseValue, 0.0);
        EXPECT_EQ(s.baseStored, 0);
        EXPECT_EQ(s.fdStep, 0.0);
        EXPECT_EQ(s.runStopped, 1);
        EXPECT_FALSE(QIVOIsDebugPrintNow());
        EXPECT_EQ(QIVODebugPrintScaler(), 1.0);
        EXPECT_FALSE(QIVODebugIsBumpFwdRun());
        EXPECT_EQ(s.fwdBumpSize, 0.0);
        EXPECT_EQ(QIVOGetStopRecordingAt(), -1);
        EXPECT_STREQ(QIVODebugGetCurrentBlockName(), "");
        EXPECT_STREQ(QIVODebugGetCurrentFileName(), "");
        EXPECT_EQ(QIVODebugGetCurrentFileLine(), 0);
        EXPECT_EQ(QIVOGetTotalNumberOfVars(), 0u);
        EXPECT_TRUE(s.fwdValues.empty() && s.adjValues.empty() && s.randomFlags.empty() && s.diffFlags.empty());
        EXPECT_TRUE(s.fileNames.empty() && s.varNames.empty() && s.lineNums.empty() && s.fwdShifts.empty());
        // Kept: where text goes, the printed lane and the result location.
        EXPECT_EQ(s.outputHandle, handle);
        EXPECT_EQ(s.outputFunction, &countingWriter);
        // Still 3 from the QIVDebugStart call above, not reset to 0.
        EXPECT_EQ(*QIVOGetDebugPrintAVXIndex(), 3u);
        EXPECT_STREQ(s.resultFile, "model.cpp");
        EXPECT_STREQ(s.resultText, "f");
        EXPECT_EQ(s.resultLine, 12u);
        fclose(handle);
    });
}

// A put at index i grows the list to i+1 entries, and the new entries are zero, false or null. For
// example, a recording value at 5 gives 6 variables, and indices 0 to 4 read 0.0.
TEST(DebugState, PutsLengthenListsWithZeros) {
    onFreshThread([] {
        QIVODebugPutRecValue(5, 2.5);
        EXPECT_EQ(QIVOGetTotalNumberOfVars(), 6u);
        for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(QIVODebugGetRecValue(i), 0.0);
        EXPECT_EQ(QIVODebugGetRecValue(5), 2.5);

        // A flag far past the current end also pads everything before it with false.
        QIVODebugPutRandomFlag(70, true);
        for (uint64_t i = 0; i < 70; ++i) EXPECT_FALSE(QIVODebugGetRandomFlag(i));
        EXPECT_TRUE(QIVODebugGetRandomFlag(70));
        // A put overwrites the flag, so storing false after true clears it.
        QIVODebugPutRandomFlag(70, false);
        EXPECT_FALSE(QIVODebugGetRandomFlag(70));

        QIVODebugPutDiffFlag(3, true);
        QIVODebugPutFwdValue(3, -1.25);
        QIVODebugPutAdjValue(3, 4.0);
        QIVODebugPutLineNum(3, -12);
        QIVODebugPutFileName(3, "model.cpp");
        QIVODebugPutVarName(3, "rate");
        for (uint64_t i = 0; i < 3; ++i) {
            EXPECT_FALSE(QIVODebugGetDiffFlag(i));
            EXPECT_EQ(QIVODebugGetFwdValue(i), 0.0);
            EXPECT_EQ(QIVODebugGetAdjValue(i), 0.0);
            EXPECT_EQ(QIVODebugGetLineNum(i), 0);
            EXPECT_EQ(QIVODebugGetFileName(i), nullptr);
            EXPECT_EQ(QIVODebugGetVarName(i), nullptr);
        }
        EXPECT_TRUE(QIVODebugGetDiffFlag(3));
        EXPECT_EQ(QIVODebugGetFwdValue(3), -1.25);
        EXPECT_EQ(QIVODebugGetAdjValue(3), 4.0);
        EXPECT_EQ(QIVODebugGetLineNum(3), -12);
        EXPECT_STREQ(QIVODebugGetFileName(3), "model.cpp");
        EXPECT_STREQ(QIVODebugGetVarName(3), "rate");
        // Only the recording-time values count the variables.
        EXPECT_EQ(QIVOGetTotalNumberOfVars(), 6u);
    });
}

// After puts at index 1, indices 2, 99 and kMaxIndex all lie past the end. Each getter then
// answers its default instead of failing.
TEST(DebugState, GettersBeyondTheEndAnswerZero) {
    onFreshThread([] {
        QIVODebugPutRecValue(1, 1.0);
        QIVODebugPutLineNum(1, 5);
        for (uint64_t i : {uint64_t(2), uint64_t(99), kMaxIndex}) {
            EXPECT_EQ(QIVODebugGetRecValue(i), 0.0);
            EXPECT_EQ(QIVODebugGetFwdValue(i), 0.0);
            EXPECT_EQ(QIVODebugGetAdjValue(i), 0.0);
            EXPECT_FALSE(QIVODebugGetRandomFlag(i));
            EXPECT_FALSE(QIVODebugGetDiffFlag(i));
            EXPECT_EQ(QIVODebugGetLineNum(i), 0);
            EXPECT_EQ(QIVODebugGetFileName(i), nullptr);
            EXPECT_EQ(QIVODebugGetVarName(i), nullptr);
            // The shift getter returns a pointer, so past the end it answers null rather than 0.0.
            EXPECT_EQ(QIVODebugGetFwdShift(i), nullptr);
        }
    });
}

// Every put at kMaxIndex must leave its list empty and the variable count at 0, so no growth is
// attempted.
TEST(DebugState, PutsAtUnreachableIndicesWriteNothing) {
    onFreshThread([] {
        QIVODebugPutRecValue(kMaxIndex, 1.0);
        QIVODebugPutFwdValue(kMaxIndex, 1.0);
        QIVODebugPutAdjValue(kMaxIndex, 1.0);
        QIVODebugPutRandomFlag(kMaxIndex, true);
        QIVODebugPutDiffFlag(kMaxIndex, true);
        QIVODebugPutLineNum(kMaxIndex, 1);
        QIVODebugPutFileName(kMaxIndex, "f");
        QIVODebugPutVarName(kMaxIndex, "v");
        const qivo::DebugState& s = qivo::debugState();
        EXPECT_EQ(QIVOGetTotalNumberOfVars(), 0u);
        EXPECT_TRUE(s.fwdValues.empty() && s.adjValues.empty() && s.randomFlags.empty() && s.diffFlags.empty());
        EXPECT_TRUE(s.fileNames.empty() && s.varNames.empty() && s.lineNums.empty());
    });
}

// QIVODebugSetFwdShifts replaces the whole list rather than merging, so ten values followed by
// three leave exactly three.
TEST(DebugState, ForwardShiftsAreSetWholeAndChangedInPlace) {
    onFreshThread([] {
        const double ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        QIVODebugSetFwdShifts(ten, 10);
        const double three[3] = {0.5, 0.25, 0.125};
        QIVODebugSetFwdShifts(three, 3);
        ASSERT_NE(QIVODebugGetFwdShift(2), nullptr);
        EXPECT_EQ(*QIVODebugGetFwdShift(2), 0.125);
        EXPECT_EQ(QIVODebugGetFwdShift(3), nullptr);
        *QIVODebugGetFwdShift(1) = -4.0;
        // The pointer from QIVODebugGetFwdShift points into the stored list, so writing through it
        // changed entry 1 in place.
        EXPECT_EQ(qivo::debugState().fwdShifts, (std::vector<double>{0.5, -4.0, 0.125}));
        // A null array with count 0 empties the list, and afterwards even index 0 answers null.
        QIVODebugSetFwdShifts(nullptr, 0);
        EXPECT_EQ(QIVODebugGetFwdShift(0), nullptr);
    });
}

// A null handle resets both the handle and the writer to stdout and fputs, even when a writer is
// passed in.
TEST(DebugState, OutputFileFallsBackToStandardOutput) {
    onFreshThread([] {
        const qivo::DebugState& s = qivo::debugState();
        FILE* handle = tmpfile();
        ASSERT_NE(handle, nullptr);
        QIVODebugSetOutputFile(handle, countingWriter);
        EXPECT_EQ(s.outputHandle, handle);
        EXPECT_EQ(s.outputFunction, &countingWriter);
        QIVODebugSetOutputFile(nullptr, countingWriter);
        EXPECT_EQ(s.outputHandle, stdout);
        EXPECT_EQ(s.outputFunction, &fputs);
        // A handle without a writer would crash the first print: fputs writes instead.
        QIVODebugSetOutputFile(handle, nullptr);
        EXPECT_EQ(s.outputHandle, handle);
        EXPECT_EQ(s.outputFunction, &fputs);
        fclose(handle);
    });
}

// A bump run needs a variable of 0 or more and a bump that compares unequal to 0.0. Variable -1
// never counts, whatever the bump.
TEST(DebugState, BumpRunNeedsAVariableAndANonZeroBump) {
    struct Case {
        int64_t var;
        double bump;
        bool isBumpRun;
    };
    // -0.0 compares equal to zero, so it is not a run. NaN compares unequal to zero, so it is one.
    const Case cases[] = {{3, 0.0, false}, {3, -0.0, false}, {3, 1e-7, true}, {-1, 1.0, false},
                          {0, -2.0, true}, {3, std::nan(""), true}};
    onFreshThread([&] {
        QIVODebugInit();
        EXPECT_FALSE(QIVODebugIsBumpFwdRun());
        for (const Case& c : cases) {
            QIVODebugFwdBumpVar(c.var, c.bump);
            EXPECT_EQ(QIVODebugIsBumpFwdRun(), c.isBumpRun) << c.var << " " << c.bump;
            int64_t var;
            double bump;
            QIVODebugGetFwdBumpVar(&var, &bump);
            EXPECT_EQ(var, c.var);
            // The bits are compared because NaN never equals itself and -0.0 equals 0.0. This
            // proves the stored bump comes back exactly.
            EXPECT_EQ(std::bit_cast<uint64_t>(bump), std::bit_cast<uint64_t>(c.bump));
        }
    });
}

// Each increment sets the print total to the counter. Writing the counter directly leaves the
// total alone until the next increment.
TEST(DebugState, CountersPrintSwitchAndStopId) {
    onFreshThread([] {
        QIVOGetDebugVarCounterInc();
        QIVOGetDebugVarCounterInc();
        // Two increments from 0 give counter 2 and total 2.
        EXPECT_EQ(QIVOGetTotalDebugPrints(), 2u);
        *QIVOGetDebugVarCounter() = 10;
        // The counter is now 10, but the total stays 2 because no increment has run yet.
        EXPECT_EQ(QIVOGetTotalDebugPrints(), 2u);
        QIVOGetDebugVarCounterInc();
        EXPECT_EQ(*QIVOGetDebugVarCounter(), 11u);
        EXPECT_EQ(QIVOGetTotalDebugPrints(), 11u);

        QIVODebugPrintOn();
        EXPECT_TRUE(QIVOIsDebugPrintNow());
        QIVODebugPrintOff();
        EXPECT_FALSE(QIVOIsDebugPrintNow());

        QIVOSetStopRecordingAt(42);
        EXPECT_EQ(QIVOGetStopRecordingAt(), 42);
        *QIVOGetDebugPrintAVXIndex() = 2;
        EXPECT_EQ(qivo::debugState().debugPrintAVXIndex, 2u);
    });
}

// The first flag maps to rv, the second to adj, and neither gives const. It needs no fresh thread
// because it reads no per-thread state.
TEST(DebugState, VariableAttributeTexts) {
    EXPECT_STREQ(QIVODebugVarAttrString(false, false), " [const] ");
    EXPECT_STREQ(QIVODebugVarAttrString(true, false), " [rv] ");
    EXPECT_STREQ(QIVODebugVarAttrString(false, true), " [adj] ");
    EXPECT_STREQ(QIVODebugVarAttrString(true, true), " [rv,adj] ");
}

// Starts a run: printing goes on, lane 2 and scaler 0.5 are set, the run is marked not stopped,
// the counters and base flag are cleared, and the step is set to 1e-7.
TEST(DebugState, StartOfAFiniteDifferenceRunTurnsPrintingOn) {
    onFreshThread([] {
        qivo::DebugState& s = qivo::debugState();
        QIVOGetDebugVarCounterInc();
        s.baseValue = 3.0;
        s.baseStored = 1;
        s.resultCounter = 5;
        QIVDebugStart(2, 0.5);
        EXPECT_TRUE(QIVOIsDebugPrintNow());
        EXPECT_EQ(*QIVOGetDebugPrintAVXIndex(), 2u);
        EXPECT_EQ(QIVODebugPrintScaler(), 0.5);
        EXPECT_EQ(s.runStopped, 0);
        EXPECT_EQ(*QIVOGetDebugVarCounter(), 0u);
        EXPECT_EQ(s.resultCounter, 0);
        EXPECT_EQ(s.baseStored, 0);
        EXPECT_EQ(s.fdStep, 1e-7);
        // The base value survives the start even though baseStored was cleared. The print total
        // also stays at 1 while the counter goes back to 0.
        EXPECT_EQ(s.baseValue, 3.0);
        EXPECT_EQ(QIVOGetTotalDebugPrints(), 1u);
    });
}

// Runs on the test's own thread, which earlier tests may have used, so Init comes first.
TEST(DebugState, EachThreadHasItsOwnState) {
    // Main keeps stop-at 5 and one variable, so any bleed into the workers or back from them would
    // show.
    QIVODebugInit();
    QIVOSetStopRecordingAt(5);
    QIVODebugPutRecValue(0, 1.0);
    uint64_t* mainCounter = QIVOGetDebugVarCounter();
    std::atomic<int> ready{0};
    auto worker = [&](int64_t id) {
        // A worker starts from a fresh state, with printing off, lane 0 and scaler 1.0.
        EXPECT_FALSE(QIVOIsDebugPrintNow());
        EXPECT_EQ(QIVOGetStopRecordingAt(), 0);
        EXPECT_EQ(QIVOGetTotalNumberOfVars(), 0u);
        // Each thread's counter has its own address.
        EXPECT_NE(QIVOGetDebugVarCounter(), mainCounter);
        QIVOSetStopRecordingAt(id);
        QIVODebugPutRecValue(uint64_t(id), double(id));
        // The counter acts as a barrier: neither worker rechecks until both have written. This
        // shows that two live states stay separate, not just that one thread's state was reused
        // after the other ended.
        ++ready;
        while (ready < 2) std::this_thread::yield();  // both threads hold their states at once
        EXPECT_EQ(QIVOGetStopRecordingAt(), id);
        EXPECT_EQ(QIVOGetTotalNumberOfVars(), uint64_t(id) + 1);
        EXPECT_EQ(QIVODebugGetRecValue(uint64_t(id)), double(id));
    };
    // Workers 10 and 20 should each end with id+1 variables, that is 11 and 21.
    std::thread a(worker, 10), b(worker, 20);
    a.join();
    b.join();
    // Main's values and counter address are unchanged after both workers have finished.
    EXPECT_EQ(QIVOGetStopRecordingAt(), 5);
    EXPECT_EQ(QIVOGetTotalNumberOfVars(), 1u);
    EXPECT_EQ(QIVOGetDebugVarCounter(), mainCounter);
}

// Index 1 << 20 makes each list (1 << 20) + 1 doubles, about 8 MiB, so the two lists hold about 16
// MiB while the thread runs.
TEST(DebugState, AThreadsStateIsFreedWhenTheThreadEnds) {
    const int64_t before = liveHeapBytes.load();
    onFreshThread([] {
        QIVODebugPutRecValue(1 << 20, 1.0);  // 8 MiB of list
        QIVODebugPutFwdValue(1 << 20, 1.0);
    });
    // After the join, the net growth must stay under 64 KiB (64 << 10 = 65536), far below the 16
    // MiB allocated.
    EXPECT_LT(liveHeapBytes.load() - before, int64_t(64) << 10);
}
