// Option slots and the life of a recording on its thread: creation with default slots,
// initialisation from the slots and the environment, the recording flag, release.
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "core/debug/debug_stop.h"
#include "core/recording/allocation_failure.h"
#include "core/recording/instrumentation_setting.h"
#include "core/recording/recording_context.h"
#include "core/recording/retained_cells.h"
#include "exception_state.h"
#include "qivo.h"

using qivo::currentRecordingContext;
using qivo::RecordingContext;

namespace {

// Every change of the thread's flag moves the process-wide count of recording threads,
// so the count stays balanced whatever the order of calls.
void switchRecordingFlag(bool on) {
    if (on == (QIVO_idouble_is_recording != 0)) return;
    QIVO_idouble_is_recording = on;
    if (on) CQIV_OneMoreThreadStartedRecording();
    else CQIV_OneThreadStoppedRecording();
}

// Ends the thread's recording, if any. The flag goes off first: a recording thread
// without a context would keep every unit flag set and let recorders run on nothing.
void releaseContext() {
    switchRecordingFlag(false);
    qivo::addressMapClosed();
    delete currentRecordingContext;
    currentRecordingContext = nullptr;
}

using qivo::tellBoth;

// Reads QIVO_INSTRUMENT_CODE into the instrumentation range.
void readInstrumentationSetting(qivo::QIVOState& s, const char* text) {
    tellBoth("QIVO Instrumentation environment variable QIVO_INSTRUMENT_CODE is set to ", text);
    const qivo::InstrumentationSetting setting = qivo::parseInstrumentationSetting(text);
    if (!setting.valid) {
        s.instrumentOn = 0;
        tellBoth("QIVO Debug Instrumentation: Invalid format in QIVO_INSTRUMENT_CODE, instrumentation disabled");
        return;
    }
    s.instrumentOn = setting.on;
    s.instrumentStart = setting.start;
    s.instrumentEnd = setting.end;
    s.instrumentStep = setting.step;
    if (!setting.on) {
        tellBoth("QIVO Debug Instrumentation is OFF");
        return;
    }
    std::cout << "QIVO Debug Instrumentation is ON";
    std::cerr << "QIVO Debug Instrumentation is ON";
    if (!setting.defaultRange()) {
        std::cout << " (Range: " << setting.start << " to " << setting.end << ", Step: " << setting.step << ")";
        std::cerr << " (Range: " << setting.start << " to " << setting.end << ", Step: " << setting.step << ")";
    }
    std::cout << std::endl;
    std::cerr << std::endl;
    QIVDebugStart(0, 1.0);
}

// Sets up one kernel's writer and register allocator for the recording.
template <class Calc>
void initKernelWriter(Calc& calc, const qivo::QIVOState& s, int32_t optionsWord, int32_t width) {
    const auto& o = s.options;
    calc.writer.configure(optionsWord, width, int32_t(o[qivo::CodeBlockSize]),
                          qivo::CompressionSettings::fromOptions(o[qivo::CompressInThreads], o[qivo::MaxCompressionThreads],
                                                                 o[qivo::CompressionThreshold], o[qivo::KeepCompressedOnly]));
    calc.resetLoop();
    calc.initRegisters();
}

}  // namespace

QIVO_API void CQIV_ResetOptions() {
    releaseContext();
    currentRecordingContext = new RecordingContext;
}

QIVO_API void CQIV_SetOption(uint64_t slot, uint64_t value) {
    if (!currentRecordingContext) currentRecordingContext = new RecordingContext;
    // Archived option pairs come back at every start: a wrong number must not write
    // into whatever follows the slots.
    if (slot >= qivo::NumCompilerOptions) {
        std::cerr << "CQIV_SetOption: Unknown option slot " << slot << " ignored" << std::endl;
        return;
    }
    currentRecordingContext->state.options[slot] = value;
}

QIVO_API void CQIV_Init(int32_t optionsWord, int32_t width) {
    RecordingContext* c = currentRecordingContext;
    if (!c) return;
    if (width != 4 && width != 8) throw std::invalid_argument("QIVO:Vector width must be 4 or 8");
    if (c->started && !(c->finalised | c->failed))
        throw std::logic_error("QIVO:Attempt to initialise a recording while it records");
    // Cleared first: an allocation that fails below leaves a context that cannot start.
    c->initialised = 0;
    qivo::QIVOState& s = c->state;
    const auto& o = s.options;

    QIVODebugInit();
    s.patchStackOps = o[qivo::PatchStackOps] != 0;
    s.assignByRegMove = o[qivo::AssignByRegMove] != 0;
    s.compressInThreads = o[qivo::CompressInThreads] != 0;
    s.stopOnActiveToPassive = o[qivo::StopOnActiveToPassive] != 0;
    s.instrumentOn = o[qivo::Instrument] != 0;
    s.instrumentStart = o[qivo::InstrumentStart];
    s.instrumentEnd = o[qivo::InstrumentEnd];
    // A step of 0 would divide by zero in the test of every operation.
    s.instrumentStep = o[qivo::InstrumentStep] ? o[qivo::InstrumentStep] : 1;
    QIVOSetStopRecordingAt(int64_t(o[qivo::DebugStopRecordingAt]));
    s.customA2PHandler = nullptr;
    s.customA2PData = nullptr;
    s.useIR = o[qivo::UseIR] != 0;
    s.debugStopOp = int64_t(o[qivo::DebugStopOp]);
    s.assignMask = 1;
    s.maskActive = 0;

    if (const char* text = std::getenv("QIVO_INSTRUMENT_CODE")) readInstrumentationSetting(s, text);
    if (const char* text = std::getenv("QIVO_DEBUG_STOP_RECORDING_AT")) {
        const int64_t id = int32_t(std::strtol(text, nullptr, 10));
        tellBoth("QIVO Debug Stop Recording At environment variable QIVO_DEBUG_STOP_RECORDING_AT is set to ",
                 uint64_t(id));
        QIVOSetStopRecordingAt(id);
    }
    if (o[qivo::DebugStopRecordingAt] != ~uint64_t(0))
        tellBoth("QIVO Debug Stop Recording At is set to ", o[qivo::DebugStopRecordingAt]);

    // The variable table: a large reserve up front so that it almost never moves; when the
    // system maps less, the table grows on demand instead.
    c->reserveVars(o[qivo::VarTableReserve]);
    c->addressMap.clear();
    c->freeIndices.clear();
    c->nextVarIndex = 6;
    if (c->reserveVars(6) || s.vars.capacity() < 6)
        throw qivo::AllocationFailure("QIVO:Variable table cannot be mapped");
    // Records 0 to 5 are scratch and never given to a variable; so are vector slots 0 to 5.
    s.vars.resize(0);
    s.vars.resize(6);

    s.freeSlots.clear();
    s.freeScalarSlots.clear();
    s.nextFreeAddress = c->nextVarIndex * uint64_t(width);
    s.scalarChunk = {};
    s.contiguousScalarChunk = {};
    s.width = width;
    s.slotShift = width == 4 ? 2 : 3;
    s.constants.buckets.assign(qivo::Constants::bucketCount, 0);
    s.inputRegistry.clear();
    s.diffRegistry.clear();
    s.outputRegistry.clear();
    s.passiveLocations.clear();
    s.randomInputCount = 0;

    initKernelWriter(c->forwardCalc, s, optionsWord, width);
    initKernelWriter(c->reverseCalc, s, optionsWord, width);
    s.stackCount = s.maxStackCount = 0;

    s.opNumber = 0;
    s.checkpointOp = 0;
    c->checkpointBlocks.clear();
    c->stackAtFirstCheckpoint = 0;
    c->firstCheckpoint = 1;
    c->checkpointVars.clear();
    c->updatedOutputSlots.clear();
    c->updatedOutputSlotSet.clear();
    c->finalised = 0;
    c->failed = 0;
    c->failure.clear();
    s.constants.writeFixedBlock();
    s.constTables.clear();
    s.constTablesByHash.clear();
    s.topKernelBlock = s.currentKernelBlock = nullptr;

    s.errorChecks.release();
    s.stringCache.clear();
    s.errorCheckCount = 0;
    s.errorContexts.release();
    s.contextStack.clear();
    s.checksPassed = 1;
    CQIV_InitRootErrorCheckContext();
    c->started = 0;
    c->initialised = 1;
}

QIVO_API void CQIV_InitRootErrorCheckContext() {
    RecordingContext* c = currentRecordingContext;
    if (!c) return;
    qivo::QIVOState& s = c->state;
    s.errorContexts.release();
    s.contextStack.clear();
    const uint64_t root = s.stringCache.addString("ROOT");
    s.errorContexts.push_data(uint64_t(0));  // parent
    s.errorContexts.push_back(1);            // item count
    s.errorContexts.push_back(5);            // DYNAMIC_MSG: an offset into the texts
    s.errorContexts.push_data(root);
    s.contextStack.push_back(0);
}

QIVO_API int32_t CQIV_StartRecording() {
    RecordingContext* c = currentRecordingContext;
    if (!c) return 0;
    // Without CQIV_Init the allocators' tables are unsized: the first operation would
    // write through them.
    if (!c->initialised) throw std::logic_error("QIVO:Attempt to start recording before CQIV_Init");
    // A recording that runs (or is paused) is started already: opening its code blocks
    // again would drop the code recorded so far, and the variables that hold it would enter
    // the kernels with values that nothing computes.
    if (c->started && !(c->finalised | c->failed)) return 0;
    // Any allocation of the recording may fail and throw on this thread: its exception
    // state must exist before memory runs out.
    qivo::prepareExceptionState();
    switchRecordingFlag(true);
    c->forwardCalc.writer.initCodeBlocks();
    c->reverseCalc.writer.initCodeBlocks();
    c->state.startOp = c->state.opNumber + 1;
    c->started = 1;
    static std::atomic<uint64_t> lastSerial{0};
    c->state.serial = lastSerial.fetch_add(1, std::memory_order_relaxed) + 1;
    c->addressMap.noteBindingsIn(qivo::addressMapOpened(c->state.serial));
    return 0;
}

QIVO_API void CQIV_RecordingOff() {
    RecordingContext* c = currentRecordingContext;
    if (!c) return;
    switchRecordingFlag(false);
    c->state.customA2PHandler = nullptr;
}

QIVO_API void CQIV_ReleaseRecordingContext() { releaseContext(); }

QIVO_API uint64_t CQIV_RecordingStartAt() {
    return currentRecordingContext ? currentRecordingContext->state.startOp : 0;
}

QIVO_API uint64_t CQIV_RecordingSerial() {
    return currentRecordingContext && QIVO_idouble_is_recording ? currentRecordingContext->state.serial : 0;
}

QIVO_API void CQIV_SwitchRecordingFlag(bool on) {
    // An uninitialised context (one made anew during a pause, say) never records.
    if (currentRecordingContext && (currentRecordingContext->initialised || !on)) switchRecordingFlag(on);
}

QIVO_API void CQIV_SwitchRecordingFlagNew(bool on) { CQIV_SwitchRecordingFlag(on); }

QIVO_API bool CQIV_IsRecording() { return currentRecordingContext && QIVO_idouble_is_recording; }

QIVO_API bool CQIV_checkTL() { return true; }

QIVO_API void QIVODebugInstrumentationOn() {
    if (RecordingContext* c = qivo::recordingContext()) c->state.instrumentOn = 1;
}

QIVO_API void QIVODebugInstrumentationOff() {
    if (RecordingContext* c = qivo::recordingContext()) c->state.instrumentOn = 0;
}
