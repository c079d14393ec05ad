// The worker threads of one evaluation: started for the call, joined before it returns,
// and never allowed to end the process with a failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace qivo {

// Runs body(t, abort) for every worker t from 0 to count - 1: a single worker on the
// calling thread, several on fresh threads joined in start order. A worker that fails
// sets `abort`, which the others read between batches to stop early. After the join the
// failure of the lowest worker index is rethrown; when a thread cannot be started, the
// workers already running are stopped and joined and that failure is rethrown.
template <class Body>
void runWorkers(int32_t count, Body&& body) {
    std::atomic<bool> abort = false;
    if (count == 1) {
        body(0, abort);
        return;
    }
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(count));
    std::exception_ptr spawnFailure;
    std::vector<std::thread> threads;
    threads.reserve(std::size_t(count));
    for (int32_t t = 0; t < count; ++t) {
        try {
            threads.emplace_back([&, t] {
                try {
                    body(t, abort);
                } catch (...) {
                    failures[std::size_t(t)] = std::current_exception();
                    abort = true;
                }
            });
        } catch (...) {
            spawnFailure = std::current_exception();
            abort = true;
            break;
        }
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
    if (spawnFailure) std::rethrow_exception(spawnFailure);
}

}  // namespace qivo
