// Register allocation of the forward kernel: which vector register holds which recorded
// variable while the forward code is written.
#pragma once

#include "core/codegen/writer_operations.h"
#include "core/recording/var_info.h"

namespace qivo {

struct QIVOState;

class IForwardCalc {
public:
    explicit IForwardCalc(QIVOState* state) : recState(state) {}
    IForwardCalc(const IForwardCalc&) = delete;
    IForwardCalc& operator=(const IForwardCalc&) = delete;

    // The variable table moved from oldBase to newBase (same indices): bindings that
    // point into the table must follow it. Nothing is bound yet.
    void rebaseVars(const VarInfo* /*oldBase*/, VarInfo* /*newBase*/) {}

    Processor<true> writer;  // the forward kernel's code writer
    QIVOState* recState;     // the recording this allocator serves
};

}  // namespace qivo
