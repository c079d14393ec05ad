// Recording speed on a generated straight-line program of +, -, *, /, exp and log: the
// program is recorded into a kernel set, from the start of the recording to the return of
// its stop (finalisation and placing the kernels in executable memory included), through
// the native active double (its operations, moves and ends by address) or through the
// index form of the flat API beneath it.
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

// A variable of the index form held by its index: an assignment ends the variable it
// replaces, as the program's overwrites of named values do.
class IndexedVariable {
public:
    explicit IndexedVariable(uint64_t index) : index_(index) {}
    IndexedVariable(IndexedVariable&& o) noexcept : index_(std::exchange(o.index_, 0)) {}
    IndexedVariable& operator=(IndexedVariable&& o) noexcept {
        CQIV_aVarDestructor(std::exchange(index_, std::exchange(o.index_, 0)));
        return *this;
    }
    ~IndexedVariable() { CQIV_aVarDestructor(index_); }

    uint64_t index() const { return index_; }

    friend IndexedVariable operator+(const IndexedVariable& a, const IndexedVariable& b) {
        return IndexedVariable(CQIV_aVarAdd(a.index_, b.index_, false, false));
    }
    friend IndexedVariable operator-(const IndexedVariable& a, const IndexedVariable& b) {
        return IndexedVariable(CQIV_aVarSub(a.index_, b.index_, false, false));
    }
    friend IndexedVariable operator*(const IndexedVariable& a, const IndexedVariable& b) {
        return IndexedVariable(CQIV_aVarMult(a.index_, b.index_, false, false));
    }
    friend IndexedVariable operator/(const IndexedVariable& a, const IndexedVariable& b) {
        return IndexedVariable(CQIV_aVarDiv(a.index_, b.index_));
    }

private:
    uint64_t index_;
};

void recordByAddress(const StraightLineProgram& p) {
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

void recordByIndex(const StraightLineProgram& p) {
    std::vector<IndexedVariable> places;
    places.reserve(StraightLineProgram::kPlaces);
    for (uint8_t i = 0; i < StraightLineProgram::kPlaces; ++i) {
        places.emplace_back(CQIV_aVarConstructorConstant(i < p.numInputs ? p.inputValues[i] : 0.0));
        if (i < p.numInputs) CQIV_aVarMarkAsInput(places.back().index(), nullptr, -1, -1, -1);
    }
    places = qivo::bench::runStraightLineProgram(
        p, std::move(places), [](const IndexedVariable& x) { return IndexedVariable(CQIV_aVarExp(x.index())); },
        [](const IndexedVariable& x) { return IndexedVariable(CQIV_aVarLog(x.index())); });
    for (uint8_t i = StraightLineProgram::kPlaces - 4; i < StraightLineProgram::kPlaces; ++i)
        CQIV_aVarMarkAsOutput(places[i].index(), nullptr, -1, -1, -1);
}

void recordStraightLineProgram(benchmark::State& state) {
    const StraightLineProgram& p = program();
    const auto record = state.range(1) ? recordByIndex : recordByAddress;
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
// Arguments: finished code blocks compressed in the background or not; recorded through
// the active double (0) or the index form (1).
BENCHMARK(recordStraightLineProgram)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"compress", "by_index"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
