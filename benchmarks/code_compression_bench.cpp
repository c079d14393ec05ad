// Compressing a 1 MiB code block written by the forward writer: a recorded loop whose
// iterations use the loop-index forms (so each iteration repeats the same lines), and
// straight-line products on ever new slots (only the register operations repeat).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/codegen/code_compression.h"
#include "core/codegen/writer_operations.h"

namespace {

constexpr std::size_t kBlockBytes = 1 << 20;

struct Block {
    std::vector<uint8_t> code;
    std::vector<uint32_t> starts;
};

template <class Body>
Block writeBlock(Body body) {
    qivo::Processor<true> w;
    w.configure(qivo::kWriteAllOps, 4, int32_t(2 * kBlockBytes));
    for (uint64_t k = 0; std::size_t(w.codeBinEnd(0) - w.codeBinStart(0)) < kBlockBytes; ++k) body(w, k);
    return Block{std::vector<uint8_t>(w.codeBinStart(0), w.codeBinEnd(0)), w.opOffsets(0)};
}

Block loopBlock() {
    return writeBlock([](qivo::Processor<true>& w, uint64_t k) {
        w._loadValueVALIndex(3, 1, 100);
        w._loadValueVALIndex(4, 1, 300);
        w.mult(3, 4, 5);
        w.add(5, 3, 6);
        w.saveValueVALIndexLoop(6, 1, 500);
        w.sqrt(7, 6);
        w.multAddAssign231(7, 3, 4);
        w.saveValueVALIndexLoop(7, 1, 700);
        // Every eighth iteration also stores a value of its own.
        if (k % 8 == 0) w._saveValueVAL(7, 1000 + k);
        w.loopPulse(1, 0);
    });
}

Block straightBlock() {
    return writeBlock([](qivo::Processor<true>& w, uint64_t k) {
        const uint64_t slot = 6 + 3 * (k % 100000);
        w._loadValueVAL(3, slot);
        w._loadValueVAL(4, slot + 1);
        w.mult(3, 4, 5);
        w.add(5, 3, 6);
        w.sqrt(6, 7);
        w._saveValueVAL(7, slot + 2);
    });
}

void compress(benchmark::State& state, const Block& block) {
    std::size_t out = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> bytes = qivo::compression::compressCode(block.code, block.starts, 40);
        out = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.code.size()));
    state.counters["lines"] = double(block.starts.size());
    state.counters["ratio"] = double(out) / double(block.code.size());
}

void compressLoop(benchmark::State& state) {
    static const Block block = loopBlock();
    compress(state, block);
}
BENCHMARK(compressLoop)->Unit(benchmark::kMillisecond);

void compressStraightLine(benchmark::State& state) {
    static const Block block = straightBlock();
    compress(state, block);
}
BENCHMARK(compressStraightLine)->Unit(benchmark::kMillisecond);

}  // namespace
