// Active-to-passive conversions: which values count, the locations and their order, the
// trap, the handler, and the read-back through the kernel set.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "idouble.h"
#include "python/passive_value.h"
#include "support/active_double.h"
#include "support/kernel_recording.h"
#include "support/recording.h"

namespace {

using qivo::test::ADouble;
using qivo::test::KernelRecording;
using qivo::test::ScopedRecording;

// One conversion site as read back through the C API: file text, line, column and how many
// conversions were merged into it. The defaulted == lets whole vectors be compared in one
// EXPECT_EQ.
struct Location {
    std::string file;
    uint64_t line, column, count;
    bool operator==(const Location&) const = default;
};

// Lets gtest print a failing location as file:line:column xcount.
std::ostream& operator<<(std::ostream& os, const Location& l) {
    return os << l.file << ':' << l.line << ':' << l.column << " x" << l.count;
}

// Reads the locations of the current recording by index, from 0 up to
// CQIV_iVarNumExtractPassive(), in the order the API reports them. With no recording the count is
// 0 and the vector is empty.
std::vector<Location> locations() {
    std::vector<Location> out;
    for (uint32_t i = 0; i < CQIV_iVarNumExtractPassive(); ++i)
        out.push_back({CQIV_iVarGetExtractPassiveLocation(i), CQIV_iVarGetExtractPassiveLocationLine(i),
                       CQIV_iVarGetExtractPassiveLocationCol(i), CQIV_iVarGetExtractPassiveLocationCount(i)});
    return out;
}

// Converts at file:line:0 and answers the flag (which starts at 7, so "untouched" shows).
uint8_t convert(const ADouble& x, const char* file, uint64_t line, bool countDiff = true) {
    uint8_t converted = 7;
    // The column is always 0 here, so two calls for the same file and line fall into one location.
    CQIV_iVarExtractPassive(x.address(), file, line, 0, countDiff, &converted);
    return converted;
}

TEST(PassiveConversions, OnlyActiveValuesCount) {
    ScopedRecording rec;
    ADouble passive(1.0), input(2.0), noDiff(3.0), diff(4.0);
    input.markAsInput();
    noDiff.markAsInputNoDiff();
    diff.markAsDiff();
    const ADouble computed = input * passive;
    EXPECT_EQ(convert(passive, "f", 1), 7);
    EXPECT_EQ(convert(diff, "f", 2, false), 7);  // diff but not random counts only when asked
    EXPECT_EQ(convert(input, "f", 3), 1);
    EXPECT_EQ(convert(noDiff, "f", 4, false), 1);
    EXPECT_EQ(convert(diff, "f", 5), 1);
    // A value computed from an input is active, so it counts even with countDiff false.
    EXPECT_EQ(convert(computed, "f", 6, false), 1);
    EXPECT_EQ(locations(), (std::vector<Location>{{"f", 3, 0, 1}, {"f", 4, 0, 1}, {"f", 5, 0, 1}, {"f", 6, 0, 1}}));
    // An address the recording did not know is now a passive variable.
    EXPECT_TRUE(rec.context().addressMap.contains(passive.address()));
}

// The read-back order is file text, then line, then column (a.py:99, b.py:7, b.py:20:0,
// b.py:20:3), not the order of the calls.
TEST(PassiveConversions, LocationsMergeOnlyWhenFileLineAndColumnAgree) {
    ScopedRecording rec;
    ADouble x(1.0);
    x.markAsInput();
    // Equal file texts at different addresses are the same location.
    const std::string again = "b.py";
    uint8_t converted = 0;
    convert(x, "b.py", 20);
    // Text equal to the first call but at another address merges with b.py:20:0, raising its count
    // to 2.
    CQIV_iVarExtractPassive(x.address(), again.c_str(), 20, 0, true, &converted);
    // Same file and line but column 3, so this is a separate location.
    CQIV_iVarExtractPassive(x.address(), "b.py", 20, 3, true, &converted);
    convert(x, "a.py", 99);
    convert(x, "b.py", 7);
    EXPECT_EQ(locations(), (std::vector<Location>{
                               {"a.py", 99, 0, 1}, {"b.py", 7, 0, 1}, {"b.py", 20, 0, 2}, {"b.py", 20, 3, 1}}));
}

TEST(PassiveConversions, PositionsBeyondTheEndAnswerNothing) {
    {
        ScopedRecording rec;
        ADouble x(1.0);
        x.markAsInput();
        convert(x, "f", 1);
        ASSERT_EQ(CQIV_iVarNumExtractPassive(), 1u);
        // Indices 1 and 2 are just past the end; the last is the largest index there is.
        for (uint64_t i : {uint64_t(1), uint64_t(2), ~uint64_t(0)}) {
            EXPECT_EQ(CQIV_iVarGetExtractPassiveLocation(i), nullptr);
            EXPECT_EQ(CQIV_iVarGetExtractPassiveLocationLine(i), 0u);
            EXPECT_EQ(CQIV_iVarGetExtractPassiveLocationCol(i), 0u);
            EXPECT_EQ(CQIV_iVarGetExtractPassiveLocationCount(i), 0u);
        }
    }
    // Without a recording: no locations, and a conversion leaves the flag alone.
    EXPECT_EQ(CQIV_iVarNumExtractPassive(), 0u);
    EXPECT_EQ(CQIV_iVarGetExtractPassiveLocation(0), nullptr);
    uint8_t converted = 7;
    const double x = 1.0;
    // A plain double, with no recording to look it up in.
    CQIV_iVarExtractPassive(&x, "f", 1, 0, true, &converted);
    EXPECT_EQ(converted, 7);
}

TEST(PassiveConversions, SuspendedRecordingCountsNothing) {
    ScopedRecording rec;
    ADouble x(1.0);
    x.markAsInput();
    // Turning the flag off while the recording exists suspends counting. It is switched back on
    // before rec leaves scope.
    CQIV_SwitchRecordingFlag(false);
    EXPECT_EQ(convert(x, "f", 1), 7);
    EXPECT_EQ(CQIV_iVarNumExtractPassive(), 0u);
    CQIV_SwitchRecordingFlag(true);
}

TEST(PassiveConversions, ActiveBoolsCountOnlyWhenRandom) {
    ScopedRecording rec;
    const bool b = true, r = true;
    // Registers r as a bool variable and marks it random; b is never registered.
    rec.context().getVar<bool, false, false>(&r, false, 0).isRandom = 1;
    uint8_t converted = 7;
    CQIV_iVarExtractPassiveBool(&b, "g", 1, 2, &converted);
    EXPECT_EQ(converted, 7);
    CQIV_iVarExtractPassiveBool(&r, "g", 3, 4, &converted);
    EXPECT_EQ(converted, 1);
    EXPECT_EQ(locations(), (std::vector<Location>{{"g", 3, 4, 1}}));
}

TEST(PassiveConversions, DuplicateOutputWarningIsALocation) {
    ScopedRecording rec;
    ADouble a(1.0), b(2.0);
    a.markAsOutput("y");
    b.markAsOutput("y");
    // Marking the same output name twice adds a warning text as a location, at line and column 0.
    EXPECT_EQ(locations(),
              (std::vector<Location>{{"WARNING: Registering same output more than once", 0, 0, 1}}));
}

TEST(PassiveConversions, BreakOnActiveTakesEffectAtTheNextInit) {
    ScopedRecording rec;
    CQIV_BreakOnActive(true);
    EXPECT_EQ(rec.state().options[qivo::StopOnActiveToPassive], 1u);
    ADouble x(1.0);
    x.markAsInput();
    // The option changes in the state at once, but this recording was set up without it, so the
    // conversion only sets the flag.
    EXPECT_EQ(convert(x, "f", 1), 1);  // no trap: this recording was set up without it
    CQIV_BreakOnActive(false);
    EXPECT_EQ(rec.state().options[qivo::StopOnActiveToPassive], 0u);
}

// The message goes to standard output, then to standard error, and the trap follows.
TEST(PassiveConversionsDeathTest, StopOnActiveTrapsWithTheMessageOnBothStreams) {
    // The threadsafe style runs the death test in a freshly started child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto trap = [] {
        // Standard output joins standard error, which the death test reads.
        std::cout.rdbuf(std::cerr.rdbuf());
        // Here the recording is set up with the option, so the trap is armed from the start.
        ScopedRecording rec({{qivo::StopOnActiveToPassive, 1}});
        ADouble p(2.0), x(1.0);
        convert(p, "quiet.py", 1);  // a passive value does not stop
        x.markAsInput();
        convert(x, "model.py", 42);
        std::cerr << "not reached" << std::endl;
    };
    // With standard output sent to standard error, the message must appear exactly twice and be
    // followed by SIGTRAP.
    EXPECT_EXIT(trap(), testing::KilledBySignal(SIGTRAP),
                "^(Break on active double conversion at model.py:42:0. Use debugger to inspect.\n){2}$");
}

// A no-op handler, used only for its address.
void customHandler(int32_t, void*) {}

TEST(PassiveConversions, HandlerDefaultsToTheStopHookAndIsForgottenWhenRecordingGoesOff) {
    QIVOActiveToPassiveHandler handler = nullptr;
    void* data = &handler;
    CQIV_ReleaseRecordingContext();
    // With no recording, the getter leaves both out-arguments as they were, so data still points
    // at handler.
    CQIV_GetCustomA2PHandler(&handler, &data);  // no recording: nothing stored
    EXPECT_EQ(handler, nullptr);
    EXPECT_EQ(data, &handler);
    // The setter with no recording is dropped, as the defaults read later show.
    CQIV_SetCustomActiveToPassiveHandler(&customHandler, &data);  // and nothing kept

    ScopedRecording rec;
    CQIV_GetCustomA2PHandler(&handler, &data);
    EXPECT_EQ(handler, &CQIV_DebugStopHook);
    EXPECT_EQ(data, nullptr);
    int payload = 0;
    CQIV_SetCustomActiveToPassiveHandler(&customHandler, &payload);
    CQIV_GetCustomA2PHandler(&handler, &data);
    EXPECT_EQ(handler, &customHandler);
    EXPECT_EQ(data, &payload);
    testing::internal::CaptureStdout();
    CQIV_DebugStopHook(3, nullptr);  // silent while variables exist
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Turning recording off restores the default handler, the stop hook with null data.
    CQIV_RecordingOff();
    CQIV_GetCustomA2PHandler(&handler, &data);
    EXPECT_EQ(handler, &CQIV_DebugStopHook);
    EXPECT_EQ(data, nullptr);
}

// The bindings' read of a plain value counts active values at their fixed location and
// runs the handler with code 3 after each counted one.
TEST(PassiveConversions, BindingReadCountsAndRunsTheHandler) {
    ScopedRecording rec;
    struct Calls {
        int count = 0;
        int32_t code = 0;
    } calls;
    CQIV_SetCustomActiveToPassiveHandler(
        [](int32_t code, void* data) {
            auto* c = static_cast<Calls*>(data);
            ++c->count;
            c->code = code;
        },
        &calls);
    qivo::idouble passive(2.0), diff(3.0);
    // Marks the value as diff with a null file and -1 positions.
    CQIV_iVarMarkAsDiff(diff.cell(), nullptr, -1, -1, -1);
    EXPECT_EQ(qivo::python::passiveValue(passive), 2.0);
    EXPECT_EQ(calls.count, 0);
    EXPECT_EQ(qivo::python::passiveValue(diff), 3.0);
    EXPECT_EQ(qivo::python::passiveValue(diff), 3.0);
    EXPECT_EQ(calls.count, 2);
    EXPECT_EQ(calls.code, 3);
    // Both reads of diff merged into one location at the fixed file and line, with count 2.
    EXPECT_EQ(locations(), (std::vector<Location>{{"/project/src/qivo_core/idouble", 214, 0, 2}}));
    // Without a recording: the value, nothing counted, no handler.
    CQIV_SwitchRecordingFlag(false);
    EXPECT_EQ(qivo::python::passiveValue(diff), 3.0);
    EXPECT_EQ(calls.count, 2);
    CQIV_SwitchRecordingFlag(true);
}

TEST(PassiveConversions, KernelSetReadsTheLocationsAtEveryStopAndKeepsThem) {
    KernelRecording rec;
    {
        ADouble x(1.0);
        x.markAsInput();
        convert(x, "first.py", 1);
        // The same file, line and column twice gives one location with count 2.
        convert(x, "first.py", 1);
    }
    // Stopping copies the recording's locations into the kernel set.
    auto& kernels = rec.stop();
    ASSERT_EQ(kernels.passiveExtractLocations.size(), 1u);
    EXPECT_EQ(kernels.passiveExtractLocations[0].file, "first.py");
    EXPECT_EQ(kernels.passiveExtractLocations[0].count, 2u);
    // A second recording on the same kernel set.
    kernels.startRecording();
    {
        ADouble x(1.0);
        x.markAsDiff();
        convert(x, "second.py", 2);
    }
    kernels.stopRecording();
    // The first stop's location is kept and the second's is appended after it.
    ASSERT_EQ(kernels.passiveExtractLocations.size(), 2u);
    EXPECT_EQ(kernels.passiveExtractLocations[0].file, "first.py");
    EXPECT_EQ(kernels.passiveExtractLocations[1].file, "second.py");
    EXPECT_EQ(kernels.passiveExtractLocations[1].line, 2u);
}

}  // namespace
