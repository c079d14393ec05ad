#include "exception_state.h"

#include <cstddef>
#include <cstdlib>
#include <exception>

namespace qivo {

namespace {

// The module's own thread-local variables share one block, which the C library allocates
// like the runtime's at the first use of any of them: reading this one sets it up.
thread_local volatile char moduleThreadState = 0;

}  // namespace

bool prepareExceptionState() noexcept {
    constexpr std::size_t kSizeClasses = 16;  // blocks of 16, 32, ... 256 bytes
    // A few of each: the first uses of thread-local variables with destructors register
    // one each, an allocation of the same small size.
    constexpr std::size_t kEach = 7;  // as many as the cache keeps of a size
    void* blocks[kSizeClasses * kEach] = {};
    bool ready = true;
    for (std::size_t k = 0; k < kSizeClasses * kEach && ready; ++k)
        ready = (blocks[k] = std::malloc(16 * (k / kEach + 1))) != nullptr;
    for (void* b : blocks) std::free(b);
    if (ready) {
        // Reading the state allocates it. The function is declared pure: its result is
        // kept, or the call would be left out.
        [[maybe_unused]] const volatile int uncaught = std::uncaught_exceptions();
        [[maybe_unused]] const char state = moduleThreadState;
    }
    return ready;
}

}  // namespace qivo
