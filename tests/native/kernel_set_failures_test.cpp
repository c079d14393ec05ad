// A stop whose code memory cannot be mapped or made executable. This executable brings
// its own mmap and mprotect, which fail on request: the core's code memory calls reach
// them, the C library's internal calls do not.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_set.h"
#include "support/active_double.h"
#include "support/cpu.h"

namespace {

// Code mappings that succeed before every later one fails, and protections to
// read-execute that succeed before one fails; -1: none fails. (A recording places its
// blocks as they finish, and the stop maps what could not be placed: a mapping that
// fails once is only tried again later.)
std::atomic<int> mapsBeforeFailure = -1;
std::atomic<int> protectionsBeforeFailure = -1;
// The code memory retries a refused read-write-execute mapping as read-write: that
// retry of the same size fails too.
std::atomic<std::size_t> failedMapBytes = 0;
// Growth of the recording's tables (reserved, not committed, mappings) fails.
std::atomic<bool> failTableGrowth = false;

bool failsNow(std::atomic<int>& before) {
    int n = before.load();
    while (n >= 0 && !before.compare_exchange_weak(n, n - 1)) {}
    return n == 0;
}

bool failsFromNow(std::atomic<int>& before) {
    int n = before.load();
    while (n > 0 && !before.compare_exchange_weak(n, n - 1)) {}
    return n == 0;
}

}  // namespace

extern "C" void* mmap(void* address, std::size_t bytes, int protection, int flags, int fd, off_t offset) {
    if ((protection & PROT_EXEC) && failsFromNow(mapsBeforeFailure)) {
        failedMapBytes = bytes;
        errno = ENOMEM;
        return MAP_FAILED;
    }
    if (((flags & MAP_NORESERVE) && failTableGrowth) || (bytes != 0 && failedMapBytes.exchange(0) == bytes)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return reinterpret_cast<void*>(syscall(SYS_mmap, address, bytes, protection, flags, fd, offset));
}

extern "C" int mprotect(void* address, std::size_t bytes, int protection) {
    if (protection == (PROT_READ | PROT_EXEC) && failsNow(protectionsBeforeFailure)) {
        errno = EACCES;
        return -1;
    }
    return int(syscall(SYS_mprotect, address, bytes, protection));
}

namespace {

using qivo::KernelSet;
using qivo::test::ADouble;

std::size_t mappingCount() {
    std::ifstream maps("/proc/self/maps");
    std::size_t n = 0;
    for (std::string line; std::getline(maps, line);) ++n;
    return n;
}

// z = x * y + x as a recording of `kernels`, stopped.
void record(KernelSet& kernels) {
    kernels.startRecording();
    ADouble x(0.5), y(2.0);
    x.markAsInput();
    y.markAsInput();
    ADouble z = x * y + x;
    z.markAsOutput();
    kernels.stopRecording();
}

// After a failed stop the thread does not record, its recording is released, no code of
// the kernel set remains mapped, and both the thread and the kernel set record again;
// with compression off and on. (Compression threads would keep a varying number of cached
// stacks mapped: the recording thread compresses.)
void expectCleanFailure(int maps, int protections, const char* message, bool compress) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    KernelSet kernels;
    kernels.options.assign({{qivo::CompressInThreads, compress}, {qivo::MaxCompressionThreads, 0}});
    {
        KernelSet warmUp;
        warmUp.options = kernels.options;
        record(warmUp);
    }
    const std::size_t before = mappingCount();
    mapsBeforeFailure = maps;
    protectionsBeforeFailure = protections;
    try {
        record(kernels);
        ADD_FAILURE() << "the stop did not fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), message);
    }
    mapsBeforeFailure = protectionsBeforeFailure = -1;
    EXPECT_FALSE(QIVO_idouble_is_recording);
    EXPECT_EQ(CQIV_RecordingStartAt(), 0u);
    EXPECT_FALSE(kernels.recording);
    EXPECT_EQ(kernels.numCodeBlocks, 0u);
    EXPECT_TRUE(kernels.forwardFunctions.empty() && kernels.reverseFunctions.empty());
    EXPECT_EQ(mappingCount(), before);

    record(kernels);
    EXPECT_GE(kernels.numCodeBlocks, 1u);
    auto w = kernels.createWorkSpace();
    kernels.forward(*w, 0, -1);
}

void expectCleanFailure(int maps, int protections, const char* message) {
    for (const bool compress : {false, true}) expectCleanFailure(maps, protections, message, compress);
}

TEST(KernelSetFailures, AForwardBlockThatCannotBeMapped) {
    QIVO_REQUIRE_CPU(false);
    expectCleanFailure(0, -1, "QIVO:Failed to allocate memory for code blocks");
}

// The forward block was placed already: it is released again.
TEST(KernelSetFailures, AReverseBlockThatCannotBeMapped) {
    QIVO_REQUIRE_CPU(false);
    expectCleanFailure(1, -1, "QIVO:Failed to allocate memory for code blocks");
}

// A failed protection has unmapped its block already: the kernel set never keeps it,
// so it is neither called nor released a second time.
TEST(KernelSetFailures, ABlockThatCannotBeMadeExecutable) {
    QIVO_REQUIRE_CPU(false);
    testing::internal::CaptureStderr();
    expectCleanFailure(-1, 1, "QIVO:Failed to protect memory for code blocks");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("mprotect failed"), std::string::npos);
}

// A recording whose variable table could not grow is incomplete: the stop refuses to
// compile it, and the thread is free to record again.
TEST(KernelSetFailures, ARecordingThatFailedIsNotCompiled) {
    KernelSet kernels;
    kernels.options.push_back({qivo::VarTableReserve, 8});
    kernels.startRecording();
    ADouble x(0.5);
    x.markAsInput();
    std::vector<double> cells(64);
    testing::internal::CaptureStderr();
    failTableGrowth = true;
    for (double& cell : cells) CQIV_iVarAdd(x.address(), x.address(), &cell, false, false);
    failTableGrowth = false;
    testing::internal::GetCapturedStderr();
    ASSERT_NE(CQIV_RecordingFailure(), nullptr);
    try {
        kernels.stopRecording();
        ADD_FAILURE() << "a failed recording was compiled";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("QIVO:Recording failed: CQIV_iVarAdd: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(QIVO_idouble_is_recording);
    EXPECT_EQ(CQIV_RecordingStartAt(), 0u);
    EXPECT_EQ(kernels.numCodeBlocks, 0u);
    kernels.options.clear();
    record(kernels);
    EXPECT_GE(kernels.numCodeBlocks, 1u);
}

// A caller that finds misuse where it cannot throw fails the recording with its own
// message, even while the recording is paused: nothing more is recorded and the stop
// reports it.
TEST(KernelSetFailures, ARecordingFailedByItsCallerReportsTheCallersMessage) {
    KernelSet kernels;
    kernels.startRecording();
    ADouble x(0.5);
    x.markAsInput();
    testing::internal::CaptureStderr();
    CQIV_SwitchRecordingFlag(false);
    CQIV_FailRecording("Caller", "what went wrong");
    CQIV_SwitchRecordingFlag(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "QIVO:Caller failed: what went wrong\n");
    ASSERT_NE(CQIV_RecordingFailure(), nullptr);
    EXPECT_STREQ(CQIV_RecordingFailure(), "Caller: what went wrong");
    try {
        kernels.stopRecording();
        ADD_FAILURE() << "a failed recording was compiled";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "QIVO:Recording failed: Caller: what went wrong");
    }
    EXPECT_FALSE(QIVO_idouble_is_recording);
}

}  // namespace
