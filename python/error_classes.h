// The kernel-check types as the bindings see them. Binding code includes this header
// rather than kernel_errors.h alone, so that it shares the types' casters.
#pragma once

#include "error_check_iterator.h"
#include "kernel_errors.h"
#include "python/initialised_caster.h"

QIVO_REFUSE_UNINITIALISED(qivo::QIVOErrorCheckIterator)
QIVO_REFUSE_UNINITIALISED(qivo::QIVOKernelMessage)
QIVO_REFUSE_UNINITIALISED(qivo::QIVOKernelErrorMessageItem)
QIVO_REFUSE_UNINITIALISED(QIVOErrorType)

QIVO_REFUSE_UNINITIALISED(qivoPythonErrors::ErrorCollectionMode)
QIVO_REFUSE_UNINITIALISED(qivoPythonErrors::ErrorBuffer)
