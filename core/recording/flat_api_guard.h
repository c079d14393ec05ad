// The boundary of the flat API: exported functions never let an exception reach their
// callers, which may be C code or the inline hooks of copies and destructors. An
// exception (an exhausted variable table, a code block overrun, memory) leaves the
// recording incomplete: it is marked failed, which stops all further recording and
// reading back, and CQIV_RecordingFailure names the cause.
#pragma once

#include <exception>
#include <type_traits>

namespace qivo {

// Marks the thread's recording failed (the first failure's message is kept) and writes
// the message to standard error.
[[gnu::cold]] void recordFailure(const char* function, const char* what) noexcept;

// Runs the body of the flat-API function `function`; on an exception, records the failure
// and returns a value-initialised result.
template <class F>
auto guarded(const char* function, F&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        recordFailure(function, e.what());
    } catch (...) {
        recordFailure(function, "unknown exception");
    }
    if constexpr (!std::is_void_v<decltype(body())>) return {};
}

}  // namespace qivo
