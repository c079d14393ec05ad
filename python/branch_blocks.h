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
// 2. A block ends when its manager is freed, or once no Python frame that made or used
//    its function's managers still runs (the function returned or raised while an
//    exception's traceback, or another reference, keeps the managers alive) and the
//    function manager has been used (a chain made on it, or a return): that function's
//    blocks then end before the next recorded branch operation or masked_assign, so code
//    after the call runs without its masks, and its chains take no further clause.
//    The __init__ of a manager's subclass counts as the frame that made the manager;
//    the __init__ of any other class is a frame of its own. A generator or coroutine
//    suspended in such a frame still runs in this sense: its blocks stay open, and while
//    one of them masks lanes (a clause or a return that depends on samples), a branch
//    operation or masked_assign outside it raises instead of recording under that mask.
// 3. A chain freed while it is the innermost open block ends at once. So rebinding a
//    name to a new chain (`ch = IfBranchManager(fm)` in a loop) ends the old chain before
//    the new one begins; freeing a chain inside its own clause also ends it there.
// 4. A block freed while a block begun inside it is still open ends quietly when its end
//    would restore the mask in force (a chain none of whose clauses depends on samples, a
//    function without a sample-dependent return): the inner block restores that mask.
//    Otherwise the recording fails, naming both: the inner block was begun under a mask
//    that the plain program may not have had (a second chain begun without ending the
//    first).
// 5. A clause of a chain, or a return of a function, while a block begun after it (inside
//    it) is still open raises, naming the open block; so does a new chain of a function
//    while a later function block is open inside it.
// 6. A manager freed while its recording is paused (collected inside an ExternalFunction
//    call or a solver's plain run) ends its block then: the recording is switched on for
//    the end alone.
// 7. A manager freed on another thread cannot end its block there: the recording fails
//    at its thread's next branch operation, masked_assign or stop.
// 8. A chain's clauses come as if_, then any number of elif_, then at most one else_;
//    another order raises. Recorded, it would mask another branch than the one written:
//    a second if_ starts over without the first one's condition, an elif_ or else_ after
//    the else_ takes lanes that the else_ took already.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qivo.h"
#include "unit_recording_flag.h"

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
    // The clauses of a chain.
    enum class Clause : uint8_t { None, If, Elif, Else };
    // use() before a clause of a chain, which must follow the clauses before it (rule 8).
    void useFor(Clause clause);

private:
    bool isChain() const { return chain_ != nullptr; }
    bool madeHere() const;
    void requireMadeHere() const;
    // Adds the calling frame to the function's frames; `use`: the function is used (a
    // chain made, a clause, a return), not only made.
    void rememberFrame(bool use);
    // Its end would restore the mask in force now: no clause or return of it depends on
    // samples.
    bool keepsItsEnclosingMask() const;
    // The name of the first block of another function that is open inside this block's
    // function, if any.
    std::optional<std::string> laterFunctionBlock() const;
    void end();
    std::string name() const;

    friend void settleFinishedBranchFunctions();
    friend void failOnBlocksFreedElsewhere();

    QIVO_FunctionBranchState* state_;
    QIVO_IfBranchState* chain_ = nullptr;  // null for a function block
    BranchBlock* function_;                // the function block (itself for one)
    uint64_t serial_ = 0;                  // the recording it was made in; 0 outside any
    std::thread::id thread_;               // the thread of that recording
    bool ended_ = false;                   // ended by its function's return (rule 2)
    bool used_ = false;                    // a function block used since it was made
    Clause lastClause_ = Clause::None;     // a chain's latest clause in the recording
    std::string place_;                    // where Python made the manager
    // For a function block: the Python frames (and their code) that made or used it or
    // its chains; it is live while one of them runs.
    std::vector<std::pair<const void*, const void*>> frames_;
    // For a function block: weak references to the generators and coroutines among those
    // frames' owners, each with the name of its attribute that holds its frame until it
    // finishes. One suspended keeps the block live (it goes on inside it when resumed).
    std::vector<std::pair<pybind11::weakref, const char*>> generators_;
    bool suspendedInAGenerator() const;
};

// Whether `object` is a FunctionBranchManager or an IfBranchManager (or of a subclass).
bool isBranchManager(pybind11::handle object);

// Before a recorded branch operation or masked assignment: ends the blocks of Python
// functions that have returned or raised (rule 2). Throws when such a block lies under
// one that is still live. Fails the recording first when one of its blocks was freed on
// another thread (failOnBlocksFreedElsewhere).
void settleFinishedBranchFunctions();
// Before module code that records under the branch mask (the solvers' values, kernel
// checks): the mask must be that of the blocks still live, as for masked_assign.
inline void settleBeforeMaskedRecording() {
    if (recordingHere()) settleFinishedBranchFunctions();
}

// Fails the calling thread's recording when a block of it was freed on another thread,
// where it could not end: its mask would stay in force unseen. Also before a stop.
void failOnBlocksFreedElsewhere();

}  // namespace qivo::python
