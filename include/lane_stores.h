// Writes of a whole 4-lane work-array slot by the evaluators, each with one 32-byte
// store. The kernels read a slot with one 32-byte load; a slot written as two 16-byte
// halves or lane by lane cannot forward its data to that load, which then waits until
// the stores reach the cache, once per input and seed in every batch.
//
// Built for AVX here alone, so that the module still loads on a processor without it;
// the evaluators call these only after requireEvaluable has found AVX2.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace qivo {

// slot = the 4 doubles at from.
[[gnu::target("avx")]] inline void copyLanes(double* slot, const double* from) {
    _mm256_storeu_pd(slot, _mm256_loadu_pd(from));
}

// slot = value in every lane.
[[gnu::target("avx")]] inline void fillLanes(double* slot, double value) { _mm256_storeu_pd(slot, _mm256_set1_pd(value)); }

// slot = the doubles at from, from + stride, … (stride in bytes) in the first `lanes`
// lanes (1 to 4), the spare lanes a copy of the last of them.
[[gnu::target("avx")]] inline void gatherLanes(double* slot, const char* from, int64_t stride, int32_t lanes) {
    double v[4];
    for (int32_t j = 0; j < 4; ++j) std::memcpy(&v[j], from + (j < lanes ? j : lanes - 1) * stride, sizeof(double));
    _mm256_storeu_pd(slot, _mm256_set_pd(v[3], v[2], v[1], v[0]));
}

}  // namespace qivo
