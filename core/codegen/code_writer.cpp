#include "core/codegen/code_writer.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/codegen/code_compression.h"
#include "core/emitters/frame.h"
#include "core/recording/code_memory.h"
#include "exception_state.h"
#include "flatapi/memory.h"

namespace qivo {
namespace {

// Room for one more element, taken before anything changes so that the push_back after
// it cannot fail. The capacity doubles: a writer of many blocks would otherwise move its
// lists at every block.
template <class T>
void roomForOneMore(std::vector<T>& list) {
    if (list.size() == list.capacity()) list.reserve(std::max<std::size_t>(16, 2 * list.capacity()));
}

// Prologue and epilogue of an extracted block; the epilogue's bytes do not depend on the
// lane count, so the 8-lane instance serves both.
template <bool Avx512>
uint8_t* writeFrameStart(uint8_t* c) {
    emit::LinuxPrefix<true, Avx512>::code(c, 5);
    return c;
}

uint8_t* writeFrameEnd(uint8_t* c) {
    emit::LinuxPostfix<true, true>::code(c, 0);
    *c++ = 0xC3;  // ret
    return c;
}

uint8_t* writeFrameStart(uint8_t* c, bool avx512) {
    return avx512 ? writeFrameStart<true>(c) : writeFrameStart<false>(c);
}

std::size_t frameStartBytes(bool avx512) {
    uint8_t scratch[64];
    return std::size_t(writeFrameStart(scratch, avx512) - scratch);
}

std::size_t frameBytes(bool avx512) {
    uint8_t scratch[64];
    return frameStartBytes(avx512) + std::size_t(writeFrameEnd(scratch) - scratch);
}

// Block code as one KernelFunction at destination: prologue, code, epilogue, ret.
// Returns the end of what it wrote.
uint8_t* writeFunction(uint8_t* destination, std::span<const uint8_t> code, bool avx512) {
    uint8_t* c = writeFrameStart(destination, avx512);
    if (!code.empty()) copyCode(c, code.data(), code.size());
    return writeFrameEnd(c + code.size());
}

// Places code as one function at the start of memory, mapping in the pages it writes,
// and clears the rest: memory kept from replaced kernels still holds their code.
void writePlaced(const PlacedCode& memory, std::span<const uint8_t> code, bool avx512) {
    prefaultForWrite(memory.memory(), code.size() + frameBytes(avx512));
    uint8_t* const end = writeFunction(memory.memory(), code, avx512);
    std::memset(end, 0, std::size_t(memory.memory() + memory.bytes() - end));
}

}  // namespace

CompressionSettings CompressionSettings::fromOptions(uint64_t slot2, uint64_t slot3, uint64_t slot5,
                                                     uint64_t slot10) {
    CompressionSettings s;
    s.compress = slot2 != 0;
    s.maxThreads = std::clamp(int32_t(uint32_t(slot3)), 0, kMaxThreads);
    s.inlineThreshold = int32_t(uint32_t(slot5));
    s.keepCompressedOnly = slot10 != 0;
    return s;
}

template <bool Forward>
CodeWriter<Forward>::CodeWriter(int optionsWord, int vectorWidth)
    : optionsWord_(optionsWord),
      vectorWidth_(vectorWidth),
      avx512_(vectorWidth == 8),
      writesAllOps_((optionsWord & kWriteAllOps) != 0) {}

template <bool Forward>
CodeWriter<Forward>::~CodeWriter() {
    joinCompressionThreads();
}

template <bool Forward>
void CodeWriter<Forward>::blockFull() {
    throw std::length_error("QIVO:Code block is full");
}

template <bool Forward>
void CodeWriter<Forward>::flushOffsets() const {
    uint32_t* const first = pending_.data() + 1;
    uint32_t* const end = pendingEnd_;
    const uint32_t last = end[-1];
    // In runs of kOffsetRun, the array's spare entries taking any excess, so that the
    // compiler turns each run into vector subtractions: two per step of the loop, whose
    // count and test then serve eight offsets.
    const uint32_t base = uint32_t(uintptr_t(blockStart_));
    for (uint32_t* p = first; p < end; p += kOffsetRun) {
        for (std::size_t k = 0; k < kOffsetRun; ++k) p[k] -= base;
    }
    openOffsets_->insert(openOffsets_->end(), first, end);
    pending_[0] = last;
    pendingEnd_ = first;
    // The window passes as many offsets as before.
    windowEnd_ = first + (windowEnd_ - end);
}

template <bool Forward>
uint32_t* CodeWriter<Forward>::leaveWindow() {
    if (!open_) blockFull();
    flushOffsets();
    setWindow();
    return pendingEnd_;
}

template <bool Forward>
void CodeWriter<Forward>::setRoom(bool open) {
    open_ = open;
    if (open) {
        freeLimit_ = Forward ? uintptr_t(blockEnd_) : uintptr_t(blockStart_) - 1;
        roomBound_ = Forward ? uintptr_t(blockEnd_ - kEmissionRoom) + 1 : uintptr_t(blockStart_ + kEmissionRoom - 1);
        setWindow();
    } else {
        freeLimit_ = uintptr_t(cursor_);
        roomBound_ = Forward ? 0 : UINTPTR_MAX;
        // The pending offsets were flushed, or belong to dropped blocks. The next emission
        // takes the cold path, at the cursor of the last offset too.
        pending_[0] = uint32_t(uintptr_t(cursor_)) ^ 1;
        pendingEnd_ = pending_.data() + 1;
        windowEnd_ = pendingEnd_;
    }
}

template <bool Forward>
void CodeWriter<Forward>::setWindow() {
    // Forward the cursor may rise to blockEnd_ - kEmissionRoom; backward it may fall to
    // blockStart_ + kEmissionRoom - 1 (it points at the highest free byte).
    const uintptr_t low = uintptr_t(Forward ? blockStart_ : blockStart_ + kEmissionRoom - 1);
    const uintptr_t high = low + (std::size_t(blockEnd_ - blockStart_) - kEmissionRoom);
    const uintptr_t c = uintptr_t(cursor_);
    if (c < low || c > high) blockFull();
    // The offset at c and one per further kEmissionRoom bytes of room.
    const std::size_t room = 1 + (Forward ? high - c : c - low) / kEmissionRoom;
    const std::size_t space = std::size_t(pending_.data() + 1 + kPendingOffsets - pendingEnd_);
    windowEnd_ = pendingEnd_ + std::min(room, space);
}

template <bool Forward>
void CodeWriter<Forward>::configure(int optionsWord, int vectorWidth, int32_t blockSize,
                                    const CompressionSettings& compression) {
    if (vectorWidth != 4 && vectorWidth != 8) throw std::invalid_argument("QIVO:Vector width must be 4 or 8");
    init();
    blockSize_ = std::max(blockSize, kMinBlockSize);
    optionsWord_ = optionsWord;
    writesAllOps_ = (optionsWord & kWriteAllOps) != 0;
    vectorWidth_ = vectorWidth;
    avx512_ = vectorWidth == 8;
    varStackPushes_ = 0;
    compression_ = compression;
    compression_.maxThreads = std::clamp(compression.maxThreads, 0, CompressionSettings::kMaxThreads);
    initCodeBlocks();
    opCount_ = 0;
    openFirstOp_ = 0;
}

template <bool Forward>
void CodeWriter<Forward>::init() {
    opStats_.fill(0);
}

template <bool Forward>
void CodeWriter<Forward>::initCodeBlocks() {
    // No task may outlive the blocks it reads or store into the new recording's copies.
    joinCompressionThreads();
    compressedBlocks_.clear();
    codeBlocks_.clear();
    opOffsets_.clear();
    codeMarks_.clear();
    placements_.clear();
    spareCodeBlocks_.clear();
    spareOpOffsets_.clear();
    // The operations recorded in the history lived in the dropped blocks.
    opHistory_.fill(OpHistoryEntry{});
    setRoom(false);
    nextCodeBlock();
}

template <bool Forward>
void CodeWriter<Forward>::nextCodeBlock() {
    if (open_) {
        const std::size_t i = codeBlocks_.size() - 1;
        if (compression_.compress) compressCodeBlock(i);
        else finishCodeBlock(i);
    }
    // A spare is taken out of its list, never shared: the block that holds it may be
    // written while its former contents are still being read elsewhere.
    std::shared_ptr<CodeBuffer> bytes;
    while (!bytes && !spareCodeBlocks_.empty()) {
        if (spareCodeBlocks_.back()->size == std::size_t(blockSize_)) bytes = std::move(spareCodeBlocks_.back());
        spareCodeBlocks_.pop_back();
    }
    if (!bytes) bytes = std::make_shared<CodeBuffer>(std::size_t(blockSize_));
    std::shared_ptr<std::vector<uint32_t>> offsets;
    if (spareOpOffsets_.empty()) {
        offsets = std::make_shared<std::vector<uint32_t>>();
        offsets->reserve(std::size_t(blockSize_));
    } else {
        offsets = std::move(spareOpOffsets_.back());
        spareOpOffsets_.pop_back();
        offsets->clear();
    }
    roomForOneMore(codeBlocks_);
    roomForOneMore(opOffsets_);
    roomForOneMore(codeMarks_);
    roomForOneMore(placements_);
    blockStart_ = bytes->bytes.get();
    blockEnd_ = blockStart_ + bytes->size;
    cursor_ = Forward ? blockStart_ : blockEnd_ - 1;
    pending_[0] = uint32_t(uintptr_t(cursor_)) ^ 1;
    pendingEnd_ = pending_.data() + 1;
    openOffsets_ = offsets.get();
    codeBlocks_.push_back(std::move(bytes));
    opOffsets_.push_back(std::move(offsets));
    codeMarks_.push_back(0);
    placements_.emplace_back();
    openFirstOp_ = opCount_;
    setRoom(true);
}

template <bool Forward>
std::size_t CodeWriter<Forward>::codeMark(std::size_t i) const {
    if (!isOpen(i)) return codeMarks_[i];
    if constexpr (Forward) return std::size_t(cursor_ - blockStart_);
    else return std::size_t(cursor_ + 1 - blockStart_);
}

template <bool Forward>
const uint8_t* CodeWriter<Forward>::codeBinStart(uint64_t i) const {
    if (const Placement& p = placements_.at(i); p.memory) return placedCode(p);
    const CodeBuffer& b = *codeBlocks_.at(i);
    return Forward ? b.bytes.get() : b.bytes.get() + codeMark(i);
}

template <bool Forward>
const uint8_t* CodeWriter<Forward>::codeBinEnd(uint64_t i) const {
    if (const Placement& p = placements_.at(i); p.memory) return placedCode(p) + p.codeSize;
    const CodeBuffer& b = *codeBlocks_.at(i);
    return Forward ? b.bytes.get() + codeMark(i) : b.bytes.get() + b.size;
}

template <bool Forward>
const std::vector<uint32_t>& CodeWriter<Forward>::opOffsets(uint64_t i) const {
    static const std::vector<uint32_t> none;
    const auto& offsets = opOffsets_.at(i);
    if (isOpen(i)) flushOffsets();
    return offsets ? *offsets : none;
}

template <bool Forward>
void CodeWriter<Forward>::finishCodeBlock(std::size_t i) {
    if (isOpen(i)) flushOffsets();
    const std::size_t written = std::size_t(codeBinEnd(i) - codeBinStart(i));
    Placement placed = compression_.compress ? Placement{} : place(i);
    // Code that stays with the writer: the block's plain code unless it was placed or
    // only its compressed copy is kept.
    const bool plain = !placed.memory && !(compression_.keepCompressedOnly && hasCompressedCopy(i));
    const bool inPlace = plain && 2 * written >= codeBlocks_[i]->size;
    // Else the plain code, if it stays, moves to a buffer of its size and the block's
    // buffer becomes a spare. Whatever allocates comes first: a failure leaves the block
    // and the spare lists as they were (a placement made is released).
    std::shared_ptr<CodeBuffer> trimmed;
    if (!inPlace) {
        trimmed = std::make_shared<CodeBuffer>(plain ? written : 0);
        if (plain && written) std::memcpy(trimmed->bytes.get(), codeBinStart(i), written);
        roomForOneMore(spareCodeBlocks_);
    }
    if (opOffsets_[i]) roomForOneMore(spareOpOffsets_);
    if (inPlace) {
        codeMarks_[i] = codeMark(i);
    } else {
        spareCodeBlocks_.push_back(std::exchange(codeBlocks_[i], std::move(trimmed)));
        codeMarks_[i] = Forward ? codeBlocks_[i]->size : 0;
    }
    if (opOffsets_[i]) spareOpOffsets_.push_back(std::move(opOffsets_[i]));
    opOffsets_[i] = nullptr;
    if (isOpen(i)) setRoom(false);
    if (placed.memory) placements_[i] = std::move(placed);
}

template <bool Forward>
PlacedCode CodeWriter<Forward>::takePlacedCode(uint64_t i) {
    if (!compression_.compress) return i < placements_.size() ? std::move(placements_[i].memory) : PlacedCode{};
    if (i >= codeBlocks_.size()) return {};
    waitForCompressionToFinish(i);
    // Taking code over comes after recording, as extraction does.
    releasePreAllocatedCodeBlocks();
    std::lock_guard<std::mutex> lock(compressedMutex_);
    return i < compressedBlocks_.size() ? std::move(compressedBlocks_[i].placed.memory) : PlacedCode{};
}

template <bool Forward>
void CodeWriter<Forward>::releasePreAllocatedCodeBlocks() {
    spareCodeBlocks_.clear();
    spareOpOffsets_.clear();
}

template <bool Forward>
std::vector<uint32_t> CodeWriter<Forward>::lineStarts(const std::vector<uint32_t>& offsets, std::size_t base) {
    if constexpr (Forward) {
        return offsets;  // first bytes already, from the block start
    } else {
        // An adjoint offset is the position of its operation's last byte, so one past it
        // is where the operation written before it starts. In address order, the last
        // operation written starts at 0 and the first one's end is the end of the code.
        std::vector<uint32_t> starts;
        starts.reserve(offsets.size());
        if (!offsets.empty()) starts.push_back(0);
        for (std::size_t k = offsets.size(); k-- > 1;) starts.push_back(uint32_t(offsets[k] - base + 1));
        return starts;
    }
}

template <bool Forward>
void CodeWriter<Forward>::compressCodeBlock(std::size_t i) {
    if (!isOpen(i)) return;
    // Room for the thread's entry and the task before anything changes: a failure leaves
    // the block open.
    if (compression_.maxThreads > 0) roomForOneMore(compressionThreads_);
    const auto task = std::make_shared<CompressionTask>();
    flushOffsets();
    // Close the block: its written code is fixed from now on.
    codeMarks_[i] = codeMark(i);
    setRoom(false);
    task->buffer = codeBlocks_[i];
    task->first = std::size_t(codeBinStart(i) - codeBlocks_[i]->bytes.get());
    task->end = std::size_t(codeBinEnd(i) - codeBlocks_[i]->bytes.get());
    task->offsets = opOffsets_[i];
    task->block = i;
    task->inlineThreshold = compression_.inlineThreshold;
    task->avx512 = avx512_;
    // The task fits the memory to what it places, on its own thread.
    task->memory = takeKeptCodeMemory(CQIV_MemRoundToBlockSize(task->end - task->first + frameBytes(avx512_)));

    if (compression_.maxThreads > 0) {
        if (compressionThreads_.size() >= std::size_t(compression_.maxThreads))
            waitForCompressionToFinish(compressionThreads_.front().block);
        try {
            // A thread that cannot set up its exception state leaves the block plain.
            compressionThreads_.push_back(CompressionThread{i, std::thread([this, task] {
                                                                if (prepareExceptionState()) runCompression(*task);
                                                            })});
            return;
        } catch (...) {
            // No thread to be had: compress here instead.
        }
    }
    runCompression(*task);
    finishCodeBlock(i);
}

template <bool Forward>
void CodeWriter<Forward>::runCompression(CompressionTask& task) noexcept {
    try {
        const std::vector<uint8_t> code(task.buffer->bytes.get() + task.first, task.buffer->bytes.get() + task.end);
        const std::vector<uint32_t> starts = lineStarts(*task.offsets, task.first);
        std::vector<uint8_t> compressed = compression::compressCode(code, starts, task.inlineThreshold);
        CompressedCopy copy;
        PlacedCode memory =
            fitCodeMemory(std::move(task.memory), CQIV_MemRoundToBlockSize(compressed.size() + frameBytes(task.avx512)));
        if (memory) {
            writePlaced(memory, compressed, task.avx512);
            copy.placed = Placement{std::move(memory), compressed.size()};
        } else {
            copy.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(compressed));
        }
        std::lock_guard<std::mutex> lock(compressedMutex_);
        if (compressedBlocks_.size() <= task.block) compressedBlocks_.resize(task.block + 1);
        compressedBlocks_[task.block] = std::move(copy);
    } catch (...) {
        // Nothing stored: the block keeps its plain code when it is finished.
    }
}

template <bool Forward>
void CodeWriter<Forward>::waitForCompressionToFinish(std::size_t last) {
    // The threads are listed in block order. Each entry leaves the list before its block
    // is finished, so a failure while finishing leaves no joined thread behind; such a
    // block keeps its buffer, which still holds its code.
    while (!compressionThreads_.empty() && compressionThreads_.front().block <= last) {
        const std::size_t j = compressionThreads_.front().block;
        compressionThreads_.front().thread.join();
        compressionThreads_.erase(compressionThreads_.begin());
        finishCodeBlock(j);
    }
}

template <bool Forward>
void CodeWriter<Forward>::joinCompressionThreads() noexcept {
    for (CompressionThread& t : compressionThreads_)
        if (t.thread.joinable()) t.thread.join();
    compressionThreads_.clear();
}

template <bool Forward>
const typename CodeWriter<Forward>::CompressedCopy* CodeWriter<Forward>::compressedCopy(uint64_t i) const {
    if (i >= compressedBlocks_.size()) return nullptr;
    const CompressedCopy& c = compressedBlocks_[i];
    return c.bytes || c.placed.memory ? &c : nullptr;
}

template <bool Forward>
std::span<const uint8_t> CodeWriter<Forward>::compressedCode(const CompressedCopy& c) const {
    if (c.placed.memory) return {placedCode(c.placed), c.placed.codeSize};
    return {c.bytes->data(), c.bytes->size()};
}

template <bool Forward>
std::shared_ptr<const std::vector<uint8_t>> CodeWriter<Forward>::compressedBlock(uint64_t i) const {
    std::lock_guard<std::mutex> lock(compressedMutex_);
    const CompressedCopy* c = compressedCopy(i);
    if (!c || c->bytes) return c ? c->bytes : nullptr;
    const std::span<const uint8_t> code = compressedCode(*c);
    return std::make_shared<const std::vector<uint8_t>>(code.begin(), code.end());
}

template <bool Forward>
bool CodeWriter<Forward>::hasCompressedCopy(uint64_t i) const {
    std::lock_guard<std::mutex> lock(compressedMutex_);
    return compressedCopy(i) != nullptr;
}

template <bool Forward>
std::span<const uint8_t> CodeWriter<Forward>::blockCode(uint64_t i) {
    if (i >= codeBlocks_.size()) throw std::out_of_range("QIVO:No such code block");
    waitForCompressionToFinish(i);
    {
        // Neither the bytes nor a placement move when later tasks store theirs.
        std::lock_guard<std::mutex> lock(compressedMutex_);
        if (const CompressedCopy* c = compressedCopy(i)) return compressedCode(*c);
    }
    return {codeBinStart(i), codeBinEnd(i)};
}

template <bool Forward>
typename CodeWriter<Forward>::Placement CodeWriter<Forward>::place(std::size_t i) const {
    const std::span<const uint8_t> code{codeBinStart(i), codeBinEnd(i)};
    Placement p{takeCodeMemory(CQIV_MemRoundToBlockSize(code.size() + frameBytes(avx512_))), code.size()};
    if (p.memory) writePlaced(p.memory, code, avx512_);
    return p;
}

template <bool Forward>
const uint8_t* CodeWriter<Forward>::placedCode(const Placement& p) const {
    return p.memory.memory() + frameStartBytes(avx512_);
}

template <bool Forward>
std::size_t extractedCodeSize(CodeWriter<Forward>& writer, uint64_t i) {
    return writer.blockCode(i).size() + frameBytes(writer.avx512());
}

template <bool Forward>
std::size_t extractCode(uint8_t* destination, CodeWriter<Forward>& writer, uint64_t i) {
    const std::span<const uint8_t> code = writer.blockCode(i);
    if (writer.compression().compress) writer.releasePreAllocatedCodeBlocks();
    prefaultForWrite(destination, code.size() + frameBytes(writer.avx512()));
    return std::size_t(writeFunction(destination, code, writer.avx512()) - destination);
}

template class CodeWriter<true>;
template class CodeWriter<false>;
template std::size_t extractedCodeSize(CodeWriter<true>&, uint64_t);
template std::size_t extractedCodeSize(CodeWriter<false>&, uint64_t);
template std::size_t extractCode(uint8_t*, CodeWriter<true>&, uint64_t);
template std::size_t extractCode(uint8_t*, CodeWriter<false>&, uint64_t);

}  // namespace qivo
