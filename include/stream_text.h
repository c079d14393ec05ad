// The text of a string stream that nothing but a failed allocation can make bad.
#pragma once

#include <new>
#include <sstream>
#include <string>
#include <utility>

namespace qivo {

// A string stream whose text cannot grow for want of memory swallows the failure, goes
// bad and drops whatever is written after it: such a text is incomplete, and this says
// so with std::bad_alloc instead of handing it out.
inline std::string completeText(std::ostringstream&& text) {
    if (text.bad()) throw std::bad_alloc();
    return std::move(text).str();
}

}  // namespace qivo
