#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/recording/code_memory.h"
#include "qivo.h"

TEST(CodeMemory, RoundsToPages) {
    const uint64_t page = uint64_t(getpagesize());
    EXPECT_EQ(CQIV_OSUtilsGetMemInfo()->pageSize, page);
    EXPECT_EQ(CQIV_OSUtilsGetMemInfo()->filled, 1);
    EXPECT_EQ(CQIV_MemRoundToBlockSize(0), 0u);
    EXPECT_EQ(CQIV_MemRoundToBlockSize(1), page);
    EXPECT_EQ(CQIV_MemRoundToBlockSize(page), page);
    EXPECT_EQ(CQIV_MemRoundToBlockSize(page + 1), 2 * page);
}

TEST(CodeMemory, MapWriteProtectRunRelease) {
    const uint64_t n = CQIV_MemRoundToBlockSize(1);
    auto* p = static_cast<uint8_t*>(CQIV_AllocMem(n));
    ASSERT_NE(p, nullptr);
    const uint8_t code[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 42; ret
    std::memcpy(p, code, sizeof code);
    ASSERT_EQ(CQIV_ProtectMem(p, n), 0);
    EXPECT_EQ(reinterpret_cast<int (*)()>(p)(), 42);
    EXPECT_EQ(CQIV_ReleaseMem(p, n), 0);
}

// Protected code memory taken over for new code: writable again, resized either way with
// its first bytes kept and any added pages zero, and runnable once protected again.
TEST(CodeMemory, ReuseKeepsTheFirstBytesAndZeroesAddedPages) {
    const uint64_t page = CQIV_MemRoundToBlockSize(1);
    uint64_t bytes = 2 * page;
    auto* p = static_cast<uint8_t*>(CQIV_AllocMem(bytes));
    ASSERT_NE(p, nullptr);
    const uint8_t code[] = {0xB8, 0x00, 0x00, 0x00, 0x00, 0xC3};  // mov eax, imm32; ret
    std::memcpy(p, code, sizeof code);
    std::memset(p + page, 0xCC, page);
    ASSERT_EQ(CQIV_ProtectMem(p, bytes), 0);
    int result = 0;
    for (const uint64_t pages : {2, 5, 1}) {
        auto* q = static_cast<uint8_t*>(CQIV_ReuseMem(p, bytes, pages * page));
        ASSERT_NE(q, nullptr) << pages << " pages";
        EXPECT_EQ(q[0], 0xB8);
        EXPECT_EQ(q[1], uint8_t(result));
        if (pages > 1) {
            EXPECT_EQ(q[page], 0xCC);
        }
        for (uint64_t i = bytes; i < pages * page; ++i) ASSERT_EQ(q[i], 0) << "byte " << i;
        result += 7;
        q[1] = uint8_t(result);
        ASSERT_EQ(CQIV_ProtectMem(q, pages * page), 0);
        EXPECT_EQ(reinterpret_cast<int (*)()>(q)(), result);
        p = q;
        bytes = pages * page;
    }
    EXPECT_EQ(CQIV_ReleaseMem(p, bytes), 0);
}

// Code copies of every size class, to destinations of every alignment: each byte as in
// the source, and nothing written on either side.
class CodeCopy : public testing::TestWithParam<std::size_t> {};

TEST_P(CodeCopy, CopiesExactlyTheBytesGiven) {
    const std::size_t bytes = GetParam();
    std::vector<uint8_t> source(bytes);
    for (std::size_t i = 0; i < bytes; ++i) source[i] = uint8_t(i * 131 + i / 251);
    for (std::size_t offset = 0; offset < 17; ++offset) {
        std::vector<uint8_t> area(bytes + 64, 0xEE);
        qivo::copyCode(area.data() + offset, source.data(), bytes);
        for (std::size_t i = 0; i < offset; ++i) ASSERT_EQ(area[i], 0xEE) << "offset " << offset << " byte " << i;
        ASSERT_EQ(std::memcmp(area.data() + offset, source.data(), bytes), 0) << "offset " << offset;
        for (std::size_t i = offset + bytes; i < area.size(); ++i)
            ASSERT_EQ(area[i], 0xEE) << "offset " << offset << " byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CodeCopy,
                         testing::Values(1, 15, 16, 17, 4095, (64 << 10) - 1, 64 << 10, (64 << 10) + 1, (64 << 10) + 16,
                                         300007));

// A large block copied to an odd address runs to its end as soon as it is protected, on
// another thread as well.
TEST(CodeMemory, LargeCopiedCodeRunsComplete) {
    constexpr std::size_t kNops = 200003;
    std::vector<uint8_t> code(kNops, 0x90);  // nop
    for (uint8_t b : {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3}) code.push_back(b);  // mov eax, 42; ret
    const uint64_t bytes = CQIV_MemRoundToBlockSize(code.size() + 3);
    auto* p = static_cast<uint8_t*>(CQIV_AllocMem(bytes));
    ASSERT_NE(p, nullptr);
    qivo::copyCode(p + 3, code.data(), code.size());
    ASSERT_EQ(CQIV_ProtectMem(p, bytes), 0);
    int result = 0;
    std::thread other([&] { result = reinterpret_cast<int (*)()>(p + 3)(); });
    other.join();
    EXPECT_EQ(result, 42);
    EXPECT_EQ(reinterpret_cast<int (*)()>(p + 3)(), 42);
    EXPECT_EQ(CQIV_ReleaseMem(p, bytes), 0);
}

// Memory about to take code is mapped in up to the last byte to be written, whether none
// of it was mapped in before or only its first page.
TEST(CodeMemory, PrefaultMapsInTheWholeRange) {
    const uint64_t page = CQIV_MemRoundToBlockSize(1);
    void* probe = CQIV_AllocMem(page);
    ASSERT_NE(probe, nullptr);
    const bool canMapIn = madvise(probe, page, MADV_POPULATE_WRITE) == 0;
    CQIV_ReleaseMem(probe, page);
    if (!canMapIn) GTEST_SKIP() << "the kernel cannot map pages in ahead";
    for (const uint64_t touched : {0, 1}) {
        const uint64_t bytes = 6 * page;
        auto* p = static_cast<uint8_t*>(CQIV_AllocMem(bytes));
        ASSERT_NE(p, nullptr);
        if (touched) p[0] = 1;
        qivo::prefaultForWrite(p + 5, 4 * page);
        std::vector<unsigned char> resident(6);
        ASSERT_EQ(mincore(p, bytes, resident.data()), 0);
        for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(resident[i] & 1, 1) << "page " << i << ", touched " << touched;
        EXPECT_EQ(p[0], touched);
        EXPECT_EQ(CQIV_ReleaseMem(p, bytes), 0);
    }
}

TEST(CodeMemory, FailuresReportNullOrMinusOne) {
    EXPECT_EQ(CQIV_AllocMem(uint64_t(1) << 62), nullptr);
    const uint64_t n = CQIV_MemRoundToBlockSize(1);
    void* p = CQIV_AllocMem(n);
    ASSERT_NE(p, nullptr);
    testing::internal::CaptureStderr();
    // A misaligned start cannot be protected: the block is reported and unmapped.
    EXPECT_EQ(CQIV_ProtectMem(static_cast<char*>(p) + 1, n), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("mprotect failed", 0), 0u) << err;
    EXPECT_NE(err.size(), std::string("mprotect failed\n").size()) << "system reason missing";
}

TEST(FlagRegistry, FlagsFollowRecordingThreads) {
    uint8_t a = 7, b = 7;
    CQIV_RegisterRecordingFlag(&a);
    EXPECT_EQ(a, 0);
    CQIV_OneMoreThreadStartedRecording();
    EXPECT_EQ(a, 1);
    CQIV_RegisterRecordingFlag(&b);  // registered while a thread records: set at once
    EXPECT_EQ(b, 1);
    std::thread other([] { CQIV_OneMoreThreadStartedRecording(); });
    other.join();
    CQIV_OneThreadStoppedRecording();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    CQIV_OneThreadStoppedRecording();
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    CQIV_UnregisterRecordingFlag(&a);
    CQIV_UnregisterRecordingFlag(&b);
}

TEST(FlagRegistry, UnregisterRemovesEveryEntry) {
    uint8_t a = 0;
    CQIV_RegisterRecordingFlag(&a);
    CQIV_RegisterRecordingFlag(&a);
    CQIV_UnregisterRecordingFlag(&a);
    CQIV_OneMoreThreadStartedRecording();
    EXPECT_EQ(a, 0);
    CQIV_OneThreadStoppedRecording();
    uint8_t never = 0;
    CQIV_UnregisterRecordingFlag(&never);  // unknown addresses are ignored
}
