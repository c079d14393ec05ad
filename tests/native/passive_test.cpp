/*
 * Checks the process-wide atomic byte from getActiveToPassiveAllowed and how WithQIVOPassive sets
 * and restores it. In these tests enter() saves the byte and sets it to 1, and exit() writes the
 * saved value back. Each object keeps a single saved value, so a second enter() overwrites it.
 * Because the byte is shared between tests, tests that leave it set store 0 at the end.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "python/passive.h"

using qivo::python::getActiveToPassiveAllowed;
using qivo::python::WithQIVOPassive;

namespace {

int allowed() { return getActiveToPassiveAllowed()->load(); }

}  // namespace

TEST(Passive, ByteIsClearAtLoadAndNestedBlocksRestoreInReverseOrder) {
    ASSERT_EQ(allowed(), 0);
    WithQIVOPassive outer, inner;
    outer.enter();
    EXPECT_EQ(allowed(), 1);
    inner.enter();
    inner.exit();
    EXPECT_EQ(allowed(), 1);
    outer.exit();
    EXPECT_EQ(allowed(), 0);
}

TEST(Passive, EnteringOneObjectTwiceSavesTheSetByte) {
    WithQIVOPassive p;
    p.enter();
    // The second enter saves the 1 set by the first, so both exits restore 1.
    p.enter();
    p.exit();
    p.exit();
    EXPECT_EQ(allowed(), 1);
    getActiveToPassiveAllowed()->store(0);
}

TEST(Passive, LeavingAnObjectNeverEnteredChangesNothing) {
    for (uint8_t before : {0, 1}) {
        getActiveToPassiveAllowed()->store(before);
        WithQIVOPassive p;
        p.exit();
        EXPECT_EQ(allowed(), before);
    }
    getActiveToPassiveAllowed()->store(0);
}

TEST(Passive, OverlappingBlocksOfTwoObjectsLastExitWins) {
    // Two blocks that overlap without nesting, as two threads make them: the one that
    // leaves last restores what it saw, here the set byte.
    WithQIVOPassive first, second;
    first.enter();
    second.enter();
    // first restores the 0 it saw, and second then restores the 1 it saw.
    first.exit();
    EXPECT_EQ(allowed(), 0);
    second.exit();
    EXPECT_EQ(allowed(), 1);
    getActiveToPassiveAllowed()->store(0);
}
