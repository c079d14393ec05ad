// The plain value of an active double read with the recording's knowledge: the
// conversion of an active value is counted, never refused.
#pragma once

#include <cstdint>

#include "idouble.h"

namespace qivo::python {
namespace {

// Counts the conversion of an active value under this binding's fixed location and runs
// the recording's handler after it (the default one does nothing visible).
inline double passiveValue(const idouble& self) {
    uint8_t converted = 0;
    if (recordingHere()) CQIV_iVarExtractPassive(self.cell(), "/project/src/qivo_core/idouble", 214, 0, true, &converted);
    if (converted) {
        QIVOActiveToPassiveHandler handler = nullptr;
        void* data = nullptr;
        CQIV_GetCustomA2PHandler(&handler, &data);
        if (handler) handler(3, data);
    }
    return self.value();
}

}  // namespace
}  // namespace qivo::python
