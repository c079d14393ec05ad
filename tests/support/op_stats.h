// The writers' operation counters, for tests that check what a recording emitted.
#pragma once

#include <array>
#include <cstdint>

#include "core/codegen/op_stats.h"
#include "qivo.h"

namespace qivo::test {

// Both writers' counters as they stand at construction.
struct OpStats {
    std::array<uint64_t, kNumOpStats> forward{}, reverse{};
    OpStats() { CQIV_GetOpStats(forward.data(), reverse.data()); }
    // Counts since `before`.
    uint64_t fwd(const OpStats& before, OpStat k) const { return forward[k] - before.forward[k]; }
    uint64_t rev(const OpStats& before, OpStat k) const { return reverse[k] - before.reverse[k]; }
};

// One counter of the forward (or adjoint) writer so far.
inline uint64_t opCount(OpStat k, bool forward = true) {
    const OpStats s;
    return forward ? s.forward[k] : s.reverse[k];
}

}  // namespace qivo::test
