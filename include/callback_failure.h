// Failures of kernel callbacks. Generated code cannot be unwound through, so a callback
// that kernel code calls (an external function, a Python callable) catches whatever
// fails, parks the first failure of its thread here, writes NaN to its results and skips
// its work while a failure is parked. The kernel runs to its end; whoever ran it then
// raises the parked failure.
#pragma once

#include <exception>
#include <utility>

namespace qivo {

// The slot of the innermost open scope of the thread, or null. A plain pointer: a thread_local
// with a destructor registers it at its first use on the thread, an allocation whose failure
// the C library answers by ending the process.
inline thread_local std::exception_ptr* parkedCallbackSlot = nullptr;

// Whether a failure is parked in the thread's innermost scope.
inline bool callbackFailureParked() noexcept { return parkedCallbackSlot && *parkedCallbackSlot; }

// For callbacks: keeps the first failure of the thread's innermost scope; outside any scope
// nobody would raise it, and it goes.
inline void parkCallbackFailure(std::exception_ptr failure) {
    if (parkedCallbackSlot && !*parkedCallbackSlot) *parkedCallbackSlot = std::move(failure);
}

// The kernel runs of one call on this thread. The scope holds the failures of its own runs:
// one that other runs left (their runner left by an exception of its own before it raised
// the failure) stays with them, and one left as it closes goes with it. Scopes of a thread
// nest: each closes before the one open when it opened.
class CallbackFailureScope {
public:
    CallbackFailureScope() noexcept : outer_(std::exchange(parkedCallbackSlot, &parked_)) {}
    ~CallbackFailureScope() { parkedCallbackSlot = outer_; }
    CallbackFailureScope(const CallbackFailureScope&) = delete;
    CallbackFailureScope& operator=(const CallbackFailureScope&) = delete;

    // After each run: raises the failure parked during it, if any, and leaves the slot clear.
    void raise() {
        if (parked_) std::rethrow_exception(std::exchange(parked_, nullptr));
    }

private:
    std::exception_ptr parked_;
    std::exception_ptr* outer_;  // the slot of the scope open before this one
};

}  // namespace qivo
