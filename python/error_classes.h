// The collected-error types as the bindings see them. Binding code includes this header
// rather than kernel_errors.h alone, so that it shares the types' casters.
#pragma once

#include "kernel_errors.h"
#include "python/initialised_caster.h"

QIVO_REFUSE_UNINITIALISED(qivoPythonErrors::ErrorCollectionMode)
QIVO_REFUSE_UNINITIALISED(qivoPythonErrors::ErrorBuffer)
