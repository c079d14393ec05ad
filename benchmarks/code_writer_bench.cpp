// Cost of writing code: one product's forward and adjoint instructions per iteration,
// with paired block switches whenever a block runs short, as a recording does.
#include <benchmark/benchmark.h>

#include "core/codegen/writer_operations.h"

namespace {

constexpr std::size_t kReserve = 5000;

void writeProducts(benchmark::State& state) {
    const int lanes = int(state.range(0));
    qivo::Processor<true> fwd;
    qivo::Processor<false> rev;
    fwd.configure(qivo::kWriteAllOps, lanes, 1 << 20);
    rev.configure(qivo::kWriteAllOps, lanes, 1 << 20);
    uint64_t slot = 6;
    for (auto _ : state) {
        if (fwd.bytesLeft() < kReserve || rev.bytesLeft() < kReserve) {
            fwd.closeOpWindow();
            rev.closeOpWindow();
            fwd.nextCodeBlock();
            rev.nextCodeBlock();
        }
        const uint64_t x = slot, y = slot + 1, z = slot + 2;
        fwd.loadValue(3, qivo::IVar{x, 0});
        fwd.loadValue(4, qivo::IVar{y, 0});
        fwd.mult(3, 4, 5);
        fwd.saveValue(5, qivo::IVar{z, 3});
        rev.saveValue(6, qivo::IVar{x, 1});
        rev.multAddAssign231(6, 4, 5);
        rev.loadValue(6, qivo::IVar{x, 1});
        rev.loadValue(5, qivo::IVar{z, 1});
        slot = slot < 100000 ? slot + 3 : 6;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    benchmark::DoNotOptimize(fwd.opCounter());
}
BENCHMARK(writeProducts)->Arg(4)->Arg(8);

// Rewriting a recent store into a stack save, as the forward allocator does.
void patchStores(benchmark::State& state) {
    qivo::Processor<true> fwd;
    fwd.configure(qivo::kWriteAllOps, 4, 1 << 20);
    for (auto _ : state) {
        if (fwd.bytesLeft() < kReserve) {
            fwd.closeOpWindow();
            fwd.nextCodeBlock();
        }
        const uint64_t op = fwd.opCounter();
        fwd.saveValue(3, qivo::IVar{200, 3});
        benchmark::DoNotOptimize(fwd.patchSaveStack(op, 7));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(patchStores);

}  // namespace
