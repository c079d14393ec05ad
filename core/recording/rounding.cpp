// Recording of the rounding functions. Their derivative is zero, so only the forward
// kernel computes them: ceil, floor and trunc inline, round, rint and nearbyint by calls
// of the vector functions; the flush before the call is made for all six alike.
#include <cmath>

#include "core/recording/flat_api_guard.h"
#include "core/recording/unary_recorder.h"
#include "qivo.h"

namespace qivo {
namespace {

using F = Processor<true>;

// Halves away from zero: 0.49999999999999994 is the largest double below one half, so
// that it rounds to 0 itself while 2.5 rounds to 3.
double roundHalfAway(double x) { return std::trunc(x + std::copysign(0.49999999999999994, x)); }

const UnaryFunction kCeil{::ceil, &F::ceil, true, false, nullptr};
const UnaryFunction kFloor{::floor, &F::floor, true, false, nullptr};
const UnaryFunction kTrunc{::trunc, &F::trunc, true, false, nullptr};
const UnaryFunction kRound{roundHalfAway, &F::round, true, false, nullptr};
// In the floating-point unit's current rounding mode; rint may raise the inexact flag.
const UnaryFunction kRint{::rint, &F::rint, true, false, nullptr};
const UnaryFunction kNearbyint{::nearbyint, &F::nearbyint, true, false, nullptr};

}  // namespace
}  // namespace qivo

QIVO_UNARY_RECORDER_PAIR(Ceil, kCeil)
QIVO_UNARY_RECORDER_PAIR(Floor, kFloor)
QIVO_UNARY_RECORDER_PAIR(Trunc, kTrunc)
QIVO_UNARY_RECORDER_PAIR(Round, kRound)
QIVO_UNARY_RECORDER_PAIR(Rint, kRint)
QIVO_UNARY_RECORDER_PAIR(Nearbyint, kNearbyint)
