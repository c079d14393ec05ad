// The active double: one plain double whose address names its variable in the calling
// thread's recording.
//
// Activity (random, diff), variable index and work-array slot live in the recording core
// and are found by that address, so an object holds nothing but its value. Copies and
// moves into new objects, and destruction, tell the recording about the address; both
// cost one byte test while no thread records. Creating an object from a number records
// nothing: the recording meets the address at its first use as an operand and makes it
// a passive variable holding the value found there.
#pragma once

#include "qivo.h"
#include "unit_recording_flag.h"

namespace qivo {

class idouble {
public:
    idouble() = default;
    explicit idouble(double value) : value_(value) {}
    idouble(const idouble& other) : value_(other.value_) {
        if (recordingHere()) CQIV_iVarAssign(&other.value_, &value_, false);
    }
    // The new variable may take over the source's registers instead of copying them.
    idouble(idouble&& other) noexcept : value_(other.value_) {
        if (recordingHere()) CQIV_iVarAssign(&other.value_, &value_, true);
    }
    // Assignment into an existing object respects the lane mask of recorded branches: the
    // lanes outside the mask keep the old value (outside any branch, a plain assignment).
    idouble& operator=(const idouble& other) {
        const double old = value_;
        value_ = other.value_;
        if (recordingHere()) CQIV_iVarMaskAssign(&other.value_, &value_, false, old);
        return *this;
    }
    ~idouble() {
        if (recordingHere()) CQIV_iVarDestructor(&value_);
    }

    double value() const { return value_; }
    // The plain value only: an operation sets its result temporary before recording it.
    void setValue(double value) { value_ = value; }
    // The address by which the recording knows the variable.
    const double* cell() const { return &value_; }

private:
    double value_ = 0.0;
};

}  // namespace qivo
