// Executable memory for compiled kernels.
#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/recording/code_memory.h"
#include "qivo.h"

namespace qivo {

void prefaultForWrite(void* destination, std::size_t bytes) noexcept {
    if (bytes == 0) return;
    const uint64_t page = CQIV_OSUtilsGetMemInfo()->pageSize;
    const auto start = reinterpret_cast<uintptr_t>(destination);
    const uintptr_t first = start - start % page;
    const uintptr_t last = start + bytes - 1 - (start + bytes - 1) % page;
    // Memory that is mapped in to its last page (a mapping taken over for new code) needs
    // nothing more, and asking for it again walks every page; only that page is checked.
    unsigned char resident = 0;
    if (mincore(reinterpret_cast<void*>(last), page, &resident) == 0 && (resident & 1)) return;
    // A failure leaves every page as it was.
    madvise(reinterpret_cast<void*>(first), start + bytes - first, MADV_POPULATE_WRITE);
}

namespace {

constexpr std::size_t kLine = 64;
constexpr std::size_t kStore = sizeof(__m128i);

// Streams `bytes` (whole lines, from a line start at d) from s to d, each line in one go
// so that it leaves complete.
void streamLines(uint8_t* d, const uint8_t* s, std::size_t bytes) noexcept {
    auto stream = [&](std::size_t at) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + at), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)));
    };
    for (std::size_t i = 0; i < bytes; i += kLine) {
        stream(i);
        stream(i + kStore);
        stream(i + 2 * kStore);
        stream(i + 3 * kStore);
    }
}

// The same, a line per store, where the processor has the stores that wide: fewer, wider
// stores copy measurably faster.
__attribute__((target("avx512f"))) void streamLinesWide(uint8_t* d, const uint8_t* s, std::size_t bytes) noexcept {
    for (std::size_t i = 0; i < bytes; i += kLine)
        _mm512_stream_si512(reinterpret_cast<__m512i*>(d + i), _mm512_loadu_si512(s + i));
}

}  // namespace

void copyCode(void* destination, const void* source, std::size_t bytes) noexcept {
    // Below this a block is likely still cached when it first runs, and an ordinary
    // copy costs no more.
    constexpr std::size_t kStreamFrom = std::size_t(64) << 10;
    auto* d = static_cast<uint8_t*>(destination);
    const auto* s = static_cast<const uint8_t*>(source);
    if (bytes < kStreamFrom) {
        std::memcpy(d, s, bytes);
        return;
    }
    // The bytes up to the first line start and those after the last whole line are
    // copied as usual.
    const std::size_t head = (kLine - reinterpret_cast<uintptr_t>(d) % kLine) % kLine;
    const std::size_t end = head + (bytes - head) / kLine * kLine;
    std::memcpy(d, s, head);
    if (__builtin_cpu_supports("avx512f")) streamLinesWide(d + head, s + head, end - head);
    else streamLines(d + head, s + head, end - head);
    std::memcpy(d + end, s + end, bytes - end);
    // Streaming stores are weakly ordered: without the fence a thread that is told the
    // code is in place (or the protection change after it) could still miss some.
    _mm_sfence();
}

namespace {

// Mappings of replaced kernels that the thread's latest stop kept, writable, for the code
// of its next recording: rewriting pages that are mapped in costs far less than mapping
// in fresh ones.
struct KeptCodeMemory {
    std::vector<std::pair<void*, std::size_t>> mappings;

    void releaseAll() noexcept {
        for (const auto& [p, n] : mappings) CQIV_ReleaseMem(p, n);
        mappings.clear();
    }
    ~KeptCodeMemory() { releaseAll(); }
};
thread_local KeptCodeMemory keptCodeMemory;

}  // namespace

PlacedCode::~PlacedCode() {
    if (memory_) CQIV_ReleaseMem(memory_, bytes_);
}

PlacedCode takeKeptCodeMemory(std::size_t bytes) noexcept {
    auto& kept = keptCodeMemory.mappings;
    // A program recorded again asks for the sizes its last recording left.
    std::size_t best = kept.size();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::size_t n = kept[i].second;
        if (n == bytes) {
            best = i;
            break;
        }
        if (best == kept.size()) {
            best = i;
            continue;
        }
        const std::size_t b = kept[best].second;
        if (n >= bytes ? b < bytes || n < b : b < bytes && n > b) best = i;
    }
    if (best == kept.size()) return {};
    const auto [p, n] = kept[best];
    kept[best] = kept.back();
    kept.pop_back();
    return {static_cast<uint8_t*>(p), n};
}

PlacedCode fitCodeMemory(PlacedCode memory, std::size_t bytes) noexcept {
    auto [p, n] = memory.release();
    if (p && n > bytes) {
        CQIV_ReleaseMem(p + bytes, n - bytes);
    } else if (p && n < bytes) {
        // Kept memory is writable already: only its size changes.
        void* q = mremap(p, n, bytes, MREMAP_MAYMOVE);
        if (q == MAP_FAILED) CQIV_ReleaseMem(p, n);
        p = q == MAP_FAILED ? nullptr : static_cast<uint8_t*>(q);
    }
    if (!p) p = static_cast<uint8_t*>(CQIV_AllocMem(bytes));
    return p ? PlacedCode{p, bytes} : PlacedCode{};
}

PlacedCode takeCodeMemory(std::size_t bytes) noexcept {
    return fitCodeMemory(takeKeptCodeMemory(bytes), bytes);
}

}  // namespace qivo

QIVO_API void CQIV_KeepCodeMemory(void* const* memory, const uint64_t* bytes, uint64_t count) {
    auto& kept = qivo::keptCodeMemory;
    kept.releaseAll();
    bool room = true;
    try {
        kept.mappings.reserve(count);
    } catch (...) {
        room = false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        if (room && mprotect(memory[i], bytes[i], PROT_READ | PROT_WRITE) == 0) kept.mappings.emplace_back(memory[i], bytes[i]);
        else CQIV_ReleaseMem(memory[i], bytes[i]);
    }
}

QIVO_API QIVOMemInfo* CQIV_OSUtilsGetMemInfo() {
    // Filled once, under the guard of a local static: recordings may start on several
    // threads at once, and a plain filled flag could be seen before the page size.
    static QIVOMemInfo info{uint64_t(getpagesize()), 1};
    return &info;
}

QIVO_API uint64_t CQIV_MemRoundToBlockSize(uint64_t bytes) {
    const uint64_t page = CQIV_OSUtilsGetMemInfo()->pageSize;
    const uint64_t n = bytes + page - 1;
    return n - n % page;
}

QIVO_API void* CQIV_AllocMem(uint64_t bytes) {
    // Not mapped in here: an area read from an archive is mapped at the size the archive
    // names, larger than what it holds; code is mapped in as it is placed.
    constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE | PROT_EXEC, kFlags, -1, 0);
    // Hardened kernels refuse writable+executable mappings; the switch to read-execute
    // in CQIV_ProtectMem then makes the code runnable.
    if (p == MAP_FAILED) p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, kFlags, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

QIVO_API void* CQIV_ReuseMem(void* p, uint64_t bytes, uint64_t newBytes) {
    void* q = newBytes == bytes ? p : mremap(p, bytes, newBytes, MREMAP_MAYMOVE);
    if (q == MAP_FAILED) {
        munmap(p, bytes);
        return nullptr;
    }
    // As in CQIV_AllocMem: read-write where read-write-execute is refused.
    if (mprotect(q, newBytes, PROT_READ | PROT_WRITE | PROT_EXEC) != 0 &&
        mprotect(q, newBytes, PROT_READ | PROT_WRITE) != 0) {
        munmap(q, newBytes);
        return nullptr;
    }
    return q;
}

QIVO_API int32_t CQIV_ProtectMem(void* p, uint64_t bytes) {
    if (mprotect(p, bytes, PROT_READ | PROT_EXEC) == 0) return 0;
    std::perror("mprotect failed");
    munmap(p, bytes);
    return -1;
}

QIVO_API int32_t CQIV_ReleaseMem(void* p, uint64_t bytes) {
    munmap(p, bytes);
    return 0;
}
