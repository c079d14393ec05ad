// The active integer: one signed 64-bit value whose address names its variable in the
// calling thread's recording.
//
// As with the active double, activity and slot live in the recording core, found by the
// address; copies and moves into new objects, and destruction, tell the recording about
// the address while this unit records. Integers carry no adjoint.
#pragma once

#include <cstdint>

#include "qivo.h"
#include "unit_recording_flag.h"

namespace qivo {

class iint {
public:
    iint() = default;
    explicit iint(int64_t value) : value_(value) {}
    // Copies and moves record the same assignment.
    iint(const iint& other) : value_(other.value_) {
        if (recordingHere()) CQIV_iIntVarAssign(&other.value_, &value_);
    }
    iint(iint&& other) noexcept : value_(other.value_) {
        if (recordingHere()) CQIV_iIntVarAssign(&other.value_, &value_);
    }
    iint& operator=(const iint&) = delete;
    ~iint() {
        if (recordingHere()) CQIV_iIntVarDestructor(&value_);
    }

    int64_t value() const { return value_; }
    void setValue(int64_t value) { value_ = value; }
    const int64_t* cell() const { return &value_; }
    // The same address as the flat API's double-typed queries take it: integers and
    // doubles share one address map.
    const double* cellAsDouble() const { return reinterpret_cast<const double*>(&value_); }

private:
    int64_t value_ = 0;
};

}  // namespace qivo
