/*
 * Maps test memory: GuardedArray opens only the pages between two inaccessible ones, and
 * ExecBuffer copies code into memory from the flat API's allocator and then protects it.
 */
#include "support/guarded.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "qivo.h"

namespace qivo::test {

GuardedArray::GuardedArray(std::size_t count) : count_(count) {
    const std::size_t page = std::size_t(getpagesize());
    // Rounds up to whole pages: 600 doubles take 4800 bytes, rounded to 8192 with 4096-byte pages,
    // and the mapping adds one guard page at each end.
    const std::size_t body = (count * sizeof(double) + page - 1) / page * page;
    mapBytes_ = body + 2 * page;
    map_ = mmap(nullptr, mapBytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) throw std::runtime_error("GuardedArray: mmap failed");
    char* base = static_cast<char*>(map_) + page;
    if (body && mprotect(base, body, PROT_READ | PROT_WRITE) != 0) throw std::runtime_error("GuardedArray: mprotect failed");
    // The offset makes the last double end at the upper guard page: 8192 - 4800 = 3392.
    data_ = reinterpret_cast<double*>(base + body - count * sizeof(double));
}

GuardedArray::~GuardedArray() { munmap(map_, mapBytes_); }

ExecBuffer::ExecBuffer(const std::vector<uint8_t>& code) {
    bytes_ = CQIV_MemRoundToBlockSize(code.empty() ? 1 : code.size());
    mem_ = CQIV_AllocMem(bytes_);
    if (!mem_) throw std::runtime_error("ExecBuffer: CQIV_AllocMem failed");
    std::memcpy(mem_, code.data(), code.size());
    if (CQIV_ProtectMem(mem_, bytes_) != 0) {
        mem_ = nullptr;
        throw std::runtime_error("ExecBuffer: CQIV_ProtectMem failed");
    }
}

ExecBuffer::~ExecBuffer() {
    if (mem_) CQIV_ReleaseMem(mem_, bytes_);
}

}  // namespace qivo::test
