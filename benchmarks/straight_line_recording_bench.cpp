// Recording speed on a generated straight-line program of +, -, *, /, exp and log: the
// program is recorded through the native active double into a kernel set, from the
// start of the recording to the return of its stop (finalisation and placing the kernels
// in executable memory included).
//
// items_per_second: statements recorded per second of wall time. With compression of
// finished code blocks on (Arg 1), thread_ops_per_second counts per second of the
// recording thread's own CPU time, which leaves out the waits for the compression
// threads; recording_thread_share is that thread's CPU time over the wall time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <utility>
#include <vector>

#include "kernel_set.h"
#include "qivo.h"
#include "straight_line_program.h"
#include "support/active_double.h"

namespace {

using qivo::test::ADouble;
using qivo::bench::StraightLineProgram;

const StraightLineProgram& program() {
    static const StraightLineProgram p = qivo::bench::makeStraightLineProgram(2024, 200000);
    return p;
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

void record(const StraightLineProgram& p) {
    std::vector<ADouble> places;
    places.reserve(StraightLineProgram::kPlaces);
    for (uint8_t i = 0; i < StraightLineProgram::kPlaces; ++i) {
        places.emplace_back(i < p.numInputs ? p.inputValues[i] : 0.0);
        if (i < p.numInputs) places.back().markAsInput();
    }
    places = qivo::bench::runStraightLineProgram(
        p, std::move(places), [](const ADouble& x) { return apply(CQIV_iVarExp, ::exp, x); },
        [](const ADouble& x) { return apply(CQIV_iVarLog, ::log, x); });
    for (uint8_t i = StraightLineProgram::kPlaces - 4; i < StraightLineProgram::kPlaces; ++i) places[i].markAsOutput();
}

void recordStraightLineProgram(benchmark::State& state) {
    const StraightLineProgram& p = program();
    qivo::KernelSet kernels;
    kernels.options = {{qivo::CompressInThreads, uint64_t(state.range(0))}};
    double threadTime = 0, wallTime = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double threadStart = threadSeconds();
        kernels.startRecording();
        record(p);
        kernels.stopRecording();
        threadTime += threadSeconds() - threadStart;
        wallTime += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double ops = double(p.statements.size()) * double(state.iterations());
    state.counters["thread_ops_per_second"] = ops / threadTime;
    state.counters["recording_thread_share"] = threadTime / wallTime;
    state.counters["code_blocks"] = double(kernels.numCodeBlocks);
    state.SetItemsProcessed(int64_t(ops));
}
// Argument: finished code blocks compressed in the background or not.
BENCHMARK(recordStraightLineProgram)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
