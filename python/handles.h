// Argument and Result as the bindings see them. Binding code includes this header rather
// than qivo_handles.h alone, so that it shares the handles' casters.
#pragma once

#include "python/initialised_caster.h"
#include "qivo_handles.h"

QIVO_REFUSE_UNINITIALISED(qivo::QIVOArgument)
QIVO_REFUSE_UNINITIALISED(qivo::QIVOResult)
