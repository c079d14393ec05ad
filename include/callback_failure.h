// Failures of kernel callbacks. Generated code cannot be unwound through, so a callback
// that kernel code calls (an external function, a Python callable) catches whatever
// fails, parks the first failure of its thread here, writes NaN to its results and skips
// its work while a failure is parked. The kernel runs to its end; whoever ran it then
// raises the parked failure.
#pragma once

#include <exception>
#include <utility>

namespace qivo {

inline thread_local std::exception_ptr parkedCallbackFailure;

// For callbacks: keeps the first failure of the thread.
inline void parkCallbackFailure(std::exception_ptr failure) {
    if (!parkedCallbackFailure) parkedCallbackFailure = std::move(failure);
}

// For runners of kernels, after each run: raises the failure parked during it, if any,
// and leaves the thread clear. A runner of many kernels may pass the thread's slot,
// taken once, to spare the thread-local look-up.
inline void raiseParkedCallbackFailure(std::exception_ptr& parked = parkedCallbackFailure) {
    if (parked) std::rethrow_exception(std::exchange(parked, nullptr));
}

}  // namespace qivo
