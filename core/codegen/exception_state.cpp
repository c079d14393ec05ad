#include "core/codegen/exception_state.h"

#include <cstddef>
#include <cstdlib>
#include <exception>

namespace qivo {

bool prepareExceptionState() noexcept {
    constexpr std::size_t kSizeClasses = 16;  // blocks of 16, 32, ... 256 bytes
    void* blocks[kSizeClasses] = {};
    bool ready = true;
    for (std::size_t k = 0; k < kSizeClasses && ready; ++k) ready = (blocks[k] = std::malloc(16 * (k + 1))) != nullptr;
    for (void* b : blocks) std::free(b);
    if (ready) {
        // Reading the state allocates it. The function is declared pure: its result is
        // kept, or the call would be left out.
        [[maybe_unused]] const volatile int uncaught = std::uncaught_exceptions();
    }
    return ready;
}

}  // namespace qivo
