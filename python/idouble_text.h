// The text by which an idouble shows itself: "idouble(1.50e+00)", and while the calling
// thread records an active value, "idouble([QIV[rv] [adj] :7,1.50e+00])" with its flags
// and its work-array slot.
#pragma once

#include <sstream>
#include <string>

#include "qivo.h"
#include "stream_text.h"

namespace qivo::python {

// Only the thread's own recording flag is asked, not a unit's: the text describes the
// calling thread's recording. Showing an active value that has lost its slot gives it one.
inline std::string idouble_repr(const double* cell) {
    std::ostringstream text;
    text.setf(std::ios::scientific, std::ios::floatfield);
    text.precision(2);
    text << "idouble(";
    const bool random = QIVO_idouble_is_recording && CQIV_iVarIsRandom(cell);
    const bool diff = QIVO_idouble_is_recording && CQIV_iVarIsDiff(cell);
    if (random || diff) {
        text << "[QIV" << (random ? "[rv] " : "") << (diff ? "[adj] " : "") << ':' << CQIV_iVarIndex(cell) << ','
             << *cell << ']';
    } else {
        text << *cell;
    }
    text << ')';
    return completeText(std::move(text));
}

}  // namespace qivo::python
