// A Python error raised by a kernel callback on a worker thread, parked there for the
// evaluation to raise. The evaluation raises the failure of its lowest worker and drops the
// others as it unwinds, with the interpreter released; dropping a Python error takes the
// interpreter, and an interpreter that begins to exit meanwhile ends the thread there,
// inside a destructor, which ends the process. Such an error goes by releaseError instead.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "python/interpreter_state.h"

namespace qivo::python {

class ParkedPythonError : public std::exception {
public:
    explicit ParkedPythonError(pybind11::error_already_set&& error)
        : error_(new pybind11::error_already_set(std::move(error)), drop) {}
    const char* what() const noexcept override { return error_->what(); }
    // With the interpreter held: the error becomes the thread's current Python error again.
    void restore() const { error_->restore(); }

private:
    static void drop(pybind11::error_already_set* error) noexcept { releaseError(error); }
    std::shared_ptr<pybind11::error_already_set> error_;
};

// The failure to park for `error`; when memory has run out for the wrapper, the
// std::bad_alloc of that.
inline std::exception_ptr parkedPythonError(pybind11::error_already_set&& error) noexcept {
    try {
        return std::make_exception_ptr(ParkedPythonError(std::move(error)));
    } catch (...) {
        return std::current_exception();
    }
}

// Raised out of the module, a parked error is the Python error it holds.
inline void registerParkedPythonErrors() {
    pybind11::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const ParkedPythonError& error) {
            error.restore();
        }
    });
}

}  // namespace qivo::python
