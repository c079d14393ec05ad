/*
 * versionMismatch returns nothing when the interpreter string begins with the compiled major.minor
 * followed by a patch number. For a longer minor, another minor, a shorter or an empty version, it
 * returns the mismatch message quoting the rejected string.
 */
#include <gtest/gtest.h>

#include "python/version_gate.h"

using qivo::python::versionMismatch;

TEST(VersionGate, AcceptsOnlyTheCompiledMinorVersion) {
    EXPECT_FALSE(versionMismatch("3.11", "3.11.7 (main, May  9 2026, 07:35:25) [GCC 12.2.0]"));
    EXPECT_FALSE(versionMismatch("3.14", "3.14.0 experimental free-threading build"));
    for (const char* bad : {"3.110", "3.12.1", "3.1", "", "3.11999"}) {
        const auto err = versionMismatch("3.11", bad);
        ASSERT_TRUE(err) << bad;
        EXPECT_EQ(*err, std::string("Python version mismatch: module was compiled for Python 3.11, but the "
                                    "interpreter version is incompatible: ") +
                            bad + ".");
    }
}
