// The register pool both allocators share: registers leave the free set from the top
// down, and the recency ranks follow every take, touch and release exactly as a list
// ordered by last use would.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>

#include "core/codegen/register_pool.h"

using namespace qivo;

namespace {

// Whether the pool's ranks are those of the model, a list of the registers in use, most
// recently used first.
::testing::AssertionResult ranksMatch(const RegisterPool& pool, const std::list<int>& model) {
    if (pool.inUse() != int(model.size()))
        return ::testing::AssertionFailure() << pool.inUse() << " in use, the model has " << model.size();
    int k = 0;
    for (int q : model) {
        if (pool.registerOfRank(k) != q || pool.rank(q) != k || pool.isFree(q))
            return ::testing::AssertionFailure() << "register " << q << " at rank " << k;
        ++k;
    }
    return ::testing::AssertionSuccess();
}

// Takes every free register of a pool reset to n, in the model too.
void fill(RegisterPool& pool, std::list<int>& model, int n) {
    pool.reset(n);
    while (pool.freeMask()) model.push_front(pool.takeFree());
}

// Uses a random register of the model, which comes to its front.
void touchAny(RegisterPool& pool, std::list<int>& model, std::mt19937& rng) {
    auto it = std::next(model.begin(), rng() % model.size());
    const int touched = *it;
    model.erase(it);
    model.push_front(touched);
    pool.touch(touched);
}

}  // namespace

TEST(RegisterPool, TakesFromTheTopDown) {
    for (int n : {16, 32}) {
        RegisterPool pool;
        pool.reset(n);
        EXPECT_EQ(pool.freeCount(), n - 3);
        EXPECT_EQ(pool.inUse(), 0);
        for (int r = n - 1; r >= 3; --r) EXPECT_EQ(pool.takeFree(), r);
        EXPECT_EQ(pool.freeCount(), 0);
        EXPECT_EQ(pool.freeMask(), 0u);
        pool.release(7);
        EXPECT_EQ(pool.takeFree(), 7);
    }
}

// Random takes, touches and releases against a list of the registers in use, most
// recently used first.
TEST(RegisterPool, RanksMatchAListOrderedByLastUse) {
    std::mt19937 rng(20240611);
    for (int n : {16, 32}) {
        RegisterPool pool;
        pool.reset(n);
        std::list<int> model;
        for (int step = 0; step < 20000; ++step) {
            const int u = int(model.size());
            const int what = int(rng() % 3);
            if (what == 0 && pool.freeCount() > 0) {
                const int r = pool.takeFree();
                int highestFree = -1;
                for (int q = n - 1; q >= 3 && highestFree < 0; --q)
                    if (std::find(model.begin(), model.end(), q) == model.end()) highestFree = q;
                ASSERT_EQ(r, highestFree);
                model.push_front(r);
            } else if (what == 1 && u > 0) {
                touchAny(pool, model, rng);
            } else if (u > 0) {
                auto it = std::next(model.begin(), rng() % u);
                pool.release(*it);
                model.erase(it);
            }
            ASSERT_TRUE(ranksMatch(pool, model)) << "step " << step;
        }
    }
}

// With every register in use, the least recently used one leaves, and the others keep
// their order; taken again, it is the only free register and comes back to the front.
TEST(RegisterPool, ReleasesTheLeastRecentWhenAllAreInUse) {
    std::mt19937 rng(20261214);
    for (int n : {16, 32}) {
        RegisterPool pool;
        std::list<int> model;
        fill(pool, model, n);
        for (int step = 0; step < 2000; ++step) {
            touchAny(pool, model, rng);
            const int r = pool.releaseLeastRecent();
            ASSERT_EQ(r, model.back()) << "step " << step;
            model.pop_back();
            ASSERT_TRUE(pool.isFree(r));
            ASSERT_TRUE(ranksMatch(pool, model)) << "step " << step;
            ASSERT_EQ(pool.takeFree(), r);
            model.push_front(r);
        }
    }
}

// With every register in use, an eviction passes over the registers it is told to skip
// (up to two, as an instruction's other operands) and takes the least recently used of the
// rest: kept, it comes to the front; not kept, it leaves and the others keep their order.
TEST(RegisterPool, EvictsTheLeastRecentNotSkipped) {
    std::mt19937 rng(20261215);
    for (int n : {16, 32}) {
        for (bool keep : {true, false}) {
            RegisterPool pool;
            std::list<int> model;
            fill(pool, model, n);
            for (int step = 0; step < 2000; ++step) {
                touchAny(pool, model, rng);
                // Often the least recently used ones, so that the search steps down.
                const int s1 = rng() % 2 ? model.back() : 3 + int(rng() % (n - 3));
                const int s2 = rng() % 2 ? *std::next(model.rbegin()) : 3 + int(rng() % (n - 3));
                auto skip = [&](int q) { return q == s1 || q == s2; };
                int expected = -1;
                for (auto m = model.rbegin(); expected < 0; ++m)
                    if (!skip(*m)) expected = *m;
                const int r = keep ? pool.evict<true>(skip) : pool.evict<false>(skip);
                ASSERT_EQ(r, expected) << "step " << step;
                model.remove(r);
                if (keep) {
                    model.push_front(r);
                } else {
                    ASSERT_TRUE(pool.isFree(r));
                    ASSERT_EQ(pool.takeFree(), r);
                    model.push_front(r);
                }
                ASSERT_TRUE(ranksMatch(pool, model)) << "step " << step;
            }
        }
    }
}
