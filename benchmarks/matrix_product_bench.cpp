// y = M·x for an n×n matrix of scalar inputs and a vector of inputs, recorded once and
// run as a forward and a reverse pass per iteration: as the product loops, and element by
// element (the matrix entries as vector variables, the layout the loops cannot serve).
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <iostream>
#include <memory>
#include <vector>

#include "kernel_set.h"
#include "qivo.h"

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using Kernels = qivo::QIVOFunctions<__m256d>;
#pragma GCC diagnostic pop

// Position of entry (j, k) from entry (0, 0) in blocks of four rows.
uint64_t blockPosition(uint64_t j, uint64_t k, uint64_t n) { return (j - j % 4) * n + 4 * k + j % 4; }

std::shared_ptr<Kernels> recordProduct(uint64_t n, bool loops) {
    auto kernels = std::make_shared<Kernels>();
    std::vector<double> m(n * n, 0.5), x(n, 1.0), y(n, 0.0);
    kernels->startRecording();
    for (double& v : x) CQIV_iVarMarkAsInput(&v, nullptr, -1, -1, -1);
    const uint64_t l = loops ? CQIV_iReserveContinuousAddressSpace(true, (n + 3) / 4 * 4 * n) : 0;
    for (uint64_t j = 0; j < n; ++j)
        for (uint64_t k = 0; k < n; ++k) {
            if (loops) CQIV_iInitVarWithSpecificAddress(&m[j * n + k], true, l + blockPosition(j, k, n));
            CQIV_iVarMarkAsInput(&m[j * n + k], nullptr, -1, -1, -1);
        }
    std::streambuf* out = std::cout.rdbuf(nullptr);  // the layout message of the element-wise form
    CQIV_MatrixVectorProduct(m.data(), x.data(), y.data(), n, n);
    std::cout.rdbuf(out);
    for (double& v : y) CQIV_iVarMarkAsOutput(&v, nullptr, -1, -1, -1);
    kernels->stopRecording();
    return kernels;
}

void runProduct(benchmark::State& state, bool loops) {
    const auto n = uint64_t(state.range(0));
    const std::shared_ptr<Kernels> kernels = recordProduct(n, loops);
    auto space = kernels->createWorkSpace();
    for (auto _ : state) {
        kernels->forward(*space, 0, -1);
        kernels->reverse(*space, 0, -1);
        benchmark::ClobberMemory();
    }
    state.counters["multiply-adds"] =
        benchmark::Counter(double(2 * 4 * n * n), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ProductLoops(benchmark::State& state) { runProduct(state, true); }
void BM_ProductElementWise(benchmark::State& state) { runProduct(state, false); }

void BM_RecordProductLoops(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(recordProduct(uint64_t(state.range(0)), true));
}

}  // namespace

BENCHMARK(BM_ProductLoops)->Arg(7)->Arg(64)->Arg(256);
BENCHMARK(BM_ProductElementWise)->Arg(7)->Arg(64)->Arg(256);
BENCHMARK(BM_RecordProductLoops)->Arg(64)->Arg(256);
