/*
 * Tests StringCache, which stores each distinct NUL-terminated text once in one shared byte buffer
 * and returns its offset there, counting lookups, hits and additions; clear resets buffer, entries
 * and counters.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/recording/string_cache.h"

namespace {

using qivo::qivocore::StringCache;

// Reads the terminated text starting at an offset that addString returned.
std::string textAt(const StringCache& c, uint64_t offset) {
    return reinterpret_cast<const char*>(c.buffer().data() + offset);
}

TEST(StringCache, EachDistinctTextIsStoredOnce) {
    StringCache c;
    EXPECT_EQ(c.addString("ROOT"), 0u);
    const uint64_t a = c.addString("model.py");
    // "ROOT" takes four bytes plus its terminator, so the next text starts at 5.
    EXPECT_EQ(a, 5u);
    std::string copy = "model.py";  // equal text at another address
    EXPECT_EQ(c.addString(copy.c_str()), a);
    // 5 + 8 bytes + terminator = 14; the empty text still takes one byte, giving 15.
    EXPECT_EQ(c.addString(""), 14u);
    EXPECT_EQ(c.addString(""), 14u);
    EXPECT_EQ(c.buffer().size(), 15u);
    EXPECT_EQ(textAt(c, a), "model.py");
    EXPECT_EQ(c.entries().size(), 3u);
    // Five calls, two of which (the copy and the repeated empty text) found stored text.
    EXPECT_EQ(c.lookups, 5u);
    EXPECT_EQ(c.hits, 2u);
    EXPECT_EQ(c.textsAdded, 3u);
    EXPECT_EQ(c.bytesAdded, 15u);
}

TEST(StringCache, TextsWithEqualHashesAreToldApartByTheirBytes) {
    StringCache c;
    // Same length and same first 16 bytes: same hash.
    const uint64_t a = c.addString("0123456789abcdef-first");
    const uint64_t b = c.addString("0123456789abcdef-other");
    EXPECT_NE(a, b);
    EXPECT_EQ(c.hashMatchesWithoutText, 1u);
    EXPECT_EQ(c.addString("0123456789abcdef-other"), b);
    EXPECT_EQ(textAt(c, b), "0123456789abcdef-other");
}

TEST(StringCache, NullTextIsOffsetZeroAndClearForgetsEverything) {
    StringCache c;
    c.addString("ROOT");
    EXPECT_EQ(c.addString(nullptr), 0u);
    EXPECT_EQ(c.lookups, 1u);
    c.clear();
    EXPECT_EQ(c.buffer().capacity(), 0u);
    EXPECT_TRUE(c.entries().empty());
    EXPECT_EQ(c.lookups, 0u);
    // After clear, offsets start from 0 again.
    EXPECT_EQ(c.addString("x"), 0u);
}

}  // namespace
