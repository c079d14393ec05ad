// The kernel set end to end: recordings started and stopped through it, compiled into
// code memory it owns, and run forward and in reverse over work spaces, directly and
// through the compute-block tree, on one thread and on several.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "compute_block_runner.h"
#include "core/codegen/op_stats.h"
#include "kernel_set.h"
#include "support/active_double.h"
#include "support/cpu.h"
#include "support/reference.h"

namespace {

using qivo::ComputeBlock;
using qivo::ComputeBlockRunner;
using qivo::KernelSet;
using qivo::WorkSpace;
using qivo::test::ADouble;
using qivo::test::bits;

constexpr std::array<double, 4> kX = {0.3, -1.7, 2.5, 1e-3};
constexpr std::array<double, 4> kY = {1.1, 0.7, -2.3, 4.2};

// Lines of /proc/self/maps: every mapping of the process.
std::size_t mappingCount() {
    std::ifstream maps("/proc/self/maps");
    std::size_t n = 0;
    for (std::string line; std::getline(maps, line);) ++n;
    return n;
}

// f(x, y) = (x y + x / y) (x - y) + y, recorded in three stages when `checkpoints`.
template <class T>
T staged(const T& x, const T& y, bool checkpoints) {
    T a = x * y + x / y;
    if (checkpoints) CQIV_CheckPoint();
    T b = a * (x - y);
    if (checkpoints) CQIV_CheckPoint();
    return b + y;
}

// df/dx and df/dy of f above.
double dfdx(double x, double y) { return (y + 1 / y) * (x - y) + (x * y + x / y); }
double dfdy(double x, double y) { return (x - x / (y * y)) * (x - y) - (x * y + x / y) + 1; }

// Slots of the two inputs and the output of a recording.
struct Slots {
    uint64_t x = 0, y = 0, z = 0;
};

Slots recordStaged(KernelSet& kernels, bool checkpoints) {
    kernels.startRecording();
    ADouble x(kX[0]), y(kY[0]);
    x.markAsInput("x");
    y.markAsInput("y");
    ADouble z = staged(x, y, checkpoints);
    z.markAsOutput("z");
    const Slots s{x.slot(), y.slot(), z.slot()};
    kernels.stopRecording();
    return s;
}

// One batch: values of f and both derivatives, lane by lane.
struct Batch {
    std::array<double, 4> z, dx, dy;
};

void setInputs(WorkSpace& w, const Slots& s, const std::array<double, 4>& x, const std::array<double, 4>& y) {
    for (int l = 0; l < 4; ++l) {
        w.values[s.x].lane[l] = x[l];
        w.values[s.y].lane[l] = y[l];
    }
}

// Zeroes the adjoints and seeds the output, as an evaluation does before each reverse run.
void seed(WorkSpace& w, const Slots& s) {
    for (auto& slot : w.adjoints) slot = {};
    for (int l = 0; l < 4; ++l) w.adjoints[s.z].lane[l] = 1.0;
}

Batch readBatch(const WorkSpace& w, const Slots& s) {
    Batch b;
    for (int l = 0; l < 4; ++l) {
        b.z[l] = w.values[s.z].lane[l];
        b.dx[l] = w.adjoints[s.x].lane[l];
        b.dy[l] = w.adjoints[s.y].lane[l];
    }
    return b;
}

Batch runDirect(const KernelSet& kernels, WorkSpace& w, const Slots& s, const std::array<double, 4>& x,
                const std::array<double, 4>& y) {
    setInputs(w, s, x, y);
    kernels.forward(w, 0, -1);
    seed(w, s);
    kernels.reverse(w, 0, -1);
    return readBatch(w, s);
}

void expectStaged(const Batch& b, const std::array<double, 4>& x, const std::array<double, 4>& y) {
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(bits(b.z[l]), bits(staged(x[l], y[l], false))) << "lane " << l;
        EXPECT_NEAR(b.dx[l], dfdx(x[l], y[l]), 1e-13 * (1 + std::abs(dfdx(x[l], y[l])))) << "lane " << l;
        EXPECT_NEAR(b.dy[l], dfdy(x[l], y[l]), 1e-13 * (1 + std::abs(dfdy(x[l], y[l])))) << "lane " << l;
    }
}

void expectSameLanes(const Batch& a, const Batch& b) {
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(bits(a.z[l]), bits(b.z[l])) << "lane " << l;
        EXPECT_EQ(bits(a.dx[l]), bits(b.dx[l])) << "lane " << l;
        EXPECT_EQ(bits(a.dy[l]), bits(b.dy[l])) << "lane " << l;
    }
}

TEST(KernelSet, RecordsStopsAndRunsForwardAndReverse) {
    QIVO_REQUIRE_CPU(false);
    auto kernels = std::make_shared<KernelSet>();
    const Slots s = recordStaged(*kernels, false);
    // The stop ended the thread's recording and released it.
    EXPECT_FALSE(QIVO_idouble_is_recording);
    EXPECT_EQ(CQIV_GetTopKernelBlock(), nullptr);
    EXPECT_FALSE(kernels->recording);
    EXPECT_GE(kernels->numCodeBlocks, 1u);
    EXPECT_EQ(kernels->forwardFunctions.size(), kernels->numCodeBlocks);
    EXPECT_GT(kernels->codeSizeForward, 0u);
    EXPECT_GT(kernels->workArraySize, int64_t(s.z));
    EXPECT_LE(kernels->startOp, kernels->endOp);
    EXPECT_GT(kernels->numOps, 0u);
    EXPECT_EQ(kernels->forwardOpCounters[qivo::QIVO_STAT_MULT] > 0, true);

    auto w = kernels->createWorkSpace();
    expectStaged(runDirect(*kernels, *w, s, kX, kY), kX, kY);
}

TEST(KernelSet, NamesInputsAndOutputsInANewRegistryAtEveryStop) {
    QIVO_REQUIRE_CPU(false);
    KernelSet kernels;
    const Slots s = recordStaged(kernels, false);
    ASSERT_TRUE(kernels.argRegistry);
    const auto& r = *kernels.argRegistry;
    using In = qivo::VarID<true>;
    using Out = qivo::VarID<false>;
    ASSERT_EQ(r.inputs.size(), 2u);
    EXPECT_EQ(r.inputs.at(In{"x", 1, -1, -1, -1}).slot, s.x);
    EXPECT_EQ(r.inputs.at(In{"y", 1, -1, -1, -1}).slot, s.y);
    // Inputs are marked with derivatives, so they are diff variables as well.
    EXPECT_EQ(r.diffVariables.size(), 2u);
    ASSERT_EQ(r.outputs.size(), 1u);
    EXPECT_EQ(r.outputs.at(Out{"z", 1, -1, -1, -1}).slot, s.z);

    const auto w = kernels.createWorkSpace();
    const auto first = kernels.argRegistry;
    recordStaged(kernels, false);
    EXPECT_NE(kernels.argRegistry, first);
    EXPECT_EQ(w->argRegistry, first);
}

// Checkpoints cut the kernel into stages; the runs follow the stage rules and give the
// lanes of the unstaged kernel bit for bit, also on further reverse runs, which rebuild
// the last stage from its checkpoint.
TEST(KernelSet, StagedRecordingsGiveTheSameValuesAndDerivatives) {
    QIVO_REQUIRE_CPU(false);
    KernelSet whole, cut;
    const Slots sw = recordStaged(whole, false);
    const Slots sc = recordStaged(cut, true);
    EXPECT_EQ(whole.numCheckPoints, 0u);
    EXPECT_TRUE(whole.checkPointCodeBlocks.empty());
    EXPECT_EQ(whole.topBlock->first, -1);
    EXPECT_EQ(whole.topBlock->last, 0);
    ASSERT_EQ(cut.numCheckPoints, 2u);
    EXPECT_EQ(cut.checkPointCodeBlocks.size(), 2u);
    EXPECT_EQ(cut.topBlock->last, 2);
    EXPECT_GT(cut.checkPointSize, 0u);
    EXPECT_EQ(cut.checkPointVarCounts[0] + cut.checkPointVarCounts[1], cut.checkPointSize);

    auto ww = whole.createWorkSpace();
    auto wc = cut.createWorkSpace();
    const Batch expected = runDirect(whole, *ww, sw, kX, kY);
    expectStaged(expected, kX, kY);
    expectSameLanes(runDirect(cut, *wc, sc, kX, kY), expected);
    // A second reverse run after the same forward run.
    seed(*wc, sc);
    cut.reverse(*wc, 0, -1);
    EXPECT_EQ(wc->reverseCount, 2);
    expectSameLanes(readBatch(*wc, sc), expected);
}

// A work space of other sizes than the kernels' (made before the kernel set was recorded
// again, or for another kernel set) is refused by every run: the kernels would write
// beyond its arrays. Nothing of it is written, and a work space made now runs.
TEST(KernelSet, RunsRefuseAWorkSpaceMadeForOtherKernels) {
    QIVO_REQUIRE_CPU(false);
    KernelSet small, staged;
    recordStaged(small, false);
    recordStaged(staged, true);
    KernelSet again;
    recordStaged(again, false);
    const auto before = again.createWorkSpace();
    // Recorded again: more variables live at once, and checkpoints.
    again.startRecording();
    {
        ADouble x(kX[0]), y(kY[0]);
        x.markAsInput();
        y.markAsInput();
        std::vector<ADouble> kept;
        for (int k = 0; k < 40; ++k) kept.push_back(x * ADouble(k + 1.0) + y);
        CQIV_CheckPoint();
        ADouble z = y;
        for (const ADouble& v : kept) z = z + v;
        z.markAsOutput();
    }
    again.stopRecording();

    struct Case {
        const char* name;
        const KernelSet& kernels;
        std::shared_ptr<WorkSpace> space;
    };
    const Case cases[] = {
        {"made before the kernel set was recorded again", again, before},
        {"of a kernel set without checkpoints, for one with them", staged, small.createWorkSpace()},
        {"of a kernel set with checkpoints, for one without", small, staged.createWorkSpace()},
        {"of a larger kernel set", small, again.createWorkSpace()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto values = c.space->values;
        EXPECT_FALSE(c.kernels.fits(*c.space));
        EXPECT_THROW(c.kernels.forward(*c.space, 0, -1), std::invalid_argument);
        EXPECT_THROW(c.kernels.reverse(*c.space, 0, -1), std::invalid_argument);
        EXPECT_EQ(std::memcmp(values.data(), c.space->values.data(), values.size() * sizeof values[0]), 0);
        const auto fresh = c.kernels.createWorkSpace();
        EXPECT_TRUE(c.kernels.fits(*fresh));
        EXPECT_NO_THROW(c.kernels.forward(*fresh, 0, -1));
        EXPECT_NO_THROW(c.kernels.reverse(*fresh, 0, -1));
    }
}

TEST(KernelSet, RunsThroughTheComputeBlockTree) {
    QIVO_REQUIRE_CPU(false);
    auto kernels = std::make_shared<KernelSet>();
    const Slots s = recordStaged(*kernels, true);
    const ComputeBlock& top = *kernels->topBlock;
    EXPECT_EQ(top.kind, ComputeBlock::Sequential);
    EXPECT_EQ(top.name, "Sequential");
    EXPECT_TRUE(top.children.empty());

    ComputeBlockRunner runner({}, kernels, kernels->createWorkSpace());
    EXPECT_EQ(runner.stateSlots.size(), 3u);
    WorkSpace& w = *runner.workSpace;
    setInputs(w, s, kY, kX);
    runner.runForward(runner.options, runner.topBlock);
    seed(w, s);
    runner.runReverse(runner.options, runner.topBlock);
    expectStaged(readBatch(w, s), kY, kX);
}

// Each thread has its own work space; the kernel set is shared read-only.
TEST(KernelSet, RunsOnTwoThreadsAtOnce) {
    QIVO_REQUIRE_CPU(false);
    auto kernels = std::make_shared<KernelSet>();
    const Slots s = recordStaged(*kernels, true);
    auto work = [&](double shift) {
        auto w = kernels->createWorkSpace();
        std::array<double, 4> x = kX, y = kY;
        for (double& v : x) v += shift;
        Batch expected;
        for (int i = 0; i < 2000; ++i) {
            const Batch b = runDirect(*kernels, *w, s, x, y);
            if (i == 0) expected = b;
            for (int l = 0; l < 4; ++l)
                if (bits(b.z[l]) != bits(expected.z[l]) || bits(b.dx[l]) != bits(expected.dx[l])) return false;
        }
        expectStaged(expected, x, y);
        return true;
    };
    KernelSet::Evaluation evaluation(*kernels);
    auto other = std::async(std::launch::async, work, 0.25);
    EXPECT_TRUE(work(-0.5));
    EXPECT_TRUE(other.get());
}

// A recording in many small code blocks (option slots are set at every start) runs as
// one in a single block does.
TEST(KernelSet, ReplaysItsOptionsAtEveryStart) {
    QIVO_REQUIRE_CPU(false);
    KernelSet one, many;
    many.options.push_back({qivo::CodeBlockSize, 16384});
    double recorded = 0;
    auto record = [&](KernelSet& kernels) {
        kernels.startRecording();
        ADouble x(kX[0]), y(kY[0]);
        x.markAsInput();
        y.markAsInput();
        ADouble z = x * x;
        for (int i = 0; i < 1500; ++i) z += (x - z) * y * ADouble(1e-3);
        z.markAsOutput();
        recorded = z.value();
        const Slots s{x.slot(), y.slot(), z.slot()};
        kernels.stopRecording();
        return s;
    };
    const Slots s1 = record(one), sm = record(many);
    EXPECT_EQ(one.numCodeBlocks, 1u);
    EXPECT_GT(many.numCodeBlocks, 3u);
    auto w1 = one.createWorkSpace();
    auto wm = many.createWorkSpace();
    const Batch expected = runDirect(one, *w1, s1, kX, kY);
    EXPECT_EQ(bits(expected.z[0]), bits(recorded));
    expectSameLanes(runDirect(many, *wm, sm, kX, kY), expected);
}

TEST(KernelSet, RefusesToStartOrStopOutOfTurn) {
    KernelSet first, second;
    EXPECT_THROW(
        {
            try {
                first.stopRecording();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "QIVO:Attempt to stop recording while not recording");
                throw;
            }
        },
        std::runtime_error);
    first.startRecording();
    ADouble x(2.0);
    x.markAsInput();
    auto expectRefusal = [](auto action, const char* text) {
        try {
            action();
            ADD_FAILURE() << "no refusal: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    expectRefusal([&] { second.startRecording(); }, "QIVO:Attempt to start recording while already recording");
    expectRefusal([&] { first.startRecording(); }, "QIVO:Attempt to start recording while already recording");
    expectRefusal([&] { second.stopRecording(); }, "QIVO:Attempt to stop recording while another instance is recording");
    {
        // Inside a pause (user code called from the recording), which the recording outlasts.
        qivo::RecordingPause pause;
        expectRefusal([&] { first.stopRecording(); }, "QIVO:Attempt to stop recording while not recording");
        expectRefusal([&] { first.startRecording(); }, "QIVO:Attempt to start recording while already recording");
    }
    // The first recording is intact.
    EXPECT_TRUE(first.recording);
    EXPECT_FALSE(second.recording);
    ADouble z = x * x;
    z.markAsOutput();
    first.stopRecording();
    EXPECT_EQ(first.argRegistry->outputs.size(), 0u);
    EXPECT_GE(first.numCodeBlocks, 1u);
}

// The thread's recording as the flat API leaves it at the stop: switched off (the kernel set
// keeps it and stops it once it is on again), ended, or replaced by a recording of the
// caller's own. The last two are gone: the stop reports the failure, compiles nothing, and
// the kernel set records again afterwards.
TEST(KernelSet, AStopCompilesOnlyItsOwnRecordingWhileItIsOn) {
    struct Case {
        const char* name;
        void (*disturb)();
        void (*restore)();
        const char* refusal;
        bool gone;
    };
    const Case cases[] = {
        {"switched off", [] { CQIV_SwitchRecordingFlag(false); }, [] { CQIV_SwitchRecordingFlag(true); },
         "QIVO:Attempt to stop recording while not recording", false},
        {"ended", [] { CQIV_ReleaseRecordingContext(); }, [] {},
         "QIVO:Recording failed: the thread's recording was ended or replaced before the stop", true},
        {"replaced",
         [] {
             CQIV_ResetOptions();
             CQIV_Init(KernelSet::kDefaultInitFlags, 4);
             CQIV_StartRecording();
         },
         [] {
             CQIV_RecordingOff();
             CQIV_ReleaseRecordingContext();
         },
         "QIVO:Recording failed: the thread's recording was ended or replaced before the stop", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelSet kernels;
        // An earlier recording's kernels, which a stop that compiles nothing must not leave runnable.
        recordStaged(kernels, false);
        kernels.startRecording();
        Slots s;
        {
            ADouble x(kX[0]), y(kY[0]);
            x.markAsInput("x");
            y.markAsInput("y");
            ADouble z = staged(x, y, false);
            z.markAsOutput("z");
            s = {x.slot(), y.slot(), z.slot()};
        }
        c.disturb();
        try {
            kernels.stopRecording();
            ADD_FAILURE() << "stop accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.refusal);
        }
        EXPECT_EQ(kernels.recording, !c.gone);
        c.restore();
        if (c.gone) {
            EXPECT_EQ(kernels.numCodeBlocks, 0u);
            s = recordStaged(kernels, false);
        } else {
            kernels.stopRecording();
        }
        EXPECT_FALSE(QIVO_idouble_is_recording);
        auto w = kernels.createWorkSpace();
        expectStaged(runDirect(kernels, *w, s, kX, kY), kX, kY);
    }
}

// A kernel set freed on another thread than its recording's cannot stop that recording; the
// recording thread gives it up at its next start instead of staying busy for good.
TEST(KernelSet, ARecordingWhoseKernelSetIsFreedElsewhereIsGivenUpAtTheNextStart) {
    auto first = std::make_unique<KernelSet>();
    first->startRecording();
    {
        ADouble x(2.0);
        x.markAsInput();
        ADouble y = x * x;
        testing::internal::CaptureStdout();
        std::thread([&] { first.reset(); }).join();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "QIVO:Recording not stopped before destruction\n");
        EXPECT_TRUE(QIVO_idouble_is_recording);
    }
    KernelSet second;
    const Slots s = recordStaged(second, false);
    EXPECT_FALSE(QIVO_idouble_is_recording);
    auto w = second.createWorkSpace();
    expectStaged(runDirect(second, *w, s, kX, kY), kX, kY);
}

// Evaluations and recordings of one kernel set exclude each other.
TEST(KernelSet, EvaluationsAndRecordingsExcludeEachOther) {
    KernelSet kernels;
    {
        KernelSet::Evaluation a(kernels), b(kernels);
        try {
            kernels.startRecording();
            ADD_FAILURE() << "started while evaluated";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "QIVO:Attempt to start recording while the kernel set is being evaluated");
        }
        EXPECT_FALSE(QIVO_idouble_is_recording);
    }
    kernels.startRecording();
    try {
        KernelSet::Evaluation c(kernels);
        ADD_FAILURE() << "evaluated while recording";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "QIVO:Cannot evaluate while recording is active. Please stop recording first.");
    }
    kernels.stopRecording();
    KernelSet::Evaluation d(kernels);
}

TEST(KernelSet, KeepsTheExternalFunctionObjectsOfItsRecording) {
    struct Counted : qivo::ConstStateExtFunc {};
    qivo::pendingExtFunctions.push_back(std::make_shared<Counted>());
    KernelSet kernels;
    kernels.startRecording();
    EXPECT_TRUE(qivo::pendingExtFunctions.empty());
    auto object = std::make_shared<Counted>();
    qivo::pendingExtFunctions.push_back(object);
    kernels.stopRecording();
    ASSERT_EQ(kernels.extFunctions.size(), 1u);
    EXPECT_EQ(kernels.extFunctions[0], object);
    // The list keeps its entries until the next start.
    EXPECT_EQ(qivo::pendingExtFunctions.size(), 1u);
    // Every thread has a list of its own.
    std::thread([] { EXPECT_TRUE(qivo::pendingExtFunctions.empty()); }).join();
    qivo::pendingExtFunctions.clear();
    EXPECT_EQ(object.use_count(), 2);
}

TEST(KernelSet, DestroyedWhileRecordingStopsFirst) {
    {
        KernelSet kernels;
        kernels.startRecording();
        ADouble x(1.0);
        x.markAsInput();
        testing::internal::CaptureStdout();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(QIVO_idouble_is_recording);
    EXPECT_EQ(CQIV_RecordingStartAt(), 0u);
}

// The last reference dropped on another thread: that thread cannot stop the recording,
// says so, and the recording thread's block addresses stay valid until it ends.
TEST(KernelSet, DestroyedOnAnotherThreadLeavesTheRecordingThreadSound) {
    auto kernels = std::make_shared<KernelSet>();
    std::promise<void> started, dropped;
    std::thread recorder([&] {
        kernels->startRecording();
        started.set_value();
        dropped.get_future().wait();
        EXPECT_TRUE(QIVO_idouble_is_recording);
        auto* top = static_cast<std::shared_ptr<ComputeBlock>*>(CQIV_GetTopKernelBlock());
        auto* current = static_cast<std::shared_ptr<ComputeBlock>*>(CQIV_GetCurrentKernelBlock());
        ASSERT_TRUE(top && current);
        EXPECT_EQ((*top)->name, "Sequential");
        EXPECT_EQ(*current, *top);
        CQIV_ReleaseRecordingContext();
        // The thread records again, into a new kernel set.
        KernelSet next;
        next.startRecording();
        next.stopRecording();
    });
    started.get_future().wait();
    testing::internal::CaptureStdout();
    kernels.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "QIVO:Recording not stopped before destruction\n");
    dropped.set_value();
    recorder.join();
}

// Every record-and-destroy cycle, and every re-recording of one kernel set, gives back
// all the memory it mapped, with compression off and on. (Compression threads would keep
// a varying number of cached stacks mapped: the recording thread compresses.)
class ReleasesItsCodeMemory : public ::testing::TestWithParam<bool> {};

TEST_P(ReleasesItsCodeMemory, AfterEveryCycle) {
    QIVO_REQUIRE_CPU(false);
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer maps memory of its own while the mappings are counted";
#endif
    auto cycle = [](KernelSet& kernels) {
        kernels.options.assign({{qivo::CompressInThreads, GetParam()}, {qivo::MaxCompressionThreads, 0}});
        const Slots s = recordStaged(kernels, true);
        auto w = kernels.createWorkSpace();
        expectStaged(runDirect(kernels, *w, s, kX, kY), kX, kY);
    };
    for (int i = 0; i < 3; ++i) {
        KernelSet warmUp;
        cycle(warmUp);
    }
    const std::size_t before = mappingCount();
    for (int i = 0; i < 20; ++i) {
        KernelSet kernels;
        cycle(kernels);
    }
    EXPECT_EQ(mappingCount(), before);
    {
        KernelSet kernels;
        // Two cycles before counting: from the second on, each stop releases the previous
        // recording's check areas before taking new ones, and the mappings lie alike.
        cycle(kernels);
        cycle(kernels);
        const std::size_t once = mappingCount();
        for (int i = 0; i < 20; ++i) cycle(kernels);
        EXPECT_EQ(mappingCount(), once);
    }
    // The thread keeps the code the last recording replaced for its next recording, and
    // releases it at that recording's stop when it needs none of it.
    {
        KernelSet fresh;
        cycle(fresh);
    }
    EXPECT_EQ(mappingCount(), before);
}
INSTANTIATE_TEST_SUITE_P(KernelSet, ReleasesItsCodeMemory, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Compressed" : "Plain"; });


// z = x, then `steps` times z = z * y + x: the more steps, the more code.
Slots recordChain(KernelSet& kernels, int steps, int32_t blockSize, bool compress = false) {
    kernels.options.assign({{qivo::CompressInThreads, compress}, {qivo::CodeBlockSize, uint64_t(blockSize)}});
    kernels.startRecording();
    ADouble x(kX[0]), y(0.5);
    x.markAsInput("x");
    y.markAsInput("y");
    ADouble z = x;
    for (int i = 0; i < steps; ++i) z = z * y + x;
    z.markAsOutput("z");
    const Slots s{x.slot(), y.slot(), z.slot()};
    kernels.stopRecording();
    return s;
}

// A kernel set that records again rewrites the code memory of its previous recording.
// Whatever the number and sizes of the new blocks, compressed or not, its kernels then
// hold exactly the mapped bytes that a new kernel set places for the same recording (the
// zeros after the code included), and compute the same.
class RecordingAgain : public ::testing::TestWithParam<bool> {};

TEST_P(RecordingAgain, PlacesWhatANewKernelSetPlaces) {
    QIVO_REQUIRE_CPU(false);
    const bool compress = GetParam();
    // Several blocks, more and larger ones, one small one, several again.
    const std::pair<int, int32_t> programs[] = {{3000, 16384}, {9000, 32768}, {40, 1 << 20}, {3000, 16384}};
    const std::array<double, 4> y = {0.5, -0.25, 0.75, 0.125};
    KernelSet again;
    for (const auto& [steps, blockSize] : programs) {
        const Slots s = recordChain(again, steps, blockSize, compress);
        KernelSet fresh;
        EXPECT_EQ(recordChain(fresh, steps, blockSize, compress).z, s.z);
        ASSERT_EQ(again.numCodeBlocks, fresh.numCodeBlocks) << steps << " steps";
        EXPECT_GT(again.numCodeBlocks, steps > 1000 ? 1u : 0u);
        EXPECT_EQ(again.forwardBlockSizes, fresh.forwardBlockSizes);
        EXPECT_EQ(again.reverseBlockSizes, fresh.reverseBlockSizes);
        for (uint64_t i = 0; i < again.numCodeBlocks; ++i) {
            EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(again.forwardFunctions[i]),
                                  reinterpret_cast<const void*>(fresh.forwardFunctions[i]), fresh.forwardBlockSizes[i]),
                      0)
                << "forward block " << i << " of " << steps << " steps";
            EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(again.reverseFunctions[i]),
                                  reinterpret_cast<const void*>(fresh.reverseFunctions[i]), fresh.reverseBlockSizes[i]),
                      0)
                << "reverse block " << i << " of " << steps << " steps";
        }
        auto w = again.createWorkSpace();
        auto v = fresh.createWorkSpace();
        expectSameLanes(runDirect(again, *w, s, kX, y), runDirect(fresh, *v, s, kX, y));
    }
}
INSTANTIATE_TEST_SUITE_P(KernelSet, RecordingAgain, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Compressed" : "Plain"; });

// A recording places its blocks into the code that the thread's previous recording of
// the kernel set replaced: the third recording of one program runs where the first did.
TEST(KernelSet, RecordingAgainRewritesTheCodeMemoryOfTheRecordingBefore) {
    QIVO_REQUIRE_CPU(false);
    KernelSet kernels;
    auto functions = [&] {
        std::set<uintptr_t> f;
        for (uint64_t i = 0; i < kernels.numCodeBlocks; ++i) {
            f.insert(reinterpret_cast<uintptr_t>(kernels.forwardFunctions[i]));
            f.insert(reinterpret_cast<uintptr_t>(kernels.reverseFunctions[i]));
        }
        return f;
    };
    std::vector<std::set<uintptr_t>> recorded;
    for (int i = 0; i < 3; ++i) {
        recordChain(kernels, 3000, 16384);
        recorded.push_back(functions());
    }
    EXPECT_GT(kernels.numCodeBlocks, 2u);
    EXPECT_EQ(recorded[2], recorded[0]);
}

TEST(KernelSet, StatisticsOfANewKernelSetAreZeros) {
    const KernelSet kernels;
    std::ostringstream out;
    kernels.printStatistics(out, "> ");
    EXPECT_EQ(out.str(),
              ">  Compile time      : 0\n"
              ">  Code size forward : 0\n"
              ">  Code size reverse : 0\n"
              ">  Work array size   : 0\n"
              ">  Stack size        : 0\n"
              ">  Const data size   : 0\n"
              ">  CheckPoint size   : 0\n"
              ">  Func + WS mem use : 0 bytes\n"
              ">  Num code blocks   : 0 0\n"
              ">  Num Inputs        : 0\n"
              ">  Num Outputs       : 0\n"
              ">  Num Rn Variables  : 0\n"
              ">  Num Diff Variables: 0\n"
              ">  Num Constants     : 0\n"
              ">  Num Map Registred : 0\n"
              ">  Num Map Free      : 0\n"
              ">  Num Ops           : 0\n");
    std::ostringstream counters;
    qivo::printOpCounters(counters, "#", "Forward", kernels.forwardOpCounters);
    EXPECT_EQ(counters.str(), "");
}

TEST(KernelSet, StatisticsDescribeTheRecording) {
    QIVO_REQUIRE_CPU(false);
    KernelSet kernels;
    recordStaged(kernels, true);
    std::ostringstream out;
    kernels.printStatistics(out, "");
    const uint64_t memory = 32 * (kernels.checkPointSize + uint64_t(kernels.stackSize) + 2 * uint64_t(kernels.workArraySize)) +
                            kernels.codeSizeReverse + kernels.codeSizeForward + 8 * kernels.constants.size();
    const std::string text = out.str();
    auto expectLine = [&](const std::string& line) { EXPECT_NE(text.find(line + "\n"), std::string::npos) << line; };
    expectLine(" Code size forward : " + std::to_string(kernels.codeSizeForward));
    expectLine(" Work array size   : " + std::to_string(kernels.workArraySize));
    expectLine(" Const data size   : " + std::to_string(kernels.constants.size()));
    expectLine(" CheckPoint size   : " + std::to_string(kernels.checkPointSize));
    expectLine(" Func + WS mem use : " + std::to_string(memory) + " bytes");
    expectLine(" Num code blocks   : " + std::to_string(kernels.numCodeBlocks) + " " + std::to_string(kernels.numCodeBlocks));
    expectLine(" Num Ops           : " + std::to_string(kernels.numOps));
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(kernels.endTime - kernels.startTime).count();
    expectLine(" Compile time      : " + std::to_string(micros));

    qivo::OpCounters counters{};
    counters[qivo::QIVO_STAT_ADD] = 3;
    counters[qivo::QIVO_STAT_MATH_fmod] = 18446744073709551615u;
    std::ostringstream lines;
    qivo::printOpCounters(lines, "#", "Forward", counters);
    EXPECT_EQ(lines.str(),
              "# Forward QIVO_STAT_ADD\t: 3\n"
              "# Forward QIVO_STAT_MATH_fmod\t: 18446744073709551615\n");
}

}  // namespace
