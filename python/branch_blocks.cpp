#include "python/branch_blocks.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "recording_pause.h"
#include "unit_recording_flag.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

// Every open block of every thread, in the order they began (touched only under the
// interpreter lock). A thread's recording sees the blocks of its own serial; a block
// leaves when it ends or is freed, so no entry outlives its block. Never destroyed: a
// manager may be freed late in the interpreter's shutdown.
std::vector<BranchBlock*>& openBlocks() {
    static auto* blocks = new std::vector<BranchBlock*>;
    return *blocks;
}

// Blocks freed on another thread than their recording's while it may still be open: the
// recording thread cannot end them there (its recording is its own), so it fails its
// recording at its next branch operation, masked assignment or stop. Each entry is the
// recording's serial and the failure's text; touched only under the interpreter lock.
std::vector<std::pair<uint64_t, std::string>>& blocksFreedElsewhere() {
    static auto* lost = new std::vector<std::pair<uint64_t, std::string>>;
    return *lost;
}

using Frame = std::pair<const void*, const void*>;

// The Python frame that calls now, with its code object (borrowed; both stay alive while
// the frame runs). A subclass's own __init__ stands for the code that makes the object.
// Null outside Python code.
Frame callingFrame() {
    PyFrameObject* f = PyEval_GetFrame();
    if (!f) return {nullptr, nullptr};
    PyCodeObject* code = PyFrame_GetCode(f);
    Py_DECREF(code);
    if (std::string(py::str(py::handle(reinterpret_cast<PyObject*>(code)).attr("co_name"))) == "__init__") {
        if (PyFrameObject* back = PyFrame_GetBack(f)) {
            Py_DECREF(back);  // the caller's frame runs on, held by the interpreter
            f = back;
            code = PyFrame_GetCode(f);
            Py_DECREF(code);
        }
    }
    return {f, code};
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
    openBlocks().push_back(this);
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
    const auto at = std::find(openBlocks().begin(), openBlocks().end(), this);
    if (at == openBlocks().end()) return;
    const ResumedForEnd resumed;
    if (!madeHere()) {
        // Its recording is over, or it runs on another thread, which learns of it there.
        if (thread_ != std::this_thread::get_id())
            blocksFreedElsewhere().emplace_back(
                serial_, name() + " was freed on another thread while its recording was open; free branch managers on "
                                  "the thread that records");
        openBlocks().erase(at);
        return;
    }
    const auto later = std::find_if(at + 1, openBlocks().end(), [&](const BranchBlock* b) { return b->serial_ == serial_; });
    if (later == openBlocks().end()) {
        end();
        openBlocks().erase(at);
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
        openBlocks().erase(at);
    } else {
        const std::string what = name() + " was freed while " + (*later)->name() +
                                 ", begun inside it, was still open; end (del) a chain before the code that "
                                 "follows it, and inner blocks before outer ones";
        CQIV_FailRecording(isChain() ? "IfBranchManager" : "FunctionBranchManager", what.c_str());
        // A failed recording records nothing more: no block of it is ended any more.
        std::erase_if(openBlocks(), [&](const BranchBlock* b) { return b->serial_ == serial_; });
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
    const auto at = std::find(openBlocks().begin(), openBlocks().end(), this);
    if (at == openBlocks().end()) {
        if (!isChain()) return;  // left out by a failure of the recording, which records nothing
        // A chain's first clause: it begins inside whatever is open in its function.
        if (const BranchBlock* later = laterFunctionBlock())
            throw refusal(name() + " is used while " + later->name() +
                          ", begun inside its function, is still open; end (del) that one first");
        CQIV_iVarBranchIfBegin(chain_, state_);
        openBlocks().push_back(this);
        return;
    }
    if (!isChain()) {
        if (const BranchBlock* later = laterFunctionBlock())
            throw refusal(name() + " returns while " + later->name() +
                          ", begun inside it, is still open; end (del) that one first");
        return;
    }
    const auto later = std::find_if(at + 1, openBlocks().end(), [&](const BranchBlock* b) { return b->serial_ == serial_; });
    if (later != openBlocks().end())
        throw refusal(name() + " is used while " + (*later)->name() +
                      ", begun inside its clause, is still open; end (del) the inner one first");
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
                      " was made outside the running recording; make it while recording");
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
    }
    frames_.push_back(f);
}

const BranchBlock* BranchBlock::laterFunctionBlock() const {
    const auto at = std::find(openBlocks().begin(), openBlocks().end(), function_);
    if (at == openBlocks().end()) return nullptr;
    const auto later = std::find_if(at + 1, openBlocks().end(), [&](const BranchBlock* b) {
        return b->serial_ == serial_ && b->function_ != function_;
    });
    return later == openBlocks().end() ? nullptr : *later;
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
    auto& lost = blocksFreedElsewhere();
    const auto mine = std::find_if(lost.begin(), lost.end(), [&](const auto& entry) { return entry.first == serial; });
    if (serial == 0 || mine == lost.end()) return;
    const bool chain = mine->second.starts_with("the chain");
    CQIV_FailRecording(chain ? "IfBranchManager" : "FunctionBranchManager", mine->second.c_str());
    std::erase_if(lost, [&](const auto& entry) { return entry.first == serial; });
    // A failed recording records nothing more: no block of it is ended any more.
    std::erase_if(openBlocks(), [&](const BranchBlock* b) { return b->serial_ == serial; });
}

void settleFinishedBranchFunctions() {
    failOnBlocksFreedElsewhere();
    const uint64_t serial = CQIV_RecordingSerial();
    if (std::none_of(openBlocks().begin(), openBlocks().end(), [&](const BranchBlock* b) { return b->serial_ == serial; }))
        return;
    RunningFrames running;
    // A function block stays live without a known frame (made outside Python code), and
    // until it is first used: till then its mask is the one it began with, and a helper
    // that made it may have returned.
    auto finished = [&](const BranchBlock* b) {
        const auto& frames = b->function_->frames_;
        return b->function_->used_ && !frames.empty() &&
               std::none_of(frames.begin(), frames.end(), [&](const Frame& f) { return running.contain(f); });
    };
    std::vector<BranchBlock*> mine;
    std::copy_if(openBlocks().begin(), openBlocks().end(), std::back_inserter(mine),
                 [&](const BranchBlock* b) { return b->serial_ == serial; });
    while (!mine.empty() && finished(mine.back())) {
        BranchBlock* b = mine.back();
        b->end();
        b->ended_ = true;
        mine.pop_back();
        std::erase(openBlocks(), b);
    }
    for (const BranchBlock* b : mine) {
        if (finished(b))
            throw refusal(b->name() + " was left open when its Python function returned or raised, under " +
                          mine.back()->name() + ", which is still in use; end (del) the managers of a function "
                          "before leaving it");
    }
}

}  // namespace qivo::python
