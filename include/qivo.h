// Public native interface of the recording core: the flat API.
#pragma once

#include "flatapi/export.h"
#include "flatapi/memory.h"
