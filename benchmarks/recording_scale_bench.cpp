// Recording time against the number of uses of features whose bookkeeping could grow with
// the recording: checkpoints, outputs updated in place after their mark, named inputs
// whose objects end and are marked again under their key, and look-ups in distinct
// constant tables. Each is recorded with n uses, start to stop; us_per_use should stay
// flat as n grows.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "kernel_set.h"
#include "qivo.h"
#include "support/active_double.h"

namespace {

using qivo::test::ADouble;

// A checkpoint after every product of a chain.
void checkpoints(int64_t n) {
    ADouble x(1.0);
    x.markAsInput();
    ADouble y = x;
    for (int64_t i = 0; i < n; ++i) {
        y = y * x;
        CQIV_CheckPoint();
    }
    y.markAsOutput();
}

// n outputs, each updated once after its mark.
void updatedOutputs(int64_t n) {
    ADouble x(1.0);
    x.markAsInput();
    std::vector<ADouble> outputs;
    outputs.reserve(std::size_t(n));
    for (int64_t i = 0; i < n; ++i) {
        outputs.push_back(x * x);
        outputs.back().markAsOutput();
        outputs.back() += x;
    }
}

// n trades, each marking its own object as the input "x" and ending it.
void namedInputsMarkedAgain(int64_t n) {
    ADouble sum(0.0);
    for (int64_t i = 0; i < n; ++i) {
        ADouble x(2.0);
        CQIV_iVarMarkAsInput(x.address(), "x", -1, -1, -1);
        sum = sum + x * x;
    }
    sum.markAsOutput();
}

// n lower-bound searches, each in a table of 16 entries of its own.
void distinctTables(int64_t n) {
    ADouble x(0.5);
    x.markAsInput();
    std::array<double, 16> table{};
    for (int64_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < table.size(); ++j) table[j] = double(i) + 0.01 * double(j);
        int64_t position = 0;
        CQIV_iIntLowerBound(table.data(), 1, int64_t(table.size()), x.address(), &position);
        CQIV_iIntVarDestructor(&position);
    }
}

template <void (*Record)(int64_t)>
void recordScaled(benchmark::State& state) {
    const int64_t n = state.range(0);
    qivo::KernelSet kernels;
    kernels.options = {{qivo::CompressInThreads, 0}};
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        kernels.startRecording();
        Record(n);
        kernels.stopRecording();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["us_per_use"] = 1e6 * seconds / (double(n) * double(state.iterations()));
}

BENCHMARK(recordScaled<checkpoints>)->RangeMultiplier(4)->Range(1 << 10, 1 << 14)->Unit(benchmark::kMillisecond);
BENCHMARK(recordScaled<updatedOutputs>)->RangeMultiplier(4)->Range(1 << 12, 1 << 16)->Unit(benchmark::kMillisecond);
BENCHMARK(recordScaled<namedInputsMarkedAgain>)->RangeMultiplier(4)->Range(1 << 12, 1 << 16)->Unit(benchmark::kMillisecond);
BENCHMARK(recordScaled<distinctTables>)->RangeMultiplier(4)->Range(1 << 12, 1 << 16)->Unit(benchmark::kMillisecond);

}  // namespace
