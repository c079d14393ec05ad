// In-place patches: rewriting a recent operation once the allocators know more about
// the value it moved. The op history gives the operation's bytes directly; a replacement
// is a single move of the same register, written over the operation's start, with nops
// filling the rest so that nothing after it moves.
#include <cstring>

#include "core/codegen/writer_operations.h"

namespace qivo {

namespace {
constexpr uint8_t kNop = 0x90;
// Every replacement is one move of at most 17 bytes.
constexpr std::size_t kPatchBufferSize = 112;
}  // namespace

template <bool Forward>
[[gnu::always_inline]] inline bool Processor<Forward>::patchable(uint64_t op) const {
    // Beyond isCodeAccessible: the operation must already be written (a future number
    // still holds an older entry) and lie in the open block (an entry forgotten with its
    // blocks has no bytes).
    if (!this->isCodeAccessible(op) || op >= this->opCount_) return false;
    const typename Base::OpHistoryEntry& e = this->opHistoryEntry(op);
    return e.start && this->isOpen(e.block);
}

// Statistics of a patch. A patched load may have been counted under another load
// counter, so a decrement stops at 0 instead of wrapping.
template <bool Forward>
void Processor<Forward>::adjust(OpStat up, OpStat down) {
    ++this->opStats_[up];
    if (this->opStats_[down]) --this->opStats_[down];
}

template <bool Forward>
template <template <bool, bool> class E, class... A>
bool Processor<Forward>::rewrite(uint64_t op, A... operands) {
    const typename Base::OpHistoryEntry& e = this->opHistoryEntry(op);
    if (!this->writesAllOps()) return true;
    // The operation's bytes run from start upward in both kernels, so the replacement is
    // written forward in either writer.
    uint8_t buffer[kPatchBufferSize];
    uint8_t* c = buffer;
    if (this->avx512_) E<true, true>::code(c, int64_t(operands)...);
    else E<true, false>::code(c, int64_t(operands)...);
    const std::size_t n = std::size_t(c - buffer);
    const std::size_t length = std::size_t(e.end - e.start);
    if (n > length) return false;
    std::memcpy(e.start, buffer, n);
    std::memset(e.start + n, kNop, length - n);
    return true;
}

template <bool Forward>
void Processor<Forward>::SaveValueToNop(uint64_t op) {
    if (!patchable(op)) return;
    if (this->opStats_[QIVO_STAT_SAVE_VAL]) --this->opStats_[QIVO_STAT_SAVE_VAL];
    if (!this->writesAllOps()) return;
    const typename Base::OpHistoryEntry& e = this->opHistoryEntry(op);
    std::memset(e.start, kNop, std::size_t(e.end - e.start));
}

template <bool Forward>
bool Processor<Forward>::patchSaveStack(uint64_t op, uint64_t slot) {
    if (!patchable(op)) return false;
    adjust(QIVO_STAT_SAVE_STACK, QIVO_STAT_SAVE_VAL);
    return rewrite<emit::SaveValueStack>(op, this->opHistoryEntry(op).opReg, slot);
}

template <bool Forward>
bool Processor<Forward>::patchLoadStack(uint64_t op, uint64_t, uint64_t slot) {
    if (!patchable(op)) return false;
    adjust(QIVO_STAT_LOAD_STACK, QIVO_STAT_LOAD_VAL);
    return rewrite<emit::LoadValueStack>(op, this->opHistoryEntry(op).opReg, slot);
}

template <bool Forward>
bool Processor<Forward>::patchZero(uint64_t op, uint64_t) {
    if (!patchable(op)) return false;
    adjust(QIVO_STAT_ASSIGN_ZERO, QIVO_STAT_LOAD_DVAL);
    return rewrite<emit::AssignZero>(op, this->opHistoryEntry(op).opReg);
}

template void Processor<true>::SaveValueToNop(uint64_t);
template void Processor<false>::SaveValueToNop(uint64_t);
template bool Processor<true>::patchSaveStack(uint64_t, uint64_t);
template bool Processor<false>::patchSaveStack(uint64_t, uint64_t);
template bool Processor<true>::patchLoadStack(uint64_t, uint64_t, uint64_t);
template bool Processor<false>::patchLoadStack(uint64_t, uint64_t, uint64_t);
template bool Processor<true>::patchZero(uint64_t, uint64_t);
template bool Processor<false>::patchZero(uint64_t, uint64_t);

}  // namespace qivo
