// Four-lane math functions that generated kernels call by absolute address.
//
// Each takes its argument(s) in ymm0 (and ymm1) and returns in ymm0, as the System V
// convention passes __m256d; lane i of the result depends only on lane i of the
// arguments. Only code compiled with AVX enabled may call them directly: elsewhere
// __m256d travels in memory. The code writer only takes their addresses.
#pragma once

#include <immintrin.h>

#include "flatapi/export.h"

// The system math library's function of the same name, applied to each lane in turn
// (lane 0 first). For atan2, pow and fmod the first vector gives the first parameter.
QIVO_API __m256d CQIV_mm256_cos_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_sin_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_tan_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_acos_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_asin_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_atan_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_cosh_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_sinh_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_tanh_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_acosh_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_asinh_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_atanh_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_exp_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_exp2_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_expm1_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_log_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_log10_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_log2_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_log1p_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_erf_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_erfc_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_cbrt_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_atan2_pd(__m256d a, __m256d b);
QIVO_API __m256d CQIV_mm256_pow_pd(__m256d a, __m256d b);
QIVO_API __m256d CQIV_mm256_fmod_pd(__m256d a, __m256d b);

// Rounding to integral values.
QIVO_API __m256d CQIV_mm256_trunc_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_floor_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_ceil_pd(__m256d a);
// Current rounding mode; nearbyint keeps the inexact flag clear, rint raises it.
QIVO_API __m256d CQIV_mm256_nearbyint_pd(__m256d a);
QIVO_API __m256d CQIV_mm256_rint_pd(__m256d a);
// Halfway cases away from zero: trunc(a + copysign(0.49999999999999994, a)).
QIVO_API __m256d CQIV_mm256_round_pd(__m256d a);

// Per lane a if a is not NaN and not greater than b, else b: a NaN lane of either
// argument gives the other argument's lane.
QIVO_API __m256d CQIV_mm256_min_pd(__m256d a, __m256d b);
