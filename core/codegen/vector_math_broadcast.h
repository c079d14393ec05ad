// Recording-time values of calls of caller-given vector functions.
#pragma once

#include "flatapi/function_calls.h"

namespace qivo {

using VectorFunction = QIVOVectorFunction;

// Lane 0 of f applied to x in every lane.
double laneZeroOfBroadcast(VectorFunction f, double x);

}  // namespace qivo
