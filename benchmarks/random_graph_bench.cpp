// A long random expression graph (+, -, *, /, in-place forms, copies, moves, deaths)
// recorded natively through the flat API, and its compiled kernels against the same graph
// compiled as straight-line C++ (generated at build time by random_graph_source).
//
// recordRandomGraph: items_per_second is the number of arithmetic operations recorded
// per second, the whole recording included (set-up, finalisation, release), without and
// with the compression of finished code blocks.
// kernelVersusPrimal: forward plus adjoint kernel time per sample (four samples per run)
// and the compiled primal's time per sample (values only, no derivatives), and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "core/codegen/code_writer.h"
#include "kernel_set.h"
#include "qivo.h"
#include "support/active_double.h"
#include "support/active_graph_math.h"
#include "random_graph_shape.h"
#include "support/random_graph.h"

namespace {

using qivo::test::ADouble;
using qivo::test::RandomGraph;

const RandomGraph& graph() { return qivo::bench::benchmarkGraph(); }

// Replays the graph on active doubles; marks the inputs and outputs and hands their
// slots back.
void recordGraph(const RandomGraph& g, std::vector<uint64_t>& in, std::vector<uint64_t>& out) {
    in.assign(g.numInputs, 0);
    out.clear();
    qivo::test::replayGraph<ADouble>(
        g, qivo::test::markedInputs<ADouble>(g, in),
        [] {},
        [&](std::vector<std::unique_ptr<ADouble>>& o) {
            for (uint32_t id : g.outputs) {
                o[id]->markAsOutput();
                out.push_back(o[id]->slot());
            }
        });
}

void startRecording(bool compress = true) {
    CQIV_ResetOptions();
    CQIV_SetOption(qivo::CompressInThreads, compress);
    CQIV_Init(qivo::kWriteAllOps, 4);
    CQIV_StartRecording();
}

void endRecording() {
    CQIV_RecordingOff();
    CQIV_ReleaseRecordingContext();
}

void recordRandomGraph(benchmark::State& state) {
    const RandomGraph& g = graph();
    std::vector<uint64_t> in, out;
    for (auto _ : state) {
        startRecording(state.range(0) != 0);
        recordGraph(g, in, out);
        CQIV_FinalizeRecording();
        endRecording();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * g.arithmetic));
}
// Argument: finished code blocks compressed (the default) or not.
BENCHMARK(recordRandomGraph)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Generated: the graph as compiled C++ (random_graph_primal.cpp in the build tree).
extern const unsigned randomGraphPlaces;
double randomGraphPrimal(const double* in, double* v);

namespace {

void kernelVersusPrimal(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const RandomGraph& g = graph();
    std::vector<uint64_t> in, out;
    qivo::KernelSet kernels;
    kernels.startRecording();
    recordGraph(g, in, out);
    kernels.stopRecording();
    const auto space = kernels.createWorkSpace();
    for (uint32_t i = 0; i < g.numInputs; ++i)
        for (int l = 0; l < 4; ++l) space->values[in[i]].lane[l] = g.inputValues[i][l];

    std::vector<double> places(randomGraphPlaces), inputs(g.numInputs);
    const int primalSamples = 256;
    const auto primalStart = Clock::now();
    for (int s = 0; s < primalSamples; ++s) {
        for (uint32_t i = 0; i < g.numInputs; ++i) inputs[i] = g.inputValues[i][s % 4];
        benchmark::DoNotOptimize(randomGraphPrimal(inputs.data(), places.data()));
    }
    const double primalNs =
        std::chrono::duration<double, std::nano>(Clock::now() - primalStart).count() / primalSamples;

    double kernelNs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        kernels.forward(*space, 0, -1);
        for (uint64_t o : out)
            for (int l = 0; l < 4; ++l) space->adjoints[o].lane[l] = o == out[0] ? 1.0 : 0.0;
        kernels.reverse(*space, 0, -1);
        kernelNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    const double samples = 4.0 * double(state.iterations());
    state.counters["kernel_ns_per_sample"] = kernelNs / samples;
    state.counters["primal_ns_per_sample"] = primalNs;
    state.counters["kernel_to_primal"] = kernelNs / samples / primalNs;
    state.counters["code_blocks"] = double(kernels.numCodeBlocks);
    state.SetItemsProcessed(int64_t(samples));
}
BENCHMARK(kernelVersusPrimal)->Unit(benchmark::kMillisecond);

}  // namespace
