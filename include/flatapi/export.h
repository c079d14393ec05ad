// Visibility of the flat API: unmangled and exported from every shared object that
// links the core, so native callers in the same process reach the functions.
#pragma once

#include <cstdint>

#define QIVO_API extern "C" __attribute__((visibility("default")))
// The few functions exported under their C++ (mangled) names.
#define QIVO_API_MANGLED __attribute__((visibility("default")))
