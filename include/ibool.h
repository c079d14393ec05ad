// The active bool: one byte (0 or 1) whose address names its variable in the calling
// thread's recording. In the kernels a bool is a lane mask; it carries no adjoint.
//
// As with the active double, copies and moves into new objects, and destruction, tell the
// recording about the address while this unit records.
#pragma once

#include "qivo.h"
#include "unit_recording_flag.h"

namespace qivo {

class ibool {
public:
    ibool() = default;
    explicit ibool(bool value) : value_(value) {}
    // Copies and moves record the same assignment.
    ibool(const ibool& other) : value_(other.value_) {
        if (recordingHere()) CQIV_iBoolVarAssign(&other.value_, &value_);
    }
    ibool(ibool&& other) noexcept : value_(other.value_) {
        if (recordingHere()) CQIV_iBoolVarAssign(&other.value_, &value_);
    }
    ibool& operator=(const ibool&) = delete;
    ~ibool() {
        if (recordingHere()) CQIV_iBoolVarDestructor(&value_);
    }

    bool value() const { return value_; }
    void setValue(bool value) { value_ = value; }
    const bool* cell() const { return &value_; }

private:
    bool value_ = false;
};

}  // namespace qivo
