// Logic of the Python class ibool and of the module's logic functions, without Python:
// each operation computes its plain result into the caller's result temporary r and,
// while this unit records, records the same operation by address into r (the recorders
// bind r but leave its byte to us). The caller then hands r to Python and destroys it.
//
// A plain bool operand enters the recording as a BoolConstant, made and destroyed around
// the one operation that uses it.
#pragma once

#include "ibool.h"

namespace qivo::python {
namespace {

// A temporary holding a plain truth value. Nothing is recorded for it: the recording
// meets it as a passive variable at its first use.
class BoolConstant : public ibool {
public:
    explicit BoolConstant(bool value) : ibool(value) {
        if (recordingHere()) CQIV_iBoolVarConstructorConstant(cell(), &value);
    }
};

inline void notInto(const ibool& a, ibool& r) {
    if (recordingHere()) CQIV_iVarNot(a.cell(), r.cell());
    r.setValue(!a.value());
}

inline void andInto(const ibool& a, const ibool& b, ibool& r) {
    if (recordingHere()) CQIV_iVarAnd(a.cell(), b.cell(), r.cell());
    r.setValue(a.value() && b.value());
}

inline void orInto(const ibool& a, const ibool& b, ibool& r) {
    if (recordingHere()) CQIV_iVarOr(a.cell(), b.cell(), r.cell());
    r.setValue(a.value() || b.value());
}

// Equality and inequality are not comparisons of the lane masks but their own logic:
// (a and b) or (not a and not b), and (a and not b) or (not a and b). The intermediate
// temporaries end in reverse order of creation.
inline void equalInto(const ibool& a, const ibool& b, ibool& r) {
    ibool t1, t2, t3, t4;
    andInto(a, b, t1);
    notInto(a, t2);
    notInto(b, t3);
    andInto(t2, t3, t4);
    orInto(t1, t4, r);
}

inline void equalInto(const ibool& a, bool b, ibool& r) {
    ibool t1, t2, t3;
    {
        const BoolConstant k1(b);
        andInto(a, k1, t1);
    }
    notInto(a, t2);
    {
        const BoolConstant k2(!b);
        andInto(t2, k2, t3);
    }
    orInto(t1, t3, r);
}

inline void notEqualInto(const ibool& a, const ibool& b, ibool& r) {
    ibool t1, t2, t3, t4;
    notInto(b, t1);
    andInto(a, t1, t2);
    notInto(a, t3);
    andInto(t3, b, t4);
    orInto(t2, t4, r);
}

inline void notEqualInto(const ibool& a, bool b, ibool& r) {
    ibool t1, t2, t3;
    {
        const BoolConstant k1(!b);
        andInto(a, k1, t1);
    }
    notInto(a, t2);
    {
        const BoolConstant k2(b);
        andInto(t2, k2, t3);
    }
    orInto(t1, t3, r);
}

}  // namespace
}  // namespace qivo::python
