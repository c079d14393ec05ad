// Allocation failures while recording: this executable brings its own operator new, which
// fails the N-th allocation on request (on whichever thread makes it). A small recording
// with checkpoints, block switches and compression is made and stopped once for every N
// up to the number of allocations it makes. Each run either stops with kernels that
// compute exactly what a run without failures computes, or ends in std::bad_alloc or a
// "QIVO:" error; never in a crash, a leak of the thread's recording, or (under the
// sanitizers) a memory error.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>

#include "kernel_set.h"
#include "support/active_double.h"
#include "support/cpu.h"
#include "support/failing_allocations.h"

namespace {

using qivo::test::allocations;
using qivo::test::allocationsBeforeFailure;
using qivo::test::failsNow;
using qivo::test::failuresStick;
using qivo::test::memoryIsBack;

void* allocate(std::size_t bytes) noexcept { return failsNow() ? nullptr : std::malloc(bytes ? bytes : 1); }

void* allocate(std::size_t bytes, std::align_val_t alignment) noexcept {
    if (failsNow()) return nullptr;
    const std::size_t a = std::size_t(alignment);
    return std::aligned_alloc(a, (bytes + a - 1) / a * a + (bytes ? 0 : a));
}

template <class... Alignment>
void* allocateOrThrow(std::size_t bytes, Alignment... alignment) {
    if (void* p = allocate(bytes, alignment...)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocateOrThrow(n); }
void* operator new[](std::size_t n) { return allocateOrThrow(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocateOrThrow(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateOrThrow(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using qivo::KernelSet;
using qivo::test::ADouble;

struct Settings {
    const char* name;
    bool compress;
    uint64_t threads;
    bool keepCompressedOnly;
    int iterations = 8;      // of the recurrence per stage
    uint64_t blockSize = 0;  // 0: the default size
};

void PrintTo(const Settings& s, std::ostream* os) { *os << s.name; }

// Values and both derivatives of the output, lane by lane, or what the stop threw.
struct Outcome {
    bool stopped = false;
    std::string error;
    std::array<double, 4> z{}, dx{}, dy{};
};

struct Slots {
    uint64_t x = 0, y = 0, z = 0;
};

// Three stages of a recurrence, each a run of repeated operations (which the compressor
// outlines) in blocks of their own.
Slots record(KernelSet& kernels, int iterations) {
    kernels.startRecording();
    ADouble x(0.5), y(0.75);
    x.markAsInput();
    y.markAsInput();
    ADouble z = x;
    for (int stage = 0; stage < 3; ++stage) {
        if (stage) CQIV_CheckPoint();
        for (int k = 0; k < iterations; ++k) z = z * y + x / y - z * x;
    }
    z.markAsOutput();
    const Slots s{x.slot(), y.slot(), z.slot()};
    kernels.stopRecording();
    return s;
}

// Records and stops with the N-th allocation failing (none when n is negative), then
// runs the kernels on four lanes.
Outcome recordAndRun(const Settings& settings, int64_t n) {
    KernelSet kernels;
    kernels.options = {{qivo::CompressInThreads, settings.compress},
                       {qivo::MaxCompressionThreads, settings.threads},
                       {qivo::KeepCompressedOnly, settings.keepCompressedOnly},
                       {qivo::VarTableReserve, 16}};
    if (settings.blockSize) kernels.options.push_back({qivo::CodeBlockSize, settings.blockSize});
    Outcome o;
    Slots s;
    allocationsBeforeFailure = n;
    try {
        s = record(kernels, settings.iterations);
        o.stopped = true;
    } catch (const std::bad_alloc& e) {
        o.error = e.what();
    } catch (const std::exception& e) {
        o.error = e.what();
        if (o.error.rfind("QIVO:", 0) != 0) o.error = "unexpected: " + o.error;
    }
    allocationsBeforeFailure = -1;
    if (!o.stopped) return o;
    auto w = kernels.createWorkSpace();
    for (int l = 0; l < 4; ++l) {
        w->values[s.x].lane[l] = 0.3 + 0.1 * l;
        w->values[s.y].lane[l] = 0.9 - 0.2 * l;
    }
    kernels.forward(*w, 0, -1);
    for (auto& slot : w->adjoints) slot = {};
    for (int l = 0; l < 4; ++l) w->adjoints[s.z].lane[l] = 1.0;
    kernels.reverse(*w, 0, -1);
    for (int l = 0; l < 4; ++l) {
        o.z[l] = w->values[s.z].lane[l];
        o.dx[l] = w->adjoints[s.x].lane[l];
        o.dy[l] = w->adjoints[s.y].lane[l];
    }
    return o;
}

uint64_t bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

class AllocationFailures : public testing::TestWithParam<Settings> {};

TEST_P(AllocationFailures, EachFailingAllocationEndsInAnErrorOrInTheSameKernels) {
    QIVO_REQUIRE_CPU(false);
    const Settings& settings = GetParam();
    allocations = 0;
    const Outcome expected = recordAndRun(settings, -1);
    const int64_t total = allocations;
    ASSERT_TRUE(expected.stopped) << expected.error;
    ASSERT_GT(total, 50);
    // The failure messages of the recorders go to standard error.
    testing::internal::CaptureStderr();
    int64_t failed = 0;
    // With threads, which allocation fails where depends on timing anyway: every third
    // one keeps the run short.
    const int64_t step = settings.threads ? 3 : 1;
    for (int64_t n = 0; n < total; n += step) {
        const Outcome o = recordAndRun(settings, n);
        ASSERT_FALSE(QIVO_idouble_is_recording) << "allocation " << n;
        if (!o.stopped) {
            ASSERT_EQ(o.error.rfind("unexpected", 0), std::string::npos) << "allocation " << n << ": " << o.error;
            ++failed;
            continue;
        }
        for (int l = 0; l < 4; ++l) {
            ASSERT_EQ(bits(o.z[l]), bits(expected.z[l])) << "allocation " << n << " lane " << l;
            ASSERT_EQ(bits(o.dx[l]), bits(expected.dx[l])) << "allocation " << n << " lane " << l;
            ASSERT_EQ(bits(o.dy[l]), bits(expected.dy[l])) << "allocation " << n << " lane " << l;
        }
    }
    testing::internal::GetCapturedStderr();
    EXPECT_GT(failed, 0);
    // Afterwards the thread records as before.
    const Outcome again = recordAndRun(settings, -1);
    ASSERT_TRUE(again.stopped) << again.error;
    EXPECT_EQ(bits(again.dx[2]), bits(expected.dx[2]));
}

// A recording that fails when no memory is left for the text of its failure still says
// that it failed, and why in general terms, at its stop.
TEST(AllocationFailures, AFailureWithoutMemoryForItsTextStillSaysWhy) {
    QIVO_REQUIRE_CPU(false);
    KernelSet kernels;
    kernels.startRecording();
    testing::internal::CaptureStderr();
    failuresStick = true;
    allocationsBeforeFailure = 0;
    CQIV_FailRecording("CQIV_Test", "a failure described at length");
    memoryIsBack();
    failuresStick = false;
    testing::internal::GetCapturedStderr();
    const char* failure = CQIV_RecordingFailure();
    ASSERT_NE(failure, nullptr);
    EXPECT_STRNE(failure, "");
    try {
        kernels.stopRecording();
        ADD_FAILURE() << "a failed recording stopped";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("QIVO:Recording failed: ") + failure);
    }
    EXPECT_FALSE(QIVO_idouble_is_recording);
}

INSTANTIATE_TEST_SUITE_P(Compression, AllocationFailures,
                         testing::Values(Settings{"off", false, 0, false}, Settings{"recording thread", true, 0, true},
                                         Settings{"recording thread plain kept", true, 0, false},
                                         Settings{"two threads", true, 2, true},
                                         // Blocks that fill their buffers keep their code in place.
                                         Settings{"off full blocks", false, 0, false, 200, 16384}),
                         [](const testing::TestParamInfo<Settings>& p) {
                             std::string name = p.param.name;
                             for (char& c : name)
                                 if (c == ' ') c = '_';
                             return name;
                         });

}  // namespace
