// Batch evaluation of a compiled kernel set: samples cut into batches of one sample per
// lane, the batches shared out over workers, each worker running the
// forward kernel once per batch and the adjoint kernel once per batch and requested
// result, over a work space of its own.
//
// Every evaluator walks the compute-block tree: a solver block solves again in every
// batch. Running the recorded stages straight through would replay the code the solve
// recorded, whose results are not the solution for other inputs.
//
// Everything here works on raw memory: the caller (the Python bindings) prepares the
// sample streams and output columns while it holds the interpreter, and the workers
// never touch a Python object.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "callback_failure.h"
#include "compute_block_runner.h"
#include "kernel_errors.h"
#include "kernel_set.h"
#include "lane_stores.h"
#include "worker_threads.h"

namespace qivo {

// How the samples of one evaluation are cut into batches and shared out.
struct BatchGeometry {
    static constexpr int32_t kLanes = KernelSet::kLanes;

    int32_t samples = 1;    // N: the common length of the sample streams, 1 without any
    int32_t batches = 1;    // R = ceil(N / lanes)
    int32_t lastLanes = 1;  // L: lanes holding samples in the last batch, 1 to lanes
    int32_t perWorker = 1;  // P = ceil(R / threads): each worker's contiguous range
    int32_t workers = 1;    // workers with a non-empty range: ceil(R / P), 0 without batches

    // commonLength is -1 when every input is broadcast (one sample), else 0 to 2^31 - 1:
    // 0 samples make no batch and no worker, whatever the thread count; with samples,
    // threads >= 1.
    static BatchGeometry of(int32_t commonLength, int32_t threads) {
        BatchGeometry g;
        g.samples = commonLength == -1 ? 1 : commonLength;
        g.batches = int32_t((int64_t(g.samples) + kLanes - 1) / kLanes);
        g.lastLanes = int32_t(g.samples - int64_t(kLanes) * g.batches + kLanes);
        if (g.batches == 0) {
            g.perWorker = g.workers = 0;
            return g;
        }
        g.perWorker = int32_t((int64_t(g.batches) + threads - 1) / threads);
        g.workers = int32_t((int64_t(g.batches) + g.perWorker - 1) / g.perWorker);
        return g;
    }
    int32_t firstBatch(int32_t worker) const { return worker * perWorker; }
    int32_t endBatch(int32_t worker) const { return int32_t(std::min<int64_t>(int64_t(worker + 1) * perWorker, batches)); }
    int32_t lanesOf(int32_t batch) const { return batch == batches - 1 ? lastLanes : kLanes; }
    // The batches of one run where workers take runs as they come free: at least 16 runs
    // per worker, and a run of up to 256 batches (some 50 us of a typical kernel) keeps the
    // takes, each a write to a line that all workers share, rare. In 64 bits: 16 times a
    // worker count of 2^28 or more does not fit 32.
    int32_t sharedRun() const { return int32_t(std::clamp<int64_t>(batches / (int64_t(workers) * 16), 1, 256)); }
};

// A stream of samples of one input: sample i is the double at data + i * stride bytes
// (strides may be negative or 0).
struct SampleStream {
    uint64_t slot = 0;
    const char* data = nullptr;
    int64_t stride = 0;
};

// One column of results: element i at data + i * stride bytes. Element i is sample i of
// a full evaluation, or worker i's sum in the sums form.
struct OutputColumn {
    uint64_t slot = 0;
    char* data = nullptr;
    int64_t stride = 0;
};

// The adjoints wanted of one result: one column per argument (an argument may have
// several). A request without columns still costs its reverse run.
struct GradientRequest {
    uint64_t result = 0;
    std::vector<OutputColumn> arguments;
};

// What one evaluation reads and writes, in the order it is written: broadcasts once per
// worker, streams once per batch (so a later write of a slot wins), then the values and
// one reverse run per gradient request. Every slot lies below the kernel set's
// workArraySize. No two output columns share an element. A slot that the kernels write as
// an output updated in place, which an input marked as that output shares, is filled
// again before every batch: with its broadcast, or 0 when no stream fills it either.
struct BatchPlan {
    std::vector<std::pair<uint64_t, double>> broadcasts;  // slot and the value of every sample
    std::vector<SampleStream> streams;
    std::vector<OutputColumn> values;
    std::vector<GradientRequest> gradients;
    qivoPythonErrors::ErrorCollectionMode errorMode = qivoPythonErrors::ErrorCollectionMode::NONE;
    // Every worker's batches run on the calling thread, one worker after another, with the
    // same results: for a caller whose other threads could not run what the kernels call
    // back (the Python bindings while the interpreter exits).
    bool callingThreadOnly = false;
};

// Refuses a kernel set that cannot be evaluated: one that never finished a recording (or
// whose stop failed), and one that reads random variables from a caller's array, which
// these evaluations do not supply. Also refuses a processor that cannot run the kernels.
inline void requireEvaluable(const KernelSet& kernels) {
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
        throw std::runtime_error("QIVO:Kernels need a processor with AVX2 and FMA");
    if (kernels.numCodeBlocks == 0 || !kernels.topBlock)
        throw std::runtime_error("QIVO:Cannot evaluate a kernel set without a finished recording");
    if (kernels.numRequiredRandomVariables != 0)
        throw std::runtime_error("QIVO:Cannot evaluate a kernel set that requires random variables");
}

namespace detail {

// One worker's share of an evaluation: a work space that no other worker uses and its
// runner, and in the sums form its running sums, which it stores into its element of the
// outputs at the end.
//
// The plan's slots are resolved once, into the addresses of this work space's lanes, so
// that a batch only adds its sample offset to the addresses of the streams and columns.
template <bool Sums>
class BatchWorker {
    static_assert(BatchGeometry::kLanes == 4, "lane stores write 4 lanes");

public:
    BatchWorker(const std::shared_ptr<const KernelSet>& kernels, const BatchPlan& plan, std::shared_ptr<WorkSpace> space)
        : plan_(plan),
          runner_(RunOptions{}, kernels, std::move(space)),
          space_(*runner_.workSpace),
          checks_(plan.errorMode != qivoPythonErrors::ErrorCollectionMode::NONE) {
        for (const auto& [slot, value] : plan.broadcasts) fillLanes(space_.values[slot].lane, value);
        for (const uint64_t slot : runner_.kernelSet->updatedOutputSlots) {
            if (std::any_of(plan.streams.begin(), plan.streams.end(), [&](const SampleStream& s) { return s.slot == slot; }))
                continue;
            Refill refill{space_.values[slot].lane, 0.0};
            for (const auto& [broadcast, value] : plan.broadcasts)
                if (broadcast == slot) refill.value = value;
            refills_.push_back(refill);
        }
        // Each table allocated once: a call on a few samples pays for every allocation.
        inputs_.reserve(plan.streams.size());
        for (const SampleStream& s : plan.streams) inputs_.push_back({space_.values[s.slot].lane, s.data, s.stride});
        std::size_t columns = plan.values.size();
        for (const GradientRequest& g : plan.gradients) columns += g.arguments.size();
        columns_.reserve(columns);
        for (const OutputColumn& out : plan.values) columns_.push_back(columnOf(out, space_.values[out.slot].lane));
        findRowQuads(columns_.data(), columns_.data() + columns_.size());
        seeds_.reserve(plan.gradients.size());
        for (const GradientRequest& g : plan.gradients) {
            const std::size_t begin = columns_.size();
            seeds_.push_back({space_.adjoints[g.result].lane, begin + g.arguments.size()});
            for (const OutputColumn& out : g.arguments) columns_.push_back(columnOf(out, space_.adjoints[out.slot].lane));
            findRowQuads(columns_.data() + begin, columns_.data() + columns_.size());
        }
        if constexpr (Sums) sums_.assign(columns, 0.0);
    }

    void run(int32_t batch, int32_t lanes, qivoPythonErrors::KernelErrorCollector& collector, int32_t worker) {
        const int64_t first = int64_t(batch) * kLanes;
        for (const Refill& r : refills_) fillLanes(r.slot, r.value);
        if (lanes == kLanes) {
            copyBatch(inputs_.data(), inputs_.data() + inputs_.size(), first);
        } else {
            // The spare lanes of the last batch compute a copy of a real sample.
            for (const LaneSource& in : inputs_) gatherLanes(in.slot, in.data + first * in.stride, in.stride, lanes);
        }
        runner_.runForward(runner_.options, runner_.topBlock);
        parked_.raise();
        if (checks_) collector.checkBatch(worker, space_, batch, lanes, kLanes, plan_.errorMode, runner_.kernelSet);

        std::size_t column = plan_.values.size();
        put(0, column, first, lanes);
        for (const Seed& seed : seeds_) {
            // The adjoint code reads every adjoint it has not written yet from the array.
            zeroLanes(space_.adjointData(), space_.adjoints.size());
            fillLanes(seed.slot, 1.0);
            runner_.runReverse(runner_.options, runner_.topBlock);
            parked_.raise();
            put(column, seed.endColumn, first, lanes);
            column = seed.endColumn;
        }
    }

    // Stores the running sums into element `worker` of every output.
    void finish(int32_t worker) const {
        if constexpr (Sums)
            for (std::size_t c = 0; c < columns_.size(); ++c)
                std::memcpy(columns_[c].data + worker * columns_[c].stride, &sums_[c], sizeof(double));
    }

private:
    static constexpr int32_t kLanes = BatchGeometry::kLanes;

    // A slot the kernels overwrite and the value it starts every batch with.
    struct Refill {
        double* slot;
        double value;
    };

    // A gradient request: the adjoint slot it seeds and the end of its columns.
    struct Seed {
        double* slot;
        std::size_t endColumn;
    };

    static LaneTarget columnOf(const OutputColumn& out, const double* slot) { return {slot, out.data, out.stride}; }

    // Columns begin to end of this batch.
    void put(std::size_t begin, std::size_t end, int64_t first, int32_t lanes) {
        if constexpr (Sums) {
            for (std::size_t c = begin; c < end; ++c)
                for (int32_t j = 0; j < lanes; ++j) sums_[c] += columns_[c].slot[j];
        } else if (lanes == kLanes) {
            storeBatch(columns_.data() + begin, columns_.data() + end, first);
        } else {
            for (std::size_t c = begin; c < end; ++c) {
                const LaneTarget& out = columns_[c];
                for (int32_t j = 0; j < lanes; ++j)
                    std::memcpy(out.data + (first + j) * out.stride, &out.slot[j], sizeof(double));
            }
        }
    }

    const BatchPlan& plan_;
    ComputeBlockRunner runner_;
    WorkSpace& space_;
    CallbackFailureScope parked_;
    const bool checks_;
    std::vector<Refill> refills_;
    std::vector<LaneSource> inputs_;
    // The value columns, then the argument columns of every gradient request in order;
    // within each of these groups, in the order of their addresses.
    std::vector<LaneTarget> columns_;
    std::vector<Seed> seeds_;
    std::vector<double> sums_;
};

}  // namespace detail

// Runs every batch of the plan over the geometry's workers and returns the checks they
// collected, joined in worker order.
//
// Without Sums, element i of each output column receives sample i. With Sums, the
// columns have one element per worker (geometry.workers): worker t stores there the sum
// of its samples, added from 0 batch by batch and lane by lane.
//
// Each worker makes a work space for the call, unless `spaces` holds one per worker that
// the caller keeps across calls (worker t uses spaces[t]).
//
// The caller holds a KernelSet::Evaluation for the kernel set and has checked it with
// requireEvaluable. A failure of any worker (an allocation, a kernel callback) stops the
// others at their next batch and is rethrown here once all have been joined.
template <bool Sums>
qivoPythonErrors::ErrorBuffer runBatches(const std::shared_ptr<const KernelSet>& kernels, const BatchPlan& plan,
                                         const BatchGeometry& geometry,
                                         const std::vector<std::shared_ptr<WorkSpace>>* spaces = nullptr) {
    qivoPythonErrors::KernelErrorCollector collector(geometry.workers);
    // Samples are independent, so when neither the sums' order of addition nor the order
    // of collected checks depends on which worker runs a batch, workers take runs of
    // batches as they come free: a worker slowed by other work on its core no longer
    // holds up the call.
    const bool shared = !Sums && plan.errorMode == qivoPythonErrors::ErrorCollectionMode::NONE && geometry.workers > 1;
    const int32_t run = shared ? geometry.sharedRun() : 0;
    // Alone on its cache line: every worker writes it, and a line shared with what the
    // workers read on every batch would be taken from their caches at each write.
    struct alignas(64) {
        std::atomic<int32_t> value = 0;
    } next;
    std::atomic<int32_t>& nextRun = next.value;
    runWorkers(geometry.workers, [&](int32_t t, const std::atomic<bool>& abort) {
        // The worker's own copies, read on every batch from its registers or its own stack
        // rather than from the caller's frame, whose lines other workers' writes may take.
        const BatchGeometry g = geometry;
        const int32_t take = run;
        qivoPythonErrors::KernelErrorCollector& checks = collector;
        detail::BatchWorker<Sums> worker(kernels, plan,
                                               spaces ? (*spaces)[std::size_t(t)] : kernels->createWorkSpace());
        if (shared) {
            for (int32_t first = nextRun++ * take; first < g.batches && !abort; first = nextRun++ * take)
                for (int32_t b = first; b < std::min(first + take, g.batches) && !abort; ++b)
                    worker.run(b, g.lanesOf(b), checks, t);
        } else {
            for (int32_t b = g.firstBatch(t); b < g.endBatch(t) && !abort; ++b) worker.run(b, g.lanesOf(b), checks, t);
        }
        worker.finish(t);
    }, plan.callingThreadOnly);
    return collector.join(uint64_t(geometry.samples));
}

}  // namespace qivo
