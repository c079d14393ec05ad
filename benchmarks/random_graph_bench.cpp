// A long random expression graph (+, -, *, /, in-place forms, copies, moves, deaths)
// recorded natively through the flat API, and its compiled kernels against plain double
// evaluation of the same graph.
//
// recordRandomGraph: items_per_second is the number of arithmetic operations recorded
// per second, the whole recording included (set-up, finalisation, release), without and
// with the compression of finished code blocks.
// kernelVersusPlain: forward plus adjoint kernel time per sample (four samples per run)
// and plain double evaluation time per sample (the graph's operations over an array of
// values, no derivatives), and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "core/codegen/code_writer.h"
#include "kernel_set.h"
#include "qivo.h"
#include "support/active_double.h"
#include "support/active_graph_math.h"
#include "support/random_graph.h"

namespace {

using qivo::test::ADouble;
using qivo::test::RandomGraph;

const RandomGraph& graph() {
    static const RandomGraph g = [] {
        qivo::test::RandomGraphShape shape;
        shape.minInputs = shape.maxInputs = 20;
        shape.numOps = 200000;
        shape.maxLive = 1000;
        return qivo::test::makeRandomGraph(4242, shape);
    }();
    return g;
}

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

// The graph's operations over an array of plain values, one sample.
double evaluatePlain(const RandomGraph& g, std::vector<double>& v, int lane) {
    using Kind = RandomGraph::Kind;
    for (uint32_t i = 0; i < g.numInputs; ++i) v[i] = g.inputValues[i][lane];
    for (const RandomGraph::Op& op : g.ops) {
        switch (op.kind) {
            case Kind::Add: v[op.out] = v[op.a] + v[op.b]; break;
            case Kind::Sub: v[op.out] = v[op.a] - v[op.b]; break;
            case Kind::Mul: v[op.out] = v[op.a] * v[op.b]; break;
            case Kind::Div: v[op.out] = v[op.a] / v[op.b]; break;
            case Kind::AddAssign: v[op.out] += v[op.a]; break;
            case Kind::SubAssign: v[op.out] -= v[op.a]; break;
            case Kind::AddProduct: v[op.out] += v[op.a] * v[op.b]; break;
            case Kind::Copy: case Kind::CopyAssign: case Kind::Move: v[op.out] = v[op.a]; break;
            case Kind::Math: v[op.out] = qivo::test::mathFunction(qivo::test::MathFn(op.b), v[op.a]); break;
            case Kind::Destroy: case Kind::CheckPoint: break;
        }
    }
    return v[g.outputs[0]];
}

void kernelVersusPlain(benchmark::State& state) {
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

    std::vector<double> values(g.numObjects);
    const int plainSamples = 64;
    const auto plainStart = Clock::now();
    for (int s = 0; s < plainSamples; ++s) benchmark::DoNotOptimize(evaluatePlain(g, values, s % 4));
    const double plainNs = std::chrono::duration<double, std::nano>(Clock::now() - plainStart).count() / plainSamples;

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
    state.counters["plain_ns_per_sample"] = plainNs;
    state.counters["kernel_to_plain"] = kernelNs / samples / plainNs;
    state.counters["code_blocks"] = double(kernels.numCodeBlocks);
    state.SetItemsProcessed(int64_t(samples));
}
BENCHMARK(kernelVersusPlain)->Unit(benchmark::kMillisecond);

}  // namespace
