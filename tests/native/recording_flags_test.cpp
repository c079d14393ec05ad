/*
 * Checks the unit-wide recording flag against per-thread recording: it is 1 while any thread
 * records, and each thread's recordingHere reports only its own state. Suspending, resetting
 * options and releasing the context clear the flag. Two threads with separate contexts keep it set
 * until both have stopped. Exiting while a recording runs still exits with the expected code.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <thread>

#include "support/recording.h"
#include "unit_recording_flag.h"

namespace {

using qivo::test::ScopedRecording;

// An atomic load, since in the two-thread test the recording threads change the flag while others
// read it.
uint8_t unitFlag() { return std::atomic_ref<uint8_t>(qivo::unitRecordingFlag).load(); }

TEST(UnitRecordingFlag, FollowsTheThreadsThatRecord) {
    EXPECT_EQ(unitFlag(), 0);
    EXPECT_FALSE(qivo::recordingHere());
    {
        ScopedRecording rec;
        EXPECT_EQ(unitFlag(), 1);
        EXPECT_TRUE(qivo::recordingHere());
        // Another thread sees the unit flag but does not record itself.
        bool elsewhere = true;
        std::thread([&] { elsewhere = qivo::recordingHere(); }).join();
        EXPECT_FALSE(elsewhere);
        // Suspending the recording leaves no thread recording.
        CQIV_SwitchRecordingFlag(false);
        EXPECT_EQ(unitFlag(), 0);
        EXPECT_FALSE(qivo::recordingHere());
        CQIV_SwitchRecordingFlag(true);
        EXPECT_TRUE(qivo::recordingHere());
        // Starting twice counts the thread once: one stop clears the flag.
        CQIV_StartRecording();
    }
    EXPECT_EQ(unitFlag(), 0);
}

TEST(UnitRecordingFlag, ReplacingARunningRecordingKeepsTheCountBalanced) {
    CQIV_ResetOptions();
    CQIV_Init(qivo::kWriteAllOps, 4);
    CQIV_StartRecording();
    // Resetting the options during a running recording drops it, so the flag is back at 0 before
    // the second start.
    CQIV_ResetOptions();
    EXPECT_EQ(unitFlag(), 0);
    CQIV_Init(qivo::kWriteAllOps, 4);
    CQIV_StartRecording();
    EXPECT_EQ(unitFlag(), 1);
    // Releasing the context ends the recording and clears the flag without a separate stop.
    CQIV_ReleaseRecordingContext();
    EXPECT_EQ(unitFlag(), 0);
}

TEST(UnitRecordingFlag, TwoThreadsRecordAtOnceEachInItsOwnRecording) {
    std::barrier sync(2);
    qivo::RecordingContext* contexts[2] = {};
    uint64_t firstVar[2] = {}, lastVar[2] = {};
    // 9 is neither 0 nor 1, so a flag that was never read fails both checks below.
    uint8_t flagAfterFirstStop = 9, flagAfterSecondStop = 9;
    auto record = [&](int t) {
        {
            // The reserve of 100 is fewer than the 300 variables each thread records.
            ScopedRecording rec({{qivo::VarTableReserve, 100}});
            contexts[t] = &rec.context();
            sync.arrive_and_wait();  // both record now
            double x[300];
            for (int i = 0; i < 300; ++i) {
                x[i] = t * 1000 + i;
                rec.context().getVar<double, false, false>(&x[i], false, 0);
            }
            // Each thread reads back its own values (t·1000 + i), so the two contexts' variable
            // tables do not mix.
            firstVar[t] = uint64_t(rec.context().getVarRO(&x[0]).value);
            lastVar[t] = uint64_t(rec.context().getVarRO(&x[299]).value);
            EXPECT_EQ(rec.state().opNumber, 300u);
            EXPECT_TRUE(qivo::recordingHere());
            sync.arrive_and_wait();
            if (t == 0) return;  // thread 0 stops first
            sync.arrive_and_wait();
            flagAfterFirstStop = unitFlag();
        }
        flagAfterSecondStop = unitFlag();
    };
    std::thread a([&] {
        record(0);
        // This third arrival comes after thread 0's recording has stopped on return, so thread 1
        // reads the flag while only it still records.
        sync.arrive_and_wait();
    });
    std::thread b(record, 1);
    a.join();
    b.join();
    EXPECT_NE(contexts[0], contexts[1]);
    EXPECT_EQ(firstVar[0], 0u);
    EXPECT_EQ(lastVar[0], 299u);
    EXPECT_EQ(firstVar[1], 1000u);
    EXPECT_EQ(lastVar[1], 1299u);
    EXPECT_EQ(flagAfterFirstStop, 1);
    EXPECT_EQ(flagAfterSecondStop, 0);
}

TEST(UnitRecordingFlagDeathTest, UnregistersAtExitAfterTheRegistryOutlivesIt) {
    // Exit while a thread still records: the unit's exit hook runs before the registry
    // that it unregisters from is destroyed.
    EXPECT_EXIT(
        {
            CQIV_ResetOptions();
            CQIV_Init(qivo::kWriteAllOps, 4);
            CQIV_StartRecording();
            std::exit(unitFlag() == 1 ? 4 : 5);
        },
        testing::ExitedWithCode(4), "");
}

}  // namespace
