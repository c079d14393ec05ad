#include "python/branch_blocks.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "immortal.h"
#include "recording_pause.h"
#include "unit_recording_flag.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

// Every open block of every thread, in the order they began. Threads record at once
// (without an interpreter lock in free-threaded builds), so each look and change is made
// under the list's lock, and what a caller keeps is a copy. A thread's recording sees the
// blocks of its own serial; a block leaves when it ends or is freed, so no entry outlives
// its block.
class OpenBlocks {
public:
    void add(BranchBlock* b) {
        std::lock_guard g(lock_);
        blocks_.push_back(b);
    }
    bool contains(const BranchBlock* b) {
        std::lock_guard g(lock_);
        return std::find(blocks_.begin(), blocks_.end(), b) != blocks_.end();
    }
    void remove(const BranchBlock* b) {
        std::lock_guard g(lock_);
        std::erase(blocks_, b);
    }
    template <class OfRecording>
    void removeAll(OfRecording ofRecording) {
        std::lock_guard g(lock_);
        std::erase_if(blocks_, ofRecording);
    }
    template <class OfRecording>
    std::vector<BranchBlock*> all(OfRecording ofRecording) {
        std::lock_guard g(lock_);
        std::vector<BranchBlock*> out;
        std::copy_if(blocks_.begin(), blocks_.end(), std::back_inserter(out), ofRecording);
        return out;
    }
    // The name of the first block begun after b that `accept` takes; none when b is not
    // open or no such block follows it.
    template <class Accept, class Name>
    std::optional<std::string> nameAfter(const BranchBlock* b, Accept accept, Name name) {
        std::lock_guard g(lock_);
        const auto at = std::find(blocks_.begin(), blocks_.end(), b);
        if (at == blocks_.end()) return std::nullopt;
        const auto later = std::find_if(at + 1, blocks_.end(), accept);
        if (later == blocks_.end()) return std::nullopt;
        return name(*later);
    }

private:
    std::mutex lock_;
    std::vector<BranchBlock*> blocks_;
};

// Never destroyed: a manager may be freed late in the interpreter's shutdown.
OpenBlocks& openBlocks() { return immortal<OpenBlocks>(); }

// Blocks freed on another thread than their recording's while it may still be open: the
// recording thread cannot end them there (its recording is its own), so it fails its
// recording at its next branch operation, masked assignment or stop. Each entry is the
// recording's serial and the failure's text.
class BlocksFreedElsewhere {
public:
    void add(uint64_t serial, std::string failure) {
        std::lock_guard g(lock_);
        lost_.emplace_back(serial, std::move(failure));
    }
    // The first failure noted for the recording, which forgets them all.
    std::optional<std::string> take(uint64_t serial) {
        std::lock_guard g(lock_);
        const auto mine = std::find_if(lost_.begin(), lost_.end(), [&](const auto& entry) { return entry.first == serial; });
        if (mine == lost_.end()) return std::nullopt;
        std::string failure = std::move(mine->second);
        std::erase_if(lost_, [&](const auto& entry) { return entry.first == serial; });
        return failure;
    }

private:
    std::mutex lock_;
    std::vector<std::pair<uint64_t, std::string>> lost_;
};

BlocksFreedElsewhere& blocksFreedElsewhere() { return immortal<BlocksFreedElsewhere>(); }

using Frame = std::pair<const void*, const void*>;

// Whether the frame runs the __init__ of a manager's subclass: its first argument is a
// manager.
bool initialisesAManager(PyFrameObject* f, PyCodeObject* code) {
    const py::handle c(reinterpret_cast<PyObject*>(code));
    if (std::string(py::str(c.attr("co_name"))) != "__init__" || py::int_(c.attr("co_argcount")) < 1) return false;
    const py::object locals = py::reinterpret_steal<py::object>(PyFrame_GetLocals(f));
    if (!locals) throw py::error_already_set();
    const py::object self = py::reinterpret_steal<py::object>(
        PyObject_GetItem(locals.ptr(), py::tuple(c.attr("co_varnames"))[0].ptr()));
    if (!self) {
        PyErr_Clear();  // the argument was deleted
        return false;
    }
    return isBranchManager(self);
}

// The Python frame that calls now, with its code object (borrowed; both stay alive while
// the frame runs). The __init__ of a manager's subclass stands for the code that makes
// the object; any other __init__ (of a class that keeps a manager) is a frame of its own.
// Null outside Python code.
Frame callingFrame() {
    PyFrameObject* f = PyEval_GetFrame();
    if (!f) return {nullptr, nullptr};
    PyCodeObject* code = PyFrame_GetCode(f);
    Py_DECREF(code);
    while (initialisesAManager(f, code)) {
        PyFrameObject* back = PyFrame_GetBack(f);
        if (!back) break;
        Py_DECREF(back);  // the caller's frame runs on, held by the interpreter
        f = back;
        code = PyFrame_GetCode(f);
        Py_DECREF(code);
    }
    return {f, code};
}

// For a frame of a generator, coroutine or asynchronous generator, the attribute of its
// owner that holds the frame until it finishes; null for a frame of a plain function.
const char* generatorFrameAttribute(const Frame& frame) {
    const py::handle code(reinterpret_cast<PyObject*>(const_cast<void*>(frame.second)));
    const int flags = py::int_(code.attr("co_flags"));
    if (flags & CO_GENERATOR) return "gi_frame";
    if (flags & CO_COROUTINE) return "cr_frame";
    if (flags & CO_ASYNC_GENERATOR) return "ag_frame";
    return nullptr;
}

// Whether the generator (or coroutine) is still alive and has not finished: when its
// frame does not run, it is suspended and may go on.
bool suspended(const py::weakref& generator, const char* frameAttribute) {
    const py::object owner = generator();
    return !owner.is_none() && !owner.attr(frameAttribute).is_none();
}

// "file:line" of a calling frame.
std::string placeOf(const Frame& frame) {
    if (!frame.first) return "a place outside Python code";
    const py::handle code(reinterpret_cast<PyObject*>(const_cast<void*>(frame.second)));
    return std::string(py::str(code.attr("co_filename"))) + ":" +
           std::to_string(PyFrame_GetLineNumber(static_cast<PyFrameObject*>(const_cast<void*>(frame.first))));
}

// The frames running on this thread now, walked from the innermost outwards only as far
// as a question needs: a live block's frame is usually among the first.
class RunningFrames {
public:
    RunningFrames() : next_(PyEval_GetFrame()) { Py_XINCREF(next_); }
    ~RunningFrames() { Py_XDECREF(next_); }
    RunningFrames(const RunningFrames&) = delete;
    RunningFrames& operator=(const RunningFrames&) = delete;

    bool contain(const Frame& frame) {
        if (std::find(seen_.begin(), seen_.end(), frame) != seen_.end()) return true;
        while (next_) {
            PyCodeObject* code = PyFrame_GetCode(next_);
            Py_DECREF(code);
            seen_.emplace_back(next_, code);
            PyFrameObject* back = PyFrame_GetBack(next_);
            Py_DECREF(next_);
            next_ = back;
            if (seen_.back() == frame) return true;
        }
        return false;
    }

private:
    PyFrameObject* next_;  // the next frame to walk, held
    std::vector<Frame> seen_;
};

// The cyclic garbage collector held off for a scope: the frame walk and the generators'
// attributes allocate, an allocation may start a collection, and a collection may free
// managers, whose blocks a caller holds in a copy of the open list.
class CollectionPaused {
public:
    CollectionPaused() : wasEnabled_(PyGC_Disable()) {}
    ~CollectionPaused() {
        if (wasEnabled_) PyGC_Enable();
    }
    CollectionPaused(const CollectionPaused&) = delete;
    CollectionPaused& operator=(const CollectionPaused&) = delete;

private:
    int wasEnabled_;
};

// Frames a function block remembers before those that no longer run are dropped.
constexpr std::size_t kRememberedFrames = 16;

std::runtime_error refusal(const std::string& what) { return std::runtime_error("QIVO:" + what); }

// Inside a pause, the paused recording switched on again for one block's end.
class ResumedForEnd {
public:
    ResumedForEnd() : resumed_(!QIVO_idouble_is_recording && recordingPauses > 0) {
        if (resumed_) CQIV_SwitchRecordingFlag(true);
    }
    ~ResumedForEnd() {
        if (resumed_) CQIV_SwitchRecordingFlag(false);
    }
    ResumedForEnd(const ResumedForEnd&) = delete;
    ResumedForEnd& operator=(const ResumedForEnd&) = delete;

private:
    bool resumed_;
};

}  // namespace

BranchBlock::BranchBlock(QIVO_FunctionBranchState& state) : state_(&state), function_(this) {
    if (!recordingHere()) return;
    settleFinishedBranchFunctions();
    serial_ = CQIV_RecordingSerial();
    thread_ = std::this_thread::get_id();
    place_ = placeOf(callingFrame());
    rememberFrame(false);
    CQIV_iVarBranchFunctionBegin(state_);
    openBlocks().add(this);
}

BranchBlock::BranchBlock(BranchBlock& function, QIVO_IfBranchState& chain)
    : state_(function.state_), chain_(&chain), function_(&function) {
    if (!recordingHere()) return;
    function.requireMadeHere();
    serial_ = CQIV_RecordingSerial();
    thread_ = std::this_thread::get_id();
    place_ = placeOf(callingFrame());
    // Settled before the calling frame joins the function's frames, which would make a
    // function that has returned look live again.
    settleFinishedBranchFunctions();
    function.rememberFrame(true);
}

BranchBlock::~BranchBlock() {
    if (!openBlocks().contains(this)) return;
    const ResumedForEnd resumed;
    if (!madeHere()) {
        // Its recording is over, or it runs on another thread, which learns of it there.
        if (thread_ != std::this_thread::get_id())
            blocksFreedElsewhere().add(
                serial_, name() + " was freed on another thread while its recording was open; free branch managers on "
                                  "the thread that records");
        openBlocks().remove(this);
        return;
    }
    const std::optional<std::string> later = openBlocks().nameAfter(
        this, [&](const BranchBlock* b) { return b->serial_ == serial_; }, [](const BranchBlock* b) { return b->name(); });
    if (!later) {
        end();
        openBlocks().remove(this);
    } else if (keepsItsEnclosingMask()) {
        // The blocks begun inside it restore the mask it began with.
        auto endAt = [](const uint8_t& mask) { CQIV_iBoolVarDestructor(reinterpret_cast<const bool*>(&mask)); };
        if (isChain()) {
            endAt(chain_->enclosingMask);
            endAt(chain_->takenMask);
        } else {
            endAt(state_->savedMask);
            endAt(state_->returnedMask);
            endAt(state_->currentMask);
        }
        openBlocks().remove(this);
    } else {
        const std::string what = name() + " was freed while " + *later +
                                 ", begun inside it, was still open; end (del) a chain before the code that "
                                 "follows it, and inner blocks before outer ones";
        CQIV_FailRecording(isChain() ? "IfBranchManager" : "FunctionBranchManager", what.c_str());
        // A failed recording records nothing more: no block of it is ended any more.
        openBlocks().removeAll([&](const BranchBlock* b) { return b->serial_ == serial_; });
    }
}

void BranchBlock::use() {
    requireMadeHere();
    // Settled first, as in the chain's constructor: the calling frame would keep a
    // function that has returned alive.
    settleFinishedBranchFunctions();
    function_->rememberFrame(true);
    if (ended_ || function_->ended_)
        throw refusal(name() + " has ended: the Python function that used it has returned or raised");
    if (!openBlocks().contains(this)) {
        if (!isChain()) return;  // left out by a failure of the recording, which records nothing
        // A chain's first clause: it begins inside whatever is open in its function.
        if (const auto later = laterFunctionBlock())
            throw refusal(name() + " is used while " + *later +
                          ", begun inside its function, is still open; end (del) that one first");
        CQIV_iVarBranchIfBegin(chain_, state_);
        openBlocks().add(this);
        return;
    }
    if (!isChain()) {
        if (const auto later = laterFunctionBlock())
            throw refusal(name() + " returns while " + *later +
                          ", begun inside it, is still open; end (del) that one first");
        return;
    }
    if (const auto later = openBlocks().nameAfter(
            this, [&](const BranchBlock* b) { return b->serial_ == serial_; }, [](const BranchBlock* b) { return b->name(); }))
        throw refusal(name() + " is used while " + *later +
                      ", begun inside its clause, is still open; end (del) the inner one first");
}

void BranchBlock::useFor(Clause clause) {
    use();
    const char* refused = nullptr;
    if (clause == Clause::If && lastClause_ != Clause::None)
        refused = " has had its if_: a chain takes if_ once, as its first clause (make a new IfBranchManager for "
                  "another chain)";
    else if (clause != Clause::If && lastClause_ == Clause::None)
        refused = " has no if_ yet: a chain begins with if_, then takes any number of elif_, then at most one else_";
    else if (lastClause_ == Clause::Else)
        refused = " has had its else_: no clause follows it";
    if (refused) throw refusal(name() + refused);
    lastClause_ = clause;
}

bool BranchBlock::keepsItsEnclosingMask() const {
    if (isChain()) return !chain_->takenMaskIsVar;
    // A function's own chains have ended before it (they keep its manager alive).
    return !state_->returnedMaskIsVar && !state_->returnedMask;
}

bool BranchBlock::madeHere() const { return serial_ != 0 && recordingHere() && serial_ == CQIV_RecordingSerial(); }

void BranchBlock::requireMadeHere() const {
    if (recordingHere() && !madeHere())
        throw refusal(std::string(isChain() ? "IfBranchManager" : "FunctionBranchManager") +
                      " was made outside the running recording (before it, or in another); make it while this "
                      "recording runs");
}

void BranchBlock::rememberFrame(bool use) {
    used_ |= use;
    const Frame f = callingFrame();
    if (!f.first || std::find(frames_.begin(), frames_.end(), f) != frames_.end()) return;
    if (frames_.size() >= kRememberedFrames) {
        // A function used from many frames in turn (a helper called in a loop) keeps only
        // those that still run.
        RunningFrames running;
        std::erase_if(frames_, [&](const Frame& old) { return !running.contain(old); });
        std::erase_if(generators_, [](const auto& g) { return !suspended(g.first, g.second); });
    }
    frames_.push_back(f);
    if (const char* frameAttribute = generatorFrameAttribute(f)) {
        const py::object owner = py::reinterpret_steal<py::object>(
            PyFrame_GetGenerator(static_cast<PyFrameObject*>(const_cast<void*>(f.first))));
        if (owner) generators_.emplace_back(py::weakref(owner), frameAttribute);
    }
}

bool BranchBlock::suspendedInAGenerator() const {
    return std::any_of(generators_.begin(), generators_.end(),
                       [](const auto& g) { return suspended(g.first, g.second); });
}

std::optional<std::string> BranchBlock::laterFunctionBlock() const {
    return openBlocks().nameAfter(
        function_, [&](const BranchBlock* b) { return b->serial_ == serial_ && b->function_ != function_; },
        [](const BranchBlock* b) { return b->name(); });
}

void BranchBlock::end() {
    if (isChain())
        CQIV_iVarBranchIfEnd(state_, chain_);
    else
        CQIV_iVarBranchFunctionEnd(state_);
}

std::string BranchBlock::name() const { return (isChain() ? "the chain made at " : "the function block made at ") + place_; }

void failOnBlocksFreedElsewhere() {
    const uint64_t serial = CQIV_RecordingSerial();
    if (serial == 0) return;
    const std::optional<std::string> failure = blocksFreedElsewhere().take(serial);
    if (!failure) return;
    const bool chain = failure->starts_with("the chain");
    CQIV_FailRecording(chain ? "IfBranchManager" : "FunctionBranchManager", failure->c_str());
    // A failed recording records nothing more: no block of it is ended any more.
    openBlocks().removeAll([&](const BranchBlock* b) { return b->serial_ == serial; });
}

void settleFinishedBranchFunctions() {
    failOnBlocksFreedElsewhere();
    const CollectionPaused paused;
    const uint64_t serial = CQIV_RecordingSerial();
    std::vector<BranchBlock*> mine = openBlocks().all([&](const BranchBlock* b) { return b->serial_ == serial; });
    if (mine.empty()) return;
    RunningFrames running;
    // A function block stays live without a known frame (made outside Python code), and
    // until it is first used: till then its mask is the one it began with, and a helper
    // that made it may have returned.
    auto left = [&](const BranchBlock* b) {
        const auto& frames = b->function_->frames_;
        return b->function_->used_ && !frames.empty() &&
               std::none_of(frames.begin(), frames.end(), [&](const Frame& f) { return running.contain(f); });
    };
    while (!mine.empty() && left(mine.back())) {
        BranchBlock* b = mine.back();
        if (b->function_->suspendedInAGenerator()) {
            // Its generator goes on inside it when resumed: it stays open, and what runs
            // meanwhile must not be recorded under a mask of its clauses or returns.
            if (!b->keepsItsEnclosingMask())
                throw refusal(b->name() + " is open in a generator or coroutine that is suspended inside it, and "
                                          "what runs meanwhile would be recorded under its mask; end (del) its "
                                          "managers before the generator yields or the coroutine awaits");
            break;
        }
        b->end();
        b->ended_ = true;
        mine.pop_back();
        openBlocks().remove(b);
    }
    for (const BranchBlock* b : mine) {
        if (left(b) && !b->function_->suspendedInAGenerator())
            throw refusal(b->name() + " was left open when its Python function returned or raised, under " +
                          mine.back()->name() + ", which is still in use; end (del) the managers of a function "
                          "before leaving it");
    }
}

}  // namespace qivo::python
