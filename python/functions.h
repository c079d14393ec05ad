// The kernel set as the bindings see it: the Python class Functions holds it through a
// shared pointer, which evaluators and vector functions share. Binding code includes
// this header rather than kernel_set.h alone, so that it shares the class's caster.
#pragma once

#include "kernel_set.h"
#include "python/initialised_caster.h"

QIVO_REFUSE_UNINITIALISED_SHARED(qivo::KernelSet)
