// The standard normal distribution function Φ(x) and the normal density φ(x) as the
// kernels compute them: the values a recording reads are the ones its kernels give.
#pragma once

namespace qivo {

struct NormalValues {
    double cdf;      // Φ(x)
    double density;  // φ(x)
};

// Bit for bit the inline kernel sequence: a few ulp from the exact values, relative also
// in the lower tail down to where Φ underflows; NaN gives NaN in both.
NormalValues normalValues(double x);

}  // namespace qivo
