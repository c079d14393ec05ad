// Linear addresses over recorded loop iterations: the relation needs three iterations,
// holds per position of the look-up sequence, and is refused whenever the index form
// could not be written or r14 could not hold the loop value.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/codegen/address_tracker.h"

using namespace qivo;

namespace {

struct Answer {
    bool related;
    int64_t k1, base;
};

Answer look(AddressTracker& t, int64_t slot) {
    Answer a{};
    a.related = t.lookUpLinear(slot, a.k1, a.base);
    return a;
}

// Pulses with the given loop values, looking up the given slots in each iteration; the
// answers of the last iteration.
std::vector<Answer> iterations(AddressTracker& t, const std::vector<int64_t>& values,
                               const std::vector<std::vector<int64_t>>& slots) {
    std::vector<Answer> last;
    for (std::size_t i = 0; i < values.size(); ++i) {
        t.pulse(values[i]);
        last.clear();
        for (int64_t s : slots[i]) last.push_back(look(t, s));
    }
    return last;
}

}  // namespace

TEST(AddressTracker, NothingBeforeTheFirstPulse) {
    AddressTracker t;
    const Answer a = look(t, 42);
    EXPECT_FALSE(a.related);
    EXPECT_EQ(a.k1, 0);
    EXPECT_EQ(a.base, 42);
}

TEST(AddressTracker, StepOverThreeIterations) {
    AddressTracker t;
    // The first two iterations never relate.
    t.pulse(0);
    EXPECT_FALSE(look(t, 10).related);
    t.pulse(1);
    EXPECT_FALSE(look(t, 20).related);
    t.pulse(2);
    const Answer a = look(t, 30);
    EXPECT_TRUE(a.related);
    EXPECT_EQ(a.k1, 10);
    EXPECT_EQ(a.base, 10);  // 10 + 10 × 2 = 30
}

TEST(AddressTracker, RelationTable) {
    struct Case {
        const char* what;
        std::vector<int64_t> values;
        std::vector<std::vector<int64_t>> slots;
        std::vector<Answer> expected;
    };
    const int64_t big = int64_t(1) << 24;
    const int64_t huge = int64_t(1) << 56;
    const Case cases[] = {
        {"same slot twice: plain form", {0, 1}, {{7}, {7}}, {{true, 0, 7}}},
        {"same slot, third iteration", {0, 1, 2}, {{7}, {7}, {7}}, {{true, 0, 7}}},
        {"uneven steps", {0, 1, 2}, {{10}, {20}, {35}}, {{false, 0, 35}}},
        {"per position", {0, 1, 2}, {{10, 5}, {20, 9}, {30, 13}}, {{true, 10, 10}, {true, 4, 5}}},
        {"extra positions", {0, 1, 2}, {{10}, {20}, {30, 40}}, {{true, 10, 10}, {false, 0, 40}}},
        {"negative step", {3, 4, 5}, {{100}, {97}, {94}}, {{true, -3, 109}}},
        {"loop values need not start at 0", {7, 8, 9}, {{70}, {80}, {90}}, {{true, 10, 0}}},
        // r14 cannot hold the loop value: plain forms.
        {"loop value 2^24", {big - 2, big - 1, big}, {{1}, {2}, {3}}, {{false, 0, 3}}},
        {"loop value just below 2^24", {big - 3, big - 2, big - 1}, {{1}, {2}, {3}}, {{true, 1, 3 - (big - 1)}}},
        {"loop value 2^31", {(int64_t(1) << 31) - 2, (int64_t(1) << 31) - 1, int64_t(1) << 31},
         {{1}, {2}, {3}},
         {{false, 0, 3}}},
        {"negative loop value -2^24", {-big + 2, -big + 1, -big}, {{3}, {2}, {1}}, {{true, -1, 1 - big}}},
        {"negative loop value beyond -2^24", {-big + 1, -big, -big - 1}, {{3}, {2}, {1}}, {{false, 0, 1}}},
        // Steps and offsets the index forms cannot encode.
        {"step 2^24", {0, 1, 2}, {{0}, {big}, {2 * big}}, {{false, 0, 2 * big}}},
        {"step just below 2^24", {0, 1, 2}, {{0}, {big - 1}, {2 * big - 2}}, {{true, big - 1, 0}}},
        {"base 2^56", {0, 1, 2}, {{huge}, {huge + 1}, {huge + 2}}, {{false, 0, huge + 2}}},
        {"base just below 2^56", {0, 1, 2}, {{huge - 3}, {huge - 2}, {huge - 1}}, {{true, 1, huge - 3}}},
        {"slots that overflow a difference",
         {0, 1, 2},
         {{INT64_MIN}, {0}, {INT64_MAX}},
         {{false, 0, INT64_MAX}}},
    };
    for (const Case& c : cases) {
        AddressTracker t;
        const std::vector<Answer> got = iterations(t, c.values, c.slots);
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].related, c.expected[i].related) << c.what << " position " << i;
            EXPECT_EQ(got[i].k1, c.expected[i].k1) << c.what << " position " << i;
            EXPECT_EQ(got[i].base, c.expected[i].base) << c.what << " position " << i;
        }
    }
}

TEST(AddressTracker, RunningSumRestartsAtZero) {
    AddressTracker t;
    for (int64_t v : {5, 6, 7}) t.pulse(v);
    EXPECT_EQ(t.loopValue(), 7);
    EXPECT_EQ(t.loopSum(), 11);  // the values of the earlier pulses since the start: 5 + 6
    t.pulse(0);
    EXPECT_EQ(t.loopValue(), 0);
    EXPECT_EQ(t.loopSum(), 0);
    t.pulse(1);
    t.pulse(2);
    EXPECT_EQ(t.loopSum(), 1);  // 0 + 1
    t.pulse(3);
    EXPECT_EQ(t.loopSum(), 3);  // 0 + 1 + 2
}

TEST(AddressTracker, ResetForgetsIterationsButKeepsLoopValues) {
    AddressTracker t;
    iterations(t, {0, 1, 2}, {{10}, {20}, {30}});
    t.reset();
    EXPECT_FALSE(t.active());
    EXPECT_FALSE(look(t, 40).related);
    EXPECT_EQ(t.loopValue(), 2);
    EXPECT_EQ(t.loopSum(), 1);
    // After the next pulse the history starts afresh.
    t.pulse(3);
    EXPECT_FALSE(look(t, 40).related);
}
