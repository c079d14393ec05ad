// Processor<Forward>: the code writer of one kernel with its operation methods, the only
// way anything is written into a kernel. Each method counts its kind of operation in the
// writer's statistics and calls one emitter at the writer's cursor, in the writer's
// direction and lane count; the allocators and recorders have already chosen registers,
// slots, entries and strides. Operations marked "op" are bracketed in the op history so
// that the patches of patches.cpp can rewrite them while they are recent.
#pragma once

#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/codegen/code_writer.h"
#include "core/emitters/arithmetic.h"
#include "core/emitters/comparisons.h"
#include "core/emitters/external_calls.h"
#include "core/emitters/indexed_transfers.h"
#include "core/emitters/inline_math.h"
#include "core/emitters/integer_lanes.h"
#include "core/emitters/logic.h"
#include "core/emitters/lookups.h"
#include "core/emitters/loop_index.h"
#include "core/emitters/matrix_products.h"
#include "core/emitters/rounding.h"
#include "core/emitters/scalar_transfers.h"
#include "core/emitters/value_moves.h"
#include "core/emitters/vector_calls.h"
#include "core/emitters/zero_gates.h"
#include "flatapi/vector_math.h"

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
    // Scalar variables: one double for all lanes at entry v.slot. A value loads as a
    // broadcast and stores from lane 0; an adjoint loads into lane 0 and stores the sum of
    // the lanes.
    void loadScalarValue(int reg, IVar v) {
        if (v.vartype == kAdjointVarType)
            bracketed<emit::LoadScalarValueDVAL, kGated>(QIVO_STAT_LOAD_SCALAR_DVAL, reg, v.slot);
        else bracketed<emit::LoadScalarValueVAL, kGated>(QIVO_STAT_LOAD_SCALAR_VAL, reg, v.slot);
    }
    void saveScalarValue(int reg, IVar v) {
        if (v.vartype == kAdjointVarType) bracketed<emit::SaveScalarValueDVAL>(QIVO_STAT_SAVE_SCALAR_DVAL, reg, v.slot);
        else bracketed<emit::SaveScalarValueVAL>(QIVO_STAT_SAVE_SCALAR_VAL, reg, v.slot);
    }
    void _loadValueVAL(int reg, uint64_t slot) { plain<emit::LoadValueVALY, kGated>(QIVO_STAT_LOAD_VAL, reg, slot); }
    void _loadValueDVAL(int reg, uint64_t slot) { plain<emit::LoadValueDVAL, kGated>(QIVO_STAT_LOAD_DVAL, reg, slot); }
    void _saveValueVAL(int reg, uint64_t slot) { plain<emit::SaveValueVAL>(QIVO_STAT_SAVE_VAL, reg, slot); }
    void _saveValueDVAL(int reg, uint64_t slot) { plain<emit::SaveValueDVAL>(QIVO_STAT_SAVE_DVAL, reg, slot); }
    void _loadScalarValueVAL(int reg, uint64_t entry) {
        plain<emit::LoadScalarValueVAL, kGated>(QIVO_STAT_LOAD_SCALAR_VAL, reg, entry);
    }
    void _loadScalarValueDVAL(int reg, uint64_t entry) {
        plain<emit::LoadScalarValueDVAL, kGated>(QIVO_STAT_LOAD_SCALAR_DVAL, reg, entry);
    }
    void _saveScalarValueVAL(int reg, uint64_t entry) {
        plain<emit::SaveScalarValueVAL>(QIVO_STAT_SAVE_SCALAR_VAL, reg, entry);
    }
    void _saveScalarValueDVAL(int reg, uint64_t entry) {
        plain<emit::SaveScalarValueDVAL>(QIVO_STAT_SAVE_SCALAR_DVAL, reg, entry);
    }
    // Slot of the array-input block.
    void loadArrayValueVAL(int reg, uint64_t slot) {
        plain<emit::LoadArrayValueVAL>(QIVO_STAT_ARRAY_VAL_LOAD, reg, slot);
    }

    // Index forms: slot stride × (loop index) + offset.
    void _loadValueVALIndex(int reg, int64_t stride, int64_t offset) {
        bracketed<emit::LoadValueVALIndex, kGated>(QIVO_STAT_LOAD_VAL_INDEX, reg, stride, offset);
    }
    void _loadValueDVALIndex(int reg, int64_t stride, int64_t offset) {
        bracketed<emit::LoadValueDVALIndex, kGated>(QIVO_STAT_LOAD_DVAL_INDEX, reg, stride, offset);
    }
    void _loadScalarValueVALIndex(int reg, int64_t stride, int64_t offset) {
        bracketed<emit::LoadScalarValueVALIndex, kGated>(QIVO_STAT_LOAD_SCALAR_VAL_INDEX, reg, stride, offset);
    }
    void _loadScalarValueDVALIndex(int reg, int64_t stride, int64_t offset) {
        bracketed<emit::LoadScalarValueDVALIndex, kGated>(QIVO_STAT_LOAD_SCALAR_DVAL_INDEX, reg, stride, offset);
    }
    void saveValueVALIndexLoop(int reg, int64_t stride, int64_t offset) {
        bracketed<emit::SaveValueVALIndex>(QIVO_STAT_SAVE_VAL_INDEX, reg, stride, offset);
    }
    void saveValueDVALIndexLoop(int reg, int64_t stride, int64_t offset) {
        bracketed<emit::SaveValueDVALIndex>(QIVO_STAT_SAVE_DVAL_INDEX, reg, stride, offset);
    }
    void saveScalarValueVALIndexLoop(int reg, int64_t stride, int64_t offset) {
        bracketed<emit::SaveScalarValueVALIndex>(QIVO_STAT_SAVE_SCALAR_VAL_INDEX, reg, stride, offset);
    }
    void saveScalarValueDVALIndexLoop(int reg, int64_t stride, int64_t offset) {
        bracketed<emit::SaveScalarValueDVALIndex>(QIVO_STAT_SAVE_SCALAR_DVAL_INDEX, reg, stride, offset);
    }
    void _saveValueVALIndexLoop(int reg, int64_t stride, int64_t offset) {
        plain<emit::SaveValueVALIndex>(QIVO_STAT_SAVE_VAL_INDEX, reg, stride, offset);
    }
    void _saveValueDVALIndexLoop(int reg, int64_t stride, int64_t offset) {
        plain<emit::SaveValueDVALIndex>(QIVO_STAT_SAVE_DVAL_INDEX, reg, stride, offset);
    }
    void _saveScalarValueVALIndexLoop(int reg, int64_t stride, int64_t offset) {
        plain<emit::SaveScalarValueVALIndex>(QIVO_STAT_SAVE_SCALAR_VAL_INDEX, reg, stride, offset);
    }
    void _saveScalarValueDVALIndexLoop(int reg, int64_t stride, int64_t offset) {
        plain<emit::SaveScalarValueDVALIndex>(QIVO_STAT_SAVE_SCALAR_DVAL_INDEX, reg, stride, offset);
    }

    // ---- Stack area and vector stack ------------------------------------------------------

    void saveValueStack(int reg, uint64_t slot) { plain<emit::SaveValueStack>(QIVO_STAT_SAVE_STACK, reg, slot); }
    void loadValueStack(int reg, uint64_t slot) { plain<emit::LoadValueStack>(QIVO_STAT_LOAD_STACK, reg, slot); }
    void saveValueStackIndex(int reg, int64_t stride, int64_t slot, int64_t /*unused*/) {
        plain<emit::SaveValueStackIndex, kGated>(QIVO_STAT_SAVE_STACK_INDEX, reg, stride, slot);
    }
    void loadValueStackIndex(int reg, int64_t stride, int64_t slot) {
        plain<emit::LoadValueStackIndex, kGated>(QIVO_STAT_LOAD_STACK_INDEX, reg, stride, slot);
    }
    void varStackPush_not_used(int reg) {
        ++this->varStackPushes_;
        plain<emit::OpVarStackPush, kGated>(kNoStat, reg);
    }
    void varStackPop_not_used(int reg) { plain<emit::OpVarStackPop, kGated>(kNoStat, reg); }

    // ---- Constants -----------------------------------------------------------------------
    // The double operands that are not read carry the constant for the caller's bookkeeping.

    void _assign(int reg, uint64_t entry, double /*value*/) {
        plain<emit::AssignCMem>(QIVO_STAT_LOAD_CONST, reg, entry);
    }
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
    // Constant entry stride × (loop index) + offset, and the two-index form.
    void _assignIndex(int reg, int64_t stride, int64_t offset, double /*value*/) {
        plain<emit::AssignCMemIndex>(QIVO_STAT_ASSIGN_INDEX, reg, stride, offset);
    }
    void assignFromCMemIndex(int reg, int64_t stride, int64_t offset, double value) {
        _assignIndex(reg, stride, offset, value);
    }
    void _assignIndex2(int reg, int64_t stride1, int64_t stride2, int64_t offset, double /*value*/) {
        plain<emit::AssignCMemIndex2>(kNoStat, reg, stride1, stride2, offset);
    }
    void assignFromCMemIndex2(int reg, int64_t stride1, int64_t stride2, int64_t offset, double value) {
        _assignIndex2(reg, stride1, stride2, offset, value);
    }
    // out = x
    void assign(int out, int x) { plain<emit::Assign>(QIVO_STAT_ASSIGN_REG, out, x); }
    void assignZero(int reg) { bracketed<emit::AssignZero>(QIVO_STAT_ASSIGN_ZERO, reg); }

    // ---- Arithmetic, logic, comparison and rounding -----------------------------------------
    // Register operands in the emitters' order: sources first, result last; an
    // accumulating operation names its accumulator first.

    void add(int a, int b, int out) { plain<emit::Add, kGated>(QIVO_STAT_ADD, a, b, out); }
    void sub(int a, int b, int out) { plain<emit::Sub>(QIVO_STAT_SUB, a, b, out); }
    void mult(int a, int b, int out) { plain<emit::Mult>(QIVO_STAT_MULT, a, b, out); }
    void div(int a, int b, int out) { plain<emit::Div>(QIVO_STAT_DIV, a, b, out); }
    void oneover(int x, int out) { plain<emit::OneOver>(QIVO_STAT_ONE_OVER, x, out); }
    void minus(int x, int out) { plain<emit::Minus>(QIVO_STAT_MINUS, x, out); }
    void sqrt(int x, int out) { plain<emit::Sqrt>(QIVO_STAT_SQRT, x, out); }
    void floor(int x, int out) { plain<emit::Floor>(QIVO_STAT_FLOOR, x, out); }
    void ceil(int x, int out) { plain<emit::Ceil>(QIVO_STAT_CEIL, x, out); }
    void trunc(int x, int out) { plain<emit::Trunc>(QIVO_STAT_TRUNC, x, out); }
    void addAssign(int acc, int a) { plain<emit::AddAssign>(QIVO_STAT_ADD_ASSIGN, acc, a); }
    void subAssign(int acc, int a) { plain<emit::SubAssign>(QIVO_STAT_SUB_ASSIGN, acc, a); }
    // acc += a × b and acc −= a × b, each rounded once.
    void multAddAssign231(int acc, int a, int b) {
        plain<emit::MultAddAssign231>(QIVO_STAT_MULTADD_ASSIGN231, acc, a, b);
    }
    void nMultAddAssign231(int acc, int a, int b) {
        plain<emit::NMultAddAssign231>(QIVO_STAT_NMULTADD_ASSIGN231, acc, a, b);
    }
    // The same updates, adding 0 in the lanes where the adjoint g is zero even where the
    // factor f is infinite or NaN (zero_gates.h); counted as the plain updates.
    void gatedMultAddAssign231(int acc, int f, int g) {
        plain<emit::GatedMultAddAssign231>(QIVO_STAT_MULTADD_ASSIGN231, acc, f, g);
    }
    void gatedNMultAddAssign231(int acc, int f, int g) {
        plain<emit::GatedNMultAddAssign231>(QIVO_STAT_NMULTADD_ASSIGN231, acc, f, g);
    }
    // accA += fA·g, then accB += fB·g, under one gate: a product's rule for both of its
    // operands; counted as the two updates.
    void gatedProductRule(int accA, int fA, int accB, int fB, int g) {
        count(QIVO_STAT_MULTADD_ASSIGN231);
        plain<emit::GatedProductRule>(QIVO_STAT_MULTADD_ASSIGN231, accA, fA, accB, fB, g);
    }
    // out = (a·t)·t: with t = 1/b a quotient's factor a/b² for its divisor; counted as
    // its two products.
    void quotientFactor(int a, int t, int out) {
        count(QIVO_STAT_MULT);
        plain<emit::QuotientFactor>(QIVO_STAT_MULT, a, t, out);
    }
    // After t = 1/b: accA += t·g; t = (a·t)·t; accB -= t·g, both updates under one gate:
    // a quotient's rule for both of its operands; counted as its four operations.
    void gatedQuotientRule(int accA, int accB, int a, int t, int g) {
        count(QIVO_STAT_MULTADD_ASSIGN231);
        count(QIVO_STAT_MULT);
        count(QIVO_STAT_MULT);
        plain<emit::GatedQuotientRule>(QIVO_STAT_NMULTADD_ASSIGN231, accA, accB, a, t, g);
    }
    // x = 0 in the lanes where g is zero; counted as an and.
    void clearWhereZero(int x, int g) { plain<emit::ClearWhereZero>(QIVO_STAT_AND, x, g); }
    void boolAnd(int a, int b, int out) { plain<emit::BoolAnd>(QIVO_STAT_AND, a, b, out); }
    void boolOr(int a, int b, int out) { plain<emit::BoolOr>(QIVO_STAT_OR, a, b, out); }
    void boolXor(int a, int b, int out) { plain<emit::BoolXor>(QIVO_STAT_XOR, a, b, out); }
    void intAdd(int a, int b, int out) { plain<emit::IntAdd>(QIVO_STAT_INT_ADD, a, b, out); }
    void intSub(int a, int b, int out) { plain<emit::IntSub>(QIVO_STAT_INT_SUB, a, b, out); }
    void intMult(int a, int b, int out) { plain<emit::IntMult>(QIVO_STAT_INT_MULT, a, b, out); }
    void intCmpGreater(int a, int b, int out) { plain<emit::IntCmpGreater>(QIVO_STAT_CMP_GREATER, a, b, out); }
    void intCmpEqual(int a, int b, int out) { plain<emit::IntCmpEqual>(QIVO_STAT_CMP_EQUAL, a, b, out); }
    // out = (a pred b) per lane, pred a vcmppd predicate.
    void cmp(int a, int b, int out, int pred) { plain<emit::Cmp>(QIVO_STAT_CMP, a, b, out, pred); }
    // out = mask ? a : b per lane.
    void ifCond(int mask, int a, int b, int out) { plain<emit::IfCond>(QIVO_STAT_IF_COND, mask, a, b, out); }
    // acc += v where the mask is set (ifAddAssign) or clear (ifNotAddAssign).
    void ifAddAssign(int mask, int acc, int v) { plain<emit::IfAddAssign>(QIVO_STAT_IF_ADD_ASSIGN, mask, acc, v); }
    void ifNotAddAssign(int mask, int acc, int v) {
        plain<emit::IfNotAddAssign>(QIVO_STAT_IF_NOT_ADD_ASSIGN, mask, acc, v);
    }
    void double2int(int x, int out) { plain<emit::Double2Int>(QIVO_STAT_DOUBLE2INT, x, out); }

    // ---- Loop index registers -------------------------------------------------------------

    void firstPulse(int64_t start) { plain<emit::FirstPulse>(QIVO_STAT_FIRST_PULSE, start); }
    void firstPulse2(int64_t start) { plain<emit::First2Pulse>(kNoStat, start); }
    void loopPulse(int64_t step, int64_t /*unused*/) { plain<emit::LoopPulse>(QIVO_STAT_LOOP_PULSE, step); }

    // ---- Inline math ----------------------------------------------------------------------
    // Sequences without a call; see inline_math.h for their register rules.

    void exp2(int x, int out) { plain<emit::Exp2>(QIVO_STAT_EXP2, x, out); }
    void log2(int x, int out) { plain<emit::Log2>(QIVO_STAT_LOG2, x, out); }
    // out = Φ(x), aux = φ(x)
    void cdfnorm(int x, int out, int aux) { plain<emit::CDFNorm>(QIVO_STAT_CDF, x, out, aux); }

    // ---- Calls -----------------------------------------------------------------------------
    // The named math functions call the exported vector function of that name; the `_code`
    // forms write the same call without counting it. Those functions compute 4 lanes, so
    // an 8-lane writer refuses them (std::domain_error) rather than leave lanes 4 to 7 zero.

#define QIVO_UNARY_MATH_OPERATION(f)                                          \
    void f(int x, int out) { unaryMath(&CQIV_mm256_##f##_pd, QIVO_STAT_MATH_##f, x, out); } \
    void f##_code(int x, int out) { unaryMath(&CQIV_mm256_##f##_pd, kNoStat, x, out); }
#define QIVO_BINARY_MATH_OPERATION(f)                                                                  \
    void f(int a, int b, int out) { binaryMath(&CQIV_mm256_##f##_pd, QIVO_STAT_MATH_##f, a, b, out); } \
    void f##_code(int a, int b, int out) { binaryMath(&CQIV_mm256_##f##_pd, kNoStat, a, b, out); }
    QIVO_UNARY_MATH_OPERATION(exp)
    QIVO_UNARY_MATH_OPERATION(sin)
    QIVO_UNARY_MATH_OPERATION(cos)
    QIVO_UNARY_MATH_OPERATION(acos)
    QIVO_UNARY_MATH_OPERATION(acosh)
    QIVO_UNARY_MATH_OPERATION(asin)
    QIVO_UNARY_MATH_OPERATION(asinh)
    QIVO_UNARY_MATH_OPERATION(atan)
    QIVO_UNARY_MATH_OPERATION(atanh)
    QIVO_UNARY_MATH_OPERATION(cbrt)
    QIVO_UNARY_MATH_OPERATION(cosh)
    QIVO_UNARY_MATH_OPERATION(erf)
    QIVO_UNARY_MATH_OPERATION(erfc)
    QIVO_UNARY_MATH_OPERATION(expm1)
    QIVO_UNARY_MATH_OPERATION(log)
    QIVO_UNARY_MATH_OPERATION(log10)
    QIVO_UNARY_MATH_OPERATION(log1p)
    QIVO_UNARY_MATH_OPERATION(nearbyint)
    QIVO_UNARY_MATH_OPERATION(rint)
    QIVO_UNARY_MATH_OPERATION(round)
    QIVO_UNARY_MATH_OPERATION(sinh)
    QIVO_UNARY_MATH_OPERATION(tan)
    QIVO_UNARY_MATH_OPERATION(tanh)
    QIVO_BINARY_MATH_OPERATION(pow)
    QIVO_BINARY_MATH_OPERATION(atan2)
    QIVO_BINARY_MATH_OPERATION(fmod)
#undef QIVO_UNARY_MATH_OPERATION
#undef QIVO_BINARY_MATH_OPERATION

    // out = g(x) for a caller-given vector function at address g, which takes and gives 4
    // lanes: an 8-lane kernel would get zeros in lanes 4 to 7, so it is refused there.
    void funcCall1Arg(uint64_t g, int x, int out, const char* /*name*/) {
        checkFourLanes("Calls of a caller's vector function");
        plain<emit::UnaryDFunc>(QIVO_STAT_UNARY_FUNC, g, x, out);
    }

    // A call of callback(object, values, adjoints), with object and callback read from the
    // constant-memory entries given; every vector register is scratch across it.
    void extFuncLinux(uint64_t objectEntry, uint64_t callbackEntry) {
        plain<emit::ExtFuncLinux>(QIVO_STAT_EXT_FUNC, objectEntry, callbackEntry);
    }
    void extFuncWin(uint64_t objectEntry, uint64_t callbackEntry) {
        plain<emit::ExtFuncWin>(QIVO_STAT_EXT_FUNC, objectEntry, callbackEntry);
    }

    // ---- Matrix-vector products ---------------------------------------------------------
    // A whole product loop (forward) or its adjoint loop over n groups of `rows` rows: a0
    // the position of the first matrix entry, a1 the first entry of the vector offset
    // table, a2 the columns, a3 the slot of the first result (matrix_products.h).

    void scalarMatAvxVecProd(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, int n, int rows) {
        plain<emit::ScalarMatAvxVecProd, kGated>(QIVO_STAT_SMAT_VEC_PROD, a0, a1, a2, a3, n, rows);
    }
    void scalarMatAvxVecProdAdj(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, int n, int rows) {
        plain<emit::OpScalarMatAvxVecProdAdj, kGated>(QIVO_STAT_SMAT_VEC_PROD_ADJ, a0, a1, a2, a3, n, rows);
    }

    // ---- Table look-ups and search ----------------------------------------------------------
    // The tables are laid out in constant memory by the recorders: entry base + j holds
    // element j (a double, or the position in doubles of an active element's slot). Index
    // lanes are first clamped to [0, size − 1] into vector register 0, so that no lane
    // reads or writes outside its table whatever the kernel's inputs; size is at least 1.

    // out lane i = constant entry base + (idx lane i).
    void lookupByIndxFromCMem(uint64_t base, int size, int idx, int out) {
        count(QIVO_STAT_LOOKUP_INDEX_FROM_CMEM);
        clampedIndexThen<emit::LookUpByIndxFromCMem>(size, idx, base, kClampedIndex, out);
    }
    // out lane i = lane i of the active element selected by idx lane i.
    void lookupByIndx(uint64_t base, int size, int idx, int out) {
        count(QIVO_STAT_LOOKUP_INDEX);
        clampedIndexThen<emit::LookUpByIndx>(size, idx, base, kClampedIndex, out);
    }
    // Adjoint lane i of the element selected by idx lane i += v lane i.
    void addAssignByIndx(uint64_t base, int size, int idx, int v) {
        count(QIVO_STAT_ADD_ASSIGN_INDEX);
        clampedIndexThen<emit::AddAssignByIndx>(size, idx, base, kClampedIndex, v);
    }
    // out lane i = position of the first of `size` − 1 sorted values from entry t of the
    // constant memory c that is not less than x lane i (the entry after them is the
    // search's end mark). The pair of entry numbers t, t + size − 1 is appended to c for
    // the search to read. An empty range (size below 1) gives 0.
    void lowerBound(std::vector<uint64_t>& c, uint64_t t, int size, int x, int out, int t0, int t1, int t2, int t3) {
        count(QIVO_STAT_LOWER_BOUND);
        c.push_back(t);
        c.push_back(t + uint64_t(int64_t(size) - 1));
        if (size < 1) {
            // No halving step would end: the loop instruction runs its body before it tests.
            assignZero(out);
            return;
        }
        if (!writes<kGated>()) return;
        // The smallest n with 2^n >= 2 × size.
        const int steps = std::bit_width(2 * uint64_t(size) - 1);
        this->template write<emit::LowerBound>(8 * (c.size() - 2), steps, x, out, t0, t1, t2, t3);
    }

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
        this->template writeBracketed<E>(writes<Marks>(), reg, operands...);
    }
    // Vector register 0: where ClampIndex leaves the clamped index lanes.
    static constexpr int kClampedIndex = 0;
    // The clamp of idx's lanes to [0, size − 1], then emitter E on the clamped lanes, in
    // this run order whichever way the writer writes.
    template <template <bool, bool> class E, class... A>
    void clampedIndexThen(int size, int idx, A... operands) {
        if (size < 1) throw std::invalid_argument("QIVO:A table look-up needs at least one element");
        if constexpr (Forward) {
            this->template write<emit::ClampIndex>(size, idx);
            this->template write<E>(operands...);
        } else {
            this->template write<E>(operands...);
            this->template write<emit::ClampIndex>(size, idx);
        }
    }
    // Calls of the exported 4-lane math functions. `own` is the function's counter, or
    // kNoStat for the `_code` forms, which count nothing.
    void unaryMath(__m256d (*fn)(__m256d), OpStat own, int x, int out) {
        checkFourLanes("Vector math functions");
        if (own != kNoStat) {
            count(QIVO_STAT_UNARY_MATH);
            count(own);
        }
        this->template write<emit::UnaryDFunc>(reinterpret_cast<uint64_t>(fn), x, out);
    }
    void binaryMath(__m256d (*fn)(__m256d, __m256d), OpStat own, int a, int b, int out) {
        checkFourLanes("Vector math functions");
        if (own != kNoStat) {
            count(QIVO_STAT_BINARY_MATH);
            count(own);
            count(QIVO_STAT_BINARY_FUNC);
        }
        this->template write<emit::BinaryDFunc>(reinterpret_cast<uint64_t>(fn), a, b, out);
    }
    // Refuses a call of a 4-lane function in an 8-lane writer; `what` names the calls.
    void checkFourLanes(const char* what) const {
        if (this->avx512_) throw std::domain_error(std::string("QIVO:") + what + " are available for 4 lanes only");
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
