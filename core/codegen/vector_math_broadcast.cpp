// Compiled with AVX enabled, so that the vector function receives and returns its
// __m256d in ymm0 as generated kernels call it.
#include "core/codegen/vector_math_broadcast.h"

namespace qivo {

double laneZeroOfBroadcast(VectorFunction f, double x) { return _mm256_cvtsd_f64(f(_mm256_set1_pd(x))); }

}  // namespace qivo
