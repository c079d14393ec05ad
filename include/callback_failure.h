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

// The kernel runs of one call on this thread. A failure that kernels run before it left
// parked (their runner left by an exception of its own before it raised the failure) is
// dropped as the scope opens, and so is one left as it closes: a call raises only the
// failures of its own runs.
class CallbackFailureScope {
public:
    CallbackFailureScope() : parked_(parkedCallbackFailure) { parked_ = nullptr; }
    ~CallbackFailureScope() { parked_ = nullptr; }
    CallbackFailureScope(const CallbackFailureScope&) = delete;
    CallbackFailureScope& operator=(const CallbackFailureScope&) = delete;

    // After each run: raises the failure parked during it, if any, and leaves the slot clear.
    void raise() {
        if (parked_) std::rethrow_exception(std::exchange(parked_, nullptr));
    }

private:
    std::exception_ptr& parked_;  // the thread's slot, looked up once
};

}  // namespace qivo
