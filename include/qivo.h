// Public native interface of the recording core: the flat API.
#pragma once

#include "flatapi/arithmetic.h"
#include "flatapi/code_blocks.h"
#include "flatapi/constants.h"
#include "flatapi/debug.h"
#include "flatapi/export.h"
#include "flatapi/function_calls.h"
#include "flatapi/marks.h"
#include "flatapi/math_functions.h"
#include "flatapi/memory.h"
#include "flatapi/normal_cdf.h"
#include "flatapi/passive_conversions.h"
#include "flatapi/queries.h"
#include "flatapi/recording.h"
#include "flatapi/rounding.h"
#include "flatapi/variables.h"
#include "flatapi/vector_math.h"
