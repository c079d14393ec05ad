// Writes of a whole 4-lane work-array slot by the evaluators, each with one 32-byte
// store. The kernels read a slot with one 32-byte load; a slot written as two 16-byte
// halves or lane by lane cannot forward its data to that load, which then waits until
// the stores reach the cache, once per input and seed in every batch.
// Also the reads of slots into output columns, and the moves of a whole batch, which
// take every stream or column in one call: a call per slot cost more than its move.
//
// Built for AVX here alone, so that the module still loads on a processor without it;
// the evaluators call these only after requireEvaluable has found AVX2.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace qivo {

// The cache line of a stream or column kPrefetchSamples samples past `at`, asked for
// ahead of the batch that reads or writes it: with a kernel run between one batch's
// loads and stores and the next's, the processor's own prefetching falls behind on
// arrays larger than its caches. The address may lie past the array's ends, which a
// prefetch may name (it never faults) but a pointer may not, hence the integer sum.
inline constexpr int64_t kPrefetchSamples = 32;
inline void prefetchAhead(const char* at, int64_t stride) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(at) + uintptr_t(kPrefetchSamples * stride)),
                 _MM_HINT_T0);
}

// slot = the 4 doubles at from.
[[gnu::target("avx")]] inline void copyLanes(double* slot, const double* from) {
    _mm256_storeu_pd(slot, _mm256_loadu_pd(from));
}

// Slots first to first + count (4 lanes each) = 0, with the kernels' store width. A wider
// store (the C library's memset uses 64-byte ones) cannot forward its data to the
// kernels' 32-byte loads of the same slots right after, which wait for it to reach the
// cache: that wait cost about a tenth of a small kernel's batch.
[[gnu::target("avx")]] inline void zeroLanes(double* first, std::size_t count) {
    __m256d zero = _mm256_setzero_pd();
    // Hidden from the optimiser, which would otherwise turn the loop back into memset.
    asm("" : "+x"(zero));
    for (std::size_t i = 0; i < count; ++i) _mm256_storeu_pd(first + 4 * i, zero);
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

// A value slot and the stream of samples it is filled from: sample i at data + i * stride
// bytes.
struct LaneSource {
    double* slot;
    const char* data;
    int64_t stride;
};

// A value or adjoint slot and the output column it is stored into: element i at data +
// i * stride bytes. rowQuad marks the first of four columns that lie side by side in
// rows (each 8 bytes past the one before, with one stride of at least 32 bytes), such as
// four columns of a gradient matrix: a batch stores them as four rows of four doubles.
struct LaneTarget {
    const double* slot;
    char* data;
    int64_t stride;
    bool rowQuad = false;
};

// Orders columns that share no element by address, and marks their row quads. No two
// columns start at one address, so a plain sort gives the one order, without the buffer
// a stable sort allocates.
inline void findRowQuads(LaneTarget* begin, LaneTarget* end) {
    std::sort(begin, end, [](const LaneTarget& a, const LaneTarget& b) { return std::less<>()(a.data, b.data); });
    for (LaneTarget* t = begin; end - t >= 4;) {
        bool quad = t->stride >= 32;
        for (int q = 1; q < 4 && quad; ++q) quad = t[q].stride == t->stride && t[q].data == t->data + 8 * q;
        t->rowQuad = quad;
        t += quad ? 4 : 1;
    }
}

// The four columns of a row quad, rows first to first + 3: the 4 x 4 block of their
// slots transposed, one store per row instead of one per element.
[[gnu::target("avx")]] inline void storeRowQuad(const LaneTarget* t, int64_t first) {
    const __m256d a = _mm256_loadu_pd(t[0].slot), b = _mm256_loadu_pd(t[1].slot);
    const __m256d c = _mm256_loadu_pd(t[2].slot), d = _mm256_loadu_pd(t[3].slot);
    // Lanes 0 and 2, and lanes 1 and 3, of a beside b and of c beside d.
    const __m256d ab02 = _mm256_unpacklo_pd(a, b), ab13 = _mm256_unpackhi_pd(a, b);
    const __m256d cd02 = _mm256_unpacklo_pd(c, d), cd13 = _mm256_unpackhi_pd(c, d);
    char* row = t->data + first * t->stride;
    prefetchAhead(row, t->stride);
    _mm256_storeu_pd(reinterpret_cast<double*>(row), _mm256_permute2f128_pd(ab02, cd02, 0x20));
    _mm256_storeu_pd(reinterpret_cast<double*>(row + t->stride), _mm256_permute2f128_pd(ab13, cd13, 0x20));
    _mm256_storeu_pd(reinterpret_cast<double*>(row + 2 * t->stride), _mm256_permute2f128_pd(ab02, cd02, 0x31));
    _mm256_storeu_pd(reinterpret_cast<double*>(row + 3 * t->stride), _mm256_permute2f128_pd(ab13, cd13, 0x31));
}

// Every slot from begin to end = samples first to first + 3 of its stream, in order (a
// later stream of the same slot wins).
[[gnu::target("avx")]] inline void copyBatch(const LaneSource* begin, const LaneSource* end, int64_t first) {
    for (const LaneSource* s = begin; s != end; ++s) {
        const char* from = s->data + first * s->stride;
        prefetchAhead(from, s->stride);
        if (s->stride == sizeof(double)) copyLanes(s->slot, reinterpret_cast<const double*>(from));
        else gatherLanes(s->slot, from, s->stride, 4);
    }
}

// Every slot from begin to end into elements first to first + 3 of its column (row quads
// as marked by findRowQuads over the same range).
[[gnu::target("avx")]] inline void storeBatch(const LaneTarget* begin, const LaneTarget* end, int64_t first) {
    for (const LaneTarget* t = begin; t != end;) {
        if (t->rowQuad) {
            storeRowQuad(t, first);
            t += 4;
            continue;
        }
        char* to = t->data + first * t->stride;
        prefetchAhead(to, t->stride);
        if (t->stride == sizeof(double)) copyLanes(reinterpret_cast<double*>(to), t->slot);
        else scatterLanes(to, t->stride, t->slot);
        ++t;
    }
}

}  // namespace qivo
