// Writes of a whole 4-lane work-array slot by the evaluators, each with one 32-byte
// store. The kernels read a slot with one 32-byte load; a slot written as two 16-byte
// halves or lane by lane cannot forward its data to that load, which then waits until
// the stores reach the cache, once per input and seed in every batch.
// Also the one read of a slot into a strided output column.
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

// The 4 lanes of a slot to the doubles at to, to + stride, … (stride in bytes): a full
// batch into a column of a gradient matrix.
[[gnu::target("avx")]] inline void scatterLanes(char* to, int64_t stride, const double* slot) {
    const __m256d v = _mm256_loadu_pd(slot);
    const __m128d low = _mm256_castpd256_pd128(v), high = _mm256_extractf128_pd(v, 1);
    _mm_storel_pd(reinterpret_cast<double*>(to), low);
    _mm_storeh_pd(reinterpret_cast<double*>(to + stride), low);
    _mm_storel_pd(reinterpret_cast<double*>(to + 2 * stride), high);
    _mm_storeh_pd(reinterpret_cast<double*>(to + 3 * stride), high);
}

}  // namespace qivo
