// Recorded branches: the current assign mask while a function with if, elif, else and
// early returns is recorded.
//
// A kernel has no jumps that depend on sample values. Every clause that some sample may
// take is recorded one after the other, and assignments inside a clause go through the
// masked assignments (flatapi/selects.h), which change only the lanes where the clause
// applies. A passive condition is decided at recording time: only the clause it selects
// is recorded, without a mask. Each function tells its caller through `out` whether to
// run the clause body (or, for a return, whether to return at once); outside a recording
// they return at once and leave `out` unwritten, and the caller decides by plain values.
//
// Calling order, as the recorded source nests: FunctionBegin; any number of if-chains
// (IfBegin, If, any number of IfElse, at most one Else, IfEnd), nested inside clauses,
// and FunctionReturn wherever the source returns; FunctionEnd.
#pragma once

#include "flatapi/export.h"

// Each mask is the byte of an active bool (0 or 1; its address names its variable)
// followed by a flag set once a recorded bool variable has been assigned to it. The
// states belong to the caller; the Begin functions set them up.
struct QIVO_FunctionBranchState {
    uint8_t savedMask;  // the assign mask in force when the function began
    uint8_t savedMaskIsVar;
    uint8_t returnedMask;  // lanes that have returned from the function
    uint8_t returnedMaskIsVar;
    uint8_t currentMask;  // the clause being recorded (true outside any if-chain)
    uint8_t currentMaskIsVar;
};
struct QIVO_IfBranchState {
    uint8_t enclosingMask;  // the function's current mask when the chain began
    uint8_t enclosingMaskIsVar;
    uint8_t takenMask;  // lanes in which a clause of the chain has been taken
    uint8_t takenMaskIsVar;
};
static_assert(sizeof(QIVO_FunctionBranchState) == 6 && sizeof(QIVO_IfBranchState) == 4);

QIVO_API void CQIV_iVarBranchFunctionBegin(QIVO_FunctionBranchState* function);
QIVO_API void CQIV_iVarBranchFunctionReturn(QIVO_FunctionBranchState* function, uint8_t* out);
// Restores the assign mask that was in force at FunctionBegin and ends the state's masks.
QIVO_API void CQIV_iVarBranchFunctionEnd(QIVO_FunctionBranchState* function);
QIVO_API void CQIV_iVarBranchIfBegin(QIVO_IfBranchState* chain, QIVO_FunctionBranchState* function);
QIVO_API void CQIV_iVarBranchIf(const bool* cond, QIVO_FunctionBranchState* function, QIVO_IfBranchState* chain,
                                uint8_t* out);
QIVO_API void CQIV_iVarBranchIfElse(const bool* cond, QIVO_FunctionBranchState* function, QIVO_IfBranchState* chain,
                                    uint8_t* out);
QIVO_API void CQIV_iVarBranchElse(QIVO_FunctionBranchState* function, QIVO_IfBranchState* chain, uint8_t* out);
QIVO_API void CQIV_iVarBranchIfEnd(QIVO_FunctionBranchState* function, QIVO_IfBranchState* chain);
// The current assign mask = saved and not returned and current, of the given function.
QIVO_API void UpdateCurrentAssignMask(const QIVO_FunctionBranchState* function);
