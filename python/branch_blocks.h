// The branch blocks of the Python managers on the recording thread, and the rules by
// which they end. The recorder restores at each block's end the mask saved at its
// beginning, so blocks must end in the reverse order of their beginning; Python frees
// managers when it likes, so these rules decide what each free or use means, and refuse
// loudly ("QIVO:" RuntimeError, or a failed recording where nothing can be raised) what
// would otherwise record under a wrong mask:
//
// 1. A function block begins when its FunctionBranchManager is made. A chain begins at
//    its first if_/elif_/else_ call, not when its IfBranchManager is made: it nests in
//    the clause that is open at that call, as the if statement it stands for does.
// 2. A block ends when its manager is freed, or when the Python function that made and
//    used its function manager has returned or raised (an exception's traceback keeps the
//    managers alive): then that function's blocks end before the next recorded branch
//    operation or masked_assign, so code after the call runs without its masks.
// 3. A chain freed while it is the innermost open block ends at once. So rebinding a
//    name to a new chain (`ch = IfBranchManager(fm)` in a loop) ends the old chain before
//    the new one begins; freeing a chain inside its own clause also ends it there.
// 4. A chain freed while a block begun inside its clause is still open ends quietly when
//    no clause of it depends on samples (its clauses then run under its own enclosing
//    mask, so the inner block restores the same mask); otherwise the recording fails,
//    naming both chains: the inner one was begun under a clause mask that the plain
//    program may not have had (a second chain made without ending the first).
// 5. A clause of a chain, or a return of a function, while a block begun after it (inside
//    it) is still open raises, naming the open block; so does a new chain of a function
//    while a later function block is open inside it.
// 6. A manager freed while its recording is paused (collected inside an ExternalFunction
//    call or a solver's plain run) ends its block then: the recording is switched on for
//    the end alone.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qivo.h"

namespace qivo::python {

class BranchBlock {
public:
    // A function block over `state`, begun now while the thread records.
    explicit BranchBlock(QIVO_FunctionBranchState& state);
    // A chain over `chain` in the function block `function`; it begins at its first use.
    BranchBlock(BranchBlock& function, QIVO_IfBranchState& chain);
    // Ends the block if it is still open (rules 3, 4 and 6).
    ~BranchBlock();
    BranchBlock(const BranchBlock&) = delete;
    BranchBlock& operator=(const BranchBlock&) = delete;

    // While the thread records, before a clause of a chain or a return of a function:
    // checks the order (rule 5) and begins a chain not yet begun. Throws when the block
    // cannot take part.
    void use();

private:
    bool isChain() const { return chain_ != nullptr; }
    bool madeHere() const;
    void requireMadeHere() const;
    void rememberFrame();
    // The innermost block of another function that is open inside this block's function.
    const BranchBlock* laterFunctionBlock() const;
    void end();
    std::string name() const;

    friend void settleFinishedBranchFunctions();

    QIVO_FunctionBranchState* state_;
    QIVO_IfBranchState* chain_ = nullptr;  // null for a function block
    BranchBlock* function_;                // the function block (itself for one)
    uint64_t serial_ = 0;                  // the recording it was made in; 0 outside any
    bool ended_ = false;                   // ended by its function's return (rule 2)
    std::string place_;                    // where Python made the manager
    // For a function block: the Python frames (and their code) that made or used it or
    // its chains; it is live while one of them runs.
    std::vector<std::pair<const void*, const void*>> frames_;
};

// Before a recorded branch operation or masked assignment: ends the blocks of Python
// functions that have returned or raised (rule 2). Throws when such a block lies under
// one that is still live.
void settleFinishedBranchFunctions();

}  // namespace qivo::python
