// Four-lane math functions called from generated kernels (compiled with AVX2 and FMA,
// so that __m256d arguments and results travel in ymm registers).
#include "flatapi/vector_math.h"

#include <math.h>

namespace {

// One library call per lane, lane 0 first, so that the lanes see exactly what a scalar
// caller of the library would see (results, errno and exception flags).
template <double (*F)(double)>
inline __m256d eachLane(__m256d a) {
    alignas(32) double v[4];
    _mm256_store_pd(v, a);
    for (double& x : v) x = F(x);
    return _mm256_load_pd(v);
}

template <double (*F)(double, double)>
inline __m256d eachLane(__m256d a, __m256d b) {
    alignas(32) double u[4], v[4];
    _mm256_store_pd(u, a);
    _mm256_store_pd(v, b);
    for (int i = 0; i < 4; ++i) u[i] = F(u[i], v[i]);
    return _mm256_load_pd(u);
}

// vroundpd immediates: bits 0-1 direction (1 down, 2 up, 3 toward zero), bit 2 the
// current rounding mode instead, bit 3 suppresses the inexact exception.
constexpr int kTrunc = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;             // 0x0b
constexpr int kFloor = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;          // 0x09
constexpr int kCeil = _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC;           // 0x0a
constexpr int kNearbyint = _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC;   // 0x0c
constexpr int kRint = _MM_FROUND_CUR_DIRECTION | _MM_FROUND_RAISE_EXC;     // 0x04
static_assert(kTrunc == 0x0b && kFloor == 0x09 && kCeil == 0x0a && kNearbyint == 0x0c && kRint == 0x04);

}  // namespace

QIVO_API __m256d CQIV_mm256_cos_pd(__m256d a) { return eachLane<::cos>(a); }
QIVO_API __m256d CQIV_mm256_sin_pd(__m256d a) { return eachLane<::sin>(a); }
QIVO_API __m256d CQIV_mm256_tan_pd(__m256d a) { return eachLane<::tan>(a); }
QIVO_API __m256d CQIV_mm256_acos_pd(__m256d a) { return eachLane<::acos>(a); }
QIVO_API __m256d CQIV_mm256_asin_pd(__m256d a) { return eachLane<::asin>(a); }
QIVO_API __m256d CQIV_mm256_atan_pd(__m256d a) { return eachLane<::atan>(a); }
QIVO_API __m256d CQIV_mm256_cosh_pd(__m256d a) { return eachLane<::cosh>(a); }
QIVO_API __m256d CQIV_mm256_sinh_pd(__m256d a) { return eachLane<::sinh>(a); }
QIVO_API __m256d CQIV_mm256_tanh_pd(__m256d a) { return eachLane<::tanh>(a); }
QIVO_API __m256d CQIV_mm256_acosh_pd(__m256d a) { return eachLane<::acosh>(a); }
QIVO_API __m256d CQIV_mm256_asinh_pd(__m256d a) { return eachLane<::asinh>(a); }
QIVO_API __m256d CQIV_mm256_atanh_pd(__m256d a) { return eachLane<::atanh>(a); }
QIVO_API __m256d CQIV_mm256_exp_pd(__m256d a) { return eachLane<::exp>(a); }
QIVO_API __m256d CQIV_mm256_exp2_pd(__m256d a) { return eachLane<::exp2>(a); }
QIVO_API __m256d CQIV_mm256_expm1_pd(__m256d a) { return eachLane<::expm1>(a); }
QIVO_API __m256d CQIV_mm256_log_pd(__m256d a) { return eachLane<::log>(a); }
QIVO_API __m256d CQIV_mm256_log10_pd(__m256d a) { return eachLane<::log10>(a); }
QIVO_API __m256d CQIV_mm256_log2_pd(__m256d a) { return eachLane<::log2>(a); }
QIVO_API __m256d CQIV_mm256_log1p_pd(__m256d a) { return eachLane<::log1p>(a); }
QIVO_API __m256d CQIV_mm256_erf_pd(__m256d a) { return eachLane<::erf>(a); }
QIVO_API __m256d CQIV_mm256_erfc_pd(__m256d a) { return eachLane<::erfc>(a); }
QIVO_API __m256d CQIV_mm256_cbrt_pd(__m256d a) { return eachLane<::cbrt>(a); }
QIVO_API __m256d CQIV_mm256_atan2_pd(__m256d a, __m256d b) { return eachLane<::atan2>(a, b); }
QIVO_API __m256d CQIV_mm256_pow_pd(__m256d a, __m256d b) { return eachLane<::pow>(a, b); }
QIVO_API __m256d CQIV_mm256_fmod_pd(__m256d a, __m256d b) { return eachLane<::fmod>(a, b); }

QIVO_API __m256d CQIV_mm256_trunc_pd(__m256d a) { return _mm256_round_pd(a, kTrunc); }
QIVO_API __m256d CQIV_mm256_floor_pd(__m256d a) { return _mm256_round_pd(a, kFloor); }
QIVO_API __m256d CQIV_mm256_ceil_pd(__m256d a) { return _mm256_round_pd(a, kCeil); }
QIVO_API __m256d CQIV_mm256_nearbyint_pd(__m256d a) { return _mm256_round_pd(a, kNearbyint); }
QIVO_API __m256d CQIV_mm256_rint_pd(__m256d a) { return _mm256_round_pd(a, kRint); }

QIVO_API __m256d CQIV_mm256_round_pd(__m256d a) {
    // The largest double below one half: adding it and truncating rounds halves away
    // from zero without pushing the value just below one half up to 1.
    constexpr double kBelowHalf = 0.49999999999999994;
    static_assert(kBelowHalf == 0.5 - 0x1p-54);
    const __m256d half = _mm256_set1_pd(kBelowHalf);
    const __m256d sign = _mm256_and_pd(a, _mm256_set1_pd(-0.0));
    return _mm256_round_pd(_mm256_add_pd(a, _mm256_or_pd(half, sign)), kTrunc);
}

QIVO_API __m256d CQIV_mm256_min_pd(__m256d a, __m256d b) {
    // vminpd returns its second source when either is NaN or both are equal, so b goes
    // first: m = b < a ? b : a. A NaN in a must still give b.
    const __m256d m = _mm256_min_pd(b, a);
    return _mm256_blendv_pd(m, b, _mm256_cmp_pd(a, a, _CMP_UNORD_Q));
}
