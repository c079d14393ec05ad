// CPU gates for running generated code: byte and decoding tests run everywhere,
// execution only where the processor has the instructions.
#pragma once

#include <gtest/gtest.h>

namespace qivo::test {

inline bool hasAvx2Fma() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
inline bool hasAvx512() {
    return hasAvx2Fma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bw");
}
template <bool Avx512>
bool canRun() {
    return Avx512 ? hasAvx512() : hasAvx2Fma();
}

}  // namespace qivo::test

#define QIVO_REQUIRE_CPU(avx512)                                                   \
    do {                                                                           \
        if (!::qivo::test::canRun<avx512>())                                       \
            GTEST_SKIP() << "CPU lacks " << ((avx512) ? "AVX-512 F/DQ/BW" : "AVX2/FMA"); \
    } while (0)
