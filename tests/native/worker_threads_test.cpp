// The workers of one evaluation: every worker runs once, worker 0 on the calling thread,
// and a failure reaches the caller only after every worker has ended; or every worker on
// the calling thread, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "worker_threads.h"

namespace qivo {
namespace {

TEST(WorkerThreads, RunsEveryWorkerOnceAndWorkerZeroOnTheCallingThread) {
    for (int32_t count : {0, 1, 2, 3, 8, 13}) {
        SCOPED_TRACE(std::to_string(count) + " workers");
        std::vector<int> runs(std::size_t(count), 0);
        std::vector<std::thread::id> ids(runs.size());
        runWorkers(count, [&](int32_t t, const std::atomic<bool>&) {
            ++runs[std::size_t(t)];
            ids[std::size_t(t)] = std::this_thread::get_id();
        });
        for (int32_t t = 0; t < count; ++t) EXPECT_EQ(runs[std::size_t(t)], 1) << "worker " << t;
        if (count >= 1) {
            EXPECT_EQ(ids[0], std::this_thread::get_id());
        }
        // Every other worker has a thread of its own.
        std::set<std::thread::id> distinct(ids.begin(), ids.end());
        EXPECT_EQ(distinct.size(), ids.size());
    }
}

// The workers in `failing` throw "worker t"; the others wait for the abort and count that
// they saw it.
TEST(WorkerThreads, RethrowsTheLowestFailureAfterEveryWorkerSawTheAbort) {
    struct Case {
        int32_t count;
        std::set<int32_t> failing;
        int32_t reported;
    };
    const Case cases[] = {
        {4, {0}, 0},
        {4, {2}, 2},
        {5, {3, 1}, 1},
        {8, {7}, 7},
        {3, {0, 1, 2}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " workers, first failing " + std::to_string(c.reported));
        std::atomic<int32_t> sawAbort = 0;
        try {
            runWorkers(c.count, [&](int32_t t, const std::atomic<bool>& abort) {
                if (c.failing.count(t)) throw std::runtime_error("worker " + std::to_string(t));
                while (!abort) std::this_thread::yield();
                ++sawAbort;
            });
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "worker " + std::to_string(c.reported));
        }
        // Every worker that did not fail saw the abort and ended before the failure
        // reached the caller.
        EXPECT_EQ(sawAbort.load(), c.count - int32_t(c.failing.size()));
    }
}

// On the calling thread alone the workers run in order, and the first failure ends the run:
// the workers after it never start, and it is the lowest failing one.
TEST(WorkerThreads, OnTheCallingThreadRunsTheWorkersInOrderUpToTheFirstFailure) {
    struct Case {
        int32_t count;
        std::set<int32_t> failing;
    };
    const Case cases[] = {{0, {}}, {1, {}}, {5, {}}, {4, {0}}, {5, {3, 1}}, {8, {7}}};
    for (const Case& c : cases) {
        const int32_t first = c.failing.empty() ? c.count : *c.failing.begin();
        SCOPED_TRACE(std::to_string(c.count) + " workers, first failing " + std::to_string(first));
        std::vector<int32_t> order;
        const std::thread::id caller = std::this_thread::get_id();
        try {
            runWorkers(c.count, [&](int32_t t, const std::atomic<bool>& abort) {
                EXPECT_FALSE(abort.load());
                EXPECT_EQ(std::this_thread::get_id(), caller);
                order.push_back(t);
                if (c.failing.count(t)) throw std::runtime_error("worker " + std::to_string(t));
            }, true);
            EXPECT_TRUE(c.failing.empty()) << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "worker " + std::to_string(first));
        }
        std::vector<int32_t> expected;
        for (int32_t t = 0; t < std::min(first + 1, c.count); ++t) expected.push_back(t);
        EXPECT_EQ(order, expected);
    }
}

}  // namespace
}  // namespace qivo
