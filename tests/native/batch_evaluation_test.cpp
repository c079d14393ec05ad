// Batch evaluation driven natively: the geometry of batches and workers, values and
// derivatives of every sample on one thread and on several, the sums form, and failures
// of workers and of kernel callbacks carried back to the caller.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch_evaluation.h"
#include "callback_failure.h"
#include "support/active_double.h"
#include "support/cpu.h"
#include "support/reference.h"

namespace {

using qivo::BatchGeometry;
using qivo::BatchPlan;
using qivo::GradientRequest;
using qivo::KernelSet;
using qivo::OutputColumn;
using qivo::test::ADouble;
using qivo::test::bits;

// ---- Geometry ----------------------------------------------------------------------------------

struct GeometryRow {
    int32_t length, threads;
    int32_t samples, batches, lastLanes, perWorker, workers;
};

TEST(BatchGeometry, CutsSamplesIntoBatchesAndRanges) {
    const GeometryRow rows[] = {
        {-1, 1, 1, 1, 1, 1, 1},   // broadcast inputs only: one batch, one lane
        {-1, 8, 1, 1, 1, 1, 1},   // more threads than batches
        {1, 1, 1, 1, 1, 1, 1},    //
        {3, 2, 3, 1, 3, 1, 1},    //
        {4, 1, 4, 1, 4, 1, 1},    //
        {5, 4, 5, 2, 1, 1, 2},    // workers 2 and 3 run nothing
        {8, 1, 8, 2, 4, 2, 1},    //
        {9, 2, 9, 3, 1, 2, 2},    //
        {1000, 3, 1000, 250, 4, 84, 3},
        {100003, 8, 100003, 25001, 3, 3126, 8},
        {40, 7, 40, 10, 4, 2, 5},  // seven threads asked for, five ranges
        {2147483647, 1, 2147483647, 536870912, 3, 536870912, 1},
        {0, 3, 0, 0, 4, 0, 0},  // no sample: no batch, no worker
        {0, 0, 0, 0, 4, 0, 0},  // ... whatever the thread count
    };
    for (const GeometryRow& r : rows) {
        const BatchGeometry g = BatchGeometry::of(r.length, r.threads);
        SCOPED_TRACE("length " + std::to_string(r.length) + ", threads " + std::to_string(r.threads));
        EXPECT_EQ(g.samples, r.samples);
        EXPECT_EQ(g.batches, r.batches);
        EXPECT_EQ(g.lastLanes, r.lastLanes);
        EXPECT_EQ(g.perWorker, r.perWorker);
        EXPECT_EQ(g.workers, r.workers);
        // The ranges cover every batch once, in order, and none is empty.
        int32_t next = 0;
        for (int32_t t = 0; t < g.workers; ++t) {
            EXPECT_EQ(g.firstBatch(t), next);
            EXPECT_LT(g.firstBatch(t), g.endBatch(t));
            next = g.endBatch(t);
        }
        EXPECT_EQ(next, g.batches);
        EXPECT_EQ(g.lanesOf(g.batches - 1), g.lastLanes);
        if (g.batches > 1) {
            EXPECT_EQ(g.lanesOf(0), 4);
        }
    }
}

// Workers that take runs as they come free: at least 16 runs each where the batches allow,
// 1 to 256 batches a run, for every worker count a thread pool can ask for (16 times 2^28
// workers and more wraps a 32-bit product).
TEST(BatchGeometry, SharedRunsStayWithinOneAndTwoHundredFiftySix) {
    struct Row {
        int32_t length, threads, run;
    };
    const Row rows[] = {
        {8, 2, 1},                   // fewer batches than 16 runs a worker
        {1000, 3, 5},                // 250 batches: 83 a worker
        {100003, 8, 195},            //
        {2147483647, 2, 256},        // long runs capped
        {2147483647, 1 << 27, 1},    // 16 × workers is 2^31
        {2147483647, 1 << 28, 1},    // 2^32: wraps to 0 in 32 bits
        {2147483647, 1 << 29, 1},    // 2^33: wraps to 0 as well
        {2147483647, 2147483647, 1}  // a worker for each batch
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("length " + std::to_string(r.length) + ", threads " + std::to_string(r.threads));
        const BatchGeometry g = BatchGeometry::of(r.length, r.threads);
        EXPECT_EQ(g.sharedRun(), r.run);
    }
}

// ---- Evaluations -------------------------------------------------------------------------------

// f(x, y) = (x y + x / y)(x - y) + y in three stages, with closed-form derivatives.
double f(double x, double y) { return (x * y + x / y) * (x - y) + y; }
double dfdx(double x, double y) { return (y + 1 / y) * (x - y) + (x * y + x / y); }
double dfdy(double x, double y) { return (x - x / (y * y)) * (x - y) - (x * y + x / y) + 1; }

struct Recorded {
    std::shared_ptr<KernelSet> kernels = std::make_shared<KernelSet>();
    uint64_t x = 0, y = 0, z = 0;
};

// `inner` between x and the rest: a hook for tests of callbacks. Without checkpoints the
// kernels are one plain stage.
Recorded record(void (*inner)(ADouble&) = nullptr, bool checkPoints = true) {
    Recorded r;
    r.kernels->startRecording();
    ADouble x(0.5), y(2.0);
    x.markAsInput();
    y.markAsInput();
    ADouble u = x;
    if (inner) inner(u);
    ADouble a = u * y + u / y;
    if (checkPoints) CQIV_CheckPoint();
    ADouble b = a * (u - y);
    if (checkPoints) CQIV_CheckPoint();
    ADouble z = b + y;
    z.markAsOutput();
    r.x = x.slot(), r.y = y.slot(), r.z = z.slot();
    r.kernels->stopRecording();
    return r;
}

// The outputs of one evaluation: values of z and both derivatives, as columns of
// `rows` elements.
struct Outputs {
    explicit Outputs(std::size_t rows) : z(rows, -1.0), grad(2 * rows, -1.0) {}
    std::vector<double> z, grad;  // grad: rows of (dz/dx, dz/dy)
    double dx(std::size_t i) const { return grad[2 * i]; }
    double dy(std::size_t i) const { return grad[2 * i + 1]; }
};

BatchPlan planFor(const Recorded& r, const std::vector<double>& xs, double y, Outputs& out) {
    BatchPlan plan;
    plan.broadcasts.push_back({r.y, y});
    plan.streams.push_back({r.x, reinterpret_cast<const char*>(xs.data()), sizeof(double)});
    plan.values.push_back({r.z, reinterpret_cast<char*>(out.z.data()), sizeof(double)});
    plan.gradients.push_back({r.z,
                              {OutputColumn{r.x, reinterpret_cast<char*>(&out.grad[0]), 2 * sizeof(double)},
                               OutputColumn{r.y, reinterpret_cast<char*>(&out.grad[1]), 2 * sizeof(double)}}});
    return plan;
}

template <bool Sums>
qivoPythonErrors::ErrorBuffer run(const Recorded& r, const BatchPlan& plan, const BatchGeometry& g) {
    KernelSet::Evaluation evaluation(*r.kernels);
    qivo::requireEvaluable(*r.kernels);
    return qivo::runBatches<Sums>(r.kernels, plan, g);
}

std::vector<double> samples(int32_t n) {
    std::vector<double> xs(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) xs[std::size_t(i)] = 0.25 + 0.01 * i - 0.003 * (i % 7);
    return xs;
}

TEST(BatchEvaluation, EverySampleOnOneThreadAndOnSeveralGivesTheSameBits) {
    QIVO_REQUIRE_CPU(false);
    const Recorded r = record();
    const double y = 1.75;
    // The larger counts give several batches to each run that a worker takes at a time.
    for (int32_t n : {1, 3, 4, 5, 1000, 20011}) {
        const std::vector<double> xs = samples(n);
        Outputs one(std::size_t(n) + 1);
        const auto errors = run<false>(r, planFor(r, xs, y, one), BatchGeometry::of(n, 1));
        EXPECT_EQ(errors.total_elements, uint64_t(n));
        EXPECT_TRUE(errors.entries.empty());
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double x = xs[i];
            EXPECT_EQ(bits(one.z[i]), bits(f(x, y))) << "sample " << i;
            EXPECT_NEAR(one.dx(i), dfdx(x, y), 1e-13 * (1 + std::abs(dfdx(x, y)))) << "sample " << i;
            EXPECT_NEAR(one.dy(i), dfdy(x, y), 1e-13 * (1 + std::abs(dfdy(x, y)))) << "sample " << i;
        }
        // Nothing is written past the last sample.
        EXPECT_EQ(one.z[xs.size()], -1.0);
        EXPECT_EQ(one.dx(xs.size()), -1.0);
        // Several workers, on threads of their own or one after another on the calling thread.
        for (bool callingThreadOnly : {false, true}) {
            for (int32_t threads : {2, 3, 8}) {
                SCOPED_TRACE(std::to_string(threads) + " workers" + (callingThreadOnly ? " on the calling thread" : ""));
                Outputs many(std::size_t(n) + 1);
                BatchPlan plan = planFor(r, xs, y, many);
                plan.callingThreadOnly = callingThreadOnly;
                run<false>(r, plan, BatchGeometry::of(n, threads));
                for (std::size_t i = 0; i < many.z.size(); ++i) {
                    EXPECT_EQ(bits(many.z[i]), bits(one.z[i])) << "sample " << i;
                    EXPECT_EQ(bits(many.dx(i)), bits(one.dx(i))) << "sample " << i;
                    EXPECT_EQ(bits(many.dy(i)), bits(one.dy(i))) << "sample " << i;
                }
            }
        }
    }
}

// A kernel set of one plain stage runs its code blocks straight through; the staged
// recording of the same function runs them stage by stage with checkpoints. Both give
// the same bits, in both forms, on any number of threads.
TEST(BatchEvaluation, OnePlainStageGivesTheBitsOfTheStagedKernels) {
    QIVO_REQUIRE_CPU(false);
    const Recorded staged = record(), plain = record(nullptr, false);
    ASSERT_EQ(plain.kernels->numCheckPoints, 0u);
    ASSERT_EQ(staged.kernels->numCheckPoints, 2u);
    struct Case {
        int32_t samples, threads;
        bool sums;
    };
    const Case cases[] = {{1, 1, false}, {7, 1, false}, {7, 2, true}, {1001, 3, false}, {1001, 3, true}, {4096, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " samples, " + std::to_string(c.threads) + " threads" +
                     (c.sums ? ", sums" : ""));
        std::vector<double> xs = samples(c.samples);
        const double special[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, 1e-300};
        for (std::size_t i = 0; i < std::min(xs.size(), std::size(special)); ++i) xs[i] = special[i];
        const BatchGeometry g = BatchGeometry::of(c.samples, c.threads);
        const std::size_t rows = c.sums ? std::size_t(g.workers) : xs.size();
        Outputs a(rows), b(rows);
        if (c.sums) {
            for (Outputs* o : {&a, &b}) {
                std::fill(o->z.begin(), o->z.end(), 0.0);
                std::fill(o->grad.begin(), o->grad.end(), 0.0);
            }
            run<true>(staged, planFor(staged, xs, 1.25, a), g);
            run<true>(plain, planFor(plain, xs, 1.25, b), g);
        } else {
            run<false>(staged, planFor(staged, xs, 1.25, a), g);
            run<false>(plain, planFor(plain, xs, 1.25, b), g);
        }
        for (std::size_t i = 0; i < rows; ++i) {
            EXPECT_EQ(bits(b.z[i]), bits(a.z[i])) << "row " << i;
            EXPECT_EQ(bits(b.dx(i)), bits(a.dx(i))) << "row " << i;
            EXPECT_EQ(bits(b.dy(i)), bits(a.dy(i))) << "row " << i;
        }
    }
}

// Each worker adds its samples in order into its own element.
TEST(BatchEvaluation, SumsFormAddsEachWorkersSamplesIntoItsElement) {
    QIVO_REQUIRE_CPU(false);
    const Recorded r = record();
    const double y = 0.5;
    const std::vector<double> xs = samples(37);
    Outputs full(xs.size());
    run<false>(r, planFor(r, xs, y, full), BatchGeometry::of(37, 1));
    for (const auto& [threads, callingThreadOnly] : {std::pair{1, false}, {3, false}, {8, false}, {3, true}, {8, true}}) {
        SCOPED_TRACE(std::to_string(threads) + " workers" + (callingThreadOnly ? " on the calling thread" : ""));
        const BatchGeometry g = BatchGeometry::of(37, threads);
        Outputs sums(std::size_t(g.workers));
        std::fill(sums.z.begin(), sums.z.end(), 0.0);
        std::fill(sums.grad.begin(), sums.grad.end(), 0.0);
        BatchPlan plan = planFor(r, xs, y, sums);
        plan.callingThreadOnly = callingThreadOnly;
        run<true>(r, plan, g);
        for (int32_t t = 0; t < g.workers; ++t) {
            double z = 0, dx = 0, dy = 0;
            for (int64_t i = int64_t(g.firstBatch(t)) * 4; i < std::min<int64_t>(int64_t(g.endBatch(t)) * 4, 37); ++i)
                z += full.z[std::size_t(i)], dx += full.dx(std::size_t(i)), dy += full.dy(std::size_t(i));
            EXPECT_EQ(bits(sums.z[std::size_t(t)]), bits(z)) << "worker " << t;
            EXPECT_EQ(bits(sums.dx(std::size_t(t))), bits(dx)) << "worker " << t;
            EXPECT_EQ(bits(sums.dy(std::size_t(t))), bits(dy)) << "worker " << t;
        }
    }
}

// Columns side by side in rows, as in gradient matrices and matrices of values, are
// stored a row at a time where four of them meet: every element still gets its own
// sample's bits, whatever the width, the order the columns are listed in and the padding
// between rows, and nothing outside the columns is written.
TEST(BatchEvaluation, ColumnsSideBySideGetEveryElement) {
    QIVO_REQUIRE_CPU(false);
    const Recorded r = record();
    const double y = 1.5;
    for (int32_t n : {1, 6, 37}) {
        const std::vector<double> xs = samples(n);
        Outputs reference{std::size_t(n)};
        run<false>(r, planFor(r, xs, y, reference), BatchGeometry::of(n, 1));
        for (std::size_t width : {1, 3, 4, 5, 8, 9}) {
            for (std::size_t padding : {0, 1}) {
                SCOPED_TRACE(std::to_string(n) + " samples, " + std::to_string(width) + " columns, padding " +
                             std::to_string(padding));
                const std::size_t stride = width + padding;
                // Column c of the gradient holds dz/dx for even c, dz/dy for odd c; every
                // column of the values holds z.
                std::vector<double> grad(std::size_t(n) * stride, -1.0), values(std::size_t(n) * stride, -1.0);
                BatchPlan plan;
                plan.streams.push_back({r.x, reinterpret_cast<const char*>(xs.data()), sizeof(double)});
                plan.broadcasts.push_back({r.y, y});
                GradientRequest request{r.z, {}};
                // Listed out of address order: descending, rotated by half the width.
                std::vector<std::size_t> order(width);
                for (std::size_t k = 0; k < width; ++k) order[k] = (width - 1 - k + width / 2) % width;
                for (std::size_t c : order) {
                    const int64_t bytes = int64_t(stride * sizeof(double));
                    request.arguments.push_back({c % 2 ? r.y : r.x, reinterpret_cast<char*>(&grad[c]), bytes});
                    plan.values.push_back({r.z, reinterpret_cast<char*>(&values[c]), bytes});
                }
                plan.gradients.push_back(request);
                run<false>(r, plan, BatchGeometry::of(n, 3));
                for (std::size_t i = 0; i < std::size_t(n); ++i)
                    for (std::size_t c = 0; c < stride; ++c) {
                        const double* row = &grad[i * stride];
                        if (c >= width) {
                            EXPECT_EQ(row[c], -1.0) << "padding of row " << i;
                            EXPECT_EQ(values[i * stride + c], -1.0) << "padding of row " << i;
                            continue;
                        }
                        const double want = c % 2 ? reference.dy(i) : reference.dx(i);
                        EXPECT_EQ(bits(row[c]), bits(want)) << "row " << i << ", column " << c;
                        EXPECT_EQ(bits(values[i * stride + c]), bits(reference.z[i])) << "row " << i << ", column " << c;
                    }
            }
        }
    }
}

// An input that the kernels update in place (u = x·y; y op= s(x); z = 2y + u), given once
// for every sample or not at all (then it reads 0), with a checkpoint before or after
// the update or none, and also marked as an output before the update (its slot then
// holds the output after a run): every batch reads the caller's y, whichever worker ran
// the batch before, on one thread and on three.
TEST(BatchEvaluation, InputsUpdatedInPlaceReadTheCallersValueInEveryBatch) {
    QIVO_REQUIRE_CPU(false);
    enum Update { Add, Sub, AddTemporary };
    enum CheckPoint { None, Before, After };
    const int32_t n = 1001;
    const std::vector<double> xs = samples(n);
    for (Update update : {Add, Sub, AddTemporary})
        for (CheckPoint checkPoint : {None, Before, After})
            for (bool supplied : {true, false})
                for (bool output : {false, true}) {
                    SCOPED_TRACE("update " + std::to_string(update) + ", checkpoint " + std::to_string(checkPoint) +
                                 (supplied ? "" : ", y not supplied") + (output ? ", y an output" : ""));
                    Recorded r;
                    r.kernels->startRecording();
                    {
                        ADouble x(0.5), y(2.0);
                        x.markAsInput();
                        y.markAsInput();
                        if (output) y.markAsOutput();
                        r.x = x.slot(), r.y = y.slot();
                        ADouble u = x * y;
                        if (checkPoint == Before) CQIV_CheckPoint();
                        if (update == Add) y += x;
                        if (update == Sub) y -= x;
                        if (update == AddTemporary) y += x * x;
                        if (checkPoint == After) CQIV_CheckPoint();
                        ADouble z = ADouble(2.0) * y + u;
                        z.markAsOutput();
                        r.z = z.slot();
                    }
                    r.kernels->stopRecording();
                    const double y = supplied ? 1.75 : 0.0;
                    for (bool gradients : {true, false})
                        for (int32_t threads : {1, 3}) {
                            SCOPED_TRACE(std::to_string(threads) + " threads" + (gradients ? "" : ", values only"));
                            Outputs out(static_cast<std::size_t>(n));
                            std::vector<double> ys(static_cast<std::size_t>(n), -1.0);
                            BatchPlan plan = planFor(r, xs, y, out);
                            if (!supplied) plan.broadcasts.clear();
                            if (!gradients) plan.gradients.clear();
                            if (output) plan.values.push_back({r.y, reinterpret_cast<char*>(ys.data()), sizeof(double)});
                            run<false>(r, plan, BatchGeometry::of(n, threads));
                            for (std::size_t i = 0; i < xs.size(); ++i) {
                                const double x = xs[i];
                                const double step = update == Add ? x : update == Sub ? -x : x * x;
                                const double dStep = update == Add ? 1.0 : update == Sub ? -1.0 : 2.0 * x;
                                ASSERT_EQ(out.z[i], 2.0 * (y + step) + x * y) << "sample " << i;
                                if (output) {
                                    ASSERT_EQ(ys[i], y + step) << "sample " << i;
                                }
                                if (!gradients) continue;
                                ASSERT_EQ(out.dx(i), 2.0 * dStep + y) << "sample " << i;
                                ASSERT_EQ(out.dy(i), 2.0 + x) << "sample " << i;
                            }
                        }
                }
}

// Strided and reversed streams are read in place; the spare lanes of the last batch
// compute a real sample, so even a function that traps on garbage is safe there.
TEST(BatchEvaluation, ReadsStridedAndReversedStreams) {
    QIVO_REQUIRE_CPU(false);
    const Recorded r = record();
    std::vector<double> table(30);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = 0.1 * double(i) + 0.05;
    Outputs out(5);
    BatchPlan plan;
    // Samples 4 (i = 0), 3, 2, 1, 0 of every sixth element from the back.
    plan.streams.push_back({r.x, reinterpret_cast<const char*>(&table[24]), -6 * int64_t(sizeof(double))});
    plan.streams.push_back({r.y, reinterpret_cast<const char*>(&table[1]), 6 * int64_t(sizeof(double))});
    plan.values.push_back({r.z, reinterpret_cast<char*>(out.z.data()), sizeof(double)});
    run<false>(r, plan, BatchGeometry::of(5, 2));
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(bits(out.z[i]), bits(f(table[24 - 6 * i], table[1 + 6 * i])));
}

TEST(BatchEvaluation, NoSampleRunsNothing) {
    QIVO_REQUIRE_CPU(false);
    const Recorded r = record();
    Outputs out(1);
    const std::vector<double> none;
    const auto errors = run<false>(r, planFor(r, none, 1.0, out), BatchGeometry::of(0, 3));
    EXPECT_EQ(errors.total_elements, 0u);
    EXPECT_TRUE(errors.entries.empty());
    EXPECT_EQ(out.z[0], -1.0);
    EXPECT_EQ(out.dx(0), -1.0);
}

TEST(BatchEvaluation, RefusesKernelSetsItCannotEvaluate) {
    auto refusal = [](const KernelSet& k) {
        try {
            qivo::requireEvaluable(k);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    if (!qivo::test::hasAvx2Fma()) {
        EXPECT_EQ(refusal(KernelSet()), "QIVO:Kernels need a processor with AVX2 and FMA");
        return;
    }
    EXPECT_EQ(refusal(KernelSet()), "QIVO:Cannot evaluate a kernel set without a finished recording");
    KernelSet random;
    random.startRecording();
    ADouble x(1.0);
    CQIV_iVarMarkVariableAsRandomInput(x.address());
    ADouble z = x * x;
    z.markAsOutput();
    random.stopRecording();
    EXPECT_EQ(refusal(random), "QIVO:Cannot evaluate a kernel set that requires random variables");
    EXPECT_EQ(refusal(*record().kernels), "");
}

// ---- Failures ----------------------------------------------------------------------------------

// A custom block that throws in the batch holding samples 16 to 19 (x = sample index).
struct FailingBlock : qivo::ComputeBlock {
    uint64_t x = 0;
    void forward(const qivo::RunOptions&, std::shared_ptr<qivo::ComputeBlockState>&,
                 qivo::ComputeBlockRunner& runner) override {
        const double first = runner.workSpace->values[x].lane[0];
        if (first >= 16 && first < 20) throw std::runtime_error("failed at sample " + std::to_string(int(first)));
    }
};

TEST(BatchEvaluation, AFailingWorkerIsRaisedAfterTheJoin) {
    QIVO_REQUIRE_CPU(false);
    const Recorded r = record();
    auto block = std::make_shared<FailingBlock>();
    block->kind = qivo::ComputeBlock::Custom;
    block->first = 0;
    block->last = 0;
    block->x = r.x;
    r.kernels->topBlock->children.push_back(block);
    std::vector<double> xs(40);
    for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = double(i);
    for (int32_t threads : {1, 4, 7}) {
        Outputs out(xs.size());
        try {
            run<false>(r, planFor(r, xs, 3.0, out), BatchGeometry::of(40, threads));
            ADD_FAILURE() << "no failure with " << threads << " threads";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "failed at sample 16") << threads << " threads";
        }
    }
}

// A vector function that fails for arguments of 100 or more: it parks the failure and
// returns NaN, as a kernel callback does.
__attribute__((target("avx2"))) __m256d failingAbove100(__m256d v) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, v);
    for (double& d : lanes) {
        if (d >= 100) qivo::parkCallbackFailure(std::make_exception_ptr(std::domain_error("argument " + std::to_string(int(d)))));
    }
    return v;
}

void callFailing(ADouble& u) {
    ADouble r(u.value());
    CQIV_iVarFuncCall1Arg("failing", failingAbove100, u.address(), r.address());
    u = r;
}

TEST(BatchEvaluation, AParkedCallbackFailureIsRaisedAfterTheRun) {
    QIVO_REQUIRE_CPU(false);
    testing::internal::CaptureStdout();
    const Recorded r = record(&callFailing);
    testing::internal::GetCapturedStdout();
    std::vector<double> xs(40);
    for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = double(i);
    xs[21] = 101;
    for (int32_t threads : {1, 3}) {
        Outputs out(xs.size());
        try {
            run<false>(r, planFor(r, xs, 3.0, out), BatchGeometry::of(40, threads));
            ADD_FAILURE() << "no failure with " << threads << " threads";
        } catch (const std::domain_error& e) {
            EXPECT_STREQ(e.what(), "argument 101");
        }
        EXPECT_FALSE(qivo::callbackFailureParked());
        EXPECT_EQ(qivo::parkedCallbackSlot, nullptr);  // no scope left open
    }
    // Without a failing sample the same kernels evaluate as the plain function.
    xs[21] = 21;
    Outputs out(xs.size());
    run<false>(r, planFor(r, xs, 3.0, out), BatchGeometry::of(40, 3));
    for (std::size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(bits(out.z[i]), bits(f(xs[i], 3.0)));
}

}  // namespace
