#include "core/recording/retained_cells.h"

#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

namespace qivo {
namespace {

struct Retained {
    // The newest recording open when the storage came: it is freed once no recording of
    // this serial or an older one is open.
    uint64_t newestOpen;
    std::shared_ptr<void> storage;
};

struct OpenAddressMaps {
    std::mutex lock;
    std::set<uint64_t> serials;
    // The size of `serials`, read without the lock by the test of every destruction.
    std::atomic<std::size_t> count{0};
    std::vector<Retained> retained;
};

// Never destroyed: threads close their maps and owners hand storage over during the
// process's exit too, after static destructors have run.
OpenAddressMaps& maps() {
    static auto* m = new OpenAddressMaps;
    return *m;
}

// The serial of the calling thread's open map, 0 when it has none. A plain value, valid
// until the thread is gone; a separate object closes the map at the thread's exit.
thread_local uint64_t threadSerial = 0;
struct CloseAtThreadExit {
    ~CloseAtThreadExit() { addressMapClosed(); }
};
thread_local CloseAtThreadExit closeAtThreadExit;

bool onlyOwnMapOpen(std::size_t open, bool told) { return open == 0 || (told && open == 1 && threadSerial != 0); }

}  // namespace

void addressMapOpened(uint64_t serial) {
    addressMapClosed();
    // Touched so that it exists, and closes the map at the thread's exit.
    (void)&closeAtThreadExit;
    OpenAddressMaps& m = maps();
    std::lock_guard g(m.lock);
    m.serials.insert(serial);
    m.count.store(m.serials.size(), std::memory_order_release);
    threadSerial = serial;
}

void addressMapClosed() {
    const uint64_t serial = std::exchange(threadSerial, 0);
    if (!serial) return;
    OpenAddressMaps& m = maps();
    // Freed after the lock is left: destructors of what it holds may call the recorders.
    std::vector<Retained> freed;
    std::lock_guard g(m.lock);
    m.serials.erase(serial);
    m.count.store(m.serials.size(), std::memory_order_release);
    const uint64_t oldestOpen = m.serials.empty() ? ~uint64_t(0) : *m.serials.begin();
    std::vector<Retained> kept;
    for (Retained& r : m.retained) (r.newestOpen < oldestOpen ? freed : kept).push_back(std::move(r));
    m.retained.swap(kept);
}

bool cellsMayStayNamed(bool told) {
    return !onlyOwnMapOpen(maps().count.load(std::memory_order_acquire), told);
}

void retainWhileNamed(std::shared_ptr<void> storage, bool told) noexcept {
    OpenAddressMaps& m = maps();
    std::shared_ptr<void> freed;
    std::lock_guard g(m.lock);
    try {
        if (!onlyOwnMapOpen(m.serials.size(), told)) {
            m.retained.push_back({*m.serials.rbegin(), storage});
            return;
        }
    } catch (const std::bad_alloc&) {
        // Freed at once, as before there was a place to keep it.
    }
    freed = std::move(storage);
}

}  // namespace qivo
