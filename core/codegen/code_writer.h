// Code writer of one kernel: its code blocks and code cursor, the op-offset vectors, the
// op history that keeps recent operations patchable in place, the operation statistics,
// and extraction of a block as one callable kernel function.
//
// The forward writer fills each block upward from its start, so its code runs in the
// order of writing. The adjoint writer fills each block downward from its end, so that
// what is written later runs earlier and the adjoint kernel replays the recording in
// reverse. Both writers of a recording switch blocks together, which keeps block i of
// the adjoint kernel the exact counterpart of block i of the forward kernel.
//
// When the recording compresses, a finished block is handed to the compressor (repeated
// runs of operations become calls of shared procedures) on a background thread, at most
// a configured number of them per writer at once; the compressed copy is what extraction
// copies. The task places its compressed copy as a callable function, as a block of a
// recording that does not compress is placed (below), in memory that the recording
// thread hands it: the copy is then never copied again on the recording thread, and
// everything the compression allocated is freed on its own thread. A block's life: open
// (written) -> compressing (its buffer untouched, read by its task) -> finished (its
// plain code kept or dropped, its op offsets back in the spare list).
//
// The op offsets are kept only while the recording compresses, as nothing else reads them.
//
// A recording that does not compress places each block when it finishes, while its code
// is still in the cache: as a callable function in memory of its own (PlacedCode), which
// the kernel set takes over as it is, and the block's buffer serves the next block. A
// block that cannot be placed so (no memory to be had), and a compressed block's plain
// code, stay with the writer: a finished block that fills at least half of its buffer
// keeps its code where it was written, so the code is copied once only, into executable
// memory; a block with less code is copied into a buffer of its size, so that no block
// holds more than twice its code, and its buffer is reused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/codegen/op_stats.h"
#include "core/recording/code_memory.h"

namespace qivo {

// Operation number meaning "no operation" (a variable whose value was never stored).
inline constexpr uint64_t kNoOp = 0xffffffffffff;

// Bit of the options word that lets every operation write. While it is clear, loads and
// a few other operations are counted but not written, and no patch changes code.
inline constexpr int kWriteAllOps = 0x10;

// How a recording compresses its finished code blocks.
struct CompressionSettings {
    // Most background compression threads a writer runs at once.
    static constexpr int32_t kMaxThreads = 64;

    bool compress = false;            // finished blocks are compressed instead of kept plain
    int32_t maxThreads = 0;           // 0 compresses on the recording thread
    int32_t inlineThreshold = 40;     // calls of procedures shorter than this are undone
    bool keepCompressedOnly = false;  // a compressed block keeps no plain copy

    // From the option slots: 2 (compress, non-zero), 3 (thread bound, its low 32 bits as
    // a signed number), 5 (inlining threshold, its low 32 bits as a signed number) and 10
    // (keep only the compressed copy, non-zero). A negative thread bound compresses on the
    // recording thread, as 0 does, and a bound above kMaxThreads is lowered to it.
    static CompressionSettings fromOptions(uint64_t slot2, uint64_t slot3, uint64_t slot5, uint64_t slot10);
};

template <bool Forward>
class CodeWriter {
public:
    // Length of the op-history ring: the last 256 bracketed operations stay patchable.
    static constexpr std::size_t kOpHistorySize = 256;
    // A block switch advances the op counter by twice the ring, so no operation of a
    // closed block can ever be patched.
    static constexpr uint64_t kOpWindowJump = 2 * kOpHistorySize;
    // Room every emission may count on. Recorders keep a far larger reserve before each
    // operation; this bound only turns a missed reserve into an exception instead of a
    // write past the block (the longest single emission stays well below it).
    static constexpr std::size_t kEmissionRoom = 1024;
    // Smallest block size accepted: enough for the recorders' reserve several times over.
    static constexpr int32_t kMinBlockSize = 16384;
    static constexpr int32_t kInitialBlockSize = 10485760;

    // One operation that may still be rewritten in place: its bytes are [start, end) in
    // address order in both writers; opReg is the vector register it stored or loaded.
    // Only entries from the open block's first operation on describe code that is there.
    struct OpHistoryEntry {
        uint8_t* start = nullptr;
        uint8_t* end = nullptr;
        uint8_t opReg = 0;
    };

    // A block's code buffer. Its bytes start uninitialised: only written code is ever
    // read, and zeroing would touch every page of a buffer that emission fills anyway.
    struct CodeBuffer {
        explicit CodeBuffer(std::size_t n) : bytes(std::make_unique_for_overwrite<uint8_t[]>(n)), size(n) {}
        std::unique_ptr<uint8_t[]> bytes;
        std::size_t size;
    };

    // No block exists until configure or initCodeBlocks opens one.
    CodeWriter(int optionsWord, int vectorWidth);
    CodeWriter(const CodeWriter&) = delete;
    CodeWriter& operator=(const CodeWriter&) = delete;
    // Joins the compression threads still running (their results are dropped).
    ~CodeWriter();

    // Settings of a recording: the options word, 4 or 8 lanes, the block size (raised to
    // kMinBlockSize when smaller, a negative size included) and the compression of
    // finished blocks. Resets the counters, the op counter and the vector-stack count and
    // opens block 0.
    void configure(int optionsWord, int vectorWidth, int32_t blockSize, const CompressionSettings& compression = {});

    // Sets every statistics counter to 0.
    void init();
    // Drops every block, spare buffer and compressed copy (after joining the compression
    // threads, whose results are dropped too), forgets the op history and opens block 0.
    void initCodeBlocks();
    // Finishes the open block (compressed, or kept plain) and opens a new one.
    void nextCodeBlock();
    // Finishes block i, open or compressed (its thread joined), for good: no code is
    // written into it after. Its plain code stays unless it has a compressed copy and
    // only compressed copies are kept, placed when the recording does not compress; its
    // op offsets are released for reuse.
    void finishCodeBlock(std::size_t i);
    // Block i's placement, handed over: its first bytes are the function extractCode
    // writes, zeros follow. Empty when the block was not placed or was taken already.
    // A placed compressed copy is waited for as blockCode waits; the block has no
    // compressed copy after, and a block placed uncompressed has no code.
    PlacedCode takePlacedCode(uint64_t i);
    void releasePreAllocatedCodeBlocks();

    // Closes block i, which must be the open one (any other i does nothing: its code was
    // handed over already), and compresses it: on the calling thread when the thread
    // bound is 0, which also finishes the block; else on a new thread, after joining and
    // finishing the oldest one when the bound is reached. A compressing block keeps its
    // buffer untouched until its thread is joined.
    void compressCodeBlock(std::size_t i);
    // Joins the compression threads of blocks up to `last` (all of them by default),
    // oldest first, and finishes their blocks. A block whose compression failed keeps its
    // plain code, whatever keepCompressedOnly says.
    void waitForCompressionToFinish(std::size_t last = SIZE_MAX);
    // Blocks handed to compression threads and not yet finished.
    std::size_t compressionsRunning() const { return compressionThreads_.size(); }
    // Block i's compressed copy (a copy of it where its task placed it), or null while it
    // has none (open, still compressing, or its compression failed).
    std::shared_ptr<const std::vector<uint8_t>> compressedBlock(uint64_t i) const;
    // The code extraction copies for block i: its compressed copy when it has one, else
    // its written code. Waits for the compression threads of blocks up to i first, so
    // that earlier blocks can be placed while later ones still compress. Valid until the
    // blocks are started afresh.
    std::span<const uint8_t> blockCode(uint64_t i);
    const CompressionSettings& compression() const { return compression_; }
    // Start of every operation in a compressing block's written code, in address order,
    // from the block's op offsets and the position of its first written byte (0 forward).
    static std::vector<uint32_t> lineStarts(const std::vector<uint32_t>& offsets, std::size_t base);

    uint64_t numCodeBlocks() const { return codeBlocks_.size(); }
    // Bounds of the written code of block i, in address order.
    const uint8_t* codeBinStart(uint64_t i) const;
    const uint8_t* codeBinEnd(uint64_t i) const;
    // Op offsets of block i while it is open or compressing: the cursor position at the
    // start of each operation. A finished block has none, nor has any block of a recording
    // that does not compress.
    const std::vector<uint32_t>& opOffsets(uint64_t i) const;
    // Free bytes of the open block (0 when no block is open).
    std::size_t bytesLeft() const {
        if constexpr (Forward) return freeLimit_ - uintptr_t(cursor_);
        else return uintptr_t(cursor_) - freeLimit_;
    }

    // Records the offset of the operation about to be written, when the recording
    // compresses, and hands out the cursor. Throws std::length_error rather than let an
    // emission run past the open block. Without offsets the cursor is tested against the
    // room's bound alone. With them, only a cursor that has moved since the last offset is
    // tested, and only against the window's end in the pending offsets, which covers the
    // room of the open block too (and is reached at once while no block is open); the cold
    // path at the window's end flushes the offsets and sets the window anew.
    [[gnu::always_inline]] uint8_t*& getCodePointer() {
        if (!compression_.compress) {
            const uintptr_t c = uintptr_t(cursor_);
            if (Forward ? c >= roomBound_ : c < roomBound_) [[unlikely]] blockFull();
            return cursor_;
        }
        uint32_t* p = pendingEnd_;
        const uint32_t at = uint32_t(uintptr_t(cursor_));
        if (p[-1] != at) {
            if (p == windowEnd_) [[unlikely]] p = leaveWindow();
            *p = at;
            pendingEnd_ = p + 1;
        }
        return cursor_;
    }

    // Number that the next bracketed operation takes.
    uint64_t opCounter() const { return opCount_; }
    // Whether operation op is one of the last 255 and its history entry still intact.
    bool isCodeAccessible(uint64_t op) const { return op != kNoOp && op + kOpHistorySize > opCount_; }
    // Puts every operation written so far out of reach of the patches; done by both
    // writers at every block switch.
    void closeOpWindow() { opCount_ += kOpWindowJump; }
    const OpHistoryEntry& opHistoryEntry(uint64_t op) const { return opHistory_[op % kOpHistorySize]; }

    bool isForwardDirection() const { return Forward; }
    int numRealRegisters() const { return vectorWidth_ == 4 ? 16 : 32; }
    // Vector registers 0 to 2 are the emitters' temporaries.
    int numTempRegisters() const { return 3; }
    int32_t blockSize() const { return blockSize_; }
    int optionsWord() const { return optionsWord_; }
    int vectorWidth() const { return vectorWidth_; }
    bool avx512() const { return avx512_; }
    bool writesAllOps() const { return writesAllOps_; }

    // Calls of the vector-stack push, written or not.
    uint64_t varStackPushes() const { return varStackPushes_; }
    const OpStats& opStats() const { return opStats_; }
    // The error-check registration keeps the last two counters of the forward writer.
    OpStats& opStats() { return opStats_; }

protected:
    // Runs emitter E at the cursor in this writer's direction and lane count.
    template <template <bool, bool> class E, class... A>
    [[gnu::always_inline]] void write(A... operands) {
        getCodePointer();
        emit<E>(cursor_, operands...);
    }
    // Runs emitter E, when `written` holds, as the next operation of the op history;
    // reg is the vector register it stores or loads. Every field of the entry but the
    // bound the emission moves is written before it, and the op counter advanced, so that
    // only the entry stays live across the emitter, whose rare operands take a call.
    template <template <bool, bool> class E, class... A>
    [[gnu::always_inline]] void writeBracketed(bool written, int reg, A... operands) {
        uint8_t* const first = getCodePointer();
        const uint64_t op = opCount_;
        OpHistoryEntry& e = opHistory_[op % kOpHistorySize];
        e.opReg = uint8_t(reg);
        // Both writers keep [start, end) in address order.
        if constexpr (Forward) e.start = first;
        else e.end = first + 1;
        opCount_ = op + 1;
        if (written) emit<E>(cursor_, reg, operands...);
        if constexpr (Forward) e.end = cursor_;
        else e.start = cursor_ + 1;
    }
    // Emitter E at cursor c, in this writer's direction and lane count.
    template <template <bool, bool> class E, class... A>
    [[gnu::always_inline]] void emit(uint8_t*& c, A... operands) const {
        if (avx512_) E<Forward, true>::code(c, int64_t(operands)...);
        else E<Forward, false>::code(c, int64_t(operands)...);
    }
    // Start (forward) or end (adjoint) of block i's written code as a byte index.
    std::size_t codeMark(std::size_t i) const;
    // Whether block i is the one being written.
    bool isOpen(std::size_t i) const { return open_ && i + 1 == codeBlocks_.size(); }

private:
    [[noreturn, gnu::cold, gnu::noinline]] static void blockFull();
    // Appends the pending op offsets to the open block's vector (which reserves an entry
    // per byte of its block, so that this never reallocates). Whatever reads the vector of
    // the open block or closes it calls this first.
    void flushOffsets() const;
    // A new offset at the window's end: throws when the cursor has left the open block's
    // room (or no block is open), else flushes the pending offsets, sets the window anew
    // and returns where the offset goes.
    [[gnu::cold, gnu::noinline]] uint32_t* leaveWindow();
    // Opens the block's room at its cursor, or closes it (no new offset passes).
    void setRoom(bool open);
    // Sets the number of new offsets that getCodePointer accepts from the current cursor
    // on; throws when the cursor has left the open block's room.
    void setWindow();

    // A finished block placed as a callable function; its code follows the prologue.
    struct Placement {
        PlacedCode memory;
        std::size_t codeSize = 0;
    };
    // Where a placed block's code starts.
    const uint8_t* placedCode(const Placement& p) const;
    // Block i, finished, placed in memory of its own; empty when none can be had.
    Placement place(std::size_t i) const;

    // A block's compressed copy, as its task left it: placed, or its bytes when the task
    // had no memory to place it in.
    struct CompressedCopy {
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        Placement placed;
    };
    // Block i's compressed copy, null while it has none; the caller holds the mutex.
    const CompressedCopy* compressedCopy(uint64_t i) const;
    // A compressed copy's code: where its task placed it, else its bytes.
    std::span<const uint8_t> compressedCode(const CompressedCopy& c) const;
    // Whether block i has a compressed copy (read under the mutex).
    bool hasCompressedCopy(uint64_t i) const;

    // A compressing block's task: everything it reads is its own or kept alive by it.
    struct CompressionTask {
        std::shared_ptr<const CodeBuffer> buffer;  // the block's buffer
        std::size_t first = 0, end = 0;            // its written code
        std::shared_ptr<const std::vector<uint32_t>> offsets;
        std::size_t block = 0;
        int32_t inlineThreshold = 0;
        bool avx512 = false;
        // Memory the thread kept, which the task fits to the compressed copy it places
        // there; empty when the thread kept none (the task maps new memory).
        PlacedCode memory;
    };
    struct CompressionThread {
        std::size_t block;
        std::thread thread;
    };
    // Compresses, places the result in the task's memory (fitted to it) and stores it
    // under the mutex; a failure stores nothing.
    void runCompression(CompressionTask& task) noexcept;
    // Joins every compression thread without finishing blocks (they are being dropped).
    void joinCompressionThreads() noexcept;

protected:
    int32_t blockSize_ = kInitialBlockSize;
    int optionsWord_;
    int vectorWidth_ = 4;
    bool avx512_ = false;
    // The options word's kWriteAllOps bit, tested by every gated emission.
    bool writesAllOps_ = false;

    std::vector<std::shared_ptr<CodeBuffer>> codeBlocks_;
    // Null once the block is finished.
    std::vector<std::shared_ptr<std::vector<uint32_t>>> opOffsets_;
    // Per closed block: where its code ends (forward) or starts (adjoint). An index, not
    // a pointer, so that an empty block never needs an out-of-range one.
    std::vector<std::size_t> codeMarks_;
    // Per block: its placement, empty while it has none.
    std::vector<Placement> placements_;
    std::vector<std::shared_ptr<CodeBuffer>> spareCodeBlocks_;
    std::vector<std::shared_ptr<std::vector<uint32_t>>> spareOpOffsets_;

    // The open block: the last one, until it is finished. Its op-offset vector is reached
    // directly (valid while it is open), as emissions keep appending to it.
    bool open_ = false;
    std::vector<uint32_t>* openOffsets_ = nullptr;
    uint8_t* cursor_ = nullptr;
    uint8_t* blockStart_ = nullptr;
    uint8_t* blockEnd_ = nullptr;
    // The open block's latest op offsets, collected here by plain stores and appended to
    // its vector in runs, as an append to the vector on every emission costs a call
    // wherever the compiler does not inline it. They are kept as the low 32 bits of their
    // cursors, which tell the cursors of one block apart, and turned into offsets when
    // appended. Entry 0 holds the bits of the latest offset appended (bits that the
    // block's first cursor lacks while there is none), so that an emission tests its
    // cursor against the entry before its own and needs no other record of the last one.
    static constexpr std::size_t kPendingOffsets = 4096;
    static constexpr std::size_t kOffsetRun = 8;
    // Entry 0 starts as bits that the null cursor lacks.
    mutable std::array<uint32_t, 1 + kPendingOffsets + kOffsetRun - 1> pending_{1};
    mutable uint32_t* pendingEnd_ = pending_.data() + 1;
    // Where the window's offsets end: an offset stored before it starts an emission with
    // kEmissionRoom bytes before the open block's end. A window set at cursor c passes as
    // many offsets as emissions of at most kEmissionRoom bytes each can start from c with
    // that room left, and no more than the pending array holds; every other emission
    // starts at the cursor of an offset passed before. No offset passes while no block
    // is open (the null cursor included).
    mutable uint32_t* windowEnd_ = pending_.data() + 1;
    // Number of the open block's first operation: history entries of lower numbers
    // describe blocks closed or dropped since, whose code must not be patched. Kept here
    // rather than in every entry, which would cost a store per operation.
    uint64_t openFirstOp_ = 0;
    // Where the free bytes of the open block end, past the cursor in the writer's
    // direction (blockEnd_ forward, one below blockStart_ adjoint, as a number); the
    // cursor itself while no block is open, so that no byte is free.
    uintptr_t freeLimit_ = 0;
    // Bound of the cursors that start an emission in the open block: forward the first
    // cursor with less than kEmissionRoom bytes left, adjoint the lowest one with that room.
    // One side suffices, as the cursor starts at the block's other end and moves toward it.
    // Every cursor fails it while no block is open.
    uintptr_t roomBound_ = Forward ? 0 : UINTPTR_MAX;

    std::array<OpHistoryEntry, kOpHistorySize> opHistory_{};
    uint64_t opCount_ = 0;
    uint64_t varStackPushes_ = 0;
    OpStats opStats_{};

    CompressionSettings compression_{};
    // Touched by the recording thread only.
    std::vector<CompressionThread> compressionThreads_;
    // Written by the compression tasks; read by the recording thread under the mutex.
    mutable std::mutex compressedMutex_;
    std::vector<CompressedCopy> compressedBlocks_;
};

// Bytes that extractCode writes for block i: prologue, code, epilogue and return byte.
// Waits for the compression threads first.
template <bool Forward>
std::size_t extractedCodeSize(CodeWriter<Forward>& writer, uint64_t i);

// Writes block i at destination as one KernelFunction: prologue (array-input base from
// value slot 5), the block's code (writer.blockCode(i): the compressed copy when there is
// one, else the written code in address order), epilogue, ret. Returns the bytes
// written, always extractedCodeSize(writer, i). When the recording compresses, the
// spare buffers are released too: extraction comes after recording.
template <bool Forward>
std::size_t extractCode(uint8_t* destination, CodeWriter<Forward>& writer, uint64_t i);

extern template class CodeWriter<true>;
extern template class CodeWriter<false>;

}  // namespace qivo
