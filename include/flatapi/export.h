// Visibility of the flat API: unmangled and exported from every shared object that
// links the core, so native callers in the same process reach the functions.
#pragma once

#include <cstdint>

#define QIVO_API extern "C" __attribute__((visibility("default")))
