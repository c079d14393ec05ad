/*
 * Exercises the option slots of a recording context, what CQIV_Init derives from them and reports,
 * the start, switch, stop and release lifecycle, the operation counter with its debug stop, and
 * the instrumentation settings read from option slots and environment variables. Every test works
 * on the one current recording context, currentRecordingContext, so tests begin with
 * CQIV_ResetOptions or CQIV_ReleaseRecordingContext and end by releasing it, or hold a
 * ScopedRecording for their scope. The order of calls matters: options are set on a context before
 * CQIV_Init reads them, and CQIV_Init must come before CQIV_StartRecording. Checks of what init
 * prints capture standard output and standard error around the call.
 */
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/recording/instrumentation_setting.h"
#include "recording_pause.h"
#include "support/active_double.h"
#include "support/kernel_recording.h"
#include "support/recording.h"
#include "unit_recording_flag.h"

namespace {

using qivo::currentRecordingContext;
using qivo::test::ScopedRecording;

// All bits set: the default of the three unset slots, the unbounded end of an instrumentation
// range, and the signed -1 printed unsigned as 18446744073709551615.
constexpr uint64_t kNone = ~uint64_t(0);

// An environment variable set for one scope.
class ScopedEnv {
public:
    // Overwrite is 1, so an existing value is replaced; the destructor unsets the variable and
    // does not restore a previous value. Only the pointer is kept, so the name must outlive the
    // object, as the string literals used here do.
    ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }

private:
    const char* name_;
};

// What CQIV_Init writes to standard output and to standard error.
struct InitOutput {
    std::string out, err;
};
// Capture must start before CQIV_Init and be read back after it, in this order; if init throws,
// the capture is left running.
InitOutput initCaptured(int32_t width = 4) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    CQIV_Init(qivo::kWriteAllOps, width);
    InitOutput o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

TEST(Options, DefaultSlotsAndWhatInitDerivesFromThem) {
    ScopedRecording rec({}, 4, false);
    // Slots 0 to 19 in order. For example, slot 4 (1048576) becomes both writers' block size
    // below, and slot 16 (kNone) reads back as a debugStopOp of -1.
    const std::vector<uint64_t> defaults = {1,  1,     1, 3, 1048576, 40, 1, 1,     10000000, 1,
                                            1,  0,     0, 0, kNone,   0,  kNone, 0, kNone,    1};
    const qivo::QIVOState& s = rec.state();
    EXPECT_EQ(std::vector<uint64_t>(s.options.begin(), s.options.end()), defaults);
    // With flags of 0 or 1, a sum of 3 means all three are set and a sum of 0 means all three are
    // clear.
    EXPECT_EQ(s.patchStackOps + s.assignByRegMove + s.compressInThreads, 3);
    EXPECT_EQ(s.stopOnActiveToPassive + s.instrumentOn + s.useIR, 0);
    EXPECT_EQ(s.instrumentStart, 0u);
    EXPECT_EQ(s.instrumentEnd, kNone);
    EXPECT_EQ(s.instrumentStep, 1u);
    EXPECT_EQ(s.debugStopOp, -1);
    EXPECT_EQ(s.assignMask, 1);
    EXPECT_EQ(s.maskActive, 0);
    EXPECT_EQ(s.opNumber, 0u);
    // Stays -1 when neither its option slot nor QIVO_DEBUG_STOP_RECORDING_AT is set; the
    // DebugStopSetting tests set both.
    EXPECT_EQ(QIVOGetStopRecordingAt(), -1);
    EXPECT_FALSE(QIVOIsDebugPrintNow());
    const auto& fw = rec.context().forwardCalc.writer;
    const auto& rw = rec.context().reverseCalc.writer;
    EXPECT_EQ(fw.blockSize(), 1048576);
    EXPECT_EQ(rw.blockSize(), 1048576);
    EXPECT_EQ(fw.optionsWord(), qivo::kWriteAllOps);
    EXPECT_EQ(rw.optionsWord(), qivo::kWriteAllOps);
    EXPECT_EQ(fw.vectorWidth(), 4);
    // Off at four lanes; EightLanesAndOtherWidths shows that width 8 turns it on.
    EXPECT_FALSE(rw.avx512());
    // The table's size right after init; ConstantMemory shows that one more constant grows it to
    // 265.
    EXPECT_EQ(s.constants.values.size(), 264u);
    EXPECT_EQ(s.constants.values[CIndex::const_one], 0x3ff0000000000000u);
    EXPECT_EQ(s.topKernelBlock, nullptr);
    EXPECT_EQ(s.checksPassed, 1);
}

TEST(Options, InitOpensTheRootErrorContext) {
    ScopedRecording rec;
    const qivo::QIVOState& s = rec.state();
    // Parent 0, one item: DYNAMIC_MSG with the offset of "ROOT".
    const std::vector<unsigned char> root = {0, 0, 0, 0, 0, 0, 0, 0, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0};
    // Compares the raw bytes of the context table, exactly as written by init.
    EXPECT_EQ(std::vector<unsigned char>(s.errorContexts.data(), s.errorContexts.data() + s.errorContexts.size()),
              root);
    // Only the root, at offset 0, is open.
    EXPECT_EQ(s.contextStack, std::vector<uint64_t>{0});
    // The cache starts with the root's NUL-terminated name, so reading it as a C string stops
    // there.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.stringCache.buffer().data())), "ROOT");
    // Opened again, the root is the only context.
    CQIV_InitRootErrorCheckContext();
    EXPECT_EQ(s.errorContexts.size(), root.size());
    EXPECT_EQ(s.contextStack.size(), 1u);
}

// With no context, CQIV_SetOption creates one that holds kDefaultOptions except for the one slot
// it sets; releasing it sets the pointer back to null.
TEST(Options, SetOptionCreatesARecordingWithDefaults) {
    CQIV_ReleaseRecordingContext();
    CQIV_SetOption(qivo::CodeBlockSize, 65536);
    ASSERT_NE(currentRecordingContext, nullptr);
    auto expected = qivo::kDefaultOptions;
    expected[qivo::CodeBlockSize] = 65536;
    EXPECT_EQ(currentRecordingContext->state.options, expected);
    CQIV_ReleaseRecordingContext();
    EXPECT_EQ(currentRecordingContext, nullptr);
}

// Slot 20 is the first past slots 0 to 19, and 1 << 40 prints as 1099511627776. Each gets one
// stderr line, and neither changes the options or the seven varStats counters.
TEST(Options, SlotNumbersBeyondTheTwentyAreIgnored) {
    ScopedRecording rec({}, 4, false);
    testing::internal::CaptureStderr();
    CQIV_SetOption(20, 5);
    CQIV_SetOption(uint64_t(1) << 40, 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "CQIV_SetOption: Unknown option slot 20 ignored\n"
              "CQIV_SetOption: Unknown option slot 1099511627776 ignored\n");
    EXPECT_EQ(rec.state().options, qivo::kDefaultOptions);
    EXPECT_EQ(rec.state().varStats, (std::array<uint64_t, 7>{}));
}

// Traced rows: 100 is under the floor; 0 is under it too; 0x80000000 is negative as a signed
// 32-bit value; (1 << 32) + 65536 keeps its low 32 bits, 65536; all three out-of-range rows give
// the floor.
TEST(Options, CodeBlocksKeepRoomForTheRecordersReserve) {
    // Slot 4 is read as a signed 32-bit size; nothing below the writers' floor is used.
    const struct {
        uint64_t slot;
        int32_t size;
    } rows[] = {{100, qivo::CodeWriter<true>::kMinBlockSize},
                {0, qivo::CodeWriter<true>::kMinBlockSize},
                {0x80000000, qivo::CodeWriter<true>::kMinBlockSize},
                {(uint64_t(1) << 32) + 65536, 65536},
                {65536, 65536}};
    // The build fails if the floor drops to 5000 or less, which keeps the first row's 100 below
    // it.
    static_assert(qivo::CodeWriter<true>::kMinBlockSize > 5000);
    for (const auto& r : rows) {
        // Each row builds a fresh recording with only slot 4 set; the streamed slot value labels a
        // failing row.
        ScopedRecording rec({{qivo::CodeBlockSize, r.slot}});
        EXPECT_EQ(rec.context().forwardCalc.writer.blockSize(), r.size) << r.slot;
        EXPECT_EQ(rec.context().reverseCalc.writer.blockSize(), r.size) << r.slot;
    }
}

TEST(Options, CompressionFollowsItsSlots) {
    {
        ScopedRecording rec({});
        for (const qivo::CompressionSettings* c :
             {&rec.context().forwardCalc.writer.compression(), &rec.context().reverseCalc.writer.compression()}) {
            EXPECT_TRUE(c->compress);
            EXPECT_EQ(c->maxThreads, 3);
            EXPECT_EQ(c->inlineThreshold, 40);
            EXPECT_TRUE(c->keepCompressedOnly);
        }
    }
    ScopedRecording rec({{qivo::CompressInThreads, 0}, {qivo::MaxCompressionThreads, 1},
                         {qivo::CompressionThreshold, 7}, {qivo::KeepCompressedOnly, 0}});
    // The second recording checks only the reverse writer; the first block checked both.
    const qivo::CompressionSettings& c = rec.context().reverseCalc.writer.compression();
    EXPECT_FALSE(c.compress);
    EXPECT_EQ(c.maxThreads, 1);
    EXPECT_EQ(c.inlineThreshold, 7);
    EXPECT_FALSE(c.keepCompressedOnly);
}

TEST(Options, EightLanesAndOtherWidths) {
    {
        // The second argument is the lane count.
        ScopedRecording rec({}, 8);
        EXPECT_EQ(rec.state().slotShift, 3);
        EXPECT_EQ(rec.state().nextFreeAddress, 48u);
        EXPECT_TRUE(rec.context().forwardCalc.writer.avx512());
    }
    CQIV_ResetOptions();
    // CQIV_ResetOptions first gives a fresh context, so after width 5 throws there is still a
    // context for the release that follows.
    EXPECT_THROW(CQIV_Init(qivo::kWriteAllOps, 5), std::invalid_argument);
    CQIV_ReleaseRecordingContext();
}

// ---- Lifecycle ----------------------------------------------------------------------------

TEST(Lifecycle, NothingHappensWithoutARecording) {
    // With no context every call below does nothing. CQIV_Init does not create one, unlike
    // CQIV_SetOption, which is why the pointer is still null at the end.
    CQIV_ReleaseRecordingContext();
    CQIV_Init(qivo::kWriteAllOps, 4);
    EXPECT_EQ(CQIV_StartRecording(), 0);
    CQIV_SwitchRecordingFlag(true);
    CQIV_SwitchRecordingFlagNew(true);
    EXPECT_EQ(QIVO_idouble_is_recording, 0);
    EXPECT_FALSE(CQIV_IsRecording());
    EXPECT_EQ(CQIV_RecordingStartAt(), 0u);
    CQIV_RecordingOff();
    CQIV_InitRootErrorCheckContext();
    QIVODebugInstrumentationOn();
    EXPECT_EQ(currentRecordingContext, nullptr);
    EXPECT_TRUE(CQIV_checkTL());
}

TEST(Lifecycle, StartSwitchStopRelease) {
    CQIV_ResetOptions();
    CQIV_Init(qivo::kWriteAllOps, 4);
    qivo::RecordingContext* c = currentRecordingContext;
    // Set so the start point can be traced: the start answers the next operation number, 41 + 1 =
    // 42.
    c->state.opNumber = 41;
    EXPECT_FALSE(CQIV_IsRecording());
    EXPECT_EQ(CQIV_StartRecording(), 0);
    EXPECT_EQ(QIVO_idouble_is_recording, 1);
    EXPECT_TRUE(CQIV_IsRecording());
    EXPECT_EQ(CQIV_RecordingStartAt(), 42u);
    // Starting opens one code block in each writer.
    EXPECT_EQ(c->forwardCalc.writer.numCodeBlocks(), 1u);
    EXPECT_EQ(c->reverseCalc.writer.numCodeBlocks(), 1u);
    // recordingContext() names the context only while it records, as the null after the switch
    // below shows.
    EXPECT_EQ(qivo::recordingContext(), c);

    // Switching off pauses the recording: currentRecordingContext stays, and the new switch brings
    // it back with opNumber still 41, so switching neither counts an operation nor restarts.
    CQIV_SwitchRecordingFlag(false);
    EXPECT_FALSE(CQIV_IsRecording());
    EXPECT_EQ(qivo::recordingContext(), nullptr);
    CQIV_SwitchRecordingFlagNew(true);
    EXPECT_TRUE(CQIV_IsRecording());
    EXPECT_EQ(currentRecordingContext, c);
    EXPECT_EQ(c->state.opNumber, 41u);

    // A handler is set so that the next lines can show CQIV_RecordingOff clears it.
    c->state.customA2PHandler = [](int32_t, void*) {};
    CQIV_RecordingOff();
    EXPECT_EQ(QIVO_idouble_is_recording, 0);
    EXPECT_EQ(c->state.customA2PHandler, nullptr);
    CQIV_ReleaseRecordingContext();
    EXPECT_EQ(currentRecordingContext, nullptr);
}

TEST(Lifecycle, ReplacingOrReleasingARunningRecordingSwitchesItOff) {
    CQIV_ResetOptions();
    CQIV_Init(qivo::kWriteAllOps, 4);
    CQIV_StartRecording();
    // CQIV_ResetOptions replaces the running context, and the global flag is cleared with it.
    CQIV_ResetOptions();  // a fresh recording, not initialised: it must not record
    EXPECT_EQ(QIVO_idouble_is_recording, 0);
    EXPECT_EQ(qivo::recordingContext(), nullptr);
    CQIV_Init(qivo::kWriteAllOps, 4);
    CQIV_StartRecording();
    CQIV_ReleaseRecordingContext();
    EXPECT_EQ(QIVO_idouble_is_recording, 0);
}

// A context that CQIV_Init has not set up (made by CQIV_ResetOptions or CQIV_SetOption,
// also during a pause of a running recording) refuses to start, never switches its flag
// on and takes no code blocks: its allocators' tables are unsized. Once initialised, it
// records as usual.
TEST(Lifecycle, AContextWithoutInitNeverRecords) {
    // Each make leaves a current context that CQIV_Init has not set up.
    struct Case {
        const char* name;
        void (*make)();
    };
    const Case cases[] = {
        {"reset options", [] { CQIV_ResetOptions(); }},
        {"an option set on no context", [] {
             CQIV_ReleaseRecordingContext();
             CQIV_SetOption(qivo::CodeBlockSize, 4096);
         }},
        {"reset options during a pause", [] {
             CQIV_ResetOptions();
             CQIV_Init(qivo::kWriteAllOps, 4);
             CQIV_StartRecording();
             // The pause object is still alive when CQIV_ResetOptions replaces the context.
             qivo::RecordingPause pause;
             CQIV_ResetOptions();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        ASSERT_NE(currentRecordingContext, nullptr);
        EXPECT_FALSE(CQIV_IsRecording());
        // Starting must throw this logic_error; if it returns, the case fails.
        try {
            CQIV_StartRecording();
            ADD_FAILURE() << "started";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "QIVO:Attempt to start recording before CQIV_Init");
        }
        CQIV_SwitchRecordingFlag(true);
        CQIV_SwitchRecordingFlagNew(true);
        EXPECT_FALSE(CQIV_IsRecording());
        // Both answer 0 on an uninitialised context.
        EXPECT_EQ(CQIV_CheckPoint(), 0u);
        EXPECT_EQ(CQIV_NextCodeBlock(), 0u);
        {
            // Arithmetic still gives plain values (3 × 3 = 9) while nothing is recorded.
            qivo::test::ADouble x(3.0);
            x.markAsInput();
            const qivo::test::ADouble y = x * x;
            EXPECT_EQ(y.value(), 9.0);
        }
        // Finalising does nothing here, so finalised stays 0.
        CQIV_FinalizeRecording();
        EXPECT_EQ(currentRecordingContext->finalised, 0);

        // The same context, once initialised, starts and records.
        CQIV_Init(qivo::kWriteAllOps, 4);
        CQIV_StartRecording();
        EXPECT_TRUE(CQIV_IsRecording());
        EXPECT_NE(qivo::recordingContext(), nullptr);
        CQIV_ReleaseRecordingContext();
    }
}

// Records z = x·x·x with `between` called after x·x, with the recording running or paused
// around the call, and checks that the kernels compute x³ and 3x² lane by lane and that the
// recording kept its serial: nothing recorded before the call is lost.
template <class Between>
void expectTheRecordingSurvives(Between between) {
    // Each between runs twice, once with the recording running and once inside a RecordingPause.
    // The optional pause ends at the inner brace, before y * x is recorded.
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "recording");
        qivo::test::KernelRecording rec;
        // Read before the call so that the check after it shows the serial is unchanged.
        const uint64_t serial = CQIV_RecordingSerial();
        uint64_t sx = 0, sz = 0;
        {
            qivo::test::ADouble x(2.0);
            x.markAsInput();
            const qivo::test::ADouble y = x * x;
            {
                std::optional<qivo::RecordingPause> pause;
                if (paused) pause.emplace();
                between(paused);
            }
            EXPECT_EQ(CQIV_RecordingSerial(), serial);
            qivo::test::ADouble z = y * x;
            z.markAsOutput();
            sx = x.slot();
            sz = z.slot();
        }
        // Four lanes of x: 0, 1, 2 and -3. For example, lane -3 gives x³ = -27 and 3x² = 27, and
        // lane 2 gives 8 and 12.
        const qivo::test::SeededRun r = qivo::test::runSeeded(rec.stop(), {sx}, {{0.0, 1.0, 2.0, -3.0}}, sz);
        EXPECT_EQ(r.afterForward, (std::array<double, 4>{0.0, 1.0, 8.0, -27.0}));
        EXPECT_EQ(r.adjoints[0], (std::array<double, 4>{0.0, 3.0, 12.0, 27.0}));
    }
}

// CQIV_Init while a recording runs (or is paused) would wipe the variables that live
// objects name, which then enter the kernels as constants: it is refused, and the
// recording goes on unharmed. After finalisation the context may be set up again.
TEST(Lifecycle, InitIsRefusedWhileTheRecordingRuns) {
    // While running or paused, CQIV_Init must throw this logic_error.
    expectTheRecordingSurvives([](bool) {
        try {
            CQIV_Init(qivo::kWriteAllOps, 4);
            ADD_FAILURE() << "initialised";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "QIVO:Attempt to initialise a recording while it records");
        }
    });
    // Finalised, the context may be set up again (the kernel set has read it back).
    CQIV_ResetOptions();
    CQIV_Init(qivo::kWriteAllOps, 4);
    CQIV_StartRecording();
    CQIV_FinalizeRecording();
    EXPECT_NO_THROW(CQIV_Init(qivo::kWriteAllOps, 4));
    CQIV_ReleaseRecordingContext();
}

// A second start while the recording runs, or while it is paused, leaves it as it is: the
// code recorded before it stays. Paused, the recording stays paused.
TEST(Lifecycle, StartingARunningRecordingAgainKeepsItsCode) {
    expectTheRecordingSurvives([](bool paused) {
        // A second start returns 0, and the recording is live only when it was not paused.
        EXPECT_EQ(CQIV_StartRecording(), 0);
        EXPECT_EQ(qivo::recordingHere(), !paused);
    });
}

// Recordings one after another (whose contexts may well take the same memory) and on
// another thread each get their own serial; a suspended recording answers 0 and keeps its
// serial for the resumption.
TEST(Lifecycle, EveryRecordingHasItsOwnSerial) {
    // With no context the serial is 0.
    EXPECT_EQ(CQIV_RecordingSerial(), 0u);
    std::vector<uint64_t> serials;
    for (int i = 0; i < 3; ++i) {
        CQIV_ResetOptions();
        CQIV_Init(qivo::kWriteAllOps, 4);
        // Initialised but not started also answers 0.
        EXPECT_EQ(CQIV_RecordingSerial(), 0u);
        CQIV_StartRecording();
        serials.push_back(CQIV_RecordingSerial());
        CQIV_SwitchRecordingFlag(false);
        // Paused, it answers 0; resumed, it answers the same serial as before.
        EXPECT_EQ(CQIV_RecordingSerial(), 0u);
        CQIV_SwitchRecordingFlag(true);
        EXPECT_EQ(CQIV_RecordingSerial(), serials.back());
        CQIV_ReleaseRecordingContext();
        EXPECT_EQ(CQIV_RecordingSerial(), 0u);
    }
    // The thread's recording is made and dropped inside the thread; join returns before serials is
    // read, so the vector is never used by both threads at once.
    std::thread([&] {
        ScopedRecording rec;
        serials.push_back(CQIV_RecordingSerial());
    }).join();
    // Every serial must be nonzero and differ from every earlier one.
    for (size_t i = 0; i < serials.size(); ++i) {
        EXPECT_NE(serials[i], 0u);
        for (size_t j = 0; j < i; ++j) EXPECT_NE(serials[i], serials[j]);
    }
}

TEST(Lifecycle, InstrumentationSwitchesOnlyWhileRecording) {
    ScopedRecording rec({}, 4, false);
    // Ignored before the start, so the flag stays 0.
    QIVODebugInstrumentationOn();
    EXPECT_EQ(rec.state().instrumentOn, 0);
    CQIV_StartRecording();
    QIVODebugInstrumentationOn();
    EXPECT_EQ(rec.state().instrumentOn, 1);
    QIVODebugInstrumentationOff();
    EXPECT_EQ(rec.state().instrumentOn, 0);
}

// ---- Operation counter, debug stop, instrumented operations -----------------------------

TEST(OperationCounter, CountsFromOne) {
    ScopedRecording rec;
    // Each call raises opNumber by one and returns the new value, so from 0 the first call answers
    // 1.
    EXPECT_EQ(rec.state().nextOpCounter(), 1u);
    EXPECT_EQ(rec.state().nextOpCounter(), 2u);
    EXPECT_EQ(rec.state().opNumber, 2u);
}

// Records `n` variables on a recording whose slot 16 is 7.
void recordWithDebugStopAt7(int n) {
    ScopedRecording rec({{qivo::DebugStopOp, 7}});
    // Each call counts one operation: seven calls reach the stop at 7, and six do not.
    for (int i = 0; i < n; ++i) rec.context().getNextVarIndex<false, false>(false, 0);
}

TEST(OperationCounterDeathTest, DebugStopTrapsAtItsOperation) {
    // EXPECT_EXIT runs this in a child process, and the message is matched against its stderr.
    EXPECT_EXIT(recordWithDebugStopAt7(7), testing::KilledBySignal(SIGTRAP),
                "QIVO: Debug stop at OpCounter 7 use debugger to inspect stack and variables\n");
    // Six operations pass without a stop.
    EXPECT_EXIT(
        {
            recordWithDebugStopAt7(6);
            std::exit(3);
        },
        testing::ExitedWithCode(3), "");
}

TEST(OperationCounterDeathTest, DebugStopWritesBothStreamsAndGoesOnUnderADebugger) {
    // With SIGTRAP ignored the child goes past the stop. It exits 0 only if stdout held the exact
    // message, and stderr is matched separately.
    EXPECT_EXIT(
        {
            std::signal(SIGTRAP, SIG_IGN);  // what a debugger's continue amounts to
            testing::internal::CaptureStdout();
            recordWithDebugStopAt7(8);
            const bool ok = testing::internal::GetCapturedStdout() ==
                            "QIVO: Debug stop at OpCounter 7 use debugger to inspect stack and variables\n";
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "QIVO: Debug stop at OpCounter 7 use");
}

// The operation numbers from 1 to 30 that are instrumented.
std::vector<uint64_t> instrumentedOps(qivo::QIVOState& s) {
    std::vector<uint64_t> ops;
    for (uint64_t k = 1; k <= 30; ++k) {
        // opNumber is set to k - 1, so the question is whether operation k, the next one to be
        // counted, is instrumented.
        s.opNumber = k - 1;
        if (s.instrumentCurrentOp()) ops.push_back(k);
    }
    return ops;
}

TEST(Instrumentation, OptionSlotsChooseTheOperations) {
    {
        ScopedRecording rec({{qivo::Instrument, 1}, {qivo::InstrumentStart, 10}, {qivo::InstrumentEnd, 20},
                             {qivo::InstrumentStep, 5}});
        // From 10 to 20 in steps of 5 gives 10, 15 and 20, ends included.
        EXPECT_EQ(instrumentedOps(rec.state()), (std::vector<uint64_t>{10, 15, 20}));
        EXPECT_FALSE(QIVOIsDebugPrintNow());  // only the environment setting starts printing
    }
    {
        // A start without the Instrument slot instruments nothing.
        ScopedRecording rec({{qivo::InstrumentStart, 10}});
        EXPECT_TRUE(instrumentedOps(rec.state()).empty());
    }
    {
        // A step of 0 would divide by zero at every operation: it counts as 1.
        ScopedRecording rec({{qivo::Instrument, 1}, {qivo::InstrumentStart, 28}, {qivo::InstrumentStep, 0}});
        // The stored step of 1 gives every operation from 28 to 30.
        EXPECT_EQ(rec.state().instrumentStep, 1u);
        EXPECT_EQ(instrumentedOps(rec.state()), (std::vector<uint64_t>{28, 29, 30}));
    }
}

TEST(Instrumentation, SettingGrammar) {
    // Exactly "0" and "1" are switches with the full range. Other text is read as up to three
    // comma-separated fields (start, end, step) with blanks, tabs and spaces around them, so " 1 "
    // sets start 1 and "00" is on. Empty fields keep their defaults, and 18446744073709551615 is
    // accepted as kNone.
    const struct {
        const char* text;
        bool valid, on;
        uint64_t start, end, step;
    } rows[] = {
        {"0", true, false, 0, kNone, 1},
        {"1", true, true, 0, kNone, 1},
        {"10,20,5", true, true, 10, 20, 5},
        {"5,", true, true, 5, kNone, 1},
        {",,3", true, true, 0, kNone, 3},
        {" 1 ", true, true, 1, kNone, 1},
        {"00", true, true, 0, kNone, 1},
        {"0,10", true, true, 0, 10, 1},
        {"\t7 ,\t9\t, 2 ,", true, true, 7, 9, 2},
        {"3,3", true, true, 3, 3, 1},
        {"0,18446744073709551615", true, true, 0, kNone, 1},
        {"20,10", false, false, 0, 0, 0},
        {"0,10,0", false, false, 0, 0, 0},
        {"1,2,3,4", false, false, 0, 0, 0},
        {"1,2,3,,", false, false, 0, 0, 0},
        {"abc", false, false, 0, 0, 0},
        {"1 2", false, false, 0, 0, 0},
        {"-1", false, false, 0, 0, 0},
        {"", false, false, 0, 0, 0},
        {" \t ", false, false, 0, 0, 0},
        {"18446744073709551616", false, false, 0, 0, 0},  // would wrap to 0
        {"18446744073709551619", false, false, 0, 0, 0},  // would wrap to 3
        {"99999999999999999999999", false, false, 0, 0, 0},
    };
    for (const auto& r : rows) {
        const qivo::InstrumentationSetting s = qivo::parseInstrumentationSetting(r.text);
        EXPECT_EQ(s.valid, r.valid) << '"' << r.text << '"';
        EXPECT_EQ(s.on, r.on) << '"' << r.text << '"';
        if (r.valid) {
            EXPECT_EQ(s.start, r.start) << r.text;
            EXPECT_EQ(s.end, r.end) << r.text;
            EXPECT_EQ(s.step, r.step) << r.text;
        }
    }
}

TEST(Instrumentation, EnvironmentSettingIsReportedOnBothStreams) {
    // Both streams get this prefix, the raw value, a newline, then one report line.
    const std::string set = "QIVO Instrumentation environment variable QIVO_INSTRUMENT_CODE is set to ";
    const struct {
        const char* text;
        const char* report;
        std::vector<uint64_t> ops;
    } rows[] = {
        {"1", "QIVO Debug Instrumentation is ON\n", {}},
        {"10,20,5", "QIVO Debug Instrumentation is ON (Range: 10 to 20, Step: 5)\n", {10, 15, 20}},
        {"28,", "QIVO Debug Instrumentation is ON (Range: 28 to 18446744073709551615, Step: 1)\n", {28, 29, 30}},
        {",,9", "QIVO Debug Instrumentation is ON (Range: 0 to 18446744073709551615, Step: 9)\n", {9, 18, 27}},
        {"0", "QIVO Debug Instrumentation is OFF\n", {}},
        {"1,2,3,4", "QIVO Debug Instrumentation: Invalid format in QIVO_INSTRUMENT_CODE, instrumentation disabled\n",
         {}},
    };
    for (const auto& r : rows) {
        // Only "1" turns the setting on with no range to check, so its ops list is empty and
        // skipped.
        ScopedEnv env("QIVO_INSTRUMENT_CODE", r.text);
        // Slot 13 is on; an invalid or "0" setting turns it off.
        CQIV_ResetOptions();
        CQIV_SetOption(qivo::Instrument, 1);
        const InitOutput o = initCaptured();
        const std::string expected = set + r.text + "\n" + r.report;
        EXPECT_EQ(o.out, expected);
        EXPECT_EQ(o.err, expected);
        qivo::QIVOState& s = currentRecordingContext->state;
        // " ON" is in the ON reports only: "OFF" lacks the space before it, and the invalid report
        // has no " ON".
        const bool on = std::string(r.report).find(" ON") != std::string::npos;
        EXPECT_EQ(s.instrumentOn, on) << r.text;
        EXPECT_EQ(QIVOIsDebugPrintNow(), on) << r.text;
        if (!r.ops.empty()) {
            EXPECT_EQ(instrumentedOps(s), r.ops) << r.text;
        }
        CQIV_ReleaseRecordingContext();
    }
}

TEST(DebugStopSetting, EnvironmentNumberIsReadAsA32BitDecimal) {
    const std::string set =
        "QIVO Debug Stop Recording At environment variable QIVO_DEBUG_STOP_RECORDING_AT is set to ";
    const struct {
        const char* text;
        int64_t id;
        const char* printed;
    } rows[] = {
        {"-1", -1, "18446744073709551615"},
        {"12", 12, "12"},
        {"  +42xyz", 42, "42"},
        {"abc", 0, "0"},
        {"4294967297", 1, "1"},
        {"99999999999999999999", -1, "18446744073709551615"},
    };
    for (const auto& r : rows) {
        // The text is read as a decimal kept to 32 signed bits. Leading blanks and a + are
        // skipped, trailing text is ignored, and "abc" gives 0. 4294967297 = 2^32 + 1 keeps 1, an
        // overflowing value reads as -1, and -1 prints unsigned.
        ScopedEnv env("QIVO_DEBUG_STOP_RECORDING_AT", r.text);
        CQIV_ResetOptions();
        const InitOutput o = initCaptured();
        EXPECT_EQ(o.out, set + r.printed + "\n") << r.text;
        EXPECT_EQ(o.err, o.out);
        EXPECT_EQ(QIVOGetStopRecordingAt(), r.id) << r.text;
        // The environment value does not write the option slot, which stays kNone.
        EXPECT_EQ(currentRecordingContext->state.options[qivo::DebugStopRecordingAt], kNone);
    }
    CQIV_ReleaseRecordingContext();
}

TEST(DebugStopSetting, OptionSlotIsReportedAndTheEnvironmentWins) {
    CQIV_ResetOptions();
    // Slot 5 alone is reported with this shorter line.
    CQIV_SetOption(qivo::DebugStopRecordingAt, 5);
    InitOutput o = initCaptured();
    EXPECT_EQ(o.out, "QIVO Debug Stop Recording At is set to 5\n");
    EXPECT_EQ(o.err, o.out);
    EXPECT_EQ(QIVOGetStopRecordingAt(), 5);
    {
        ScopedEnv env("QIVO_DEBUG_STOP_RECORDING_AT", "9");
        // The variable is unset when the scope ends, after the capture.
        o = initCaptured();
    }
    // The environment line comes first, its 9 wins, and the slot keeps 5.
    EXPECT_EQ(o.out,
              "QIVO Debug Stop Recording At environment variable QIVO_DEBUG_STOP_RECORDING_AT is set to 9\n"
              "QIVO Debug Stop Recording At is set to 5\n");
    EXPECT_EQ(QIVOGetStopRecordingAt(), 9);
    EXPECT_EQ(currentRecordingContext->state.options[qivo::DebugStopRecordingAt], 5u);
    CQIV_ReleaseRecordingContext();
}

TEST(DebugStopSetting, NothingIsWrittenWithoutSettings) {
    CQIV_ResetOptions();
    // With no slot and no variable, init prints nothing on either stream.
    const InitOutput o = initCaptured();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    CQIV_ReleaseRecordingContext();
}

}  // namespace
