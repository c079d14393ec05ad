// The inline sequence of the normal distribution function, one lane in plain C++: the
// same operations in the same order (the build does not contract them), fused where the
// kernel fuses, with the coefficients read from the fixed block.
#include "normal_values.h"

#include <cmath>
#include <cstdint>

#include "core/recording/constants.h"

namespace qivo {
namespace {

double c(uint64_t entry) { return Constants::fixed(entry); }

// The kernel's plain 2^x: Padé form on the fraction, 0 below −600.
double exp2Plain(double x) {
    if (std::isnan(x)) return x;
    if (x < c(CIndex::const_exp_min_arg)) return 0.0;
    const double r = std::nearbyint(x);
    const double f = x - r;
    const double s = f * f;
    double p = std::fma(std::fma(c(CIndex::const_exp_P0), s, c(CIndex::const_exp_P1)), s, c(CIndex::const_exp_P2));
    double q = std::fma(s + c(CIndex::const_exp_C0), s, c(CIndex::const_exp_C1));
    p = p * f;
    const double scale = std::ldexp(1.0, int(x - f));
    q = q - p;
    double t = p / q;
    t = t + t;
    t = scale * t;
    return scale + t;
}

// min(|x|, 40) with the kernel's vmaxpd/vminpd: the second operand for NaN.
double magnitude(double x) {
    const double n = 0.0 - x;
    const double z = n > x ? n : x;
    const double top = c(CIndex::const_cdf_norm_40);
    return top < z ? top : z;
}

}  // namespace

NormalValues normalValues(double x) {
    const double half = c(CIndex::const_cdf_norm_LOG2OFEd2);
    double z = magnitude(x);
    const bool lent = z > c(CIndex::const_cdf_norm_27);
    double t = 0.0 - z * z * half;
    if (lent) t = t + c(CIndex::const_cdf_norm_512);
    double e = exp2Plain(t);
    const double q = z * z;
    double lo = q * half;
    lo = std::fma(q, half, -lo);
    lo = std::fma(q, c(CIndex::const_cdf_norm_LOG2OFEd2_lo), lo);
    lo = std::fma(std::fma(z, z, -q), half, lo);
    lo = lo * c(CIndex::const_cdf_norm_LN2);
    e = std::fma(-e, lo, e);
    const double w = (z + z) / (z + c(CIndex::const_cdf_norm_K));
    const double v = w - c(CIndex::const_one);
    double h = c(CIndex::const_cdf_norm_P[22]);
    for (int k = 21; k >= 0; --k) h = std::fma(h, v, c(CIndex::const_cdf_norm_P[k]));
    h = std::fma(h, w, c(CIndex::const_cdf_norm_half));
    const double den = std::fma(c(CIndex::const_cdf_norm_SQRT2), z, c(CIndex::const_one));
    double p = h * e / den;
    double d = e * c(CIndex::const_cdf_norm_RSQRT2PI);
    if (lent) {
        p = p * c(CIndex::const_cdf_norm_2M512);
        d = d * c(CIndex::const_cdf_norm_2M512);
    }
    if (0.0 < x) p = c(CIndex::const_one) - p;
    return {p, d};
}

}  // namespace qivo
