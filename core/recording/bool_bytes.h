// Recorded logic on the bytes of active bools, for the recording core's own compound
// operations (branch masks, error checks): each step records the operation through the
// flat API and writes its plain value into the result byte, so that every byte holds its
// variable's recording-time value.
#pragma once

#include <cstdint>

#include "core/recording/recording_context.h"
#include "qivo.h"

namespace qivo {

inline const bool* asBool(const uint8_t* p) { return reinterpret_cast<const bool*>(p); }

// Whether the byte at p names a random bool variable (looked up without binding).
inline bool isRandomAt(RecordingContext& c, const uint8_t* p) { return c.getVarRO(p).isRandom; }

// Ends the variable bound to the byte's address, if there is one, and unbinds it.
inline void endBoolAt(RecordingContext& c, const uint8_t* p) {
    if (c.addressMap.contains(p)) CQIV_iBoolVarDestructor(asBool(p));
}

// r = a and b, a or b, not a, into a temporary byte (a binding left there is ended first).
inline void recordAnd(RecordingContext& c, const uint8_t* a, const uint8_t* b, uint8_t* r) {
    endBoolAt(c, r);
    *r = *a && *b;
    CQIV_iVarAnd(asBool(a), asBool(b), asBool(r));
}
inline void recordOr(RecordingContext& c, const uint8_t* a, const uint8_t* b, uint8_t* r) {
    endBoolAt(c, r);
    *r = *a || *b;
    CQIV_iVarOr(asBool(a), asBool(b), asBool(r));
}
inline void recordNot(RecordingContext& c, const uint8_t* a, uint8_t* r) {
    endBoolAt(c, r);
    *r = !*a;
    CQIV_iVarNot(asBool(a), asBool(r));
}

// target = source, variable and byte.
inline void recordAssign(const uint8_t* source, uint8_t* target) {
    CQIV_iBoolVarAssign(asBool(source), asBool(target));
    *target = *source;
}

}  // namespace qivo
