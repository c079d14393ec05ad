/*
 * Checks the two 8-byte handle types: equality and ordering follow the slot read as an unsigned
 * 64-bit number. Their Boost text-archive form is the standard header, two zeros and the slot.
 * Unreadable or mismatching archives throw Boost's archive_exception from readTextArchive.
 */
#include <gtest/gtest.h>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/basic_archive.hpp>

#include <cstdint>
#include <map>
#include <string>

#include "qivo_handles.h"
#include "text_archive.h"

using qivo::QIVOArgument;
using qivo::QIVOResult;

namespace {

// A Boost text archive starts with the length of the signature, the signature and the library's
// archive version; 22 is the length of serialization::archive.
std::string header() {
    return "22 serialization::archive " + std::to_string(boost::archive::BOOST_ARCHIVE_VERSION()) + " ";
}

}  // namespace

static_assert(sizeof(QIVOArgument) == 8 && sizeof(QIVOResult) == 8);

TEST(Handles, OrderAndEqualityFollowTheSlotAsUnsigned) {
    EXPECT_EQ(QIVOArgument{5}, QIVOArgument{5});
    EXPECT_NE(QIVOArgument{5}, QIVOArgument{6});
    EXPECT_LT(QIVOResult{1}, QIVOResult{UINT64_MAX});
    // Compares 2^63 - 1 with 2^63; a signed comparison would order them the other way.
    EXPECT_LT(QIVOResult{(1ull << 63) - 1}, QIVOResult{1ull << 63});

    // Keys are inserted out of order; the map iterates 0, 7, UINT64_MAX, so the stored values must
    // come out as 0, 1, 2.
    std::map<QIVOArgument, int> byArgument{{{UINT64_MAX}, 2}, {{0}, 0}, {{7}, 1}};
    int expected = 0;
    for (const auto& [handle, order] : byArgument) EXPECT_EQ(order, expected++);
}

TEST(Handles, ArchiveTextIsTheStandardHeaderThenTheSlot) {
    struct Row {
        uint64_t slot;
        std::string data;
    };
    for (const Row& row : {Row{0, "0"}, Row{5, "5"}, Row{UINT64_MAX, "18446744073709551615"}}) {
        const std::string expected = header() + "0 0 " + row.data + "\n";
        EXPECT_EQ(qivo::writeTextArchive(QIVOArgument{row.slot}), expected);
        // The archive stores no class name: an output handle writes the same text.
        EXPECT_EQ(qivo::writeTextArchive(QIVOResult{row.slot}), expected);

        // Starts from 123 so that the test can see the slot overwritten.
        QIVOResult loaded{123};
        qivo::readTextArchive(expected, loaded);
        EXPECT_EQ(loaded, QIVOResult{row.slot});
    }
}

TEST(Handles, MalformedArchivesThrowTheArchiveError) {
    const std::string newer =
        "22 serialization::archive " + std::to_string(boost::archive::BOOST_ARCHIVE_VERSION() + 1) + " 0 0 5\n";
    // Cases: empty text, no header, a missing slot, a non-number, a slot past UINT64_MAX, a
    // misspelt signature, and an archive version one above the library's.
    for (const std::string& text : {std::string(), std::string("garbage"), header() + "0 0\n",
                                    header() + "0 0 x\n", header() + "0 0 99999999999999999999\n",
                                    std::string("22 serialization::archivX 18 0 0 5\n"), newer}) {
        QIVOArgument a{42};
        EXPECT_THROW(qivo::readTextArchive(text, a), boost::archive::archive_exception) << text;
    }
}
