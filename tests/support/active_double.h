// A native active double over the flat API, recording as the bindings do: every
// operation computes the plain value and records through the address forms into a fresh
// temporary; copies, moves and destruction call the lifecycle hooks.
#pragma once

#include <utility>

#include "qivo.h"

namespace qivo::test {

class ADouble {
public:
    ADouble() = default;
    // A constant: it gets a variable when an operation first uses it.
    ADouble(double x) : v_(x) {}  // NOLINT: plain numbers convert, as in the bindings
    ADouble(const ADouble& o) : v_(o.v_) { CQIV_iVarAssign(&o.v_, &v_, false); }
    ADouble(ADouble&& o) noexcept : v_(o.v_) { CQIV_iVarAssign(&o.v_, &v_, true); }
    ADouble& operator=(const ADouble& o) {
        v_ = o.v_;
        CQIV_iVarAssign(&o.v_, &v_, false);
        return *this;
    }
    ADouble& operator=(ADouble&& o) noexcept {
        v_ = o.v_;
        CQIV_iVarAssign(&o.v_, &v_, true);
        return *this;
    }
    ~ADouble() { CQIV_iVarDestructor(&v_); }

    double value() const { return v_; }
    const double* address() const { return &v_; }

    void markAsInput(const char* name = nullptr) { CQIV_iVarMarkAsInput(&v_, name, -1, -1, -1); }
    void markAsInputNoDiff() { CQIV_iVarMarkAsInputNoDiff(&v_, nullptr, -1, -1, -1); }
    void markAsDiff() { CQIV_iVarMarkAsDiff(&v_, nullptr, -1, -1, -1); }
    void markAsOutput(const char* name = nullptr) { CQIV_iVarMarkAsOutput(&v_, name, -1, -1, -1); }
    // Work-array slot of the variable.
    uint64_t slot() const { return CQIV_iVarIndex(&v_); }

    friend ADouble operator+(const ADouble& a, const ADouble& b) {
        ADouble r(a.v_ + b.v_);
        CQIV_iVarAdd(&a.v_, &b.v_, &r.v_, false, false);
        return r;
    }
    friend ADouble operator-(const ADouble& a, const ADouble& b) {
        ADouble r(a.v_ - b.v_);
        CQIV_iVarSub(&a.v_, &b.v_, &r.v_, false, false);
        return r;
    }
    friend ADouble operator*(const ADouble& a, const ADouble& b) {
        ADouble r(a.v_ * b.v_);
        CQIV_iVarMult(&a.v_, &b.v_, &r.v_, false, false);
        return r;
    }
    friend ADouble operator/(const ADouble& a, const ADouble& b) {
        ADouble r(a.v_ / b.v_);
        CQIV_iVarDiv(&a.v_, &b.v_, &r.v_);
        return r;
    }
    ADouble& operator+=(const ADouble& y) {
        CQIV_iVarAddAssign(&y.v_, &v_);
        v_ += y.v_;
        return *this;
    }
    ADouble& operator-=(const ADouble& y) {
        CQIV_iVarSubAssign(&y.v_, &v_);
        v_ -= y.v_;
        return *this;
    }
    // *this = y under the branch mask of recorded branches: the lanes outside the mask
    // keep the old value, as the bindings' assignment into an existing object does.
    void assignMasked(const ADouble& y) {
        const double old = v_;
        v_ = y.v_;
        CQIV_iVarMaskAssign(&y.v_, &v_, false, old);
    }
    // y is an expiring temporary: its adjoint is assigned here, not accumulated.
    ADouble& operator+=(ADouble&& y) {
        CQIV_iVarAddAssignR(&y.v_, &v_);
        v_ += y.v_;
        return *this;
    }

    // f(a) and f(a, b) recorded through the address form `record`, the plain value
    // computed by `plain`.
    friend ADouble apply(void (*record)(const double*, const double*), double (*plain)(double), const ADouble& a) {
        ADouble r(plain(a.v_));
        record(&a.v_, &r.v_);
        return r;
    }
    friend ADouble apply(void (*record)(const double*, const double*, const double*), double (*plain)(double, double),
                         const ADouble& a, const ADouble& b) {
        ADouble r(plain(a.v_, b.v_));
        record(&a.v_, &b.v_, &r.v_);
        return r;
    }

private:
    double v_ = 0.0;
};

}  // namespace qivo::test
