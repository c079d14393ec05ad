// Objects that generated code calls back at run time (external functions), the
// callbacks through which kernels reach them, and the list through which a recording
// hands them to the kernel set that compiles it.
#pragma once

#include <memory>
#include <vector>

#include "flatapi/external_functions.h"
#include "flatapi/recording.h"

namespace qivo {

// Base of every external-function object. Generated code reaches an object by its
// address, so the kernel set that compiled the calls keeps it alive.
class ConstStateExtFunc {
public:
    virtual ~ConstStateExtFunc() = default;
};

// The external-function objects made on this thread since its last start of a
// recording: every start empties the list and every stop copies it into the kernel set.
// One list per thread, so that a start on one thread never frees the objects of a
// recording still running on another.
inline thread_local std::vector<std::shared_ptr<ConstStateExtFunc>> pendingExtFunctions;

// The callbacks that kernels of `Lanes` lanes call: F's `template <int Lanes> void
// forward(double* values) const` and `reverse(double* values, double* adjoints) const`,
// which find lane i of slot s at index Lanes * s + i of the arrays. Kernels run them on
// whichever thread evaluates, possibly on several at once, and cannot be unwound
// through: they must not throw (callback_failure.h says how they fail).
template <class F, int Lanes>
void callFuncWrapFwd(const F* object, double* values) {
    object->template forward<Lanes>(values);
}
template <class F, int Lanes>
void callFuncWrapRev(const F* object, double* values, double* adjoints) {
    object->template reverse<Lanes>(values, adjoints);
}

// The callbacks of F for kernels of `Lanes` lanes, as generated code calls them: it
// passes (object, values, adjoints) to every callback, and those taking fewer arguments
// ignore the rest. (Through void (*)(), the cast that says so.)
template <class F, int Lanes>
QIVOExtFunctionCallback forwardCallback() {
    return reinterpret_cast<QIVOExtFunctionCallback>(reinterpret_cast<void (*)()>(&callFuncWrapFwd<F, Lanes>));
}
template <class F, int Lanes>
QIVOExtFunctionCallback reverseCallback() {
    return reinterpret_cast<QIVOExtFunctionCallback>(reinterpret_cast<void (*)()>(&callFuncWrapRev<F, Lanes>));
}

// Records a call of `object` at this point of the thread's recording, for kernels of
// either width, and keeps the object alive with the recording's kernel set. Does nothing
// while the thread does not record.
template <class F>
void addConstStateExtFunction(const std::shared_ptr<F>& object) {
    if (!QIVO_idouble_is_recording) return;
    pendingExtFunctions.push_back(object);
    CQIV_ExtFunction(object.get(), forwardCallback<F, 4>(), reverseCallback<F, 4>(), forwardCallback<F, 8>(),
                     reverseCallback<F, 8>());
}

}  // namespace qivo
