// The thread count of an evaluation. It owns no threads: the evaluators start their own
// workers for one call.
#pragma once

#include <cstdint>

#include "python/initialised_caster.h"

namespace qivo::python {

struct ThreadPool {
    // Fixed at construction; zero and negative counts are stored and refused by the
    // evaluators, not here.
    int32_t num_threads;
};

}  // namespace qivo::python

QIVO_REFUSE_UNINITIALISED(qivo::python::ThreadPool)
