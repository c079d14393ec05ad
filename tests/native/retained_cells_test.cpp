// Storage of active values destroyed where a recording that may name their cells does not
// hear of it is kept until that recording has closed its address map.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/recording/retained_cells.h"
#include "idouble.h"
#include "kernel_set.h"
#include "recording_pause.h"
#include "unit_recording_flag.h"

namespace {

// An active double's storage that notes when it is freed.
struct Tracked {
    std::shared_ptr<std::atomic<bool>> freed = std::make_shared<std::atomic<bool>>(false);
    qivo::idouble* value = new qivo::idouble(1.0);
    std::shared_ptr<void> storage{value, [f = freed](qivo::idouble* p) {
                                      delete p;
                                      *f = true;
                                  }};
    bool isFreed() const { return *freed; }
};

// What an owner does as it destroys a value: the test, then the hand-over, which frees the
// storage itself when nothing may name it.
void handOver(Tracked& t) {
    const bool told = qivo::recordingHere();
    const void* cells[] = {t.value->cell()};
    if (qivo::cellsMayStayNamed(told)) qivo::retainWhileNamed(std::move(t.storage), cells, told);
    else t.storage.reset();
}

// Binds the value's cell in the calling thread's recording.
void bind(const Tracked& t) { CQIV_iVarMarkAsInput(t.value->cell(), nullptr, -1, -1, -1); }

TEST(RetainedCells, AreFreedAtOnceWhileNoRecordingIsOpen) {
    Tracked t;
    handOver(t);
    EXPECT_TRUE(t.isFreed());
}

TEST(RetainedCells, AreFreedAtOnceWhenTheOnlyRecordingThatBoundThemWasTold) {
    qivo::KernelSet kernels;
    kernels.startRecording();
    Tracked t;
    bind(t);
    handOver(t);
    EXPECT_TRUE(t.isFreed());
    kernels.stopRecording();
}

TEST(RetainedCells, AreFreedAtOnceWhenNoOpenRecordingBoundThem) {
    qivo::KernelSet kernels;
    kernels.startRecording();
    Tracked t;
    std::thread([&] { handOver(t); }).join();
    EXPECT_TRUE(t.isFreed());
    kernels.stopRecording();
}

// Where storage is handed over while the main thread records: it stays until the main
// thread's recording stops, then goes.
struct Untold {
    std::string name;
    std::function<void(Tracked&)> handOverSomewhere;
};

TEST(RetainedCells, StayUntilTheRecordingThatBoundThemWithoutHearingOfThemStops) {
    const Untold cases[] = {
        {"on the recording thread inside a pause",
         [](Tracked& t) {
             qivo::RecordingPause pause;
             handOver(t);
         }},
        {"on a thread that does not record", [](Tracked& t) { std::thread([&] { handOver(t); }).join(); }},
        {"on a thread that records a kernel set of its own",
         [](Tracked& t) {
             std::thread([&] {
                 qivo::KernelSet own;
                 own.startRecording();
                 handOver(t);
                 own.stopRecording();
             }).join();
         }},
    };
    for (const Untold& c : cases) {
        SCOPED_TRACE(c.name);
        qivo::KernelSet kernels;
        kernels.startRecording();
        Tracked t;
        bind(t);
        c.handOverSomewhere(t);
        EXPECT_FALSE(t.isFreed());
        kernels.stopRecording();
        EXPECT_TRUE(t.isFreed());
    }
}

TEST(RetainedCells, KeptForAnotherRecordingTheyAlsoWaitForTheToldOne) {
    // Kept, the value is destroyed only later: the recording that was told has not heard
    // of it yet either.
    std::barrier step(2);
    Tracked t;
    std::thread other([&] {
        qivo::KernelSet own;
        own.startRecording();
        bind(t);
        step.arrive_and_wait();  // 1: both recordings bound the cell
        handOver(t);             // tells this thread's recording only
        step.arrive_and_wait();  // 2: the storage came
        step.arrive_and_wait();  // 3: the main thread stopped
        EXPECT_FALSE(t.isFreed());
        own.stopRecording();
        EXPECT_TRUE(t.isFreed());
    });
    qivo::KernelSet kernels;
    kernels.startRecording();
    bind(t);
    step.arrive_and_wait();
    step.arrive_and_wait();
    kernels.stopRecording();
    step.arrive_and_wait();
    other.join();
}

TEST(RetainedCells, ARecordingStartedLaterDoesNotHoldThemBack) {
    std::barrier step(2);
    Tracked t;
    qivo::KernelSet kernels;
    kernels.startRecording();
    bind(t);
    std::thread([&] { handOver(t); }).join();
    std::thread later([&] {
        qivo::KernelSet own;
        own.startRecording();
        step.arrive_and_wait();  // 1: recording
        step.arrive_and_wait();  // 2: the main thread stopped
        own.stopRecording();
    });
    step.arrive_and_wait();
    EXPECT_FALSE(t.isFreed());
    kernels.stopRecording();
    EXPECT_TRUE(t.isFreed());
    step.arrive_and_wait();
    later.join();
}

TEST(RetainedCells, AThreadThatEndsWhileRecordingReleasesThemAsItEnds) {
    Tracked t;
    qivo::KernelSet kernels;
    std::barrier step(2);
    std::thread recorder([&] {
        kernels.startRecording();
        bind(t);
        step.arrive_and_wait();  // 1: bound
        step.arrive_and_wait();  // 2: the storage came
    });
    step.arrive_and_wait();
    handOver(t);
    EXPECT_FALSE(t.isFreed());
    step.arrive_and_wait();
    recorder.join();
    EXPECT_TRUE(t.isFreed());
}

}  // namespace
