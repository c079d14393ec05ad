// A native active bool over the flat API, recording as the bindings do: logic and
// comparisons record through the address forms into a fresh temporary; copies, masked
// assignment and destruction call the lifecycle hooks. Selects give active doubles.
#pragma once

#include "qivo.h"
#include "support/active_double.h"

namespace qivo::test {

class ABool {
public:
    // A constant: it gets a variable when an operation first uses it.
    explicit ABool(bool b = false) : v_(b) { CQIV_iBoolVarConstructorConstant(&v_, &b); }
    ABool(const ABool& o) : v_(o.v_) { CQIV_iBoolVarAssign(&o.v_, &v_); }
    ABool& operator=(const ABool& o) {
        v_ = o.v_;
        CQIV_iBoolVarAssign(&o.v_, &v_);
        return *this;
    }
    ~ABool() { CQIV_iBoolVarDestructor(&v_); }

    bool value() const { return v_; }
    const bool* address() const { return &v_; }
    // *this = b under the branch mask of recorded branches.
    void assignMasked(const ABool& b) {
        const bool old = v_;
        v_ = b.v_;
        CQIV_iBoolVarMaskAssign(&b.v_, &v_, old);
    }

    friend ABool operator&(const ABool& a, const ABool& b) {
        ABool r(a.v_ && b.v_);
        CQIV_iVarAnd(&a.v_, &b.v_, &r.v_);
        return r;
    }
    friend ABool operator|(const ABool& a, const ABool& b) {
        ABool r(a.v_ || b.v_);
        CQIV_iVarOr(&a.v_, &b.v_, &r.v_);
        return r;
    }
    friend ABool operator^(const ABool& a, const ABool& b) {
        ABool r(a.v_ != b.v_);
        CQIV_iVarXor(&a.v_, &b.v_, &r.v_);
        return r;
    }
    friend ABool operator!(const ABool& a) {
        ABool r(!a.v_);
        CQIV_iVarNot(&a.v_, &r.v_);
        return r;
    }

private:
    bool v_;
};

// a op b by an address-form comparison (CQIV_iVarLess, ...), plain value `plain`.
inline ABool compare(void (*record)(const double*, const double*, const bool*), bool plain, const ADouble& a,
                     const ADouble& b) {
    ABool r(plain);
    record(a.address(), b.address(), r.address());
    return r;
}
inline ABool operator<(const ADouble& a, const ADouble& b) {
    return compare(CQIV_iVarLess, a.value() < b.value(), a, b);
}
inline ABool operator>(const ADouble& a, const ADouble& b) {
    return compare(CQIV_iVarGreater, a.value() > b.value(), a, b);
}

// c ? a : b lane by lane.
inline ADouble select(const ABool& c, const ADouble& a, const ADouble& b) {
    ADouble r(c.value() ? a.value() : b.value());
    CQIV_iVarIf(c.address(), a.address(), b.address(), r.address());
    return r;
}

}  // namespace qivo::test
