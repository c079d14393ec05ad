/*
 * Builds the counter-name table by expanding the same list that defines the counters.
 */
#include "core/codegen/op_stats.h"

namespace qivo {

// Each text is its enumerator's own spelling, so index i names counter i.
const char* const kOpStatNames[kNumOpStats + 1] = {
#define QIVO_OP_STAT_NAME(name) "QIVO_STAT_" #name,
    QIVO_OP_STATS(QIVO_OP_STAT_NAME)
#undef QIVO_OP_STAT_NAME
    "QIVO_LAST_OP",
};

}  // namespace qivo
