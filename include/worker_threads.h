// The worker threads of one evaluation: started for the call, joined before it returns,
// and never allowed to end the process with a failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "exception_state.h"

namespace qivo {

// Runs body(t, abort) for every worker t from 0 to count - 1 (none when count is 0):
// worker 0 on the calling thread, the others on fresh threads started before it and
// joined in start order after it. A worker that fails sets `abort`, which the others read
// between batches to stop early. After the join the failure of the lowest worker index
// is rethrown; when a thread cannot be started, worker 0 does not run, the workers
// already running are stopped and joined and that failure is rethrown.
//
// With callingThreadOnly every worker runs on the calling thread, one after another, and
// the first failure, the lowest, ends the run.
//
// The calling thread would otherwise only wait: as worker 0 it saves a thread's start,
// which costs tens of microseconds on some machines, and works while the others start.
//
// A started thread first sets up its exception and thread-local state: when memory has
// run out, the C library would end the process at their first use instead of failing an
// allocation. A thread that cannot fails as its allocation would, with std::bad_alloc,
// without throwing on its own.
template <class Body>
void runWorkers(int32_t count, Body&& body, bool callingThreadOnly = false) {
    std::atomic<bool> abort = false;
    if (count <= 1 || callingThreadOnly) {
        for (int32_t t = 0; t < count; ++t) body(t, abort);
        return;
    }
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(count));
    std::vector<char> unprepared(static_cast<std::size_t>(count), 0);
    auto guarded = [&](int32_t t) {
        if (t > 0 && !prepareExceptionState()) {
            unprepared[std::size_t(t)] = 1;
            abort = true;
            return;
        }
        try {
            body(t, abort);
        } catch (...) {
            failures[std::size_t(t)] = std::current_exception();
            abort = true;
        }
    };
    std::exception_ptr spawnFailure;
    std::vector<std::thread> threads;
    threads.reserve(std::size_t(count - 1));
    for (int32_t t = 1; t < count; ++t) {
        try {
            threads.emplace_back(guarded, t);
        } catch (...) {
            spawnFailure = std::current_exception();
            abort = true;
            break;
        }
    }
    if (!spawnFailure) guarded(0);
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 0; t < failures.size(); ++t) {
        if (failures[t]) std::rethrow_exception(failures[t]);
        if (unprepared[t]) throw std::bad_alloc();
    }
    if (!spawnFailure) return;
    try {
        std::rethrow_exception(spawnFailure);
    } catch (const std::system_error& e) {
        // The library's text alone ("Resource temporarily unavailable") names no thread.
        throw std::runtime_error(std::string("QIVO:Cannot start a worker thread: ") + e.what());
    }
}

}  // namespace qivo
