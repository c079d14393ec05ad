// Processor<Forward>: the code writer of one kernel with its operation methods, the only
// way anything is written into a kernel. Each method counts its kind of operation in the
// writer's statistics and calls one emitter at the writer's cursor, in the writer's
// direction and lane count; the allocators and recorders have already chosen registers,
// slots, entries and strides. Operations marked "op" are bracketed in the op history so
// that the patches of patches.cpp can rewrite them while they are recent.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "core/codegen/code_writer.h"
#include "core/emitters/value_moves.h"

namespace qivo {

// A variable's position in a work array: a vector slot, or an entry index for the scalar
// forms. vartype 1 addresses the adjoint array, every other value the values array.
struct IVar {
    uint64_t slot;
    int32_t vartype;
};
inline constexpr int32_t kAdjointVarType = 1;

template <bool Forward>
class Processor : public CodeWriter<Forward> {
    using Base = CodeWriter<Forward>;

public:
    // RecordingContext builds both writers with options 7 and 4 lanes; configure sets up
    // the recording.
    explicit Processor(int optionsWord = 7, int vectorWidth = 4) : Base(optionsWord, vectorWidth) {}

    // ---- Loads and saves of work-array variables ----------------------------------------

    void loadValue(int reg, IVar v) {
        if (v.vartype == kAdjointVarType) bracketed<emit::LoadValueDVAL, kGated>(QIVO_STAT_LOAD_DVAL, reg, v.slot);
        else bracketed<emit::LoadValueVALY, kGated>(QIVO_STAT_LOAD_VAL, reg, v.slot);
    }
    void saveValue(int reg, IVar v) {
        if (v.vartype == kAdjointVarType) bracketed<emit::SaveValueDVAL>(QIVO_STAT_SAVE_DVAL, reg, v.slot);
        else bracketed<emit::SaveValueVAL>(QIVO_STAT_SAVE_VAL, reg, v.slot);
    }
    void _loadValueVAL(int reg, uint64_t slot) { plain<emit::LoadValueVALY, kGated>(QIVO_STAT_LOAD_VAL, reg, slot); }
    void _loadValueDVAL(int reg, uint64_t slot) { plain<emit::LoadValueDVAL, kGated>(QIVO_STAT_LOAD_DVAL, reg, slot); }
    void _saveValueVAL(int reg, uint64_t slot) { plain<emit::SaveValueVAL>(QIVO_STAT_SAVE_VAL, reg, slot); }
    void _saveValueDVAL(int reg, uint64_t slot) { plain<emit::SaveValueDVAL>(QIVO_STAT_SAVE_DVAL, reg, slot); }
    // Slot of the array-input block.
    void loadArrayValueVAL(int reg, uint64_t slot) {
        plain<emit::LoadArrayValueVAL>(QIVO_STAT_ARRAY_VAL_LOAD, reg, slot);
    }

    // ---- Stack area and vector stack ------------------------------------------------------

    void saveValueStack(int reg, uint64_t slot) { plain<emit::SaveValueStack>(QIVO_STAT_SAVE_STACK, reg, slot); }
    void loadValueStack(int reg, uint64_t slot) { plain<emit::LoadValueStack>(QIVO_STAT_LOAD_STACK, reg, slot); }
    void varStackPush_not_used(int reg) {
        ++this->varStackPushes_;
        plain<emit::OpVarStackPush, kGated>(kNoStat, reg);
    }
    void varStackPop_not_used(int reg) { plain<emit::OpVarStackPop, kGated>(kNoStat, reg); }

    // ---- Constants -----------------------------------------------------------------------
    // The double operands that are not read carry the constant for the caller's bookkeeping.

    void _assign(int reg, uint64_t entry, double /*value*/) { plain<emit::AssignCMem>(QIVO_STAT_LOAD_CONST, reg, entry); }
    void assignFromCMem(uint64_t entry, int reg, double /*value*/) {
        plain<emit::AssignCMem>(QIVO_STAT_LOAD_CONST, reg, entry);
    }
    // Loads x from the entry appended to the constant memory c.
    void assign(std::vector<double>& c, int reg, double x) {
        plain<emit::AssignCMem>(QIVO_STAT_LOAD_CONST, reg, c.size());
        c.push_back(x);
    }
    void _assignInt(int reg, uint64_t entry) { plain<emit::AssignCMem>(QIVO_STAT_ASSIGN_INT, reg, entry); }
    // Loads the 64 bits of v, appended to the constant memory c as one entry.
    void assignInt(std::vector<double>& c, int reg, uint64_t v) {
        plain<emit::AssignCMem>(QIVO_STAT_ASSIGN_INT, reg, c.size());
        c.push_back(std::bit_cast<double>(v));
    }
    // out = x
    void assign(int out, int x) { plain<emit::Assign>(QIVO_STAT_ASSIGN_REG, out, x); }
    void assignZero(int reg) { bracketed<emit::AssignZero>(QIVO_STAT_ASSIGN_ZERO, reg); }

    // ---- Single bytes ----------------------------------------------------------------------

    void breakPoint() { singleByte(0xCC); }  // int3
    void nop() { singleByte(0x90); }
    void ret() { singleByte(0xC3); }

    // ---- In-place patches (patches.cpp) ----------------------------------------------------
    // Each rewrites the bytes of operation op, which must lie in the patch window (one of
    // the last 255 bracketed operations of the open block); an operation outside it is
    // refused: result false, nothing changed. Otherwise the two counters of the patch are
    // adjusted first; the result is false when the replacement is longer than the
    // operation (no byte changes; the caller writes a separate instruction), and true when
    // it was written over the operation, the rest filled with nops, or when the options
    // word holds back every patch.

    // A value store that nobody reads becomes nops.
    void SaveValueToNop(uint64_t op);
    // A value store becomes a store of the same register into stack slot `slot`.
    bool patchSaveStack(uint64_t op, uint64_t slot);
    // A load becomes a load of the same register from stack slot `slot`.
    bool patchLoadStack(uint64_t op, uint64_t /*unused*/, uint64_t slot);
    // The load of an adjoint known to be zero becomes a register zeroing.
    bool patchZero(uint64_t op, uint64_t /*unused*/);

private:
    static constexpr int kGated = 1;  // written only while the options word has kWriteAllOps
    static constexpr OpStat kNoStat = QIVO_LAST_OP;

    void count(OpStat stat) {
        if (stat != kNoStat) ++this->opStats_[stat];
    }
    template <int Marks>
    bool writes() const {
        return !(Marks & kGated) || this->writesAllOps();
    }

    // An operation that is not bracketed: count, then write.
    template <template <bool, bool> class E, int Marks = 0, class... A>
    void plain(OpStat stat, A... operands) {
        count(stat);
        if (writes<Marks>()) this->template write<E>(operands...);
    }
    // An operation in the op history; its register operand comes first.
    template <template <bool, bool> class E, int Marks = 0, class... A>
    void bracketed(OpStat stat, int reg, A... operands) {
        count(stat);
        this->OpStart(uint8_t(reg));
        if (writes<Marks>()) this->template write<E>(reg, operands...);
        this->OpEnd(uint8_t(reg));
    }
    void singleByte(uint8_t b) {
        if (!this->writesAllOps()) return;
        uint8_t*& c = this->getCodePointer();
        *c = b;
        if constexpr (Forward) ++c;
        else --c;
    }

    // Patch plumbing: whether op may be rewritten, and the rewrite itself.
    bool patchable(uint64_t op) const;
    void adjust(OpStat up, OpStat down);
    template <template <bool, bool> class E, class... A>
    bool rewrite(uint64_t op, A... operands);
};

}  // namespace qivo
