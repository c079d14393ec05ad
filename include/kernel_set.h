// The kernel set: the compiled forward and adjoint kernels of one recording, and their
// runs over work spaces, stage by stage.
//
// A kernel set starts and stops a recording on the calling thread through the flat API.
// At the stop it takes over everything later evaluations need: one forward and one
// reverse function per code block in executable memory it owns, the work-array sizes, a
// copy of the constant memory, the stage and checkpoint tables, the external-function
// objects, the compute-block tree, the named inputs and outputs and the statistics.
// Evaluations only read it, from any number of threads, each with a work space of its own.
//
// Stages: with n checkpoints a kernel has stages 0 to n; stage i is the code blocks from
// checkPointCodeBlocks[i - 1] (0 for stage 0) up to checkPointCodeBlocks[i] (the last
// block for stage n), and checkpoint k, at the end of stage k, saves the value slots
// checkPointVars[k]. A forward run saves them into the work space's checkpoint buffers;
// a reverse run takes the stages from the last down, restoring checkpoints and running a
// stage's forward code again before its reverse code where the stage's state is gone.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arg_registry.h"
#include "check_tables.h"
#include "computeblocks/compute_block.h"
#include "exception_state.h"
#include "external_function.h"
#include "kernel_function.h"
#include "qivo.h"
#include "recording_pause.h"
#include "work_space.h"

namespace qivo {

// Operation counters of one code writer, indexed as CQIV_GetOpsCounterNames names them.
using OpCounters = std::array<uint64_t, kNumOpCounters>;

// One source location at which active values were converted to plain numbers.
struct PassiveExtractLocation {
    std::string file;
    uint64_t line = 0;
    uint64_t column = 0;
    uint64_t count = 0;
};

// Writes "<prefix> <name> <counter name>\t: <value>" for every non-zero counter.
inline void printOpCounters(std::ostream& out, std::string_view prefix, std::string_view name,
                            const OpCounters& counters) {
    const char* const* names = CQIV_GetOpsCounterNames();
    for (std::size_t i = 0; i < counters.size(); ++i)
        if (counters[i] != 0) out << prefix << ' ' << name << ' ' << names[i] << "\t: " << counters[i] << std::endl;
}

// The compute blocks a thread records into. Its recording context keeps the addresses of
// `top` and `current` (solvers attach their blocks through them), so the record stays
// alive while the thread or the kernel set refers to it: a kernel set dropped on
// another thread leaves the recording thread's addresses valid.
struct ThreadRecording {
    std::shared_ptr<ComputeBlock> top;
    std::shared_ptr<ComputeBlock> current;
    // The kernel set was freed on another thread while this recording was open: nothing
    // can stop it any more, so the recording thread gives it up at its next start.
    std::atomic<bool> abandoned = false;
};
// Set from a kernel set's start to its stop, on the recording thread.
inline thread_local std::shared_ptr<ThreadRecording> threadRecording;

template <class Vec>
class QIVOFunctions {
public:
    static constexpr int32_t kLanes = int32_t(sizeof(Vec) / sizeof(double));
    using Clock = std::chrono::system_clock;
    using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

    class Evaluation;

    QIVOFunctions() = default;
    QIVOFunctions(const QIVOFunctions&) = delete;
    QIVOFunctions& operator=(const QIVOFunctions&) = delete;

    // Ends the calling thread's recording of this kernel set and compiles it.
    virtual void stopRecording();
    // Stops a recording still open on this thread, then releases the code memory.
    virtual ~QIVOFunctions();
    // The runs take every code block through these two, without a bound check.
    virtual KernelFunction getForwardFunction(uint64_t i) const { return forwardFunctions[i]; }
    virtual KernelFunction getReverseFunction(uint64_t i) const { return reverseFunctions[i]; }

    // Starts recording this kernel set on the calling thread.
    void startRecording();

    void printStatistics(std::ostream& out, std::string_view prefix) const;

    // Turns every text address in the check and context records (file names of kind 1,
    // items of type STATIC_MSG) into an offset into one new string area that holds the
    // old area and then the texts; a second call finds nothing to do. Throws when the new
    // area cannot be mapped, leaving the tables as they were.
    void packErrorStrings();

    std::shared_ptr<QIVOWorkSpace<Vec>> createWorkSpace() const {
        return std::make_shared<QIVOWorkSpace<Vec>>(workArraySize, stackSize, argRegistry, checkPointVarCounts);
    }
    // Whether w has the sizes of a work space made now: the kernels write every slot, stack
    // entry and checkpoint variable their recording counted, and would write beyond the
    // arrays of one made before the kernel set was recorded again.
    bool fits(const QIVOWorkSpace<Vec>& w) const {
        bool same = w.values.size() == std::size_t(workArraySize) && w.adjoints.size() == w.values.size() &&
                    w.stack.size() == std::size_t(stackSize) + 1 &&
                    w.checkPointBuffers.size() == checkPointVarCounts.size() &&
                    w.finalValues.size() == checkPointVarCounts.size();
        for (std::size_t k = 0; same && k < checkPointVarCounts.size(); ++k)
            same = w.checkPointBuffers[k].size() == checkPointVarCounts[k] &&
                   w.finalValues[k].size() == checkPointVarCounts[k];
        return same;
    }
    void requireFittingWorkSpace(const QIVOWorkSpace<Vec>& w) const {
        if (!fits(w)) throw std::invalid_argument("QIVO:The work space was not made for these kernels");
    }

    // Run stages first to last (last -1: through the final stage; nothing when last <
    // first). Without checkpoints every block runs, whatever the stages say. A range
    // outside the kernel's stages throws std::out_of_range; a work space of other sizes
    // (made before the kernel set was recorded again, say) std::invalid_argument.
    //
    // The runs check nothing else. A reverse run needs a forward run of the same work
    // space before it, and reverse runs of parts of the stages go from the last stage down.
    // Every forward call counts as a forward run, one that runs nothing too: the next
    // reverse run then takes the last stage's forward state for the one in place. A caller
    // that runs the kernels itself while another thread may record the kernel set again
    // holds an Evaluation around its runs, as the evaluators do.
    void forward(QIVOWorkSpace<Vec>& workSpace, int32_t first, int32_t last) const;
    void reverse(QIVOWorkSpace<Vec>& workSpace, int32_t first, int32_t last) const;
    // Whether forward and reverse do no more than call every block (reverse: from the
    // last down) and set the work space's run state as they always do: without
    // checkpoints and without outputs updated in place. Runners then call the blocks
    // themselves; whatever else these runs come to do must clear this.
    bool runsBlocksOnly() const { return numCheckPoints == 0 && updatedOutputSlots.empty(); }

    // Option slots set at every start, in order.
    std::vector<std::pair<CompilerOption, uint64_t>> options;
    // Code-generator options word of CQIV_Init.
    static constexpr int32_t kDefaultInitFlags = 16;
    int32_t initFlags = kDefaultInitFlags;
    std::vector<KernelFunction> forwardFunctions;
    std::vector<KernelFunction> reverseFunctions;
    // Mapped bytes (whole pages) of each block.
    std::vector<uint64_t> forwardBlockSizes;
    std::vector<uint64_t> reverseBlockSizes;
    // A new registry at every stop; work spaces share the one they were made with.
    std::shared_ptr<QIVOFunctionArgRegistry> argRegistry;
    // Sums of the unrounded block sizes of each kernel.
    uint64_t codeSizeForward = 0;
    uint64_t codeSizeReverse = 0;
    // Slots of the value and of the adjoint array, and of the stack area.
    int64_t workArraySize = 0;
    int64_t stackSize = 0;
    uint64_t numCodeBlocks = 0;
    uint64_t checkPointSize = 0;
    // For checkpoint k, the first code block after it.
    std::vector<uint64_t> checkPointCodeBlocks;
    // The recording's constant memory; every kernel call gets its data.
    std::vector<double> constants;
    uint64_t numCheckPoints = 0;
    uint64_t numRequiredRandomVariables = 0;
    std::vector<std::vector<uint64_t>> checkPointVars;
    std::vector<uint64_t> checkPointVarCounts;
    // Slots of outputs updated in place, which a reverse run leaves with their earlier
    // values: their final values are put back after it.
    std::vector<uint64_t> updatedOutputSlots;
    // Objects the generated code calls back, kept alive here.
    std::vector<std::shared_ptr<ConstStateExtFunc>> extFunctions;
    // Operation number at which the recording started, and the last one plus one.
    uint64_t startOp = 0;
    uint64_t endOp = 0;
    TimePoint startTime{};
    TimePoint endTime{};
    OpCounters forwardOpCounters{};
    OpCounters reverseOpCounters{};
    // Variable statistics, in the order of CQIV_GetVarStats.
    uint64_t numInputs = 0;
    uint64_t numOutputs = 0;
    uint64_t numRandomVariables = 0;
    uint64_t numDiffVariables = 0;
    uint64_t numConstants = 0;
    uint64_t numMapRegistered = 0;
    uint64_t numMapFree = 0;
    uint64_t numOps = 0;
    // Every stop appends its recording's locations.
    std::vector<PassiveExtractLocation> passiveExtractLocations;
    std::shared_ptr<ComputeBlock> topBlock;
    std::shared_ptr<ComputeBlock> currentBlock;
    // Error checks: the slot whose lanes say whether every check passed (0: none), and
    // the check-record, string and context areas (CQIV_AllocMem memory owned here).
    uint64_t allPassedSlot = 0;
    uint8_t* checkRecords = nullptr;
    uint64_t checkRecordsUsed = 0;
    uint64_t checkRecordsMapped = 0;
    uint64_t numChecks = 0;
    uint8_t* checkStrings = nullptr;
    uint64_t checkStringsSize = 0;
    uint8_t* checkContexts = nullptr;
    uint64_t checkContextsUsed = 0;
    uint64_t checkContextsMapped = 0;
    // From the start until the stop begins.
    std::atomic<bool> recording = false;
    uint64_t randomInputCount = 0;

private:
    static constexpr int64_t kRewriting = -1;
    // A start on another thread than the recording's, which may have ended without a stop
    // and left the kernel set so for good.
    static constexpr const char* kRecordedElsewhere =
        "QIVO:Attempt to start recording while another thread records this kernel set (if that thread has ended "
        "without stopping it, make a new kernel set)";

    bool recordsOnThisThread() const { return recording && ownRecording && ownRecording == threadRecording; }
    // Takes the previous recording's external functions out into previousFunctions.
    void compileRecording(std::vector<std::shared_ptr<ConstStateExtFunc>>& previousFunctions);
    // A stop that failed: nothing of the recording stays runnable. releaseContext: the
    // thread's recording context is this recording's and goes too.
    void abandonRecording(bool releaseContext);
    void finishRecording();
    void releaseMemory();
    // Releases the code and check areas and empties the stage tables: nothing runs.
    void releaseRuns();
    // What a read of an archive that failed part-way leaves: the kernel set is new again.
    void forgetFailedRead();
    template <class Archive, class V>
    friend void serialize(Archive& archive, QIVOFunctions<V>& k, unsigned version);
    // The four tables grow one after the other, so an allocation that failed in between
    // leaves them of different lengths; an entry is only ever set once its size entry
    // exists, so each kernel's table is released as far as both of its tables reach.
    static void releaseCode(const std::vector<KernelFunction>& functions, const std::vector<uint64_t>& sizes) {
        for (std::size_t i = 0; i < std::min(functions.size(), sizes.size()); ++i)
            if (functions[i]) CQIV_ReleaseMem(reinterpret_cast<void*>(functions[i]), sizes[i]);
    }
    // The code tables of the previous recording while a stop places the new blocks.
    struct PreviousCode {
        std::vector<KernelFunction> functions[2];  // forward, reverse
        std::vector<uint64_t> sizes[2];
        // Block i's mapping for a kernel, made writable at `bytes`; null when there is none.
        void* take(bool forward, uint64_t i, uint64_t bytes) {
            std::vector<KernelFunction>& f = functions[forward ? 0 : 1];
            const std::vector<uint64_t>& s = sizes[forward ? 0 : 1];
            if (i >= std::min(f.size(), s.size()) || !f[i]) return nullptr;
            return CQIV_ReuseMem(reinterpret_cast<void*>(std::exchange(f[i], nullptr)), s[i], bytes);
        }
        // What no block took over stays with the thread for its next recording, or is
        // released when even the list of it cannot be made.
        ~PreviousCode() {
            std::vector<void*> memory;
            std::vector<uint64_t> bytes;
            try {
                memory.reserve(functions[0].size() + functions[1].size());
                bytes.reserve(memory.capacity());
            } catch (...) {
                releaseCode(functions[0], sizes[0]);
                releaseCode(functions[1], sizes[1]);
                return;
            }
            for (int k = 0; k < 2; ++k) {
                for (std::size_t i = 0; i < std::min(functions[k].size(), sizes[k].size()); ++i) {
                    if (!functions[k][i]) continue;
                    memory.push_back(reinterpret_cast<void*>(functions[k][i]));
                    bytes.push_back(sizes[k][i]);
                }
            }
            CQIV_KeepCodeMemory(memory.data(), bytes.data(), memory.size());
        }
    };

    uint64_t stageBegin(uint64_t s) const { return s == 0 ? 0 : checkPointCodeBlocks[s - 1]; }
    uint64_t stageEnd(uint64_t s) const { return s == numCheckPoints ? numCodeBlocks : checkPointCodeBlocks[s]; }
    std::pair<int64_t, int64_t> stageRange(int32_t first, int32_t last) const;
    void runForwardBlocks(QIVOWorkSpace<Vec>& w, uint64_t begin, uint64_t end) const {
        for (uint64_t j = begin; j < end; ++j)
            runCodeBlock(getForwardFunction(j), w.valueData(), w.adjointData(), constants.data(), w.stackData());
    }
    void runReverseBlock(QIVOWorkSpace<Vec>& w, uint64_t j) const {
        runCodeBlock(getReverseFunction(j), w.valueData(), w.adjointData(), constants.data(), w.stackData());
    }
    void saveCheckPoint(QIVOWorkSpace<Vec>& w, uint64_t k) const {
        const std::vector<uint64_t>& slots = checkPointVars[k];
        for (std::size_t i = 0; i < slots.size(); ++i) w.checkPointBuffers[k][i] = w.values[slots[i]];
    }
    void restoreCheckPoint(QIVOWorkSpace<Vec>& w, uint64_t k) const {
        const std::vector<uint64_t>& slots = checkPointVars[k];
        for (std::size_t i = 0; i < slots.size(); ++i) w.values[slots[i]] = w.checkPointBuffers[k][i];
    }
    // Every checkpoint's slots and every updated output's as they are now, or back as
    // they were then (put).
    void keepFinalValues(QIVOWorkSpace<Vec>& w, bool put) const {
        for (std::size_t k = 0; k < checkPointVars.size(); ++k) {
            const std::vector<uint64_t>& slots = checkPointVars[k];
            for (std::size_t i = 0; i < slots.size(); ++i) {
                if (put) w.values[slots[i]] = w.finalValues[k][i];
                else w.finalValues[k][i] = w.values[slots[i]];
            }
        }
        // Sized by the first forward run that keeps them, so that every work space fits.
        if (!put) w.finalOutputValues.resize(updatedOutputSlots.size());
        const std::size_t n = std::min(updatedOutputSlots.size(), w.finalOutputValues.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (put) w.values[updatedOutputSlots[i]] = w.finalOutputValues[i];
            else w.finalOutputValues[i] = w.values[updatedOutputSlots[i]];
        }
    }

    // The blocks of this kernel set's recording while it runs.
    std::shared_ptr<ThreadRecording> ownRecording;
    // Evaluations running (n >= 0), or kRewriting from a start to the end of its stop:
    // the tables are read by evaluations and rewritten by a recording, never both.
    mutable std::atomic<int64_t> evaluations = 0;
};

// Held by every evaluation for as long as it runs the kernel set: while it is held a
// start of a recording is refused, and it cannot be taken while the kernel set records.
template <class Vec>
class QIVOFunctions<Vec>::Evaluation {
public:
    explicit Evaluation(const QIVOFunctions& kernels) : kernels_(kernels) {
        int64_t n = kernels_.evaluations.load(std::memory_order_relaxed);
        do {
            if (n < 0) throw std::runtime_error("QIVO:Cannot evaluate while recording is active. Please stop recording first.");
        } while (!kernels_.evaluations.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed));
    }
    ~Evaluation() { kernels_.evaluations.fetch_sub(1, std::memory_order_release); }
    Evaluation(const Evaluation&) = delete;
    Evaluation& operator=(const Evaluation&) = delete;

private:
    const QIVOFunctions& kernels_;
};

template <class Vec>
void QIVOFunctions<Vec>::startRecording() {
    // The external functions of the thread's previous recording go when this start is over:
    // their release may run the user's code (a finaliser), which must find no recording
    // half set up, nor the list being emptied.
    std::vector<std::shared_ptr<ConstStateExtFunc>> previousFunctions;
    // The recording's allocations may fail on this thread, maybe its first use of the
    // module: its exception and thread-local state first, while they can be had.
    prepareExceptionState();
    if (QIVO_idouble_is_recording && recordingPauses == 0 && threadRecording && threadRecording->abandoned) {
        CQIV_ReleaseRecordingContext();
        threadRecording.reset();
    }
    if (QIVO_idouble_is_recording || recordingPauses > 0)
        throw std::runtime_error("QIVO:Attempt to start recording while already recording");
    int64_t idle = 0;
    if (!evaluations.compare_exchange_strong(idle, kRewriting, std::memory_order_acquire))
        throw std::runtime_error(idle == kRewriting ? kRecordedElsewhere
                                                    : "QIVO:Attempt to start recording while the kernel set is being evaluated");
    recording = true;
    // The end too: until the stop, the statistics show a compile time of 0, not this start
    // against the end of the last recording.
    startTime = endTime = Clock::now();
    try {
        CQIV_CheckLinkTimeVersion_QIVO_Zelk_1_7_6_19();
        CQIV_ResetOptions();
        for (const auto& [option, value] : options) CQIV_SetOption(uint64_t(option), value);
        CQIV_Init(initFlags, kLanes);
        previousFunctions.swap(pendingExtFunctions);
        CQIV_StartRecording();
        auto blocks = std::make_shared<ThreadRecording>();
        blocks->top = blocks->current = makeSequentialBlock(-1);
        ownRecording = threadRecording = blocks;
        topBlock = currentBlock = blocks->top;
        CQIV_SetTopKernelBlock(&blocks->top);
        CQIV_SetCurrentKernelBlock(&blocks->current);
    } catch (...) {
        CQIV_ReleaseRecordingContext();
        finishRecording();
        throw;
    }
}

template <class Vec>
void QIVOFunctions<Vec>::stopRecording() {
    // Inside a pause (user code called from the recording) the thread does not record: the
    // recording goes on when the pause ends, so it cannot be stopped from there.
    if (!recordsOnThisThread() || recordingPauses > 0)
        throw std::runtime_error(QIVO_idouble_is_recording ? "QIVO:Attempt to stop recording while another instance is recording"
                                                           : "QIVO:Attempt to stop recording while not recording");
    if (solvesInProgress > 0) throw std::runtime_error("QIVO:Attempt to stop recording inside a solver's function");
    // A caller of the flat API may have ended the thread's recording, put one of its own in
    // its place (the top block tells: only this kernel set's start sets it) or switched it
    // off: kernels compiled from what is left would compute nonsense. A recording that
    // is gone cannot come back; one switched off goes on when it is switched on again.
    if (CQIV_GetTopKernelBlock() != &ownRecording->top) {
        abandonRecording(false);
        throw std::runtime_error("QIVO:Recording failed: the thread's recording was ended or replaced before the stop");
    }
    if (!CQIV_IsRecording()) throw std::runtime_error("QIVO:Attempt to stop recording while not recording");
    recording = false;
    // The external functions of this kernel set's previous recording go when this stop is
    // over, for the same reason as at a start.
    std::vector<std::shared_ptr<ConstStateExtFunc>> previousFunctions;
    try {
        compileRecording(previousFunctions);
    } catch (...) {
        abandonRecording(true);
        throw;
    }
    finishRecording();
}

template <class Vec>
void QIVOFunctions<Vec>::compileRecording(std::vector<std::shared_ptr<ConstStateExtFunc>>& previousFunctions) {
    argRegistry = std::make_shared<QIVOFunctionArgRegistry>();
    for (int32_t kind = 0; kind < 3; ++kind) {
        const uint64_t n = CQIV_GetNumRegistredVars(kind);
        for (uint64_t i = 0; i < n; ++i) {
            const char* name = nullptr;
            uint8_t hasName = 0;
            int64_t k1 = 0, k2 = 0, k3 = 0;
            uint64_t slot = 0;
            CQIV_GetRegisteredVar(kind, &name, &hasName, &k1, &k2, &k3, &slot);
            const bool named = name != nullptr;
            if (kind == 2)
                argRegistry->outputs[VarID<false>{named ? name : "", named, k1, k2, k3}] = QIVOResult{slot};
            else
                (kind == 0 ? argRegistry->inputs : argRegistry->diffVariables)[VarID<true>{named ? name : "", named, k1, k2, k3}] =
                    QIVOArgument{slot};
        }
    }

    CQIV_FinalizeRecording();
    // A recording that failed part-way is incomplete: its kernels would compute nonsense.
    if (const char* failure = CQIV_RecordingFailure())
        throw std::runtime_error(std::string("QIVO:Recording failed: ") + failure);
    workArraySize = int64_t(CQIV_VDWorkArraySize());
    stackSize = int64_t(CQIV_StackSize());
    const uint64_t* constantMemory = CQIV_ConstantsArray();
    constants.resize(CQIV_ConstantsArraySize());
    std::copy_n(reinterpret_cast<const double*>(constantMemory), constants.size(), constants.data());

    // No evaluation runs now, so the previous recording's code can go. A block that the
    // recording did not place takes over the mapping of the previous block i, as
    // rewriting pages that are mapped in already costs less than mapping in fresh ones;
    // what is not taken over is kept for placing the thread's next recording (released
    // there if it is not needed), here or on the way out of a failure.
    PreviousCode previous{{std::exchange(forwardFunctions, {}), std::exchange(reverseFunctions, {})},
                          {std::exchange(forwardBlockSizes, {}), std::exchange(reverseBlockSizes, {})}};
    releaseMemory();
    numCodeBlocks = CQIV_GetNumCodeBlocks();
    forwardFunctions.assign(numCodeBlocks, nullptr);
    reverseFunctions.assign(numCodeBlocks, nullptr);
    forwardBlockSizes.assign(numCodeBlocks, 0);
    reverseBlockSizes.assign(numCodeBlocks, 0);
    codeSizeForward = codeSizeReverse = 0;
    // An entry is set only once its block is executable: a table never holds memory that
    // a failed protection has already unmapped.
    auto place = [&previous](bool forward, uint64_t block, uint64_t code, KernelFunction& function, uint64_t& size) {
        void* memory = nullptr;
        uint64_t bytes = 0;
        // A block the recording placed as it finished is taken over as it is.
        if (!CQIV_TakePlacedCode(forward, block, &memory, &bytes)) {
            bytes = CQIV_MemRoundToBlockSize(code);
            memory = previous.take(forward, block, bytes);
            if (!memory) memory = CQIV_AllocMem(bytes);
            if (!memory) throw std::runtime_error("QIVO:Failed to allocate memory for code blocks");
            CQIV_ExtractCode(forward, memory, block);
            // A mapping taken over still holds old code after the new.
            std::memset(static_cast<uint8_t*>(memory) + code, 0, bytes - code);
        }
        if (CQIV_ProtectMem(memory, bytes) != 0) throw std::runtime_error("QIVO:Failed to protect memory for code blocks");
        function = reinterpret_cast<KernelFunction>(memory);
        size = bytes;
    };
    // The sizes first: reading a block's size waits for its compression, so that every
    // compression thread has ended before the first protection change, which would
    // otherwise interrupt the processor of each one still running.
    std::vector<uint64_t> codeSizes[2];
    for (bool forward : {true, false}) {
        std::vector<uint64_t>& sizes = codeSizes[forward ? 0 : 1];
        sizes.resize(numCodeBlocks);
        for (uint64_t i = 0; i < numCodeBlocks; ++i) sizes[i] = CQIV_GetCodeSize(forward, i);
    }
    for (uint64_t i = 0; i < numCodeBlocks; ++i) {
        codeSizeForward += codeSizes[0][i];
        codeSizeReverse += codeSizes[1][i];
        place(true, i, codeSizes[0][i], forwardFunctions[i], forwardBlockSizes[i]);
        place(false, i, codeSizes[1][i], reverseFunctions[i], reverseBlockSizes[i]);
    }

    numCheckPoints = CQIV_GetNumCheckPoints();
    checkPointCodeBlocks.assign(numCheckPoints, 0);
    if (numCheckPoints) CQIV_GetCheckPointCodeBlocks(reinterpret_cast<int64_t*>(checkPointCodeBlocks.data()));
    startOp = CQIV_RecordingStartAt();
    endOp = CQIV_GetCurrentOpIndex() + 1;
    checkPointVars.assign(numCheckPoints, {});
    checkPointVarCounts.assign(numCheckPoints, 0);
    checkPointSize = 0;
    for (uint64_t k = 0; k < numCheckPoints; ++k) {
        const uint64_t c = CQIV_GetNumCheckPointVars(k);
        checkPointVarCounts[k] = c;
        checkPointSize += c;
        checkPointVars[k].resize(c);
        if (c) CQIV_GetCheckPointVars(k, checkPointVars[k].data());
    }
    updatedOutputSlots.resize(CQIV_GetNumUpdatedOutputSlots());
    if (!updatedOutputSlots.empty()) CQIV_GetUpdatedOutputSlots(updatedOutputSlots.data());
    previousFunctions.swap(extFunctions);
    extFunctions = pendingExtFunctions;
    numRequiredRandomVariables = CQIV_RecordingNumberOfRequiredRandomVariables();
    endTime = Clock::now();
    // Zeros, not the previous recording's numbers, when the thread has lost its recording.
    forwardOpCounters = reverseOpCounters = {};
    CQIV_GetOpStats(forwardOpCounters.data(), reverseOpCounters.data());
    CQIV_GetVarStats(&numInputs, &numOutputs, &numRandomVariables, &numDiffVariables, &numConstants, &numMapRegistered,
                     &numMapFree, &numOps);
    CQIV_RecordingOff();
    for (uint32_t i = 0; i < CQIV_iVarNumExtractPassive(); ++i)
        passiveExtractLocations.push_back({CQIV_iVarGetExtractPassiveLocation(i), CQIV_iVarGetExtractPassiveLocationLine(i),
                                           CQIV_iVarGetExtractPassiveLocationCol(i),
                                           CQIV_iVarGetExtractPassiveLocationCount(i)});

    topBlock->last = int64_t(numCheckPoints);
    currentBlock = ownRecording->current;
    CQIV_SetTopKernelBlock(nullptr);
    CQIV_SetCurrentKernelBlock(nullptr);
    // The error checks' streams become this kernel set's, released with its memory.
    CQIV_GetRegisteredChecks(&allPassedSlot, &checkRecords, &checkRecordsUsed, &checkRecordsMapped, &numChecks,
                             &checkStrings, &checkStringsSize, &checkContexts, &checkContextsUsed,
                             &checkContextsMapped);
    // The file names are the callers' texts: copied now, they need not outlive the
    // recording, and writing the kernel set out only reads the tables.
    packErrorStrings();
    randomInputCount = CQIV_RecordingNumberOfRequiredRandomVariables();
    CQIV_ReleaseRecordingContext();
}

template <class Vec>
void QIVOFunctions<Vec>::releaseRuns() {
    releaseMemory();
    numCodeBlocks = 0;
    numCheckPoints = 0;
    checkPointCodeBlocks.clear();
    checkPointVars.clear();
    checkPointVarCounts.clear();
    updatedOutputSlots.clear();
    checkPointSize = 0;
}

// The thread is left free to record again.
template <class Vec>
void QIVOFunctions<Vec>::abandonRecording(bool releaseContext) {
    releaseRuns();
    topBlock->last = 0;
    if (releaseContext) CQIV_ReleaseRecordingContext();
    finishRecording();
}

template <class Vec>
void QIVOFunctions<Vec>::forgetFailedRead() {
    releaseRuns();
    options.clear();
    initFlags = kDefaultInitFlags;
    argRegistry.reset();
    codeSizeForward = codeSizeReverse = 0;
    workArraySize = stackSize = 0;
    constants.clear();
    numRequiredRandomVariables = 0;
    extFunctions.clear();
    startOp = endOp = 0;
    startTime = endTime = TimePoint{};
    forwardOpCounters = reverseOpCounters = OpCounters{};
    numInputs = numOutputs = numRandomVariables = numDiffVariables = 0;
    numConstants = numMapRegistered = numMapFree = numOps = randomInputCount = 0;
    topBlock.reset();
}

template <class Vec>
void QIVOFunctions<Vec>::finishRecording() {
    recording = false;
    if (threadRecording == ownRecording) threadRecording.reset();
    ownRecording.reset();
    evaluations.store(0, std::memory_order_release);
}

template <class Vec>
QIVOFunctions<Vec>::~QIVOFunctions() {
    if (recording) {
        try {
            stopRecording();
        } catch (...) {
            std::cout << "QIVO:Recording not stopped before destruction" << std::endl;
            // Refused (freed on another thread, inside the recording's pause or inside a
            // solve it records): the recording is left to its thread's next start.
            if (ownRecording) ownRecording->abandoned = true;
        }
    }
    releaseMemory();
}

template <class Vec>
void QIVOFunctions<Vec>::releaseMemory() {
    releaseCode(forwardFunctions, forwardBlockSizes);
    releaseCode(reverseFunctions, reverseBlockSizes);
    forwardFunctions.clear();
    reverseFunctions.clear();
    forwardBlockSizes.clear();
    reverseBlockSizes.clear();
    auto release = [](uint8_t*& area, uint64_t bytes) {
        if (area) CQIV_ReleaseMem(area, bytes);
        area = nullptr;
    };
    release(checkRecords, checkRecordsMapped);
    release(checkStrings, checkStringsSize);
    release(checkContexts, checkContextsMapped);
    allPassedSlot = numChecks = 0;
    checkRecordsUsed = checkRecordsMapped = checkStringsSize = checkContextsUsed = checkContextsMapped = 0;
}

template <class Vec>
void QIVOFunctions<Vec>::packErrorStrings() {
    namespace ct = checktables;
    // A field that holds a text address, and what it becomes.
    struct Move {
        uint8_t* code;
        uint8_t newCode;
        uint8_t* field;
        const char* text;
        std::size_t length;
    };
    std::vector<Move> moves;
    uint64_t end = checkStringsSize;
    auto take = [&](uint8_t* code, uint8_t newCode, uint8_t* field) {
        // A null address stays: it reads as no text either way.
        const auto* text = reinterpret_cast<const char*>(ct::read<uint64_t>(field));
        if (!text) return;
        moves.push_back({code, newCode, field, text, std::strlen(text)});
        end += moves.back().length + 1;
    };
    auto takeItems = [&](uint8_t* r, ct::RecordLayout layout) {
        for (uint64_t i = 0; i < r[layout.countAt]; ++i) {
            uint8_t* item = r + layout.headerSize + i * kErrorItemSize;
            if (item[0] == STATIC_MSG) take(item, DYNAMIC_MSG, item + 1);
        }
    };
    ct::forEachRecord(checkRecords, checkRecordsUsed, ct::kCheckRecord, [&](uint8_t* r) {
        if (r[checkrecord::kKind] == checkrecord::kFileAddress)
            take(r + checkrecord::kKind, checkrecord::kFileOffset, r + checkrecord::kFile);
        takeItems(r, ct::kCheckRecord);
    });
    ct::forEachRecord(checkContexts, checkContextsUsed, ct::kContextRecord,
                      [&](uint8_t* r) { takeItems(r, ct::kContextRecord); });
    if (moves.empty()) return;

    // Mapped before anything changes; fresh memory is zero, which ends every text.
    const uint64_t bytes = CQIV_MemRoundToBlockSize(end);
    auto* area = static_cast<uint8_t*>(CQIV_AllocMem(bytes));
    if (!area) throw std::runtime_error("QIVO:Failed to allocate memory for error strings");
    if (checkStringsSize) std::memcpy(area, checkStrings, checkStringsSize);
    uint64_t offset = checkStringsSize;
    for (const Move& m : moves) {
        std::memcpy(area + offset, m.text, m.length);
        *m.code = m.newCode;
        ct::write<uint64_t>(m.field, offset);
        offset += m.length + 1;
    }
    if (checkStrings) CQIV_ReleaseMem(checkStrings, checkStringsSize);
    checkStrings = area;
    checkStringsSize = bytes;
}

template <class Vec>
std::pair<int64_t, int64_t> QIVOFunctions<Vec>::stageRange(int32_t first, int32_t last) const {
    const int64_t n = int64_t(numCheckPoints);
    const int64_t end = last == -1 ? n : last;
    if (end < first) return {0, -1};
    if (first < 0 || end > n) throw std::out_of_range("QIVO:Stage range outside the kernel's stages");
    return {first, end};
}

template <class Vec>
void QIVOFunctions<Vec>::forward(QIVOWorkSpace<Vec>& w, int32_t first, int32_t last) const {
    requireFittingWorkSpace(w);
    const uint64_t n = numCheckPoints;
    if (n == 0) {
        runForwardBlocks(w, 0, numCodeBlocks);
        w.finalValuesSaved = true;
    } else {
        const auto [a, b] = stageRange(first, last);
        for (int64_t s = a; s <= b; ++s) {
            runForwardBlocks(w, stageBegin(uint64_t(s)), stageEnd(uint64_t(s)));
            if (uint64_t(s) < n) saveCheckPoint(w, uint64_t(s));
        }
        w.finalValuesSaved = a <= b && uint64_t(b) == n;
    }
    if (w.finalValuesSaved) keepFinalValues(w, false);
    w.reverseCount = 0;
}

template <class Vec>
void QIVOFunctions<Vec>::reverse(QIVOWorkSpace<Vec>& w, int32_t first, int32_t last) const {
    requireFittingWorkSpace(w);
    const uint64_t n = numCheckPoints;
    auto runReverseBlocks = [&](uint64_t begin, uint64_t end) {
        for (uint64_t j = end; j-- > begin;) runReverseBlock(w, j);
    };
    if (n == 0) {
        runReverseBlocks(0, numCodeBlocks);
        if (w.finalValuesSaved) keepFinalValues(w, true);
    } else {
        auto [a, b] = stageRange(first, last);
        const bool complete = a == 0 && a <= b;  // the run ends with stage 0
        if (a <= b && uint64_t(b) == n) {
            // The first reverse run after a forward run finds the last stage's state as the
            // forward run left it; a later one rebuilds it from the last checkpoint.
            if (w.reverseCount != 0) {
                restoreCheckPoint(w, n - 1);
                runForwardBlocks(w, stageBegin(n), stageEnd(n));
            }
            runReverseBlocks(stageBegin(n), stageEnd(n));
            b = int64_t(n) - 1;
        }
        for (int64_t c = b; c >= a; --c) {
            const uint64_t s = uint64_t(c);
            if (s > 0) {
                restoreCheckPoint(w, s);
                restoreCheckPoint(w, s - 1);
                runForwardBlocks(w, stageBegin(s), stageEnd(s));
            } else {
                // Once for the whole stage, as for every other stage: a reverse block may
                // write a value back to a slot that the reverse code of an earlier block
                // reads, and restoring the checkpoint between them would undo that.
                restoreCheckPoint(w, 0);
            }
            runReverseBlocks(stageBegin(s), stageEnd(s));
        }
        // A value updated in place after a checkpoint was taken back to its earlier value.
        // Only once the run is complete: a caller that reverses the stages piecewise (a
        // solver block between them) reads the state the stages after the piece left.
        if (w.finalValuesSaved && complete) keepFinalValues(w, true);
    }
    ++w.reverseCount;
}

template <class Vec>
void QIVOFunctions<Vec>::printStatistics(std::ostream& out, std::string_view prefix) const {
    auto line = [&](const char* label, const auto&... parts) {
        out << prefix << label;
        (out << ... << parts) << std::endl;
    };
    const uint64_t slotBytes = sizeof(Vec);
    const uint64_t memoryUse = slotBytes * (checkPointSize + uint64_t(stackSize) + 2 * uint64_t(workArraySize)) +
                               codeSizeReverse + codeSizeForward + 8 * uint64_t(constants.size());
    // In microseconds; the times may come from an archive, so their difference is taken
    // in 128 bits, where no pair of them overflows.
    const __int128 nanoseconds = __int128(endTime.time_since_epoch().count()) - startTime.time_since_epoch().count();
    line(" Compile time      : ", int64_t(nanoseconds / 1000));
    line(" Code size forward : ", codeSizeForward);
    line(" Code size reverse : ", codeSizeReverse);
    line(" Work array size   : ", uint64_t(workArraySize));
    line(" Stack size        : ", uint64_t(stackSize));
    line(" Const data size   : ", uint64_t(constants.size()));
    line(" CheckPoint size   : ", checkPointSize);
    line(" Func + WS mem use : ", memoryUse, " bytes");
    line(" Num code blocks   : ", uint64_t(forwardFunctions.size()), ' ', uint64_t(reverseFunctions.size()));
    line(" Num Inputs        : ", numInputs);
    line(" Num Outputs       : ", numOutputs);
    line(" Num Rn Variables  : ", numRandomVariables);
    line(" Num Diff Variables: ", numDiffVariables);
    line(" Num Constants     : ", numConstants);
    line(" Num Map Registred : ", numMapRegistered);
    line(" Num Map Free      : ", numMapFree);
    line(" Num Ops           : ", numOps);
}

// The one instance the system runs: 4-lane AVX2 double vectors. (The vector type loses
// an alias attribute as a template argument; only its size is used.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using KernelSet = QIVOFunctions<__m256d>;
using WorkSpace = QIVOWorkSpace<__m256d>;
#pragma GCC diagnostic pop

}  // namespace qivo
