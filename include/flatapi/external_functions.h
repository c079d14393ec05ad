// Recording of calls of external functions: native code that a kernel calls at run time,
// the forward callback at the recorded point of the forward kernel and the reverse
// callback at the mirrored point of the adjoint kernel. A callback receives the object,
// the value array and the adjoint array (vector slots of the recording's width) and reads
// and writes whatever slots its object knows; the recorder passes none.
//
// The recorder forces nothing: the variables a callback reads or writes must be made
// random (CQIV_iVarForceVariable) and, where adjoints pass through the call, diff
// (CQIV_iVarForceDiff) by the caller, or the allocators may keep them out of the arrays.
// The object and the callbacks must outlive every run of the kernels.
#pragma once

#include "flatapi/export.h"

// callback(object, values, adjoints). A forward callback may be a function of the first
// two arguments only.
typedef void (*QIVOExtFunctionCallback)(const void* object, double* values, double* adjoints);

// Appends the object, the forward and the reverse callback of the recording's width to
// constant memory (three entries, never shared) and writes the call of each callback
// into its kernel, with every register flushed around it. A 4-lane recording takes the
// first pair, an 8-lane recording the second. An 8-lane recording refuses (the recording
// fails) a second pair that is missing or the same as the first: callbacks for 4 lanes
// would read and write the wrong lanes of 8-lane slots. A missing callback of the width
// in use is refused alike.
QIVO_API void CQIV_ExtFunction(const void* object, QIVOExtFunctionCallback forward4, QIVOExtFunctionCallback reverse4,
                               QIVOExtFunctionCallback forward8, QIVOExtFunctionCallback reverse8);
