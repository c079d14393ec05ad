// The lower bound of an active double in a table with random entries, searched at kernel
// time by an external function: the table's entries are only known per lane, so neither
// a constant table nor a bisection can serve. Results are integers and carry no adjoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "external_function.h"
#include "idouble.h"
#include "iint.h"
#include "qivo.h"
#include "qivo_handles.h"

namespace qivo {

// The position of the first of n values (assumed sorted ascending, value i being at(i))
// that is not less than x, by bisection: from 0 to n; NaN gives 0.
template <class At>
int64_t plainLowerBound(std::size_t n, At at, double x) {
    std::size_t first = 0, length = n;
    while (length > 0) {
        const std::size_t half = length / 2;
        if (x > at(first + half)) {
            first += half + 1;
            length -= half + 1;
        } else {
            length = half;
        }
    }
    return int64_t(first);
}

// Work-array slots that an external function reads (a double) or writes (an integer).
struct ExtVarIndex {
    QIVOArgument index;
};
struct ExtIntVarIndex {
    QIVOArgument index;
};

class RandomLowerBoundLinearSearch : public ConstStateExtFunc {
public:
    // An object read from a kernel archive, which fills its slots.
    RandomLowerBoundLinearSearch() = default;

    // Makes the value, every table entry and the result random variables with slots of
    // their own (the result kept for the adjoint pass), and gives the result its plain
    // value: the bisection over the entries' plain values. Records no call itself.
    RandomLowerBoundLinearSearch(iint& result, const std::vector<idouble>& entries, const idouble& x) {
        CQIV_iVarForceVariable(x.cell());
        value.index.slot = CQIV_iVarIndex(x.cell());
        CQIV_iIntVarForceVariable(result.cell());
        CQIV_iIntVarSaveToStack(result.cell());
        this->result.index.slot = CQIV_iVarIndex(result.cellAsDouble());
        result.setValue(plainLowerBound(entries.size(), [&](std::size_t i) { return entries[i].value(); }, x.value()));
        table.reserve(entries.size());
        for (const idouble& e : entries) {
            CQIV_iVarForceVariable(e.cell());
            table.push_back({{CQIV_iVarIndex(e.cell())}});
        }
    }

    // Per lane, the first position whose entry is greater than or equal to the value (an
    // ordered comparison: NaN on either side never is), else the number of entries. A
    // linear search, which assumes no order of the entries.
    template <int Lanes>
    void forward(double* values) const {
        const double* x = values + std::size_t(Lanes) * value.index.slot;
        int64_t r[Lanes];
        for (int64_t& p : r) p = int64_t(table.size());
        for (std::size_t i = table.size(); i-- > 0;) {
            const double* e = values + std::size_t(Lanes) * table[i].index.slot;
            for (int l = 0; l < Lanes; ++l)
                if (e[l] >= x[l]) r[l] = int64_t(i);
        }
        std::memcpy(values + std::size_t(Lanes) * result.index.slot, r, sizeof r);
    }
    // The result has no adjoint.
    template <int Lanes>
    void reverse(double*, double*) const {}

    ExtVarIndex value;
    ExtIntVarIndex result;
    std::vector<ExtVarIndex> table;
};

}  // namespace qivo
