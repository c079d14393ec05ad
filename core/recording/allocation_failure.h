// A failed allocation that says what could not be had. It is a std::bad_alloc, so that
// callers treat it as memory running out (and Python raises MemoryError), not as a bad
// argument.
#pragma once

#include <new>
#include <string>
#include <utility>

namespace qivo {

class AllocationFailure : public std::bad_alloc {
public:
    explicit AllocationFailure(std::string what) : what_(std::move(what)) {}
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string what_;
};

}  // namespace qivo
