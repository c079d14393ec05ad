// Recording of array look-ups by an active integer and of the lower-bound search of an
// active double in a sorted table. Both read a table that the recording places in
// constant memory once per distinct contents (`constTables`), so a loop that looks up the
// same array many times adds one table.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "core/recording/flat_api_guard.h"
#include "core/recording/recorder_steps.h"
#include "core/recording/recording_context.h"
#include "core/recording/variable_lifecycle.h"
#include "qivo.h"

namespace qivo {
namespace {

// A hash of a table's count and first `count` entries (bits(j) the bits of entry j).
// Tables that either test of findTable finds equal share it: -0.0 counts as 0.0, which
// it equals as a number, and NaN equals nothing.
template <class Bits>
uint64_t tableHash(uint64_t count, Bits bits) {
    constexpr uint64_t kMinusZero = uint64_t(1) << 63;
    uint64_t h = count * 0x9E3779B97F4A7C15ull;
    for (uint64_t j = 0; j < count; ++j) {
        const uint64_t b = bits(j);
        h = (h ^ (b == kMinusZero ? 0 : b)) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    return h;
}

// How entries match: the doubles of a search as numbers (NaN never, 0.0 and -0.0 each
// other), which find the same positions; the entries of a look-up, which returns them
// (values, integers or slot positions), by their bits.
enum class Match { AsNumbers, ByBits };

// The first (or, with Last, the last) table of `count` entries that match bits(j), the
// bits of entry j searched for; -1 when there is none. Only the tables of their hash are
// compared, in order of placement, so the search finds what a look through every table
// would.
template <bool Last, Match match, class Bits>
int64_t findTable(const QIVOState& s, uint64_t count, Bits bits) {
    const auto candidates = s.constTablesByHash.find(tableHash(count, bits));
    if (candidates == s.constTablesByHash.end()) return -1;
    const auto same = [&](uint64_t entry, uint64_t j) {
        if constexpr (match == Match::AsNumbers) return std::bit_cast<double>(entry) == std::bit_cast<double>(bits(j));
        else return entry == bits(j);
    };
    int64_t found = -1;
    for (const uint32_t k : candidates->second) {
        const ConstTable& t = s.constTables[k];
        if (uint64_t(t.count) != count) continue;
        uint64_t j = 0;
        while (j < count && same(s.constants.values[uint64_t(t.offset) + j], j)) ++j;
        if (j < count) continue;
        found = t.offset;
        if constexpr (!Last) break;
    }
    return found;
}

// Appends `entries` to constant memory as a new table of `count` elements; its offset.
int64_t appendTable(QIVOState& s, const std::vector<uint64_t>& entries, uint64_t count) {
    std::vector<uint64_t>& values = s.constants.values;
    const uint64_t offset = values.size();
    // Table records hold 32-bit offsets and counts.
    if (offset + entries.size() > uint64_t(std::numeric_limits<int32_t>::max()) ||
        count > uint64_t(std::numeric_limits<int32_t>::max()))
        throw std::length_error("QIVO:Constant tables beyond 2^31 entries are not supported");
    values.insert(values.end(), entries.begin(), entries.end());
    s.constTables.push_back({int32_t(offset), int32_t(count)});
    s.constTablesByHash[tableHash(count, [&](uint64_t j) { return entries[j]; })].push_back(
        uint32_t(s.constTables.size() - 1));
    return int64_t(offset);
}

// The lower bound of x among n sorted doubles at table (stride in elements), as the
// standard library's: the first position whose element is not less than x; NaN gives 0.
int64_t plainLowerBound(const double* table, int64_t stride, int64_t n, double x) {
    int64_t first = 0, length = n;
    while (length > 0) {
        const int64_t half = length / 2;
        if (x > table[(first + half) * stride]) {
            first += half + 1;
            length -= half + 1;
        } else {
            length = half;
        }
    }
    return first;
}

// A new integer variable: the lower-bound position of variable iv among the n sorted
// doubles at table.
uint64_t recordLowerBound(RecordingContext& c, const double* table, int64_t stride, int64_t n, uint64_t iv) {
    if (n < 0) throw std::invalid_argument("QIVO:A lower-bound search needs a count of at least 0");
    const uint64_t ir = newResult(c);
    QIVOState& s = c.state;
    VarInfo& v = s.vars[iv];
    VarInfo& r = s.vars[ir];
    r.isRandom = v.isRandom;
    r.value = std::bit_cast<double>(plainLowerBound(table, stride, n, v.value));
    if (!r.isRandom) return ir;

    const auto element = [&](uint64_t j) { return table[int64_t(j) * stride]; };
    int64_t offset =
        findTable<true, Match::AsNumbers>(s, uint64_t(n), [&](uint64_t j) { return std::bit_cast<uint64_t>(element(j)); });
    if (offset < 0) {
        std::vector<uint64_t> entries(uint64_t(n) + 1);
        for (uint64_t j = 0; j < uint64_t(n); ++j) entries[j] = std::bit_cast<uint64_t>(element(j));
        // The end mark after the values: the last value before it plus 1.
        const double last = n ? element(uint64_t(n) - 1) : std::bit_cast<double>(s.constants.values.back());
        entries.back() = std::bit_cast<uint64_t>(last + 1.0);
        offset = appendTable(s, entries, uint64_t(n));
    }
    c.forwardCalc.lowerBound(s.constants.values, uint64_t(offset), int(n + 1), s.vars[iv], s.vars[ir]);
    return ir;
}

// The variable of element i of a caller's array.
uint64_t elementIndex(RecordingContext& c, const double* base, int64_t stride, int64_t i) {
    return operandIndex(c, base + i * stride);
}

// result = the element chosen by random index ii from the passive elements (a table of
// their values), by the forward kernel; no adjoint.
uint64_t recordConstantLookUp(RecordingContext& c, const std::vector<uint64_t>& elements, uint64_t ii, double plain) {
    QIVOState& s = c.state;
    const uint64_t n = elements.size();
    int64_t offset = findTable<false, Match::ByBits>(
        s, n, [&](uint64_t j) { return std::bit_cast<uint64_t>(s.vars[elements[j]].value); });
    if (offset < 0) {
        std::vector<uint64_t> entries(n);
        for (uint64_t j = 0; j < n; ++j) entries[j] = std::bit_cast<uint64_t>(s.vars[elements[j]].value);
        offset = appendTable(s, entries, n);
    }
    const uint64_t iz = newResult(c);
    VarInfo& index = s.vars[ii];
    VarInfo& z = s.vars[iz];
    z.value = plain;
    z.isRandom = 1;
    IForwardCalc& f = c.forwardCalc;
    const int ri = f.reg<VarI, true, false>(index, index, z);
    const int rz = f.reg<VarV, false, true>(z, index, z);
    f.writer.lookupByIndxFromCMem(uint64_t(offset), int(n), ri, rz);
    return iz;
}

// result = the element chosen by random index ii from elements of which at least one is
// random or diff: the kernel reads them from their slots through a table of their slot
// positions, and with `adjoint` the adjoint kernel adds the result's adjoint into the
// chosen one (integers carry none).
uint64_t recordVariableLookUp(RecordingContext& c, std::vector<uint64_t> elements, uint64_t ii, double plain,
                              bool adjoint) {
    QIVOState& s = c.state;
    IForwardCalc& f = c.forwardCalc;
    const uint64_t n = elements.size();
    // Scalar elements own one double, not a slot: the look-up reads vector copies of them,
    // which end after it (their adjoints flowing back into the scalars).
    std::vector<uint64_t> copies;
    for (uint64_t& e : elements) {
        if (!s.vars[e].isScalar) continue;
        c.checkCodeBlocks();
        e = assignVariable<VarV>(c, e, 0, false);
        copies.push_back(e);
    }
    std::vector<uint64_t> positions(n);
    for (uint64_t j = 0; j < n; ++j) {
        // Each element's code keeps the code-block reserve on its own.
        c.checkCodeBlocks();
        VarInfo& e = s.vars[elements[j]];
        // The kernel reads the slot. A constant or an array input is stored there first, in
        // this stage; any other element is read as the allocator's loads read a slot (its
        // last store stays, and a value from before the latest checkpoint joins it). No
        // store of the element is ever patched away.
        if (!e.isRandom || e.isArrayElement) f.saveToMem(e);
        else f.readsSlot(e);
        e.allowPatch = 0;
        e.isRandom = 1;
        positions[j] = s.varAddress(e) * uint64_t(s.width);
    }
    int64_t offset = findTable<false, Match::ByBits>(s, n, [&](uint64_t j) { return positions[j]; });
    if (offset < 0) offset = appendTable(s, positions, n);

    const uint64_t iz = newResult(c);
    VarInfo& index = s.vars[ii];
    VarInfo& z = s.vars[iz];
    z.value = plain;
    // The adjoint kernel reads the index.
    if (adjoint) index.pendingStackSave = 1;
    f.lookupByIndx(s.constants.values, uint64_t(offset), int(n), index, z);
    z.isRandom = 1;
    if (adjoint) {
        c.reverseCalc.addAssignByIndx(s.constants.values, uint64_t(offset), int(n), index, z);
        z.isDiff = 1;
    }
    for (uint64_t e : copies) endVariable<VarV>(c, e);
    return iz;
}

// result = element index of the n active doubles (or, with Integers, integers) at base.
template <bool Integers>
void recordArrayGet(const char* name, const double* base, int64_t stride, int64_t n, const int64_t* index,
                    const double* result) {
    RecordingContext* c = recordingContext();
    if (!c) return;
    QIVOState& s = c->state;
    s.reportUseIR(name);
    if (n < 1) throw std::invalid_argument("QIVO:An array look-up needs at least one element");
    c->checkCodeBlocks();
    const uint64_t ii = operandIndex(*c, index);
    // An index outside the array selects its first or last element, as the kernels' lanes do.
    const int64_t k = std::clamp<int64_t>(std::bit_cast<int64_t>(s.vars[ii].value), 0, n - 1);
    if (!s.vars[ii].isRandom) {
        const uint64_t d = operandIndex(*c, result);
        const uint64_t e = elementIndex(*c, base, stride, k);
        if (e == d) return;
        using View = std::conditional_t<Integers, VarI, VarV>;
        c->addressMap.insert_or_assign(result, assignVariable<View>(*c, e, d, false));
        return;
    }
    std::vector<uint64_t> elements(static_cast<std::size_t>(n));
    bool active = false;
    for (int64_t i = 0; i < n; ++i) {
        elements[std::size_t(i)] = elementIndex(*c, base, stride, i);
        const VarInfo& e = s.vars[elements[std::size_t(i)]];
        active |= e.isRandom || e.isDiff;
    }
    const double plain = s.vars[elements[std::size_t(k)]].value;
    recordIntoResult<std::conditional_t<Integers, VarI, VarV>>(*c, result, [&] {
        return active ? recordVariableLookUp(*c, elements, ii, plain, !Integers)
                      : recordConstantLookUp(*c, elements, ii, plain);
    });
}

}  // namespace
}  // namespace qivo

using qivo::RecordingContext;

QIVO_API void CQIV_iIntArrayGet(const double* base, int64_t stride, int64_t count, const int64_t* index,
                                const double* result) {
    qivo::guarded("CQIV_iIntArrayGet",
                  [&] { qivo::recordArrayGet<false>("CQIV_iIntArrayGet", base, stride, count, index, result); });
}

QIVO_API void CQIV_iIntIntArrayGet(const int64_t* base, int64_t stride, int64_t count, const int64_t* index,
                                   const int64_t* result) {
    qivo::guarded("CQIV_iIntIntArrayGet", [&] {
        if (RecordingContext* c = qivo::recordingContext()) c->state.reportUseIR("CQIV_iIntIntArrayGet");
        // Integers and doubles share one address map; their eight bytes travel unchanged.
        qivo::recordArrayGet<true>("CQIV_iIntArrayGet", reinterpret_cast<const double*>(base), stride, count, index,
                             reinterpret_cast<const double*>(result));
    });
}

QIVO_API uint64_t CQIV_aIntArrayGet(uint64_t, int64_t, int64_t, uint64_t index) {
    return qivo::recordingContext() ? index : 0;
}

QIVO_API uint64_t CQIV_aIntLowerBound(const double* table, int64_t stride, int64_t count, uint64_t v) {
    return qivo::guarded("CQIV_aIntLowerBound", [&]() -> uint64_t {
        RecordingContext* c = qivo::recordingContext();
        return c ? qivo::recordLowerBound(*c, table, stride, count, v) : 0;
    });
}

QIVO_API void CQIV_iIntLowerBound(const double* table, int64_t stride, int64_t count, const double* value,
                                  const int64_t* result) {
    qivo::guarded("CQIV_iIntLowerBound", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        c->state.reportUseIR("CQIV_iIntLowerBound");
        const uint64_t iv = qivo::operandIndex(*c, value);
        qivo::recordIntoResult<qivo::VarI>(*c, result,
                                           [&] { return qivo::recordLowerBound(*c, table, stride, count, iv); });
    });
}
