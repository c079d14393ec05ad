#include "core/codegen/code_writer.h"

#include <algorithm>
#include <cstring>

#include "core/emitters/frame.h"

namespace qivo {

template <bool Forward>
CodeWriter<Forward>::CodeWriter(int optionsWord, int vectorWidth)
    : optionsWord_(optionsWord), vectorWidth_(vectorWidth), avx512_(vectorWidth == 8) {}

template <bool Forward>
void CodeWriter<Forward>::configure(int optionsWord, int vectorWidth, int32_t blockSize) {
    if (vectorWidth != 4 && vectorWidth != 8) throw std::invalid_argument("QIVO:Vector width must be 4 or 8");
    init();
    blockSize_ = std::max(blockSize, kMinBlockSize);
    optionsWord_ = optionsWord;
    vectorWidth_ = vectorWidth;
    avx512_ = vectorWidth == 8;
    varStackPushes_ = 0;
    initCodeBlocks();
    opCount_ = 0;
}

template <bool Forward>
void CodeWriter<Forward>::init() {
    opStats_.fill(0);
}

template <bool Forward>
void CodeWriter<Forward>::initCodeBlocks() {
    codeBlocks_.clear();
    opOffsets_.clear();
    codeMarks_.clear();
    spareCodeBlocks_.clear();
    spareOpOffsets_.clear();
    // The operations recorded in the history lived in the dropped blocks.
    opHistory_.fill(OpHistoryEntry{});
    open_ = false;
    nextCodeBlock();
}

template <bool Forward>
void CodeWriter<Forward>::nextCodeBlock() {
    if (open_) {
        const std::size_t i = codeBlocks_.size() - 1;
        freeCodeBlock(i, trimCodeBlock(i));
    }
    // A spare is taken out of the list, never shared: the block that holds it may be
    // written while its former contents are still being read elsewhere.
    std::shared_ptr<std::vector<uint8_t>> bytes;
    std::shared_ptr<std::vector<uint32_t>> offsets;
    while (!bytes && !spareCodeBlocks_.empty()) {
        if (spareCodeBlocks_.back()->size() == std::size_t(blockSize_)) {
            bytes = std::move(spareCodeBlocks_.back());
            offsets = std::move(spareOpOffsets_.back());
            offsets->clear();
        }
        spareCodeBlocks_.pop_back();
        spareOpOffsets_.pop_back();
    }
    if (!bytes) {
        bytes = std::make_shared<std::vector<uint8_t>>(std::size_t(blockSize_));
        offsets = std::make_shared<std::vector<uint32_t>>();
        offsets->reserve(std::size_t(blockSize_));
    }
    blockStart_ = bytes->data();
    blockEnd_ = blockStart_ + bytes->size();
    cursor_ = Forward ? blockStart_ : blockEnd_ - 1;
    codeBlocks_.push_back(std::move(bytes));
    opOffsets_.push_back(std::move(offsets));
    codeMarks_.push_back(0);
    open_ = true;
}

template <bool Forward>
std::size_t CodeWriter<Forward>::codeMark(std::size_t i) const {
    if (!isOpen(i)) return codeMarks_[i];
    if constexpr (Forward) return std::size_t(cursor_ - blockStart_);
    else return std::size_t(cursor_ + 1 - blockStart_);
}

template <bool Forward>
const uint8_t* CodeWriter<Forward>::codeBinStart(uint64_t i) const {
    const std::vector<uint8_t>& b = *codeBlocks_.at(i);
    return Forward ? b.data() : b.data() + codeMark(i);
}

template <bool Forward>
const uint8_t* CodeWriter<Forward>::codeBinEnd(uint64_t i) const {
    const std::vector<uint8_t>& b = *codeBlocks_.at(i);
    return Forward ? b.data() + codeMark(i) : b.data() + b.size();
}

template <bool Forward>
typename CodeWriter<Forward>::CodeBlock CodeWriter<Forward>::trimCodeBlock(std::size_t i) const {
    const uint8_t* const start = codeBinStart(i);
    const uint8_t* const end = codeBinEnd(i);
    const std::vector<uint32_t>& offsets = *opOffsets_[i];
    CodeBlock b{std::make_shared<std::vector<uint8_t>>(start, end), nullptr};
    if (Forward || !isOpen(i)) {
        // Forward code and finished blocks are in place already.
        b.offsets = std::make_shared<std::vector<uint32_t>>(offsets);
    } else {
        // Adjoint offsets point at each operation's last byte; rebase them on the copy and
        // put them in address order.
        const uint32_t shift = uint32_t(start - codeBlocks_[i]->data());
        b.offsets = std::make_shared<std::vector<uint32_t>>(offsets.rbegin(), offsets.rend());
        for (uint32_t& o : *b.offsets) o -= shift;
    }
    return b;
}

template <bool Forward>
void CodeWriter<Forward>::freeCodeBlock(std::size_t i, CodeBlock b) {
    spareCodeBlocks_.push_back(codeBlocks_.at(i));
    spareOpOffsets_.push_back(opOffsets_[i]);
    if (isOpen(i)) open_ = false;
    codeBlocks_[i] = b.bytes ? std::move(b.bytes) : std::make_shared<std::vector<uint8_t>>();
    opOffsets_[i] = b.offsets ? std::move(b.offsets) : std::make_shared<std::vector<uint32_t>>();
    codeMarks_[i] = Forward ? codeBlocks_[i]->size() : 0;
}

template <bool Forward>
void CodeWriter<Forward>::releasePreAllocatedCodeBlocks() {
    spareCodeBlocks_.clear();
    spareOpOffsets_.clear();
}

namespace {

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

std::size_t frameBytes(bool avx512) {
    uint8_t scratch[64];
    return std::size_t(writeFrameStart(scratch, avx512) - scratch) + std::size_t(writeFrameEnd(scratch) - scratch);
}

}  // namespace

template <bool Forward>
std::size_t extractedCodeSize(const CodeWriter<Forward>& writer, uint64_t i) {
    return std::size_t(writer.codeBinEnd(i) - writer.codeBinStart(i)) + frameBytes(writer.avx512());
}

template <bool Forward>
std::size_t extractCode(uint8_t* destination, const CodeWriter<Forward>& writer, uint64_t i) {
    const uint8_t* const start = writer.codeBinStart(i);
    const std::size_t n = std::size_t(writer.codeBinEnd(i) - start);
    uint8_t* c = writeFrameStart(destination, writer.avx512());
    if (n) std::memcpy(c, start, n);
    c = writeFrameEnd(c + n);
    return std::size_t(c - destination);
}

template class CodeWriter<true>;
template class CodeWriter<false>;
template std::size_t extractedCodeSize(const CodeWriter<true>&, uint64_t);
template std::size_t extractedCodeSize(const CodeWriter<false>&, uint64_t);
template std::size_t extractCode(uint8_t*, const CodeWriter<true>&, uint64_t);
template std::size_t extractCode(uint8_t*, const CodeWriter<false>&, uint64_t);

}  // namespace qivo
