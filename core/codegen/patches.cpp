// In-place patches: rewriting a recent operation once the allocators know more about
// the value it moved. The op history gives the operation's bytes directly; a replacement
// is a single move of the same register, written over the operation's start, with nops
// filling the rest so that nothing after it moves.
#include <array>
#include <cstring>
#include <type_traits>

#include "core/codegen/writer_operations.h"

namespace qivo {

namespace {
constexpr uint8_t kNop = 0x90;
// Every replacement is one move of at most 17 bytes.
constexpr std::size_t kPatchBufferSize = 112;
// An operation up to this long, as nearly all are, is written over by a few fixed-size
// stores instead of calls of memcpy and memset, which cost more than its bytes.
constexpr std::size_t kShortOp = 32;
constexpr auto kNops = [] {
    std::array<uint8_t, kShortOp> a{};
    a.fill(kNop);
    return a;
}();

// Copies the n bytes at s (n at most kShortOp) to d: two copies of a fixed size, which
// overlap unless n is twice that size, so that no byte beside them is touched.
[[gnu::always_inline]] inline void copyShort(uint8_t* d, const uint8_t* s, std::size_t n) {
    const auto twice = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        std::memcpy(d, s, K);
        std::memcpy(d + n - K, s + n - K, K);
    };
    if (n >= 16) twice(std::integral_constant<std::size_t, 16>{});
    else if (n >= 8) twice(std::integral_constant<std::size_t, 8>{});
    else if (n >= 4) twice(std::integral_constant<std::size_t, 4>{});
    else
        for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
}

// Writes the n bytes at `padded`, which nops follow up to kShortOp bytes, and then nops
// over the `length` bytes at d (n at most length).
[[gnu::always_inline]] inline void overwrite(uint8_t* d, std::size_t length, const uint8_t* padded, std::size_t n) {
    if (length <= kShortOp) [[likely]] {
        copyShort(d, padded, length);
        return;
    }
    std::memcpy(d, padded, n);
    std::memset(d + n, kNop, length - n);
}
}  // namespace

template <bool Forward>
[[gnu::always_inline]] inline bool Processor<Forward>::patchable(uint64_t op) const {
    // Beyond isCodeAccessible: the operation must already be written (a future number
    // still holds an older entry) and lie in the open block, which must still be open
    // (an entry forgotten with its blocks has no bytes).
    if (!this->isCodeAccessible(op) || op >= this->opCount_ || op < this->openFirstOp_ || !this->open_) return false;
    return this->opHistoryEntry(op).start != nullptr;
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
    std::memcpy(buffer, kNops.data(), kShortOp);
    uint8_t* c = buffer;
    if (this->avx512_) E<true, true>::code(c, int64_t(operands)...);
    else E<true, false>::code(c, int64_t(operands)...);
    const std::size_t n = std::size_t(c - buffer);
    const std::size_t length = std::size_t(e.end - e.start);
    if (n > length) return false;
    overwrite(e.start, length, buffer, n);
    return true;
}

template <bool Forward>
void Processor<Forward>::SaveValueToNop(uint64_t op) {
    if (!patchable(op)) return;
    if (this->opStats_[QIVO_STAT_SAVE_VAL]) --this->opStats_[QIVO_STAT_SAVE_VAL];
    if (!this->writesAllOps()) return;
    const typename Base::OpHistoryEntry& e = this->opHistoryEntry(op);
    overwrite(e.start, std::size_t(e.end - e.start), kNops.data(), 0);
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
