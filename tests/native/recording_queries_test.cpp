/*
 * Checks the library's read-only queries: the version text and the public-header checksums, the
 * operation-counter names and the per-writer statistics, the IR report switch, the kernel-block
 * pointers kept on a recording, and the constants array. Each query that reads the recording
 * answers from the current context and, as the tests show, gives 0, null or nothing when there is
 * none or when it is not recording. md5sum, run through popen, computes the expected checksums.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "support/recording.h"

namespace {

using qivo::test::ScopedRecording;

TEST(Version, NamesProductEditionVersionBuildAndCompiler) {
    const std::string v = CQIV_Version();
    // rfind with position 0 is a prefix test.
    EXPECT_EQ(v.rfind("QIVO-Zelk-1.7.6.19 Static [PROD] Linux-GCC-", 0), 0u) << v;
    // A three-part compiler version must follow "-GCC-".
    EXPECT_TRUE(std::regex_match(v, std::regex(".*-GCC-[0-9]+\\.[0-9]+\\.[0-9]+.*"))) << v;
    EXPECT_EQ(CQIV_Version(), CQIV_Version());  // one static text
    CQIV_CheckLinkTimeVersion_QIVO_Zelk_1_7_6_19();
}

// MD5 of a file as md5sum writes it.
std::string md5(const std::filesystem::path& file) {
    // Single quotes keep spaces in the path from splitting the shell argument.
    const std::string command = "md5sum '" + file.string() + "'";
    FILE* p = popen(command.c_str(), "r");
    char digest[33] = {};
    // Only the first token, at most 32 characters, is read; if popen or the read fails, the result
    // is an empty string.
    if (!p || std::fscanf(p, "%32s", digest) != 1) digest[0] = 0;
    if (p) pclose(p);
    return digest;
}

TEST(Version, HeaderChecksumsAreTheDigestsOfThePublicHeaders) {
    // Three parent steps: from this file to tests/native, then tests, then the tree root that
    // holds include/.
    const std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    const char* names[] = {"qivo",       "idouble",     "ibool",    "iint",       "icomplex",
                           "qivo_tools", "qivo_matrix", "qivo_ext", "qivo_debug", "qivo_drivers"};
    std::string expected;
    for (const char* name : names) {
        const std::string path = std::string("include/") + name + ".h";
        // Headers that do not exist are left out, and each line has md5sum's layout: digest, two
        // spaces, path.
        if (std::filesystem::exists(root / path)) expected += md5(root / path) + "  " + path + "\n";
    }
    EXPECT_EQ(CQIV_Header_Checksums(), expected);
    // At least one line must be present, so an empty answer fails.
    EXPECT_TRUE(std::regex_match(std::string(CQIV_Header_Checksums()),
                                 std::regex("([0-9a-f]{32}  include/[a-z_]+\\.h\n)+")));
}

TEST(Statistics, CounterNamesInCounterOrder) {
    const char* const* names = CQIV_GetOpsCounterNames();
    // Index 98 is the end marker, which is why the statistics arrays below hold 98 counters.
    EXPECT_STREQ(names[0], "QIVO_STAT_ARRAY_VAL_LOAD");
    EXPECT_STREQ(names[11], "QIVO_STAT_ADD");
    EXPECT_STREQ(names[63], "QIVO_STAT_UNARY_MATH");
    EXPECT_STREQ(names[64], "QIVO_STAT_BINARY_MATH");
    EXPECT_STREQ(names[68], "QIVO_STAT_MATH_exp");
    EXPECT_STREQ(names[98], "QIVO_LAST_OP");
}

TEST(Statistics, OpStatsAreCopiedWhileRecordingOnly) {
    std::array<uint64_t, 98> fwd, rev;
    fwd.fill(7);
    rev.fill(7);
    // With no recording the call leaves both buffers as filled.
    CQIV_GetOpStats(fwd.data(), rev.data());  // no recording
    ScopedRecording rec({}, 4, false);
    auto& c = rec.context();
    c.forwardCalc.writer.add(3, 4, 5);
    c.forwardCalc.writer.add(3, 4, 5);
    c.reverseCalc.writer.mult(3, 4, 5);
    // Initialised but not recording, the buffers still hold 7.
    CQIV_GetOpStats(fwd.data(), rev.data());  // initialised, not recording
    EXPECT_EQ(fwd[0], 7u);
    CQIV_StartRecording();
    // While recording every counter is copied: two adds on the forward writer, one mult on the
    // reverse writer, and zero everywhere else.
    CQIV_GetOpStats(fwd.data(), rev.data());
    for (int i = 0; i < 98; ++i) {
        EXPECT_EQ(fwd[i], i == qivo::QIVO_STAT_ADD ? 2u : 0u) << i;
        EXPECT_EQ(rev[i], i == qivo::QIVO_STAT_MULT ? 1u : 0u) << i;
    }
}

TEST(IntermediateRepresentation, UnservedFunctionsSaySoAndCarryOn) {
    ScopedRecording rec({{qivo::UseIR, 1}});
    EXPECT_EQ(rec.state().useIR, 1);
    testing::internal::CaptureStdout();
    // Prints only while useIR is set; after CQIV_SwitchIROff the same call prints nothing.
    rec.state().reportUseIR("CQIV_CheckPoint");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Experimental API Error: Cannot use CQIV_CheckPoint with UseIR=true\n");
    CQIV_SwitchIROff();
    testing::internal::CaptureStdout();
    rec.state().reportUseIR("CQIV_CheckPoint");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    double x = 1.0;
    EXPECT_EQ(CQIV_iVarGetIRIndex(&x), 0);
}

TEST(KernelBlocks, StoredPointersOfTheRecording) {
    CQIV_ReleaseRecordingContext();
    int top = 0, current = 0;
    // With no context the pointer is dropped, and both getters answer null.
    CQIV_SetTopKernelBlock(&top);
    EXPECT_EQ(CQIV_GetTopKernelBlock(), nullptr);
    EXPECT_EQ(CQIV_GetCurrentKernelBlock(), nullptr);
    ScopedRecording rec({}, 4, false);
    CQIV_SetTopKernelBlock(&top);
    CQIV_SetCurrentKernelBlock(&current);
    EXPECT_EQ(CQIV_GetTopKernelBlock(), &top);
    EXPECT_EQ(CQIV_GetCurrentKernelBlock(), &current);
    // CQIV_Init clears both stored pointers.
    CQIV_Init(qivo::kWriteAllOps, 4);
    EXPECT_EQ(CQIV_GetTopKernelBlock(), nullptr);
    EXPECT_EQ(CQIV_GetCurrentKernelBlock(), nullptr);
}

TEST(ConstantMemory, ArrayOfTheRecording) {
    CQIV_ReleaseRecordingContext();
    // No context means size 0 and a null array.
    EXPECT_EQ(CQIV_ConstantsArraySize(), 0u);
    EXPECT_EQ(CQIV_ConstantsArray(), nullptr);
    ScopedRecording rec;
    ASSERT_EQ(CQIV_ConstantsArraySize(), 264u);
    const uint64_t* c = CQIV_ConstantsArray();
    // The answer points into the recording's own table.
    EXPECT_EQ(c, rec.state().constants.values.data());
    EXPECT_EQ(c[3], 3u);
    EXPECT_EQ(c[CIndex::const_mone], 0xbff0000000000000u);
    const double two = 2.0;
    // Adding 2.0 as a new constant grows the table by one, to 265.
    qivo::constIndex(rec.state().constants, &two, true);
    EXPECT_EQ(CQIV_ConstantsArraySize(), 265u);
}

}  // namespace
