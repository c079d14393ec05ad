// Executable memory for compiled kernels.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "qivo.h"

QIVO_API QIVOMemInfo* CQIV_OSUtilsGetMemInfo() {
    static QIVOMemInfo info{0, 0};
    if (!info.filled) {
        info.pageSize = uint64_t(getpagesize());
        info.filled = 1;
    }
    return &info;
}

QIVO_API uint64_t CQIV_MemRoundToBlockSize(uint64_t bytes) {
    const uint64_t page = CQIV_OSUtilsGetMemInfo()->pageSize;
    const uint64_t n = bytes + page - 1;
    return n - n % page;
}

// Every caller fills its memory at once, so its pages are mapped in with the mapping, in
// one call: one page fault per page while they are written costs several times more.
QIVO_API void* CQIV_AllocMem(uint64_t bytes) {
    constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE;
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
    // As in CQIV_AllocMem: read-write where read-write-execute is refused, and the pages
    // added are mapped in at once (a failure leaves them to fault as they are written).
    if (mprotect(q, newBytes, PROT_READ | PROT_WRITE | PROT_EXEC) != 0 &&
        mprotect(q, newBytes, PROT_READ | PROT_WRITE) != 0) {
        munmap(q, newBytes);
        return nullptr;
    }
    if (newBytes > bytes) madvise(static_cast<uint8_t*>(q) + bytes, newBytes - bytes, MADV_POPULATE_WRITE);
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
