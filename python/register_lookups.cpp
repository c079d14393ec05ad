// lower_bound and get: the position of an active double in a sorted table, and the table
// element that an active integer selects. While the thread records, both are recorded so
// that the kernels recompute them per lane: a table of plain values is searched by
// generated code, one with random entries by an external function, and a look-up passes
// its result's adjoint to the selected element.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "python/active_double.h"
#include "python/active_integer.h"
#include "python/registrations.h"
#include "random_lower_bound.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

// The table's elements are handed to the recording as one array of cells.
static_assert(sizeof(idouble) == sizeof(double), "an idouble is its cell");

// result = the position of x among the sorted plain values of table, recorded as a search
// of a constant table (a passive position when x is passive).
void activeLowerBound(iint& result, const std::vector<double>& table, const idouble& x) {
    if (recordingHere()) {
        CQIV_iIntVarConstructor(result.cell());
        CQIV_iIntLowerBound(table.data(), 1, int64_t(table.size()), x.cell(), result.cell());
    }
    result.setValue(plainLowerBound(table.size(), [&](std::size_t i) { return table[i]; }, x.value()));
}

// result = the position of x among the entries of table: searched by an external function
// when an entry is random, as a constant table when only x is, else a plain position.
void recordedLowerBound(const std::vector<idouble>& table, const idouble& x, iint& result) {
    if (QIVO_idouble_is_recording) {
        for (const idouble& e : table) {
            if (!CQIV_iVarIsRandom(e.cell())) continue;
            if (recordingHere()) CQIV_iIntVarConstructor(result.cell());
            addConstStateExtFunction(std::make_shared<RandomLowerBoundLinearSearch>(result, table, x));
            return;
        }
        if (CQIV_iVarIsRandom(x.cell())) {
            std::vector<double> plain;
            plain.reserve(table.size());
            for (const idouble& e : table) plain.push_back(e.value());
            activeLowerBound(result, plain, x);
            return;
        }
    }
    result.setValue(plainLowerBound(table.size(), [&](std::size_t i) { return table[i].value(); }, x.value()));
}

std::unique_ptr<iint> lowerBoundOfFloats(const std::vector<double>& table, const idouble& x) {
    iint r;
    activeLowerBound(r, table, x);
    return handOver(r);
}

std::unique_ptr<iint> lowerBound(const std::vector<idouble>& table, const idouble& x) {
    iint r;
    recordedLowerBound(table, x, r);
    return handOver(r);
}

// One result per value, in order; a table with a random entry gets one external function
// per value.
std::vector<std::unique_ptr<iint>> lowerBoundEach(const std::vector<idouble>& table, const std::vector<idouble>& xs) {
    std::vector<std::unique_ptr<iint>> out;
    out.reserve(xs.size());
    for (const idouble& x : xs) {
        iint r;
        recordedLowerBound(table, x, r);
        out.push_back(handOver(r));
    }
    return out;
}

// table[index]: an index outside the table is refused, so nothing outside it is read; the
// kernels' lanes of a random index are kept inside the table by the recording.
std::unique_ptr<idouble> get(const std::vector<idouble>& table, const iint& index) {
    const int64_t n = int64_t(table.size()), k = index.value();
    if (k < 0 || k >= n)
        throw py::index_error("get: index " + std::to_string(k) + " is outside a table of " + std::to_string(n) +
                              (n == 1 ? " element" : " elements"));
    idouble r(0.0);
    if (recordingHere()) CQIV_iIntArrayGet(table.data()->cell(), 1, n, index.cell(), r.cell());
    r.setValue(table[std::size_t(k)].value());
    return cast_idouble(r);
}

}  // namespace

// The three lower_bound overloads in the order they are tried, then get.
void registerLookups(py::module_& m) {
    m.def("lower_bound", &lowerBoundOfFloats);
    m.def("lower_bound", &lowerBound);
    m.def("lower_bound", &lowerBoundEach);
    m.def("get", &get);
}

}  // namespace qivo::python
