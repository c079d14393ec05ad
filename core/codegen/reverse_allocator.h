// Register allocation of the adjoint kernel: which vector register holds which recorded
// variable while the adjoint code is written.
#pragma once

#include "core/codegen/writer_operations.h"
#include "core/recording/var_info.h"

namespace qivo {

struct QIVOState;

class IReverseCalc {
public:
    explicit IReverseCalc(QIVOState* state) : recState(state) {}
    IReverseCalc(const IReverseCalc&) = delete;
    IReverseCalc& operator=(const IReverseCalc&) = delete;

    // The variable table moved from oldBase to newBase (same indices): bindings that
    // point into the table must follow it. Nothing is bound yet.
    void rebaseVars(const VarInfo* /*oldBase*/, VarInfo* /*newBase*/) {}

    Processor<false> writer;  // the adjoint kernel's code writer
    QIVOState* recState;      // the recording this allocator serves
};

}  // namespace qivo
