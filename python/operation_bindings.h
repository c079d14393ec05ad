// Bindings of the operations that compute into the caller's result temporary, their last
// parameter (the arithmetic, comparisons, math and logic of the active classes): the
// temporary made, the operation run on the binding's arguments, and the result handed to
// Python by `handOver`, which takes the temporary. The binding's parameters are the
// operation's own, so Python sees the operation's signature. An operation whose recording
// failed raises the failure instead of handing a result over.
#pragma once

#include "python/recording_failure.h"

namespace qivo::python {
namespace {

template <auto op, auto handOver>
struct ResultOf;

template <class A, class R, void (*op)(A, R&), auto handOver>
struct ResultOf<op, handOver> {
    static auto method(A a) {
        R r;
        op(a, r);
        raiseRecordingFailure();
        return handOver(r);
    }
};

template <class A, class B, class R, void (*op)(A, B, R&), auto handOver>
struct ResultOf<op, handOver> {
    static auto method(A a, B b) {
        R r;
        op(a, b, r);
        raiseRecordingFailure();
        return handOver(r);
    }
};

template <class A, class B, class C, class R, void (*op)(A, B, C, R&), auto handOver>
struct ResultOf<op, handOver> {
    static auto method(A a, B b, C c) {
        R r;
        op(a, b, c, r);
        raiseRecordingFailure();
        return handOver(r);
    }
};

}  // namespace
}  // namespace qivo::python
