// The text form of a double variable in listings.
#include <ostream>

#include "core/recording/recording_context.h"

namespace qivo {

std::ostream& operator<<(std::ostream& os, const VarV& x) {
    RecordingContext* c = recordingContext();
    if (!c) return os;
    if (x.v.isRandom) return os << "vs[" << c->state.varAddress(x.v) << "]";
    return os << "c[" << constIndex(c->state.constants, &x.v.value, true) << "]";
}

}  // namespace qivo
