// Integer arithmetic as the bindings hand it to Python: always a new iint, whether or not
// the thread records. A plain int operand enters the recording as a constant of this one
// operation, ended before the result is handed over.
#pragma once

#include <cstdint>
#include <memory>

#include "python/active_bool.h"
#include "python/active_integer.h"
#include "python/iint_arithmetic.h"

namespace qivo::python {
namespace {

template <IntArith op>
std::unique_ptr<iint> integerResult(const iint& a, const iint& b) {
    iint t;
    integerArith<op>(a, b, t);
    return handOver(t);
}

// The result t of op(a, k, t), or op(k, a, t) with ConstantFirst, as a new object.
template <class Result, bool ConstantFirst = false>
std::unique_ptr<Result> withIntConstant(const iint& a, int32_t k, void (*op)(const iint&, const iint&, Result&)) {
    Result t;
    {
        const IntConstant c(k);
        if constexpr (ConstantFirst) op(c, a, t);
        else op(a, c, t);
    }
    return handOver(t);
}

// a op k, or k op a with ConstantFirst.
template <IntArith op, bool ConstantFirst = false>
std::unique_ptr<iint> integerResultWithInt(const iint& a, int32_t k) {
    return withIntConstant<iint, ConstantFirst>(a, k, &integerArith<op>);
}

}  // namespace
}  // namespace qivo::python
