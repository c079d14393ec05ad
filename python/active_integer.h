// iint as the bindings see it. Binding code includes this header rather than iint.h
// alone, so that every unit shares the class's caster.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "iint.h"
#include "python/initialised_caster.h"
#include "python/owned_result_caster.h"

QIVO_REFUSE_UNINITIALISED(qivo::iint)
QIVO_OWNED_RESULTS(qivo::iint)

namespace qivo::python {

namespace {

// The result of an iint operation: always a new Python iint, which takes t over (the
// move is recorded as an assignment while this unit records). The caller still destroys t.
inline std::unique_ptr<iint> handOver(iint& t) { return std::make_unique<iint>(std::move(t)); }

}  // namespace

}  // namespace qivo::python
