// Recorded array look-ups and lower-bound searches: their tables in constant memory, the
// recording-time values, and kernels run lane by lane (both widths) against plain C++,
// with adjoints against closed forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "double_to_int.h"
#include "support/active_double.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/recording.h"

namespace {

using qivo::test::ADouble;
using qivo::test::KernelRecording;
using qivo::test::KernelRecording8;
using qivo::test::KernelRun;
using qivo::test::KernelRun8;
using qivo::test::ScopedRecording;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

int64_t asInt(double d) { return std::bit_cast<int64_t>(d); }

// An active integer as the bindings hold one: its cell, with its destructor hook.
struct AInt {
    int64_t v = 0;
    AInt() { CQIV_iIntVarConstructor(&v); }
    AInt(const AInt&) = delete;
    ~AInt() { CQIV_iIntVarDestructor(&v); }
    uint64_t slot() const { return CQIV_iVarIndex(reinterpret_cast<const double*>(&v)); }
    bool random() const { return CQIV_iVarIsRandom(reinterpret_cast<const double*>(&v)); }
};

// i = to_int(x), recorded.
void toInt(const ADouble& x, AInt& i) {
    CQIV_iIntVarDouble2Int(x.address(), &i.v);
    i.v = qivo::truncateToInt32(x.value());
}

// The plain value of an active object, as the bindings write a result's.
void setPlain(const ADouble& a, double v) { *const_cast<double*>(a.address()) = v; }

// r = table[i], recorded, with the plain value the bindings give (the clamped element).
template <class Table>
ADouble get(const Table& table, const AInt& i) {
    ADouble r(0.0);
    CQIV_iIntArrayGet(table[0].address(), 1, int64_t(table.size()), &i.v, r.address());
    // The result object's value, as a caller sets it: the element the plain index selects.
    const int64_t k = std::clamp<int64_t>(i.v, 0, int64_t(table.size()) - 1);
    setPlain(r, table[std::size_t(k)].value());
    return r;
}

void lowerBound(const std::vector<double>& table, const ADouble& x, AInt& i) {
    CQIV_iIntLowerBound(table.data(), 1, int64_t(table.size()), x.address(), &i.v);
    i.v = std::lower_bound(table.begin(), table.end(), x.value()) - table.begin();
}

// ---- Recording-time behaviour ------------------------------------------------------------

TEST(LookupRecording, PassiveIndexIsAPlainAssignmentOfTheClampedElement) {
    ScopedRecording rec;
    std::vector<ADouble> table{ADouble(1.5), ADouble(2.5), ADouble(-4.0)};
    table[1].markAsInput();
    for (auto [index, want, random] : {std::tuple{1, 2.5, true}, {0, 1.5, false}, {-5, 1.5, false}, {9, -4.0, false}}) {
        const int64_t i = index;
        const double r = 0.0;
        CQIV_iIntArrayGet(table[0].address(), 1, 3, &i, &r);
        const qivo::VarInfo& v = rec.context().getVarRO(&r);
        EXPECT_EQ(v.value, want) << index;
        EXPECT_EQ(bool(v.isRandom), random) << index;
        CQIV_iVarDestructor(&r);
    }
    EXPECT_TRUE(rec.state().constTables.empty());
}

TEST(LookupRecording, EqualConstantTablesAreStoredOnce) {
    ScopedRecording rec;
    ADouble u(2.2);
    u.markAsInputNoDiff();
    AInt i;
    toInt(u, i);
    const std::size_t before = rec.state().constants.values.size();
    std::vector<ADouble> a{ADouble(1.0), ADouble(0.0), ADouble(3.0)}, b{ADouble(1.0), ADouble(0.0), ADouble(3.0)};
    const ADouble r1 = get(a, i), r2 = get(b, i);
    EXPECT_TRUE(CQIV_iVarIsRandom(r1.address()));
    EXPECT_FALSE(CQIV_iVarIsDiff(r1.address()));
    ASSERT_EQ(rec.state().constTables.size(), 1u);
    EXPECT_EQ(rec.state().constTables[0].offset, int32_t(before));
    EXPECT_EQ(rec.state().constTables[0].count, 3);
    // A look-up returns its entries: only the same bits share a table, so -0.0 is not 0.0
    // there, and a NaN is found again by its bits.
    std::vector<ADouble> c{ADouble(1.0), ADouble(-0.0), ADouble(3.0)}, d{ADouble(kNaN), ADouble(1.0)};
    const ADouble r3 = get(c, i);
    EXPECT_EQ(rec.state().constTables.size(), 2u);
    const ADouble r4 = get(d, i), r5 = get(d, i);
    EXPECT_EQ(rec.state().constTables.size(), 3u);
    // A search compares as numbers and so reuses a record of the same values, whose entry
    // after it is not its end mark: the search reads that entry only for an empty table.
    AInt p;
    lowerBound({1.0, -0.0, 3.0}, u, p);
    EXPECT_EQ(rec.state().constTables.size(), 3u);
}

TEST(LookupRecording, SearchStoresItsTableWithAnEndMark) {
    ScopedRecording rec;
    ADouble x(2.5);
    x.markAsInputNoDiff();
    const std::size_t before = rec.state().constants.values.size();
    AInt p;
    lowerBound({1.0, 2.0, 2.0, 3.0}, x, p);
    EXPECT_TRUE(p.random());
    EXPECT_EQ(asInt(rec.context().getVarRO(&p.v).value), 3);
    const auto& values = rec.state().constants.values;
    // Table, end mark, then the writer's pair (first, last).
    ASSERT_EQ(values.size(), before + 7);
    EXPECT_EQ(std::bit_cast<double>(values[before + 4]), 4.0);
    EXPECT_EQ(values[before + 5], before);
    EXPECT_EQ(values[before + 6], before + 4);
    // A second search of the same table appends only its pair.
    AInt q;
    lowerBound({1.0, 2.0, 2.0, 3.0}, x, q);
    EXPECT_EQ(values.size(), before + 9);
    // Passive values are searched at recording time; NaN gives 0.
    for (auto [v, want] : {std::pair{0.5, 0}, {2.0, 1}, {2.5, 3}, {10.0, 4}, {kNaN, 0}}) {
        const uint64_t r = CQIV_aIntLowerBound(std::vector<double>{1, 2, 2, 3}.data(), 1, 4,
                                               rec.context().indexOf(rec.context().getVar<double, false, false>(&v, false, 0)));
        EXPECT_FALSE(rec.var(r).isRandom);
        EXPECT_EQ(asInt(rec.var(r).value), want) << v;
    }
    EXPECT_EQ(values.size(), before + 9);
}

TEST(LookupRecording, UnsupportedCountsFailTheRecordingClearly) {
    for (int which = 0; which < 2; ++which) {
        ScopedRecording rec;
        const double x = 1.0, r = 0.0;
        const int64_t i = 0, p = 0;
        testing::internal::CaptureStderr();
        if (which == 0) CQIV_iIntArrayGet(&x, 1, 0, &i, &r);
        else CQIV_iIntLowerBound(&x, 1, -1, &x, &p);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(rec.context().failed) << which;
        EXPECT_NE(std::string(CQIV_RecordingFailure()).find(which == 0 ? "at least one element" : "at least 0"),
                  std::string::npos);
    }
}

TEST(LookupRecording, NothingHappensWithoutARecording) {
    const double t[] = {1.0, 2.0}, x = 1.5, r = 7.0;
    const int64_t i = 1, p = 3;
    CQIV_iIntArrayGet(t, 1, 2, &i, &r);
    CQIV_iIntLowerBound(t, 1, 2, &x, &p);
    EXPECT_EQ(CQIV_aIntLowerBound(t, 1, 2, 5), 0u);
    EXPECT_EQ(CQIV_aIntArrayGet(1, 1, 2, 5), 0u);
    EXPECT_EQ(r, 7.0);
    EXPECT_EQ(p, 3);
}

// ---- Kernels ------------------------------------------------------------------------------

// A random index (u truncated per lane) selects from a table with active, passive and
// repeated elements: z = 3·table[i] + a with table = (a·a, 5, a·b, b). Lanes carry in-range,
// repeated and out-of-range indices.
template <class Recording, class Run>
void lookUpKernel() {
    Recording rec;
    ADouble a(1.5), b(-2.0), u(2.0);
    a.markAsInput();
    b.markAsInput();
    u.markAsInputNoDiff();
    AInt i;
    toInt(u, i);
    ADouble z;
    {
        std::vector<ADouble> table{a * a, ADouble(5.0), a * b, b};
        z = ADouble(3.0) * get(table, i) + a;
        // The same table again: one table, no new entries beyond the look-up's own.
        const ADouble again = get(table, i);
        EXPECT_EQ(rec.state().constTables.size(), 1u);
    }
    z.markAsOutput();
    EXPECT_EQ(z.value(), 3.0 * (1.5 * -2.0) + 1.5);
    const uint64_t sa = a.slot(), sb = b.slot(), su = u.slot(), sz = z.slot();
    Run run(rec.stop());
    const int L = run.lanes();
    const double as[] = {1.5, -0.5, 2.0, 0.25, 3.0, -1.0, 0.5, 1.25};
    const double bs[] = {-2.0, 4.0, 0.5, -3.0, 1.0, 2.0, -0.75, 6.0};
    const double us[] = {2.7, 0.1, 2.2, 3.9, 1.5, -7.5, 42.0, 2.0};  // indices 2 0 2 3 1 (0) (3) 2
    for (int l = 0; l < L; ++l) {
        run.value(sa, l) = as[l];
        run.value(sb, l) = bs[l];
        run.value(su, l) = us[l];
    }
    run.forward();
    run.fillAdjoints(0.0);
    for (int l = 0; l < L; ++l) run.adjoint(sz, l) = 1.0;
    run.reverse();
    for (int l = 0; l < L; ++l) {
        const double x = as[l], y = bs[l];
        const int64_t k = std::clamp<int64_t>(int64_t(us[l]), 0, 3);
        const double table[] = {x * x, 5.0, x * y, y};
        const double da[] = {2 * x, 0.0, y, 0.0}, db[] = {0.0, 0.0, x, 1.0};
        EXPECT_EQ(run.value(sz, l), 3.0 * table[k] + x) << "lane " << l;
        EXPECT_DOUBLE_EQ(run.adjoint(sa, l), 3.0 * da[k] + 1.0) << "lane " << l;
        EXPECT_DOUBLE_EQ(run.adjoint(sb, l), 3.0 * db[k]) << "lane " << l;
    }
}

// Look-ups by k = 0, 1, 0, 1, ... of passive tables {first, 7} whose first entries are
// equal as numbers, or as doubles' bits, but not bit for bit: zeros of both signs, NaN
// payloads, and the integers 0 and INT64_MIN (the bits of -0.0). Every lane reads its own
// table's entry back bit for bit, also from a table found again for the same bits.
template <class Recording, class Run>
void lookUpsOfTablesThatDifferInBitsOnly() {
    struct Case {
        uint64_t a, b;
        bool integers;
    };
    const auto bits = [](double d) { return std::bit_cast<uint64_t>(d); };
    const Case cases[] = {{bits(0.0), bits(-0.0), false},
                          {bits(-0.0), bits(0.0), false},
                          {0x7ff8000000000001, 0x7ff8000000000002, false},
                          {0, uint64_t(std::numeric_limits<int64_t>::min()), true},
                          {uint64_t(std::numeric_limits<int64_t>::min()), 0, true}};
    for (const Case& c : cases) {
        Recording rec;
        ADouble x(0.5);
        x.markAsInputNoDiff();
        AInt k;
        toInt(x, k);
        const uint64_t firsts[] = {c.a, c.b, c.a};
        ADouble values[3];
        AInt integers[3];
        uint64_t slots[3];
        for (int t = 0; t < 3; ++t) {
            if (c.integers) {
                const int64_t table[] = {int64_t(firsts[t]), 7};
                CQIV_iIntIntArrayGet(table, 1, 2, &k.v, &integers[t].v);
                slots[t] = integers[t].slot();
            } else {
                const double table[] = {std::bit_cast<double>(firsts[t]), 7.0};
                CQIV_iIntArrayGet(table, 1, 2, &k.v, values[t].address());
                slots[t] = values[t].slot();
            }
        }
        EXPECT_EQ(rec.state().constTables.size(), 2u);
        const uint64_t sx = x.slot();
        Run run(rec.stop());
        for (int l = 0; l < run.lanes(); ++l) run.value(sx, l) = 0.5 + l % 2;
        run.forward();
        const uint64_t seven = c.integers ? 7 : bits(7.0);
        for (int t = 0; t < 3; ++t)
            for (int l = 0; l < run.lanes(); ++l)
                EXPECT_EQ(bits(run.value(slots[t], l)), l % 2 ? seven : firsts[t])
                    << std::hex << "tables of " << c.a << " and " << c.b << ", look-up " << t << ", lane " << l;
    }
}

TEST(LookupKernels, TablesThatDifferInBitsOnlyAreTablesOfTheirOwn) {
    QIVO_REQUIRE_CPU(false);
    lookUpsOfTablesThatDifferInBitsOnly<KernelRecording, KernelRun>();
}
TEST(LookupKernels, TablesThatDifferInBitsOnlyAreTablesOfTheirOwn8) {
    QIVO_REQUIRE_CPU(true);
    lookUpsOfTablesThatDifferInBitsOnly<KernelRecording8, KernelRun8>();
}

TEST(LookupKernels, ActiveTableValuesAndAdjointsPerLane) {
    QIVO_REQUIRE_CPU(false);
    lookUpKernel<KernelRecording, KernelRun>();
}
TEST(LookupKernels, ActiveTableValuesAndAdjointsPerLane8) {
    QIVO_REQUIRE_CPU(true);
    lookUpKernel<KernelRecording8, KernelRun8>();
}

// A piecewise-constant function of x: coefficient[lower_bound(knots, x)] · x. The search
// and the look-up of passive coefficients run per lane; dz/dx is the selected coefficient.
template <class Recording, class Run>
void searchThenLookUpKernel() {
    const std::vector<double> knots{-1.0, 0.0, 0.0, 2.5, 4.0};
    const double coefficients[] = {10.0, 20.0, 30.0, 40.0, 50.0, 60.0};
    Recording rec;
    ADouble x(0.7);
    x.markAsInput();
    AInt p;
    lowerBound(knots, x, p);
    EXPECT_EQ(p.v, 3);
    ADouble z;
    {
        std::vector<ADouble> c(std::begin(coefficients), std::end(coefficients));
        z = get(c, p) * x;
    }
    z.markAsOutput();
    const uint64_t sx = x.slot(), sz = z.slot(), sp = p.slot();
    Run run(rec.stop());
    const int L = run.lanes();
    const double xs[] = {-2.0, -1.0, 0.0, 1.0, 2.5, 3.0, 9.0, kNaN};
    for (int l = 0; l < L; ++l) run.value(sx, l) = xs[l];
    run.forward();
    run.fillAdjoints(0.0);
    for (int l = 0; l < L; ++l) run.adjoint(sz, l) = 1.0;
    run.reverse();
    for (int l = 0; l < L; ++l) {
        const int64_t k = std::isnan(xs[l]) ? 0 : std::lower_bound(knots.begin(), knots.end(), xs[l]) - knots.begin();
        EXPECT_EQ(asInt(run.value(sp, l)), k) << xs[l];
        if (!std::isnan(xs[l])) {
            EXPECT_EQ(run.value(sz, l), coefficients[k] * xs[l]) << xs[l];
        }
        EXPECT_EQ(run.adjoint(sx, l), coefficients[k]) << xs[l];
    }
}

TEST(LookupKernels, SearchThenConstantLookUp) {
    QIVO_REQUIRE_CPU(false);
    searchThenLookUpKernel<KernelRecording, KernelRun>();
}
TEST(LookupKernels, SearchThenConstantLookUp8) {
    QIVO_REQUIRE_CPU(true);
    searchThenLookUpKernel<KernelRecording8, KernelRun8>();
}

// An empty table: every lane's position is 0.
TEST(LookupKernels, SearchOfAnEmptyTableGivesZero) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    ADouble x(0.7);
    x.markAsInput();
    AInt p;
    lowerBound({}, x, p);
    ADouble z(0.0);
    CQIV_iVarMarkAsOutput(z.address(), nullptr, -1, -1, -1);
    const uint64_t sx = x.slot(), sp = p.slot();
    KernelRun run(rec.stop());
    for (int l = 0; l < 4; ++l) run.value(sx, l) = l - 1.5;
    run.forward();
    for (int l = 0; l < 4; ++l) EXPECT_EQ(asInt(run.value(sp, l)), 0);
}

// Scalar elements own one double, not a slot: the look-up reads vector copies of them, and
// their adjoint (one double) receives the sum over the lanes that selected them.
TEST(LookupKernels, ScalarElementsAreReadThroughVectorCopies) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    // The array's own elements are the inputs: a (a vector) and s (a scalar).
    std::vector<ADouble> table{ADouble(1.0), ADouble(4.0)};
    ADouble& a = table[0];
    ADouble& s = table[1];
    a.markAsInput();
    CQIV_iVarMarkAsScalarInput(s.address());
    CQIV_iVarMarkAsDiff(s.address(), nullptr, -1, -1, -1);
    ADouble u(0.0);
    u.markAsInputNoDiff();
    AInt i;
    toInt(u, i);
    ADouble z = get(table, i) * a;
    z.markAsOutput();
    const uint64_t ss = s.slot(), sa = a.slot(), su = u.slot(), sz = z.slot();
    KernelRun run(rec.stop());
    run.value(ss / 4, int(ss % 4)) = 4.0;
    const double as[] = {1.0, 2.0, 3.0, 4.0}, us[] = {1.0, 0.0, 1.0, 1.0};
    for (int l = 0; l < 4; ++l) {
        run.value(sa, l) = as[l];
        run.value(su, l) = us[l];
    }
    run.forward();
    run.fillAdjoints(0.0);
    for (int l = 0; l < 4; ++l) run.adjoint(sz, l) = 1.0;
    run.reverse();
    double scalarAdjoint = 0.0;
    for (int l = 0; l < 4; ++l) {
        const bool picksScalar = us[l] == 1.0;
        EXPECT_EQ(run.value(sz, l), (picksScalar ? 4.0 : as[l]) * as[l]) << l;
        EXPECT_EQ(run.adjoint(sa, l), picksScalar ? 4.0 : 2 * as[l]) << l;
        if (picksScalar) scalarAdjoint += as[l];
    }
    EXPECT_EQ(run.scalarAdjoint(ss), scalarAdjoint);
}

// A result address that is bound already names the look-up's new variable; its old
// variable ends properly, so the adjoint rule that reads its value (here that of r·a)
// still finds that value and not the looked-up one.
TEST(LookupKernels, BoundResultKeepsItsOldValueForEarlierAdjointRules) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    ADouble a(1.5), b(-2.0), u(1.0);
    a.markAsInput();
    b.markAsInput();
    u.markAsInputNoDiff();
    AInt i;
    toInt(u, i);
    ADouble r = a * b;
    ADouble z = r * a;
    {
        const std::vector<ADouble> table{b, a};
        CQIV_iIntArrayGet(table[0].address(), 1, 2, &i.v, r.address());
        *const_cast<double*>(r.address()) = table[1].value();
    }
    ADouble out = z + r;
    out.markAsOutput();
    const uint64_t sa = a.slot(), sb = b.slot(), su = u.slot(), so = out.slot();
    KernelRun run(rec.stop());
    const double as[] = {1.5, -0.5, 2.0, 3.0}, bs[] = {-2.0, 4.0, 0.5, 1.0}, us[] = {1.0, 0.0, 1.0, 0.0};
    for (int l = 0; l < 4; ++l) {
        run.value(sa, l) = as[l];
        run.value(sb, l) = bs[l];
        run.value(su, l) = us[l];
    }
    run.forward();
    run.fillAdjoints(0.0);
    for (int l = 0; l < 4; ++l) run.adjoint(so, l) = 1.0;
    run.reverse();
    for (int l = 0; l < 4; ++l) {
        const double x = as[l], y = bs[l];
        const bool picksA = us[l] == 1.0;
        // out = a²b + (picksA ? a : b)
        EXPECT_EQ(run.value(so, l), x * y * x + (picksA ? x : y)) << l;
        EXPECT_DOUBLE_EQ(run.adjoint(sa, l), 2 * x * y + (picksA ? 1.0 : 0.0)) << l;
        EXPECT_DOUBLE_EQ(run.adjoint(sb, l), x * x + (picksA ? 0.0 : 1.0)) << l;
    }
}

// Thousands of passive elements next to one random one are each stored to their slots; the
// code of every element keeps the block reserve, so small blocks switch as needed.
TEST(LookupKernels, LargeTablesSpanManyCodeBlocks) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec({{qivo::CodeBlockSize, 16384}});
    ADouble a(1.0), u(0.0);
    a.markAsInput();
    u.markAsInputNoDiff();
    AInt i;
    toInt(u, i);
    constexpr int n = 3000;
    ADouble z;
    {
        std::vector<ADouble> table;
        table.reserve(n);
        for (int k = 0; k < n; ++k) table.emplace_back(double(k));
        table.push_back(a);
        z = get(table, i);
    }
    z.markAsOutput();
    EXPECT_GT(CQIV_GetNumCodeBlocks(), 3u);
    const uint64_t sa = a.slot(), su = u.slot(), sz = z.slot();
    KernelRun run(rec.stop());
    const double us[] = {0.0, 1234.0, 2999.0, 3000.0};
    for (int l = 0; l < 4; ++l) {
        run.value(sa, l) = -7.0 - l;
        run.value(su, l) = us[l];
    }
    run.forward();
    run.fillAdjoints(0.0);
    for (int l = 0; l < 4; ++l) run.adjoint(sz, l) = 1.0;
    run.reverse();
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(run.value(sz, l), us[l] < n ? us[l] : -7.0 - l) << l;
        EXPECT_EQ(run.adjoint(sa, l), us[l] < n ? 0.0 : 1.0) << l;
    }
}

// x = a·b spills to its slot before the look-up reads it there; marked as a diff variable
// after the look-up, x then ends. The spill is x's last store, and the look-up's read of
// it must keep it: z = t·t with t = (x, b·b)[int(u)] per lane.
TEST(LookupKernels, TheStoreALookUpReadsStaysWhenItsElementIsMarkedThenEnds) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    ADouble a(1.5), b(-2.0), u(0.0);
    a.markAsInput();
    b.markAsInput();
    u.markAsInputNoDiff();
    AInt i;
    toInt(u, i);
    auto table = std::make_unique<std::array<ADouble, 2>>();
    ADouble& x = (*table)[0];
    CQIV_iVarMult(a.address(), b.address(), x.address(), false, false);
    setPlain(x, a.value() * b.value());
    // More live values than registers: x, the least recently used, spills.
    std::vector<ADouble> live;
    live.reserve(20);
    for (int k = 0; k < 20; ++k) live.push_back(a * ADouble(double(k) + 1.0));
    (*table)[1] = b * b;
    const ADouble t = get(*table, i);
    x.markAsDiff();
    table.reset();
    ADouble z = t * t;
    for (const ADouble& v : live) z = z + v;
    z.markAsOutput();
    const uint64_t sa = a.slot(), sb = b.slot(), su = u.slot(), sz = z.slot();
    KernelRun run(rec.stop());
    run.fillValues(kNaN);
    const double as[] = {1.5, -0.5, 2.0, 0.25}, bs[] = {-2.0, 4.0, 0.5, -3.0}, us[] = {0.0, 1.0, 0.0, 0.0};
    for (int l = 0; l < 4; ++l) {
        run.value(sa, l) = as[l];
        run.value(sb, l) = bs[l];
        run.value(su, l) = us[l];
    }
    run.forward();
    for (int l = 0; l < 4; ++l) {
        const double tv = us[l] == 0.0 ? as[l] * bs[l] : bs[l] * bs[l];
        double want = tv * tv;
        for (int k = 0; k < 20; ++k) want = want + as[l] * (double(k) + 1.0);
        EXPECT_EQ(run.value(sz, l), want) << "lane " << l;
    }
}

// ---- Elements from before a checkpoint -------------------------------------------------------

// Where the looked-up element e comes from. Inputs are marked in the first stage; every
// other element is made in the third, where it may take the slot of a value of the second
// stage that has ended. In-place updates and first look-ups come in the fourth stage; the
// look-up under test reads e from its slot in the fifth.
enum class Origin {
    OwnSlot,                // x·y, computed into e
    Copy,                   // copied from x·y
    Moved,                  // moved from x·y
    Input,                  // the input w itself
    InputUpdatedInPlace,    // the input w, then w += x·y
    Output,                 // x·w, marked as an output
    OutputUpdatedInPlace,   // x·w, marked as an output, then += y
    KeptDiffVariable,       // x + y, a diff variable whose slot and adjoint the kernel
                            // keeps to its end (CQIV_DoNotZeroInitAllCurrentDiffVariables)
    ScalarInput,            // the scalar input w: the look-up reads a vector copy
    ArrayElement,           // the caller's array element w (no derivative)
    Constant,               // 2.5, stored to its slot by the look-up
    ConstantReadBefore,     // 2.5, looked up once in the fourth stage already
    ConstantMarkedAsDiff,   // 2.5 on the slot it has, marked as a diff variable by index;
                            // looked up once in the fourth stage already
};

constexpr double kConstant = 2.5;

// The element's value and its derivatives by x, y and w.
std::array<double, 4> elementOf(Origin o, double x, double y, double w) {
    switch (o) {
        case Origin::OwnSlot:
        case Origin::Copy:
        case Origin::Moved: return {x * y, y, x, 0.0};
        case Origin::Input:
        case Origin::ScalarInput:
        case Origin::ArrayElement: return {w, 0.0, 0.0, 1.0};
        case Origin::InputUpdatedInPlace: return {w + x * y, y, x, 1.0};
        case Origin::Output: return {x * w, w, 0.0, x};
        case Origin::OutputUpdatedInPlace: return {x * w + y, w, 1.0, x};
        case Origin::KeptDiffVariable: return {x + y, 1.0, 1.0, 0.0};
        case Origin::Constant:
        case Origin::ConstantReadBefore:
        case Origin::ConstantMarkedAsDiff: return {kConstant, 0.0, 0.0, 0.0};
    }
    return {};
}

// (origin, whether the look-up's stage is the last, whether the elements end right after
// the look-up, their freed slots taken by later values).
using StagedLookUp = std::tuple<Origin, bool, bool>;

class ElementsFromBeforeACheckpoint : public testing::TestWithParam<StagedLookUp> {};

// z = t·t + x with t = (e, y·y)[int(u)]: t·t in the look-up's stage, z there or in one
// more. A reverse run re-runs every stage but the first (the last one from the second
// reverse run on), from the last down: the re-runs of the earlier stages write their
// values to their slots again after the look-up's stage has run, and the next reverse run
// re-runs that stage with the slots as they left them. The value and the adjoints through
// t·t must be the same on every run.
TEST_P(ElementsFromBeforeACheckpoint, LookUpsReadThemInEveryReRunOfTheStage) {
    QIVO_REQUIRE_CPU(false);
    const auto [origin, lastStage, elementsEnd] = GetParam();
    const bool scalar = origin == Origin::ScalarInput, array = origin == Origin::ArrayElement;
    const bool wIsElement = origin == Origin::Input || origin == Origin::InputUpdatedInPlace || scalar || array;
    constexpr double xs[] = {0.5, -1.25, 2.0, 0.75}, ys[] = {1.5, 0.25, -0.5, 3.0}, us[] = {0.0, 1.0, 0.5, -3.0};
    constexpr double ws[] = {-2.0, 1.75, 0.625, 4.0};
    const double wScalar = 1.375;  // one double for every lane

    testing::internal::CaptureStdout();  // in-place updates of earlier values say so
    KernelRecording rec;
    ADouble x(xs[0]), y(ys[0]), u(us[0]);
    x.markAsInput();
    y.markAsInput();
    u.markAsInputNoDiff();
    AInt i;
    toInt(u, i);
    ADouble wInput(ws[0]);
    // The table's elements are adjacent, as the caller's array is.
    auto table = std::make_unique<std::array<ADouble, 2>>();
    ADouble& e = (*table)[0];
    ADouble& w = wIsElement ? e : wInput;
    if (wIsElement) setPlain(e, scalar ? wScalar : ws[0]);
    if (scalar) CQIV_iVarMarkAsScalarInput(w.address());
    else if (array) CQIV_iVarMarkAsArrayInputNoDiff(w.address(), 0);
    else w.markAsInput();
    const uint64_t sx = x.slot(), sy = y.slot(), su = u.slot(), sw = w.slot();
    CQIV_CheckPoint();
    ADouble earlier;
    {
        // Values whose stores stay (the first ones spill and are read back), their slots
        // freed last to first: the third stage's first values take the first ones' slots.
        std::vector<ADouble> live;
        live.reserve(20);
        for (int k = 0; k < 20; ++k) live.push_back(x * ADouble(double(k) + 1.0));
        earlier = live[0];
        for (int k = 1; k < 20; ++k) earlier = earlier + live[std::size_t(k)];
        while (!live.empty()) live.pop_back();
    }
    CQIV_CheckPoint();
    {
        ADouble p = x * y;
        switch (origin) {
            case Origin::OwnSlot:
                CQIV_iVarMult(x.address(), y.address(), e.address(), false, false);
                setPlain(e, p.value());
                break;
            case Origin::Copy: e = p; break;
            case Origin::Moved: e = std::move(p); break;
            case Origin::Output:
            case Origin::OutputUpdatedInPlace:
                e = x * w;
                e.markAsOutput();
                break;
            case Origin::KeptDiffVariable:
                CQIV_iVarAdd(x.address(), y.address(), e.address(), false, false);
                setPlain(e, x.value() + y.value());
                CQIV_DoNotZeroInitAllCurrentDiffVariables();
                break;
            case Origin::Constant:
            case Origin::ConstantReadBefore: e = ADouble(kConstant); break;
            case Origin::ConstantMarkedAsDiff:
                setPlain(e, kConstant);
                CQIV_iVarConstructor(e.address());
                CQIV_aVarMarkAsDiff(rec.context().indexOf(rec.context().getVarRO(e.address())), nullptr, -1, -1, -1);
                break;
            default: break;
        }
    }
    (*table)[1] = y * y;
    CQIV_CheckPoint();
    if (origin == Origin::InputUpdatedInPlace) {
        const ADouble p = x * y;
        e += p;
    }
    if (origin == Origin::OutputUpdatedInPlace) e += y;
    if (origin == Origin::ConstantReadBefore || origin == Origin::ConstantMarkedAsDiff) get(*table, i);
    CQIV_CheckPoint();
    const ADouble t = get(*table, i);
    if (elementsEnd) table.reset();
    // Values on the freed slots, spilled from the registers.
    std::vector<ADouble> later;
    later.reserve(24);
    for (int k = 0; k < 24; ++k) later.push_back(x * ADouble(double(k) + 0.5));
    ADouble sum = later[0];
    for (int k = 1; k < 24; ++k) sum = sum + later[std::size_t(k)];
    sum.markAsOutput();
    ADouble q = t * t;
    if (!lastStage) CQIV_CheckPoint();
    ADouble z = q + x;
    z.markAsOutput();
    const uint64_t sz = z.slot();
    const qivo::KernelSet& k = rec.stop();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(k.numCheckPoints, lastStage ? 4u : 5u);

    alignas(32) std::array<double, 4> callersArray;
    std::copy(std::begin(ws), std::end(ws), callersArray.begin());
    for (int runs : {1, 2, 3}) {
        KernelRun run(k);
        run.fillValues(std::numeric_limits<double>::quiet_NaN());
        for (int l = 0; l < 4; ++l) {
            run.value(sx, l) = xs[l];
            run.value(sy, l) = ys[l];
            run.value(su, l) = us[l];
            if (!scalar && !array) run.value(sw, l) = ws[l];
        }
        if (scalar) run.value(sw / 4, int(sw % 4)) = wScalar;
        if (array) run.setArrayInput(callersArray.data());
        run.forward();
        std::array<double, 4> afterForward;
        for (int l = 0; l < 4; ++l) afterForward[std::size_t(l)] = run.value(sz, l);
        for (int r = 0; r < runs; ++r) {
            run.fillAdjoints(0.0);
            for (int l = 0; l < 4; ++l) run.adjoint(sz, l) = 1.0;
            run.reverse();
        }
        double scalarAdjoint = 0.0;
        for (int l = 0; l < 4; ++l) {
            const double xl = xs[l], yl = ys[l], wl = scalar ? wScalar : ws[l];
            const bool first = std::clamp<int64_t>(int64_t(us[l]), 0, 1) == 0;
            const std::array<double, 4> el = elementOf(origin, xl, yl, wl);
            const double tv = first ? el[0] : yl * yl;
            const double dx = first ? el[1] : 0.0, dy = first ? el[2] : 2 * yl, dw = first ? el[3] : 0.0;
            const std::string where = std::to_string(runs) + " reverse runs, lane " + std::to_string(l);
            EXPECT_EQ(afterForward[std::size_t(l)], tv * tv + xl) << where;
            EXPECT_EQ(run.value(sz, l), tv * tv + xl) << where;
            EXPECT_NEAR(run.adjoint(sx, l), 2 * tv * dx + 1.0, 1e-14 * (1 + std::abs(2 * tv * dx))) << where;
            EXPECT_NEAR(run.adjoint(sy, l), 2 * tv * dy, 1e-14 * std::abs(2 * tv * dy)) << where;
            if (scalar) {
                scalarAdjoint += 2 * tv * dw;
            } else if (!array) {
                EXPECT_NEAR(run.adjoint(sw, l), 2 * tv * dw, 1e-14 * std::abs(2 * tv * dw)) << where;
            }
        }
        if (scalar) {
            EXPECT_NEAR(run.scalarAdjoint(sw), scalarAdjoint, 1e-14 * std::abs(scalarAdjoint)) << runs;
        }
    }
}

std::string stagedLookUpName(const testing::TestParamInfo<StagedLookUp>& info) {
    static const char* const names[] = {"OwnSlot",          "Copy",        "Moved",
                                        "Input",            "InputUpdatedInPlace",
                                        "Output",           "OutputUpdatedInPlace",
                                        "KeptDiffVariable", "ScalarInput", "ArrayElement",
                                        "Constant",         "ConstantReadBefore",
                                        "ConstantMarkedAsDiff"};
    const auto [origin, lastStage, elementsEnd] = info.param;
    return std::string(names[int(origin)]) + (lastStage ? "_LastStage" : "_StageBeforeLast") +
           (elementsEnd ? "_ElementsEnd" : "_ElementsLive");
}

INSTANTIATE_TEST_SUITE_P(
    Origins, ElementsFromBeforeACheckpoint,
    testing::Combine(testing::Values(Origin::OwnSlot, Origin::Copy, Origin::Moved, Origin::Input,
                                     Origin::InputUpdatedInPlace, Origin::Output, Origin::OutputUpdatedInPlace,
                                     Origin::KeptDiffVariable, Origin::ScalarInput, Origin::ArrayElement,
                                     Origin::Constant, Origin::ConstantReadBefore, Origin::ConstantMarkedAsDiff),
                     testing::Bool(), testing::Bool()),
    stagedLookUpName);

}  // namespace
