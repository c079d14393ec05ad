// Cost of the variable table on the recording path: an operand found by address, and a
// temporary created and ended, as every recorded operation does.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/recording/recording_context.h"
#include "qivo.h"

namespace {

// A recording with `live` bound doubles, which the loop looks up in turn.
struct Recording {
    explicit Recording(std::size_t live) : values(live, 1.0) {
        CQIV_ResetOptions();
        CQIV_Init(qivo::kWriteAllOps, 4);
        CQIV_StartRecording();
        for (double& v : values) context().getVar<double, false, false>(&v, false, 0);
    }
    ~Recording() { CQIV_ReleaseRecordingContext(); }
    qivo::RecordingContext& context() { return *qivo::currentRecordingContext; }
    std::vector<double> values;
};

void lookUpBoundOperands(benchmark::State& state) {
    Recording r(std::size_t(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.context().getVar<double, false, false>(&r.values[i], false, 0).value);
        if (++i == r.values.size()) i = 0;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(lookUpBoundOperands)->Arg(1000)->Arg(1000000);

void createAndEndTemporaries(benchmark::State& state) {
    Recording r(1000);
    qivo::RecordingContext& c = r.context();
    for (auto _ : state) {
        const uint64_t a = c.getNextVarIndex<false, false>(false, 0);
        const uint64_t b = c.getNextVarIndex<false, false>(true, 0);
        c.freeVarIndex(c.state.vars[a]);
        c.freeVarIndex(c.state.vars[b]);
    }
    state.SetItemsProcessed(2 * int64_t(state.iterations()));
}
BENCHMARK(createAndEndTemporaries);

}  // namespace
