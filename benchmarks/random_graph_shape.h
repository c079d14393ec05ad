// The random expression graph of the benchmarks: one shape and seed for the recording,
// the kernels and the compiled C++ that the kernels are measured against.
#pragma once

#include "support/random_graph.h"

namespace qivo::bench {

inline const qivo::test::RandomGraph& benchmarkGraph() {
    static const qivo::test::RandomGraph g = [] {
        qivo::test::RandomGraphShape shape;
        shape.minInputs = shape.maxInputs = 20;
        shape.numOps = 200000;
        shape.maxLive = 1000;
        return qivo::test::makeRandomGraph(4242, shape);
    }();
    return g;
}

}  // namespace qivo::bench
