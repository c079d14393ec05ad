// Accuracy of the kernels' inline math as recorded from idouble: for each function and
// range, the largest error in ulp of the kernel value against the platform function (or an
// extended-precision reference) and against the value read while recording, printed as a
// table; and ln and log2 at 1 ± 2^−k against the platform, case by case. A function or
// range is one row of kRows.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "idouble.h"
#include "python/idouble_arithmetic.h"
#include "python/idouble_math.h"
#include "python/normal_distribution.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/math_reference.h"
#include "support/reference.h"

namespace {

using qivo::idouble;
using qivo::test::KernelRecording;
using qivo::test::KernelRun;
using qivo::test::opaque;
using qivo::test::ulpError;

using Recorder = std::function<std::shared_ptr<idouble>(const idouble&)>;

// f(x) through the binding's own code: its plain value, and its recording while recording.
Recorder method(const char* name) {
    for (const qivo::python::MathMethod& f : qivo::python::kMathMethods)
        if (std::strcmp(f.name, name) == 0)
            return [&f](const idouble& x) {
                idouble t;
                qivo::python::applyMath(f, x, t);
                return std::make_shared<idouble>(t);
            };
    throw std::invalid_argument(name);
}

// x ** y for a constant y, through the binding's operator.
template <int Numerator, int Denominator = 1>
std::shared_ptr<idouble> power(const idouble& x) {
    idouble t;
    qivo::python::arithWithConstant<qivo::python::Arith::Pow, false>(x, double(Numerator) / Denominator, t);
    return std::make_shared<idouble>(t);
}

std::shared_ptr<idouble> cdfNormal(const idouble& x) {
    idouble t;
    qivo::python::cdfNormal(x, t);
    return std::make_shared<idouble>(t);
}

// The kernel values of f over the inputs: one recording, run four lanes at a time.
std::vector<double> kernelValues(const Recorder& f, const std::vector<double>& in) {
    KernelRecording rec;
    idouble x(1.0);
    CQIV_iVarMarkAsInput(x.cell(), nullptr, -1, -1, -1);
    const std::shared_ptr<idouble> z = f(x);
    CQIV_iVarMarkAsOutput(z->cell(), nullptr, -1, -1, -1);
    const uint64_t sx = CQIV_iVarIndex(x.cell()), sz = CQIV_iVarIndex(z->cell());
    KernelRun r(rec.stop());
    std::vector<double> out(in.size());
    for (std::size_t i = 0; i < in.size(); i += 4) {
        for (int l = 0; l < 4; ++l) r.value(sx, l) = in[std::min(i + l, in.size() - 1)];
        r.forward();
        for (std::size_t l = 0; l < 4 && i + l < in.size(); ++l) out[i + l] = r.value(sz, int(l));
    }
    return out;
}

// The values the binding gives, the same while recording.
std::vector<double> recordedValues(const Recorder& f, const std::vector<double>& in) {
    std::vector<double> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = f(idouble(in[i]))->value();
    return out;
}

constexpr std::size_t kPoints = 50000;
using Inputs = std::vector<double> (*)();

std::vector<double> uniform(double lo, double hi) {
    std::mt19937_64 gen(std::bit_cast<uint64_t>(lo) ^ std::bit_cast<uint64_t>(hi));
    std::uniform_real_distribution<double> d(lo, hi);
    std::vector<double> v(kPoints);
    for (double& x : v) x = d(gen);
    return v;
}
// Doubles with a uniform exponent field in [first, last] and random mantissa bits.
std::vector<double> fields(uint64_t first, uint64_t last) {
    std::mt19937_64 gen(first * 4099 + last);
    std::vector<double> v(kPoints);
    for (double& x : v) x = std::bit_cast<double>((first + gen() % (last - first + 1)) << 52 | (gen() >> 12));
    return v;
}
std::vector<double> aroundOne() { return uniform(1 - 0x1p-20, 1 + 0x1p-20); }
std::vector<double> positiveNormals() { return fields(1, 2046); }
std::vector<double> subnormals() { return fields(0, 0); }

long double platformExp(double x) { return opaque(::exp)(x); }
long double platformExp2(double x) { return opaque(::exp2)(x); }
long double platformLog(double x) { return opaque(::log)(x); }
long double platformLog2(double x) { return opaque(::log2)(x); }
template <int Numerator, int Denominator = 1>
long double platformPower(double x) { return opaque(::pow)(x, double(Numerator) / Denominator); }

struct Row {
    const char* function;
    const char* range;
    Recorder record;
    Inputs inputs;
    long double (*reference)(double);
    const char* against;
    long double bound;  // in ulp, against the reference
};

// exp is recorded as 2^h·(1 + c), h = x·log2 e rounded and c the correction for its
// rounding, which alone would cost up to |x|·0.64 ulp of the result.
const Row kRows[] = {
    {"exp", "[-745, 709.7]", method("exp"), [] { return uniform(-745.0, 709.7); }, platformExp, "platform", 2},
    {"exp", "[-5, 5]", method("exp"), [] { return uniform(-5.0, 5.0); }, platformExp, "platform", 2},
    {"exp2", "[-1074, 1023.9]", method("exp2"), [] { return uniform(-1074.0, 1023.9); }, platformExp2, "platform", 2},
    {"log", "[0.1, 5]", method("log"), [] { return uniform(0.1, 5.0); }, platformLog, "platform", 2},
    {"log", "1 ± 2^-20", method("log"), aroundOne, platformLog, "platform", 2},
    {"log", "positive normals", method("log"), positiveNormals, platformLog, "platform", 2},
    {"log", "subnormals", method("log"), subnormals, platformLog, "platform", 2},
    {"log2", "[0.1, 5]", method("log2"), [] { return uniform(0.1, 5.0); }, platformLog2, "platform", 2},
    {"log2", "1 ± 2^-20", method("log2"), aroundOne, platformLog2, "platform", 2},
    {"log2", "positive normals", method("log2"), positiveNormals, platformLog2, "platform", 2},
    {"log2", "subnormals", method("log2"), subnormals, platformLog2, "platform", 2},
    // An integral power is a product chain, within 2|n| ulp; another power is 2^(y·log2 |x|),
    // whose logarithm's error grows with |y·log2 |x||: within 4e-16·(2 + |y·log2 |x||).
    {"x ** 7", "[-3, 3]", power<7>, [] { return uniform(-3.0, 3.0); }, platformPower<7>, "platform", 14},
    {"x ** 2.5", "[0.1, 10]", power<5, 2>, [] { return uniform(0.1, 10.0); }, platformPower<5, 2>, "platform", 32},
    {"x ** -1.5", "[1e-3, 1e3]", power<-3, 2>, [] { return uniform(1e-3, 1e3); }, platformPower<-3, 2>, "platform",
     32},
    {"cdf_normal", "[-8, 8]", cdfNormal, [] { return uniform(-8.0, 8.0); }, qivo::test::normalCdfReference,
     "erfc, extended", 6},
    {"cdf_normal", "[-38.5, -8]", cdfNormal, [] { return uniform(-38.5, -8.0); }, qivo::test::normalCdfReference,
     "erfc, extended", 6},
    {"cdf_normal", "[-1e-3, 0]", cdfNormal, [] { return uniform(-1e-3, 0.0); }, qivo::test::normalCdfReference,
     "erfc, extended", 6},
};

struct Worst {
    long double err = 0;
    double at = 0;
    void see(long double e, double x) {
        if (e > err || std::isnan(e)) err = e, at = x;
    }
};

}  // namespace

// The table: kernel against the reference, and against the value read while recording.
TEST(InlineMathAccuracy, TableOfLargestErrors) {
    QIVO_REQUIRE_CPU(false);
    std::printf("  %-11s %-18s %-15s %12s %-24s %14s\n", "function", "range", "reference", "max ulp", "at x",
                "vs recording");
    for (const Row& row : kRows) {
        const std::vector<double> in = row.inputs();
        const std::vector<double> kernel = kernelValues(row.record, in), recorded = recordedValues(row.record, in);
        Worst ref, rec;
        for (std::size_t i = 0; i < in.size(); ++i) {
            ref.see(ulpError(kernel[i], row.reference(in[i])), in[i]);
            rec.see(ulpError(kernel[i], recorded[i]), in[i]);
        }
        std::printf("  %-11s %-18s %-15s %12.3Lg %-24.17g %14.3Lg\n", row.function, row.range, row.against, ref.err,
                    ref.at, rec.err);
        EXPECT_LE(ref.err, row.bound) << row.function << " on " << row.range << " at x = " << ref.at;
        EXPECT_LE(rec.err, row.bound) << row.function << " on " << row.range << " at x = " << rec.at;
    }
}

// ln and log2 of 1 ± 2^−k, k = 1 to 52, each within 2 ulp of the platform's.
TEST(InlineMathAccuracy, LogarithmsNearOne) {
    QIVO_REQUIRE_CPU(false);
    std::vector<double> in;
    for (int k = 1; k <= 52; ++k) in.insert(in.end(), {1 + std::ldexp(1.0, -k), 1 - std::ldexp(1.0, -k)});
    using Platform = long double (*)(double);
    for (auto [name, platform] : {std::pair<const char*, Platform>{"log", platformLog}, {"log2", platformLog2}}) {
        const std::vector<double> kernel = kernelValues(method(name), in);
        for (std::size_t i = 0; i < in.size(); ++i)
            EXPECT_LE(ulpError(kernel[i], platform(in[i])), 2) << name << "(1 " << (i % 2 ? "- " : "+ ") << "2^-"
                                                               << i / 2 + 1 << ") = " << kernel[i];
    }
}
