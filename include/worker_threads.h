// The worker threads of one evaluation: started for the call, joined before it returns,
// and never allowed to end the process with a failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace qivo {

// Runs body(t, abort) for every worker t from 0 to count - 1 (none when count is 0):
// worker 0 on the calling thread, the others on fresh threads started before it and
// joined in start order after it. A worker that fails sets `abort`, which the others read
// between batches to stop early. After the join the failure of the lowest worker index
// is rethrown; when a thread cannot be started, worker 0 does not run, the workers
// already running are stopped and joined and that failure is rethrown.
//
// The calling thread would otherwise only wait: as worker 0 it saves a thread's start,
// which costs tens of microseconds on some machines, and works while the others start.
template <class Body>
void runWorkers(int32_t count, Body&& body) {
    std::atomic<bool> abort = false;
    if (count <= 1) {
        if (count == 1) body(0, abort);
        return;
    }
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(count));
    auto guarded = [&](int32_t t) {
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
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
    if (spawnFailure) std::rethrow_exception(spawnFailure);
}

}  // namespace qivo
