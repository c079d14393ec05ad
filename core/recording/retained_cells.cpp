#include "core/recording/retained_cells.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "immortal.h"

namespace qivo {

// Mapped rather than allocated: the pages read as zeros and cost memory only once a bit
// on them is set, and a new recording never pays for clearing them.
BoundCells::BoundCells() {
    void* p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    words_.reset(static_cast<uint64_t*>(p));
}

void BoundCells::Unmap::operator()(uint64_t* p) const noexcept { munmap(p, kBytes); }

std::size_t BoundCells::bitOf(const void* cell) noexcept {
    // Cells lie 16 bytes apart and more: a multiplicative hash spreads them over the bits.
    return std::size_t((uint64_t(reinterpret_cast<uintptr_t>(cell)) * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
}

// Only the recording thread writes: a plain load and store, no read-modify-write.
void BoundCells::note(const void* cell) noexcept {
    const std::size_t b = bitOf(cell);
    std::atomic_ref<uint64_t> word(words_[b >> 6]);
    const uint64_t bit = uint64_t(1) << (b & 63);
    const uint64_t old = word.load(std::memory_order_relaxed);
    if (!(old & bit)) word.store(old | bit, std::memory_order_relaxed);
}

bool BoundCells::mayHold(const void* cell) const noexcept {
    const std::size_t b = bitOf(cell);
    return std::atomic_ref<uint64_t>(words_[b >> 6]).load(std::memory_order_relaxed) >> (b & 63) & 1;
}

namespace {

struct Retained {
    // The newest recording that may name the storage's cells: it is freed once no
    // recording of this serial or an older one is open.
    uint64_t newestNaming;
    std::shared_ptr<void> storage;
};

struct OpenAddressMaps {
    std::mutex lock;
    std::map<uint64_t, std::shared_ptr<BoundCells>> open;
    std::vector<Retained> retained;
};

// The size of `open`, read without the lock by the test of every destruction. Apart from
// the maps, which are made at the first recording: the test allocates nothing, so that a
// destruction while memory runs out, before any recording, cannot fail.
std::atomic<std::size_t> openCount{0};

// Never destroyed: threads close their maps and owners hand storage over during the
// process's exit too, after static destructors have run.
OpenAddressMaps& maps() { return immortal<OpenAddressMaps>(); }

// The serial of the calling thread's open map, 0 when it has none. A plain value, valid
// until the thread is gone; a separate object closes the map at the thread's exit.
thread_local uint64_t threadSerial = 0;
struct CloseAtThreadExit {
    ~CloseAtThreadExit() { addressMapClosed(); }
};
thread_local CloseAtThreadExit closeAtThreadExit;

}  // namespace

std::shared_ptr<BoundCells> addressMapOpened(uint64_t serial) {
    addressMapClosed();
    auto bound = std::make_shared<BoundCells>();
    // Touched so that it exists, and closes the map at the thread's exit.
    (void)&closeAtThreadExit;
    OpenAddressMaps& m = maps();
    std::lock_guard g(m.lock);
    m.open.emplace(serial, bound);
    openCount.store(m.open.size(), std::memory_order_release);
    threadSerial = serial;
    return bound;
}

void addressMapClosed() {
    const uint64_t serial = std::exchange(threadSerial, 0);
    if (!serial) return;
    OpenAddressMaps& m = maps();
    // Freed after the lock is left: destructors of what it holds may call the recorders.
    std::vector<Retained> freed;
    std::lock_guard g(m.lock);
    m.open.erase(serial);
    openCount.store(m.open.size(), std::memory_order_release);
    const uint64_t oldestOpen = m.open.empty() ? ~uint64_t(0) : m.open.begin()->first;
    std::vector<Retained> kept;
    for (Retained& r : m.retained) (r.newestNaming < oldestOpen ? freed : kept).push_back(std::move(r));
    m.retained.swap(kept);
}

bool cellsMayStayNamed(bool told) {
    const std::size_t open = openCount.load(std::memory_order_acquire);
    return open != 0 && !(told && open == 1 && threadSerial != 0);
}

void retainWhileNamed(std::shared_ptr<void> storage, std::span<const void* const> cells, bool told) noexcept {
    OpenAddressMaps& m = maps();
    std::shared_ptr<void> freed;
    std::lock_guard g(m.lock);
    // Kept when a recording that did not hear of the destruction may have bound a cell. A
    // value kept is destroyed only later, so then the thread's own recording has not heard
    // of it either, and the value waits for that recording too.
    uint64_t newestNaming = 0, newestUntold = 0;
    for (const auto& [serial, bound] : m.open) {
        if (std::none_of(cells.begin(), cells.end(), [&](const void* c) { return bound->mayHold(c); })) continue;
        newestNaming = serial;
        if (!(told && serial == threadSerial)) newestUntold = serial;
    }
    try {
        if (newestUntold) {
            m.retained.push_back({newestNaming, storage});
            return;
        }
    } catch (const std::bad_alloc&) {
        // Freed at once, as before there was a place to keep it.
    }
    freed = std::move(storage);
}

}  // namespace qivo
