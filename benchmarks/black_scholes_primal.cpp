// The Black-Scholes call price as a plain compiled loop: the baseline that evaluation of
// the recorded price and its derivatives is measured against. Same math as the recording
// (the normal distribution function through erfc), no derivatives; one thread, or the
// samples cut into one contiguous slice per thread to show how far plain compiled code
// scales on the machine.
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

double cdfNormal(double x) { return 0.5 * std::erfc(-x * M_SQRT1_2); }

}  // namespace

extern "C" void black_scholes_prices(const double* s, const double* k, const double* sigma, const double* r,
                                     const double* t, double* price, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const double vol = sigma[i] * std::sqrt(t[i]);
        const double d1 = (std::log(s[i] / k[i]) + (r[i] + sigma[i] * sigma[i] * 0.5) * t[i]) / vol;
        const double d2 = d1 - vol;
        price[i] = s[i] * cdfNormal(d1) - k[i] * std::exp(-r[i] * t[i]) * cdfNormal(d2);
    }
}

extern "C" void black_scholes_prices_threaded(const double* s, const double* k, const double* sigma, const double* r,
                                              const double* t, double* price, int64_t n, int32_t threads) {
    std::vector<std::thread> workers;
    for (int32_t i = 0; i < threads; ++i) {
        const int64_t lo = n * i / threads, hi = n * (i + 1) / threads;
        workers.emplace_back(black_scholes_prices, s + lo, k + lo, sigma + lo, r + lo, t + lo, price + lo, hi - lo);
    }
    for (std::thread& w : workers) w.join();
}
