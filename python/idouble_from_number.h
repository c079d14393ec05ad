// The value of a new idouble made from a number: by the class's constructor, and by the
// implicit conversion of a float or an int where an idouble parameter stands.
#pragma once

#include <memory>

#include "python/active_double.h"

namespace qivo::python {
namespace {

// A new object from a number records nothing: its cell is unbound, since memory that a
// recording may still name is never given to a new object (retaining_dealloc.h).
inline std::unique_ptr<idouble> fromNumber(double value) { return std::make_unique<idouble>(value); }

}  // namespace
}  // namespace qivo::python
