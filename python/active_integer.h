// iint as the bindings see it. Binding code includes this header rather than iint.h
// alone, so that every unit shares the class's caster.
#pragma once

#include <pybind11/pybind11.h>

#include "iint.h"
#include "python/initialised_caster.h"

QIVO_REFUSE_UNINITIALISED(qivo::iint)
