// Recording of matrix-vector products: result = M · x as one product loop in each kernel
// (matrix_products.h of the emitters) wherever the loops' assumptions hold, else element
// by element.
//
// The loops read and write the work arrays directly, so before they run every operand's
// value must be in its slot: the forward registers are flushed, and operands whose values
// live elsewhere (constants, array inputs) are made random first, which stores them. The
// operands' slots are then read outside the allocators' view: their stores and loads are
// never patched away (allowPatch = 0), and their values are kept for the adjoint kernel
// (pendingStackSave), which reads them from the slots as well.
#include <iostream>
#include <vector>

#include "core/recording/flat_api_guard.h"
#include "core/recording/recorder_steps.h"
#include "core/recording/recording_context.h"
#include "core/recording/variable_lifecycle.h"
#include "qivo.h"

namespace qivo {
namespace {

constexpr const char* kName = "CQIV_MatrixVectorProduct";
// Rows per group of the product loops, with any lane count.
constexpr uint64_t kGroupRows = 4;

// Position of entry (j, k) from entry (0, 0): blocks of w rows, column by column.
uint64_t blockPosition(uint64_t j, uint64_t k, uint64_t cols, uint64_t w) {
    return (j - j % w) * cols + w * k + j % w;
}

// The variable of an operand address (a new passive one if unbound), with a slot.
uint64_t operandWithSlot(RecordingContext& c, const double* address) {
    VarInfo& v = c.getVar<double, false, false>(address, false, 0);
    c.state.varAddress(v);
    return c.indexOf(v);
}

// Whether the product loops can run on these operands in a recording of w lanes: every
// matrix entry a scalar variable at its block position, every vector element a vector
// variable. Only the first mismatch is looked for.
bool loopsFit(const QIVOState& s, const std::vector<uint64_t>& entries, const std::vector<uint64_t>& elements,
              uint64_t rows, uint64_t cols, uint64_t w) {
    if (rows) {
        const uint64_t l = s.vars[entries[0]].address;
        for (uint64_t j = 0; j < rows; ++j) {
            for (uint64_t k = 0; k < cols; ++k) {
                const VarInfo& e = s.vars[entries[j * cols + k]];
                if (!e.isScalar || e.address != l + blockPosition(j, k, cols, w)) return false;
            }
        }
    }
    for (uint64_t x : elements)
        if (s.vars[x].isScalar) return false;
    return true;
}

// Binds result + i to variable z[i] for every row, ending whatever each address named
// before. Done after the product's code, so that an operand named by a result address
// dies after the product has read it.
void bindResults(RecordingContext& c, const double* result, const std::vector<uint64_t>& z) {
    for (std::size_t i = 0; i < z.size(); ++i) {
        c.checkCodeBlocks();
        recordIntoResult<VarV>(c, result + i, [&] { return z[i]; });
    }
}

// cols = 0: every result is the empty sum, 0 in every lane whatever the caller's plain
// values say (they would be taken for the value of a constant).
void recordZeroResults(RecordingContext& c, const double* result, uint64_t rows) {
    std::vector<uint64_t> z(rows);
    for (uint64_t& i : z) {
        c.checkCodeBlocks();
        i = c.getNextVarIndex<false, false>(false, 0);
        VarInfo& v = c.state.vars[i];
        v.value = 0.0;
        v.isRandom = 1;
        c.forwardCalc.writer.assignZero(c.forwardCalc.reg<VarV, false, true>(v, v, v));
    }
    bindResults(c, result, z);
}

// Row by row as sums of products, for operands the loops cannot serve. The partial
// sums and products end as soon as they are used.
void recordElementWise(RecordingContext& c, const std::vector<uint64_t>& entries,
                       const std::vector<uint64_t>& elements, const double* result, uint64_t rows, uint64_t cols) {
    std::vector<uint64_t> sums(rows);
    for (uint64_t j = 0; j < rows; ++j) {
        uint64_t sum = 0;
        for (uint64_t k = 0; k < cols; ++k) {
            const uint64_t p = CQIV_aVarMult(entries[j * cols + k], elements[k], false, false);
            if (k == 0) {
                sum = p;
                continue;
            }
            const uint64_t t = CQIV_aVarAdd(sum, p, false, false);
            CQIV_aVarDestructor(p);
            CQIV_aVarDestructor(sum);
            sum = t;
        }
        if (c.failed) return;
        sums[j] = sum;
    }
    bindResults(c, result, sums);
}

// The product loops: the operands prepared, the results created on consecutive fresh
// slots, then both kernels' product code.
void recordLoops(RecordingContext& c, const std::vector<uint64_t>& entries, const std::vector<uint64_t>& elements,
                 const double* result, uint64_t rows, uint64_t cols) {
    QIVOState& s = c.state;
    IForwardCalc& f = c.forwardCalc;
    const uint64_t w = uint64_t(s.width);
    // Values in the slots by the flush below.
    for (uint64_t x : elements) {
        c.checkCodeBlocks();
        makeRandom<VarV>(c, s.vars[x]);
    }
    for (uint64_t e : entries) {
        c.checkCodeBlocks();
        makeRandom<VarV>(c, s.vars[e]);
    }
    // The vector offset table: byte offsets of the elements' slots.
    const uint64_t table = s.constants.values.size();
    for (uint64_t x : elements) s.constants.append(s.vars[x].address * w * 8);

    const uint64_t groups = rows / kGroupRows, rest = rows % kGroupRows;
    const uint64_t l = rows ? s.vars[entries[0]].address : 0;
    // The loops read whole column blocks of four, also of a last group of fewer rows:
    // the work array must reach the end of that block.
    const uint64_t end = l + (groups + (rest != 0)) * kGroupRows * cols;
    if (rows && end > s.nextFreeAddress) s.nextFreeAddress = (end + w - 1) / w * w;

    std::vector<uint64_t> results(rows);
    const uint64_t first = c.reserveContinuousAddressSpace(false, rows);
    for (uint64_t i = 0; i < rows; ++i) {
        results[i] = c.getNextVarIndex<true, true>(false, first + i);
        VarInfo& z = s.vars[results[i]];
        z.value = result[i];
        z.allowPatch = 0;
        z.isRandom = 1;
        z.isDiff = 1;
    }
    for (uint64_t i : entries) {
        VarInfo& e = s.vars[i];
        e.allowPatch = 0;
        e.pendingStackSave = 1;
        f.readsSlot(e);
    }
    for (uint64_t i : elements) {
        VarInfo& x = s.vars[i];
        x.allowPatch = 0;
        x.pendingStackSave = 1;
        f.readsSlot(x);
    }

    // Both kernels' product code goes into the current pair of blocks.
    c.checkCodeBlocks();
    f.saveRegisters(0);
    const uint64_t restEntry = l + groups * kGroupRows * cols;
    const uint64_t restSlot = first + groups * kGroupRows;
    if (groups) f.writer.scalarMatAvxVecProd(l, table, cols, first, int(groups), int(kGroupRows));
    if (rest) f.writer.scalarMatAvxVecProd(restEntry, table, cols, restSlot, 1, int(rest));
    IReverseCalc& r = c.reverseCalc;
    r.loadRegisters(0);
    if (groups) r.writer.scalarMatAvxVecProdAdj(l, table, cols, first, int(groups), int(kGroupRows));
    if (rest) r.writer.scalarMatAvxVecProdAdj(restEntry, table, cols, restSlot, 1, int(rest));

    bindResults(c, result, results);
}

void recordProduct(const double* matrix, const double* vector, const double* result, uint64_t rows, uint64_t cols) {
    RecordingContext* c = recordingContext();
    if (!c) return;
    QIVOState& s = c->state;
    s.reportUseIR(kName);
    c->checkCodeBlocks();
    if (cols == 0) {
        // An empty product still leaves no value in a register across it.
        if (rows == 0) {
            c->forwardCalc.saveRegisters(0);
            c->reverseCalc.loadRegisters(0);
        }
        recordZeroResults(*c, result, rows);
        return;
    }
    // Operands in row-major order, then the vector; the pointers are not read beyond
    // what rows and cols cover.
    std::vector<uint64_t> entries(rows * cols), elements(cols);
    for (uint64_t i = 0; i < rows * cols; ++i) entries[i] = operandWithSlot(*c, matrix + i);
    for (uint64_t k = 0; k < cols; ++k) elements[k] = operandWithSlot(*c, vector + k);

    const uint64_t w = uint64_t(s.width);
    if (!loopsFit(s, entries, elements, rows, cols, w)) {
        std::cout << "Incorrect mat/vec layout for efficient multiplication" << std::endl;
        recordElementWise(*c, entries, elements, result, rows, cols);
        return;
    }
    // The loops have 4-lane forms only; their group count is a 32-bit operand.
    if (w != 4 || rows / kGroupRows > uint64_t(INT32_MAX)) {
        recordElementWise(*c, entries, elements, result, rows, cols);
        return;
    }
    recordLoops(*c, entries, elements, result, rows, cols);
}

}  // namespace
}  // namespace qivo

QIVO_API void CQIV_MatrixVectorProduct(const double* matrix, const double* vector, const double* result,
                                       uint64_t rows, uint64_t cols) {
    qivo::guarded("CQIV_MatrixVectorProduct", [&] { qivo::recordProduct(matrix, vector, result, rows, cols); });
}
