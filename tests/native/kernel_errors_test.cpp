// Collection of kernel checks: the byte budget shared by the workers of one evaluation
// and the join of their slots.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kernel_errors.h"

namespace {

using qivoPythonErrors::ErrorBuffer;
using qivoPythonErrors::KernelErrorCollector;
using qivoPythonErrors::kEvaluationByteBudget;

TEST(KernelErrorCollector, ChargesTextsPlus64BytesPerEntry) {
    KernelErrorCollector c(1);
    c.addEntry(0, "message", "file.py", 12, true, 5, "[Book]");
    ASSERT_EQ(c.slots[0].entries.size(), 1u);
    const auto& e = c.slots[0].entries[0];
    EXPECT_EQ(e.message, "message");
    EXPECT_EQ(e.filename, "file.py");
    EXPECT_EQ(e.line, 12);
    EXPECT_TRUE(e.is_error);
    EXPECT_EQ(e.batch_element, 5);
    EXPECT_EQ(e.context_chain, "[Book]");
    EXPECT_EQ(c.slots[0].memory_used, 7u + 7u + 6u + 64u);
    EXPECT_EQ(c.totalBytes, 84u);
}

// A running total of exactly 2^31 bytes is accepted; an entry beyond it is dropped, the
// total stays as it was, and a shorter entry that still fits is accepted afterwards.
TEST(KernelErrorCollector, BudgetOfTwoToThe31BytesPerEvaluation) {
    KernelErrorCollector c(2);
    c.totalBytes = kEvaluationByteBudget - 100;
    c.addEntry(0, std::string(36, 'm'), "", 1, true, 0, "");
    EXPECT_EQ(c.totalBytes, kEvaluationByteBudget);
    EXPECT_FALSE(c.slots[0].memory_limit_reached);
    c.addEntry(1, "", "", 2, true, 4, "");
    EXPECT_EQ(c.totalBytes, kEvaluationByteBudget);
    EXPECT_TRUE(c.slots[1].memory_limit_reached);
    EXPECT_TRUE(c.slots[1].entries.empty());

    KernelErrorCollector d(1);
    d.totalBytes = kEvaluationByteBudget - 65;
    d.addEntry(0, "ab", "", 3, false, 0, "");
    EXPECT_TRUE(d.slots[0].memory_limit_reached);
    d.addEntry(0, "a", "", 4, false, 1, "");
    ASSERT_EQ(d.slots[0].entries.size(), 1u);
    EXPECT_EQ(d.slots[0].entries[0].line, 4);
    EXPECT_EQ(d.totalBytes, kEvaluationByteBudget);
}

// Slots join in worker order; a slot refused before it accepted any entry still makes
// the joined buffer say that entries were dropped.
TEST(KernelErrorCollector, JoinKeepsWorkerOrderAndEveryLimitFlag) {
    KernelErrorCollector c(3);
    c.addEntry(2, "c", "f", 3, true, 8, "");
    c.addEntry(0, "a", "f", 1, false, 0, "");
    c.addEntry(0, "b", "f", 2, true, 1, "");
    c.slots[1].memory_limit_reached = true;
    const ErrorBuffer joined = c.join(9);
    ASSERT_EQ(joined.entries.size(), 3u);
    EXPECT_EQ(joined.entries[0].message, "a");
    EXPECT_EQ(joined.entries[1].message, "b");
    EXPECT_EQ(joined.entries[2].message, "c");
    EXPECT_EQ(joined.memory_used, 3 * (1u + 1u + 64u));
    EXPECT_EQ(joined.total_elements, 9u);
    EXPECT_TRUE(joined.memory_limit_reached);

    KernelErrorCollector empty(2);
    const ErrorBuffer none = empty.join(1);
    EXPECT_TRUE(none.entries.empty());
    EXPECT_EQ(none.memory_used, 0u);
    EXPECT_EQ(none.total_elements, 1u);
    EXPECT_FALSE(none.memory_limit_reached);
}

// Workers racing for the last bytes: together they never pass the budget, and every
// entry that fits is taken by someone.
TEST(KernelErrorCollector, WorkersShareTheBudgetWithoutLosingRoom) {
    constexpr int kThreads = 8, kEach = 1000;
    KernelErrorCollector c(kThreads);
    // Room for exactly 3000 entries of 64 + 36 bytes.
    c.totalBytes = kEvaluationByteBudget - 3000 * 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&c, t] {
            for (int i = 0; i < kEach; ++i) c.addEntry(t, std::string(36, 'x'), "", i, true, i, "");
        });
    for (auto& thread : threads) thread.join();
    const ErrorBuffer joined = c.join(0);
    EXPECT_EQ(joined.entries.size(), 3000u);
    EXPECT_EQ(joined.memory_used, 3000u * 100u);
    EXPECT_EQ(c.totalBytes, kEvaluationByteBudget);
    EXPECT_TRUE(joined.memory_limit_reached);
}

}  // namespace
