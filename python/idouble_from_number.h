// The value of a new idouble made from a number: by the class's constructor, and by the
// implicit conversion of a float or an int where an idouble parameter stands.
#pragma once

#include <memory>

#include "python/active_double.h"

namespace qivo::python {
namespace {

// A new object from a number records nothing, and its cell must start unbound. The cell
// may sit where an object of this thread's recording lived that another thread freed:
// that thread's destructor does not end a variable of this thread's recording, so the
// address still names it, and the new value would enter the kernels as the dead one.
inline std::unique_ptr<idouble> fromNumber(double value) {
    auto object = std::make_unique<idouble>(value);
    if (recordingHere() && (CQIV_iVarIsRandom(object->cell()) || CQIV_iVarIsDiff(object->cell())))
        CQIV_iVarDestructor(object->cell());
    return object;
}

}  // namespace
}  // namespace qivo::python
