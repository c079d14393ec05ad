// Random expression graphs recorded through the flat API and run as kernels: forward
// lanes equal plain double evaluation bit for bit, and adjoints agree with forward-mode
// dual numbers, over many seeds, with small code blocks, checkpoints and every
// compression setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "support/active_double.h"
#include "support/active_graph_math.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/random_graph.h"
#include "support/recording.h"
#include "support/reference.h"

namespace {

using qivo::test::ADouble;
using qivo::test::Dual;
using qivo::test::KernelRecording;
using qivo::test::KernelRun;
using qivo::test::OptionList;
using qivo::test::RandomGraph;
using qivo::test::RandomGraphShape;
using Lanes = std::array<double, 4>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values of the outputs per lane, after the forward run and again after every reverse
// run, and per output the adjoints of the inputs per lane.
struct Results {
    std::vector<Lanes> values;
    std::vector<std::vector<Lanes>> valuesAfterReverse;  // per reverse run
    std::vector<std::vector<Lanes>> gradients;
    uint64_t blocks = 0;
};

// How the recording's caller treats its objects.
struct Handling {
    bool finaliseWhileLive = true;  // else every object dies before the stop
    bool moveOutputs = false;       // each output's object is moved into a new one once marked
    int reverseRounds = 1;          // reverse runs per output after the one forward run
};

// Records the graph with active doubles and runs the kernels as the evaluators do: one
// forward run, the outputs read; then one reverse run per output on the same work space
// (each one after the first rebuilds the last stage from its checkpoint), the outputs read
// again after each. Every array position that nothing should read holds NaN, so a read of
// an unwritten value or adjoint shows.
Results runKernels(const RandomGraph& g, OptionList options, Handling handling) {
    // In-place updates of values from before a checkpoint say so on standard output.
    testing::internal::CaptureStdout();
    KernelRecording rec(options);
    std::vector<uint64_t> in(g.numInputs), out;
    std::vector<uint64_t> marked(g.markedValues.size());  // slots of values marked as inputs
    qivo::test::replayGraph<ADouble>(
        g, qivo::test::markedInputs<ADouble>(g, in),
        [] { CQIV_CheckPoint(); },
        [&](std::vector<std::unique_ptr<ADouble>>& o) {
            for (uint32_t id : g.outputs) {
                o[id]->markAsOutput();
                out.push_back(o[id]->slot());
                if (handling.moveOutputs) o[id] = std::make_unique<ADouble>(std::move(*o[id]));
            }
            if (handling.finaliseWhileLive) rec.stop();
        },
        [&](const RandomGraph::Op& op, ADouble& x) {
            if (op.kind == RandomGraph::Kind::MarkDiff) {
                x.markAsDiff();
            } else {
                x.markAsInput();
                marked[op.b] = x.slot();
            }
        });
    if (!handling.finaliseWhileLive) rec.stop();
    testing::internal::GetCapturedStdout();

    Results r;
    r.blocks = rec.kernels().numCodeBlocks;
    KernelRun run(rec.kernels());
    auto readOutputs = [&] {
        std::vector<Lanes> values;
        for (uint64_t slot : out) {
            Lanes v;
            for (int l = 0; l < 4; ++l) v[l] = run.value(slot, l);
            values.push_back(v);
        }
        return values;
    };
    run.fillValues(kNaN);
    for (uint32_t i = 0; i < g.numInputs; ++i)
        for (int l = 0; l < 4; ++l) run.value(in[i], l) = g.inputValues[i][l];
    for (std::size_t k = 0; k < marked.size(); ++k)
        for (int l = 0; l < 4; ++l) run.value(marked[k], l) = g.markedValues[k][l];
    run.forward();
    r.values = readOutputs();
    for (std::size_t j = 0; j < out.size() * std::size_t(handling.reverseRounds); ++j) {
        run.fillAdjoints(kNaN);
        for (std::size_t o = 0; o < out.size(); ++o)
            for (int l = 0; l < 4; ++l) run.adjoint(out[o], l) = o == j % out.size() ? 1.0 : 0.0;
        run.reverse();
        std::vector<Lanes> grad(g.numInputs);
        for (uint32_t i = 0; i < g.numInputs; ++i)
            for (int l = 0; l < 4; ++l) grad[i][l] = run.adjoint(in[i], l);
        r.gradients.push_back(grad);
        r.valuesAfterReverse.push_back(readOutputs());
    }
    return r;
}

// The outputs of one lane evaluated on numbers of type T.
template <class T, class MakeInput>
std::vector<T> evaluate(const RandomGraph& g, MakeInput makeInput) {
    std::vector<T> outputs;
    qivo::test::replayGraph<T>(
        g, makeInput, [] {},
        [&](std::vector<std::unique_ptr<T>>& o) {
            for (uint32_t id : g.outputs) outputs.push_back(*o[id]);
        },
        [](const RandomGraph::Op& op, T& x) {
            // A value marked as an input depends on no input before it.
            if constexpr (std::is_same_v<T, Dual>)
                if (op.kind == RandomGraph::Kind::MarkInput) x = Dual(x.v);
        });
    return outputs;
}

// The first disagreement with plain doubles (values, bit for bit) or dual numbers
// (adjoints); empty when there is none.
std::string firstMismatch(const RandomGraph& g, const Results& r) {
    if (r.values.size() != g.outputs.size()) return "wrong number of outputs";
    for (int l = 0; l < 4; ++l) {
        const std::vector<double> plain =
            evaluate<double>(g, [&](uint32_t i) { return std::make_unique<double>(g.inputValues[i][l]); });
        const std::vector<Dual> dual = evaluate<Dual>(g, [&](uint32_t i) {
            auto x = std::make_unique<Dual>(g.inputValues[i][l]);
            x->d[i] = x->m[i] = 1.0;
            return x;
        });
        for (std::size_t j = 0; j < g.outputs.size(); ++j) {
            const std::string where = "output " + std::to_string(j) + " lane " + std::to_string(l);
            if (qivo::test::bits(r.values[j][l]) != qivo::test::bits(plain[j]))
                return where + ": value " + std::to_string(r.values[j][l]) + " for " + std::to_string(plain[j]);
            for (std::size_t k = 0; k < r.valuesAfterReverse.size(); ++k)
                if (qivo::test::bits(r.valuesAfterReverse[k][j][l]) != qivo::test::bits(plain[j]))
                    return where + ": value after reverse run " + std::to_string(k) + " " +
                           std::to_string(r.valuesAfterReverse[k][j][l]) + " for " + std::to_string(plain[j]);
            for (std::size_t k = j; k < r.gradients.size(); k += g.outputs.size()) {
                for (uint32_t i = 0; i < g.numInputs; ++i) {
                    // Both ways of computing the derivative round within a few units of the
                    // sum of the magnitudes of the chain-rule terms per operation.
                    const double tolerance = 4e-16 * double(g.arithmetic + 1) * dual[j].m[i];
                    if (!(std::abs(r.gradients[k][i][l] - dual[j].d[i]) <= tolerance))
                        return where + ": reverse run " + std::to_string(k) + " d/d input " + std::to_string(i) +
                               " " + std::to_string(r.gradients[k][i][l]) + " for " + std::to_string(dual[j].d[i]);
                }
            }
        }
    }
    return "";
}

TEST(RandomGraphs, ManySeedsMatchPlainValuesAndDualNumbers) {
    QIVO_REQUIRE_CPU(false);
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        RandomGraphShape shape;
        shape.numOps = seed % 3 == 0 ? 3000 : seed % 3 == 1 ? 200 : 800;
        const RandomGraph g = makeRandomGraph(seed, shape);
        // Small blocks for half of the seeds: many block switches.
        const OptionList small = {{qivo::CodeBlockSize, 16384}};
        const Results r = runKernels(g, seed % 2 ? small : OptionList{}, {seed % 4 < 2});
        EXPECT_EQ(firstMismatch(g, r), "") << "seed " << seed;
    }
}

// Graphs that also apply functions of one argument, whose kernels call vector functions
// (flushing the registers of both kernels around each call), with small blocks and
// checkpoints for some seeds.
TEST(RandomGraphs, MathFunctionsMatchPlainValuesAndDualNumbers) {
    QIVO_REQUIRE_CPU(false);
    for (uint64_t seed = 300; seed < 340; ++seed) {
        RandomGraphShape shape;
        shape.numOps = seed % 2 ? 2000 : 500;
        shape.mathWeight = seed % 3 ? 15 : 40;
        shape.checkpointRate = seed % 4 == 0 ? 0.004 : 0.0;
        const RandomGraph g = makeRandomGraph(seed, shape);
        const auto math = std::count_if(g.ops.begin(), g.ops.end(),
                                        [](const RandomGraph::Op& op) { return op.kind == RandomGraph::Kind::Math; });
        EXPECT_GT(math, shape.numOps / 40) << "seed " << seed;
        const OptionList small = {{qivo::CodeBlockSize, 16384}};
        const Results r = runKernels(g, seed % 2 ? small : OptionList{}, {seed % 5 < 2});
        EXPECT_EQ(firstMismatch(g, r), "") << "seed " << seed;
    }
}

TEST(RandomGraphs, LongGraphInSmallBlocksSwitchesBlocksManyTimes) {
    QIVO_REQUIRE_CPU(false);
    RandomGraphShape shape;
    shape.numOps = 20000;
    const RandomGraph g = makeRandomGraph(77, shape);
    const Results r = runKernels(g, {{qivo::CodeBlockSize, 16384}}, {});
    EXPECT_GT(r.blocks, 20u);
    EXPECT_EQ(firstMismatch(g, r), "");
}

TEST(RandomGraphs, CheckpointsCutTheRecordingIntoStages) {
    QIVO_REQUIRE_CPU(false);
    for (uint64_t seed = 100; seed < 140; ++seed) {
        RandomGraphShape shape;
        shape.numOps = 1500;
        shape.checkpointRate = seed % 2 ? 0.002 : 0.01;
        const RandomGraph g = makeRandomGraph(seed, shape);
        const OptionList small = {{qivo::CodeBlockSize, 16384}};
        const Results r = runKernels(g, seed % 3 ? small : OptionList{}, {seed % 4 < 2});
        EXPECT_EQ(firstMismatch(g, r), "") << "seed " << seed;
    }
}

// The shapes that reach the slot rules of outputs and checkpoints: outputs whose objects
// die, or are moved into new objects, before the stop; long chains over many small
// blocks; values from before a checkpoint updated in place after it, read there or
// marked as outputs, in stages that span several blocks.
TEST(RandomGraphs, OutputsAndValuesAcrossCheckpointsSurviveEveryRun) {
    QIVO_REQUIRE_CPU(false);
    for (uint64_t seed = 500; seed < 580; ++seed) {
        RandomGraphShape shape;
        shape.numOps = seed % 3 == 0 ? 4000 : 1500;
        shape.maxLive = seed % 3 == 0 ? 32 : 0;  // long chains through a small working set
        shape.checkpointRate = seed % 4 == 3 ? 0.0 : seed % 2 ? 0.001 : 0.004;
        shape.updatesAfterCheckpoint = 3;
        shape.outputsAnywhere = seed % 5 != 0;
        const RandomGraph g = makeRandomGraph(seed, shape);
        // Some seeds copy instead of handing registers over on moves, or patch nothing.
        const uint64_t handOver = seed % 7 != 1, patch = seed % 7 != 2;
        const OptionList options = {
            {qivo::CodeBlockSize, 16384}, {qivo::AssignByRegMove, handOver}, {qivo::PatchStackOps, patch}};
        const Results r = runKernels(g, options, {seed % 2 == 0, seed % 3 == 1});
        EXPECT_GT(r.blocks, 2u) << "seed " << seed;
        EXPECT_EQ(firstMismatch(g, r), "") << "seed " << seed;
    }
}

// Computed values marked as diff variables or as inputs at random points, inputs updated
// in place after checkpoints, and each output's reverse run repeated: every reverse run
// after the first rebuilds the last stage from its checkpoint.
TEST(RandomGraphs, MarksOfComputedValuesAndUpdatedInputsSurviveRepeatedReverseRuns) {
    QIVO_REQUIRE_CPU(false);
    for (uint64_t seed = 700; seed < 740; ++seed) {
        RandomGraphShape shape;
        shape.numOps = seed % 2 ? 1500 : 400;
        shape.markWeight = 2;
        shape.mathWeight = seed % 3 ? 0 : 10;
        shape.checkpointRate = seed % 4 == 3 ? 0.0 : 0.004;
        shape.updatesAfterCheckpoint = 3;
        shape.updateInputs = true;
        shape.maxLive = seed % 3 == 1 ? 32 : 0;
        const RandomGraph g = makeRandomGraph(seed, shape);
        const OptionList options = {{qivo::CodeBlockSize, 16384}, {qivo::AssignByRegMove, seed % 5 != 1}};
        const Results r = runKernels(g, options, {seed % 2 == 0, false, 2});
        EXPECT_EQ(firstMismatch(g, r), "") << "seed " << seed;
    }
}

TEST(RandomGraphs, EveryCompressionSettingGivesTheSameLanes) {
    QIVO_REQUIRE_CPU(false);
    RandomGraphShape shape;
    shape.numOps = 4000;
    shape.checkpointRate = 0.001;
    const RandomGraph g = makeRandomGraph(2024, shape);
    const OptionList settings[] = {
        {{qivo::CodeBlockSize, 16384}, {qivo::CompressInThreads, 0}},
        {{qivo::CodeBlockSize, 16384}, {qivo::MaxCompressionThreads, 0}},
        {{qivo::CodeBlockSize, 16384}, {qivo::MaxCompressionThreads, 1}},
        {{qivo::CodeBlockSize, 16384}, {qivo::MaxCompressionThreads, 3}, {qivo::KeepCompressedOnly, 0}},
        {{qivo::CodeBlockSize, 16384}, {qivo::MaxCompressionThreads, 3}, {qivo::KeepCompressedOnly, 1}},
    };
    const Results reference = runKernels(g, settings[0], {});
    EXPECT_EQ(firstMismatch(g, reference), "");
    for (const OptionList& options : settings) {
        const Results r = runKernels(g, options, {});
        for (std::size_t j = 0; j < g.outputs.size(); ++j) {
            for (int l = 0; l < 4; ++l) {
                EXPECT_EQ(qivo::test::bits(r.values[j][l]), qivo::test::bits(reference.values[j][l]));
                for (uint32_t i = 0; i < g.numInputs; ++i)
                    EXPECT_EQ(qivo::test::bits(r.gradients[j][i][l]), qivo::test::bits(reference.gradients[j][i][l]));
            }
        }
    }
}

}  // namespace
