/*
 * Exercises the variable table of the recording layer: the lazily mapped LazyVector that stores
 * VarInfo records and byte streams, the stream views that print a record's work-array position,
 * and RecordingContext's creation, lookup, freeing, checkpoint lists and slot reservation. Most
 * tests use the VariableTable fixture, whose ScopedRecording supplies a RecordingContext and the
 * QIVOState it writes. The expected numbers follow from the state after init: six scratch records,
 * and s.nextFreeAddress counted in scalar lanes, with vector slot k covering lanes 4k to 4k+3, so
 * the first vector slot is 6 and the first lane 24. The growth tests start from a small reserve,
 * and a death test caps the address space to force exhaustion.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/recording/recording_context.h"
#include "support/recording.h"

namespace {

using qivo::kNoOp;
using qivo::LazyVector;
using qivo::VarInfo;
using qivo::test::ScopedRecording;

// ---- LazyVector -----------------------------------------------------------------------

TEST(LazyVector, GrowsByMappingAndKeepsElements) {
    // A default LazyVector has no mapping; reserve rounds the request up to whole pages, so asking
    // for 10 records yields a full page's worth of capacity.
    LazyVector<VarInfo> t;
    EXPECT_EQ(t.data(), nullptr);
    ASSERT_EQ(t.reserve(10), 0);
    const uint64_t page = CQIV_OSUtilsGetMemInfo()->pageSize;
    EXPECT_EQ(t.capacity(), page / sizeof(VarInfo));  // a whole page
    // Resizing within capacity exposes memory that reads as zeros without being written first.
    t.resize(3);
    EXPECT_EQ(t[2].value, 0.0);  // fresh pages read as zeros
    for (int i = 0; i < 3; ++i) t[i].createdAt = uint64_t(100 + i);
    // Growing to three times the capacity maps a new block, so the data pointer moves, while the
    // size and the three createdAt values must carry over.
    const VarInfo* old = t.data();
    ASSERT_EQ(t.reserve(t.capacity() * 3), 0);
    EXPECT_NE(t.data(), old);
    EXPECT_EQ(t.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t[i].createdAt, uint64_t(100 + i));
    EXPECT_EQ(t.reserve(5), 0);  // already held
    // release unmaps the block and resets both the pointer and the capacity to their empty state.
    t.release();
    EXPECT_EQ(t.data(), nullptr);
    EXPECT_EQ(t.capacity(), 0u);
}

// Shrinking and growing again must zero the elements between the two sizes, so element 7 does not
// keep its stale 3.5.
TEST(LazyVector, ShrinkingAgainZeroesReusedElements) {
    LazyVector<VarInfo> t;
    ASSERT_EQ(t.reserve(8), 0);
    t.resize(8);
    t[7].value = 3.5;
    t.resize(2);
    t.resize(8);
    EXPECT_EQ(t[7].value, 0.0);
}

TEST(LazyVector, AnUnrepresentableCountDegradesInsteadOfOverflowing) {
    LazyVector<VarInfo> t;
    t.reserve(1);
    t.resize(1);
    t[0].value = 2.0;
    // The byte length of this count wraps around 64 bits; the request must not turn into
    // a tiny mapping. The system either maps a smaller but large table or refuses.
    const int failed = t.reserve(uint64_t(1) << 62);
    // On success the capacity must exceed 2^20 records, which a wrapped, tiny byte length would
    // not give; on failure the old mapping stays.
    if (!failed) {
        EXPECT_GT(t.capacity(), uint64_t(1) << 20);
    }
    // Either way the table keeps at least its one element and that element's value.
    EXPECT_GE(t.capacity(), 1u);
    EXPECT_EQ(t[0].value, 2.0);
}

// push_back appends a single byte and push_data appends the value's bytes in memory order, which
// puts the least significant byte 8 first on this host.
TEST(LazyVector, ByteStreamsAppendBytesInOrder) {
    LazyVector<unsigned char> s;
    EXPECT_TRUE(s.push_back(7));
    EXPECT_TRUE(s.push_data(uint64_t(0x0102030405060708)));
    ASSERT_EQ(s.size(), 9u);
    const unsigned char expected[] = {7, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(s.data(), expected, 9), 0);
}

// ---- Records and views ------------------------------------------------------------------

TEST(VarInfo, ViewsNameTheirWorkArrayPosition) {
    VarInfo v{};
    v.address = 12;
    std::ostringstream os;
    os << qivo::VarDV{v} << qivo::VarB{v} << qivo::VarI{v};
    v.isScalar = 1;
    os << qivo::VarDV{v};
    EXPECT_EQ(os.str(), "ds[12]bs[12]is[12]dscalar[12]");
    EXPECT_EQ(qivo::varAddressRead(qivo::VarB{v}), 12u);
    EXPECT_TRUE(qivo::hasVarAddress(v));
    v.address = 0;
    EXPECT_FALSE(qivo::hasVarAddress(qivo::VarDV{v}));
}

// ---- Creation, lookup and ending ---------------------------------------------------------

class VariableTable : public testing::Test {
protected:
    // rec is declared first so that it is constructed before c and s bind to its context and
    // state, because members are initialised in declaration order.
    ScopedRecording rec;
    qivo::RecordingContext& c = rec.context();
    qivo::QIVOState& s = rec.state();

    // Creates a record with default flags and caller slot 0 and returns its index.
    uint64_t newVar(bool scalar = false) { return c.getNextVarIndex<false, false>(scalar, 0); }
    VarInfo& lookup(const void* p, bool scalar = false) {
        return c.getVar<double, false, false>(static_cast<const double*>(p), scalar, 0);
    }
    // The lookups differ only in template flags; the tests below show the third flag moves the
    // record to a fresh slot at the bump pointer and the second takes the caller's slot for a new
    // binding.
    VarInfo& freshLookup(const void* p, bool scalar = false) {
        return c.getVar<double, false, true>(static_cast<const double*>(p), scalar, 0);
    }
    VarInfo& lookupOnSlot(const void* p, uint64_t slot) {
        return c.getVar<double, true, true>(static_cast<const double*>(p), false, slot);
    }
};

// A double variable is named by its slot when random, else by its value's entry in
// constant memory; only while the thread records.
TEST_F(VariableTable, DoubleVariablesAreNamedBySlotOrConstantEntry) {
    // Renders a record through the VarV view.
    auto text = [](VarInfo& v) {
        std::ostringstream os;
        os << qivo::VarV{v};
        return os.str();
    };
    // A random record prints as vs around its own slot.
    VarInfo& random = s.vars[newVar()];
    random.isRandom = 1;
    EXPECT_EQ(text(random), "vs[" + std::to_string(random.address) + "]");
    // With address 0, printing assigns a slot, so the address is nonzero afterwards and appears in
    // the name.
    VarInfo& unplaced = s.vars[newVar()];
    unplaced.isRandom = 1;
    unplaced.address = 0;
    const std::string named = text(unplaced);
    ASSERT_NE(unplaced.address, 0u);  // a slot assigned for the name
    EXPECT_EQ(named, "vs[" + std::to_string(unplaced.address) + "]");
    // A non-random record prints as c around the entry that constIndex finds for its value;
    // printing it twice must not add a second entry.
    VarInfo& constant = s.vars[newVar()];
    constant.value = 2.5;
    const double value = 2.5;
    const std::string entered = text(constant);
    const uint64_t entry = qivo::constIndex(s.constants, &value, true);
    EXPECT_EQ(entered, "c[" + std::to_string(entry) + "]");
    EXPECT_EQ(text(constant), entered);  // found again, not entered twice
    constant.value = -0.0;
    EXPECT_NE(text(constant), entered);
    // With recording off, VarV prints nothing at all.
    CQIV_RecordingOff();
    EXPECT_EQ(text(random), "");
}

// Init leaves nextVarIndex at 6 with six all-zero scratch records; the bump pointer of 24 lanes
// equals vector slot 6, since width 4 means slotShift 2 (1 << 2 == 4).
TEST_F(VariableTable, InitReservesScratchRecordsAndSlots) {
    EXPECT_EQ(c.nextVarIndex, 6u);
    ASSERT_EQ(s.vars.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&s.vars[i]);
        for (size_t b = 0; b < sizeof(VarInfo); ++b) ASSERT_EQ(bytes[b], 0) << "record " << i;
    }
    EXPECT_EQ(s.nextFreeAddress, 24u);
    EXPECT_EQ(s.width, 4);
    EXPECT_EQ(s.slotShift, 2);
    EXPECT_GE(s.vars.capacity(), 10000000u);  // option slot 8
}

// The first creation takes index 6 and slot 6; createdAt takes the incremented op number, 1, and
// the op-index fields start at kNoOp.
TEST_F(VariableTable, FirstVariableTakesIndexAndSlotSixWithFreshFields) {
    const uint64_t i = newVar();
    EXPECT_EQ(i, 6u);
    const VarInfo& v = s.vars[i];
    EXPECT_EQ(v.address, 6u);
    EXPECT_EQ(v.freshAddress, 1);
    EXPECT_EQ(v.createdAt, 1u);
    EXPECT_EQ(s.opNumber, 1u);
    EXPECT_EQ(v.fwdSaveOp, kNoOp);
    EXPECT_EQ(v.revValueLoadOp, kNoOp);
    EXPECT_EQ(v.revAdjLoadOp, kNoOp);
    EXPECT_EQ(v.ownsAddress, 1);
    EXPECT_EQ(v.adjNotLoaded, 1);
    EXPECT_EQ(v.valueNotLoaded, 1);
    EXPECT_EQ(v.allowPatch, 1);  // option slot 0
    EXPECT_EQ(v.isRandom | v.isDiff | v.isScalar | v.isFreed | v.checkpointed, 0);
    // With no frees, index and slot advance together.
    EXPECT_EQ(newVar(), 7u);
    EXPECT_EQ(s.vars[7].address, 7u);
}

// Four scalars share vector slot 6 as lanes 24 to 27; the fifth opens slot 7 at lane 28, so the
// next vector variable gets slot 8.
TEST_F(VariableTable, ScalarsShareVectorSlotsLaneByLane) {
    uint64_t lanes[5];
    for (uint64_t& l : lanes) l = s.vars[newVar(true)].address;
    EXPECT_EQ(lanes[0], 24u);  // double index 6 x width
    EXPECT_EQ(lanes[1], 25u);
    EXPECT_EQ(lanes[3], 27u);
    EXPECT_EQ(lanes[4], 28u);  // a new chunk: vector slot 7
    EXPECT_EQ(s.vars[newVar()].address, 8u);
}

// Freeing a and then b puts both on last-in-first-out lists, so the next creation gets b's index
// and b's slot 7, marked not fresh.
TEST_F(VariableTable, FreedIndicesAndSlotsAreReusedLastInFirstOut) {
    const uint64_t a = newVar(), b = newVar();
    s.vars[b].isRandom = s.vars[b].isDiff = s.vars[b].fwdReg = 1;
    s.vars[b].allowPatch = 0;
    c.freeVarIndex(s.vars[a]);
    c.freeVarIndex(s.vars[b]);
    EXPECT_EQ(s.vars[b].isFreed, 1);
    EXPECT_EQ(s.vars[b].address, 0u);
    const uint64_t d = newVar();
    EXPECT_EQ(d, b);
    const VarInfo& v = s.vars[d];
    EXPECT_EQ(v.address, 7u);  // b's slot came back first
    EXPECT_EQ(v.freshAddress, 0);
    // The two creations used op numbers 1 and 2, so the reused record gets 3; its flags are
    // cleared and allowPatch is set again.
    EXPECT_EQ(v.createdAt, 3u);
    EXPECT_EQ(v.isRandom | v.isDiff | v.fwdReg | v.isFreed, 0);
    EXPECT_EQ(v.allowPatch, 1);
    // Then a's index and slot come back, and once the lists are empty index 8 is new.
    EXPECT_EQ(newVar(), a);
    EXPECT_EQ(s.vars[a].address, 6u);
    EXPECT_EQ(newVar(), 8u);
}

// The freed lane 24 is handed out before the open chunk continues; the second scalar holds lane
// 25, so the next new lane is 26.
TEST_F(VariableTable, FreedScalarLanesComeBackBeforeNewLanes) {
    const uint64_t a = newVar(true);
    newVar(true);
    c.freeVarIndex(s.vars[a]);
    const uint64_t d = newVar(true);
    EXPECT_EQ(s.vars[d].address, 24u);
    EXPECT_EQ(s.vars[d].freshAddress, 0);
    EXPECT_EQ(s.vars[newVar(true)].address, 26u);  // the open chunk goes on
}

// A scalar chunk opened on freed vector slot 6 starts at lane 24, and every lane in it, not only
// the first, is marked not fresh.
TEST_F(VariableTable, ScalarChunkOnAFreedSlotIsNotFresh) {
    const uint64_t a = newVar();
    c.freeVarIndex(s.vars[a]);
    const uint64_t x = newVar(true);
    EXPECT_EQ(s.vars[x].address, 24u);
    EXPECT_EQ(s.vars[x].freshAddress, 0);
    EXPECT_EQ(s.vars[newVar(true)].freshAddress, 0);
}

// Over mixed scalar and vector creations and frees, neither an index nor a vector slot (a scalar
// lane shifted right by 2) falls below the six scratch records.
TEST_F(VariableTable, ScratchRecordsAreNeverHandedOut) {
    for (int i = 0; i < 50; ++i) {
        const uint64_t v = newVar(i % 3 == 0);
        EXPECT_GE(v, 6u);
        EXPECT_GE(s.vars[v].address >> (s.vars[v].isScalar ? 2 : 0), 6u);
        if (i % 2) c.freeVarIndex(s.vars[v]);
    }
}

// A reused index must not carry over the alias address, array offset or array-element flag of its
// previous owner.
TEST_F(VariableTable, ReusedIndexForgetsAliasAndArrayPosition) {
    const uint64_t a = newVar();
    s.vars[a].aliasAddress = 77;
    s.vars[a].arrayOffset = 5;
    s.vars[a].isArrayElement = 1;
    c.freeVarIndex(s.vars[a]);
    const uint64_t b = newVar();
    ASSERT_EQ(b, a);
    EXPECT_EQ(s.vars[b].aliasAddress, 0u);
    EXPECT_EQ(s.vars[b].arrayOffset, 0u);
    EXPECT_EQ(s.vars[b].isArrayElement, 0);
}

// A record with ownsAddress 0 keeps its slot when freed, and that slot is not returned to the free
// list.
TEST_F(VariableTable, InputMarksKeepTheirSlotWhenFreed) {
    const uint64_t a = newVar();
    s.vars[a].ownsAddress = 0;
    c.freeVarIndex(s.vars[a]);
    EXPECT_EQ(s.vars[a].address, 6u);
    // The index comes back, the slot does not.
    EXPECT_EQ(newVar(), a);
    EXPECT_EQ(s.vars[a].address, 7u);
}

// The first lookup binds &x to new index 6 and copies its value; a second lookup of the same
// address refreshes the value without creating a record.
TEST_F(VariableTable, AddressLookupBindsRefreshesAndReadsOnly) {
    double x = 1.5;
    VarInfo& v = lookup(&x);
    const uint64_t i = c.indexOf(v);
    EXPECT_EQ(i, 6u);
    EXPECT_EQ(v.value, 1.5);
    EXPECT_EQ(v.isRandom, 0);
    x = -2.25;
    EXPECT_EQ(c.indexOf(lookup(&x)), i);
    EXPECT_EQ(s.vars[i].value, -2.25);
    EXPECT_EQ(c.nextVarIndex, 7u);

    // getVarRO creates nothing: an unbound address yields scratch record 0, and a bound one yields
    // its record.
    double y = 4.0;
    EXPECT_EQ(c.indexOf(c.getVarRO(&y)), 0u);
    EXPECT_EQ(c.indexOf(c.getVarRO(&x)), i);
    EXPECT_EQ(c.nextVarIndex, 7u);
    EXPECT_EQ(c.addressMap.size(), 1u);
}

// A bool lookup copies only the bool's single byte into the lowest-addressed byte of value, so
// here only the pattern's low byte changes, from 00 to 01.
TEST_F(VariableTable, BoolLookupWritesOnlyTheFirstByte) {
    bool b = true;
    VarInfo& v = c.getVar<bool, false, false>(&b, false, 0);
    v.value = std::bit_cast<double>(uint64_t(0xAABBCCDDEEFF0000));
    b = false;
    c.getVar<bool, false, false>(&b, false, 0);
    EXPECT_EQ(std::bit_cast<uint64_t>(v.value), 0xAABBCCDDEEFF0000u);
    b = true;
    c.getVar<bool, false, false>(&b, false, 0);
    EXPECT_EQ(std::bit_cast<uint64_t>(v.value), 0xAABBCCDDEEFF0001u);
}

// An integer lookup stores its raw bits in value; freeing by address unbinds it, marks the record
// freed and pushes slot 6 in lane units, 6 x 4 = 24.
TEST_F(VariableTable, IntegersShareTheMapAndCopyTheirBytes) {
    long n = -3;
    const VarInfo& v = lookup(&n);
    EXPECT_EQ(std::bit_cast<long>(v.value), -3);
    const uint64_t i = c.indexOf(v);
    c.freeVarIndex(&n);
    EXPECT_EQ(c.addressMap.count(&n), 0u);
    EXPECT_EQ(s.vars[i].isFreed, 1);
    EXPECT_EQ(s.freeSlots.back(), 6u * 4);
    // A second free of an address no longer bound leaves the free-index list at one entry.
    c.freeVarIndex(&n);  // not bound: nothing
    EXPECT_EQ(c.freeIndices.size(), 1u);
}

// An ordinary lookup takes the freed slot 6, not fresh; the fresh lookup of the same address keeps
// the record but moves it to bump slot 7 and returns lane 24 to the free list.
TEST_F(VariableTable, FreshLookupMovesAReusedSlotToTheBumpPointer) {
    const uint64_t a = newVar();
    c.freeVarIndex(s.vars[a]);
    double x = 3.0;
    VarInfo& v = lookup(&x);
    EXPECT_EQ(v.address, 6u);
    EXPECT_EQ(v.freshAddress, 0);
    VarInfo& w = freshLookup(&x, false);
    EXPECT_EQ(&w, &v);
    EXPECT_EQ(w.address, 7u);
    EXPECT_EQ(w.freshAddress, 1);
    EXPECT_EQ(s.freeSlots.back(), 24u);  // the old slot is free again
    double y = 1.0;  // a new fresh variable skips the free list
    EXPECT_EQ(freshLookup(&y, false).address, 8u);
}

// Fresh scalars open their own chunk at slot 7, lanes 28 onwards, while ordinary scalars continue
// in slot 6 from lane 25.
TEST_F(VariableTable, FreshScalarsFillTheirOwnChunk) {
    newVar(true);  // opens the ordinary chunk at slot 6
    double x[3] = {1, 2, 3};
    EXPECT_EQ(freshLookup(&x[0], true).address, 28u);
    EXPECT_EQ(freshLookup(&x[1], true).address, 29u);
    EXPECT_EQ(s.vars[newVar(true)].address, 25u);
    EXPECT_EQ(freshLookup(&x[2], true).address, 30u);
}

// A new binding takes slot 1234 as given and is marked fresh; an address already bound keeps its
// slot 6 and ignores 999.
TEST_F(VariableTable, CallersSlotIsUsedForNewVariablesOnly) {
    double x = 1.0, y = 2.0;
    VarInfo& v = lookupOnSlot(&x, 1234);
    EXPECT_EQ(v.address, 1234u);
    EXPECT_EQ(v.freshAddress, 1);
    lookup(&y);
    EXPECT_EQ(lookupOnSlot(&y, 999).address, 6u);
}

// A value read across a checkpoint joins the stage's list when it is read, once per
// list; its end adds nothing more.
TEST_F(VariableTable, CheckpointedVariablesLeaveTheirSlotForTheStageOnce) {
    const uint64_t a = newVar();
    long n = 5;
    VarInfo& vn = lookup(&n);
    // Nothing is recorded while checkpointVars has no list.
    c.saveForCheckpoint(s.vars[a]);  // no checkpoint yet: no list
    c.checkpointVars.emplace_back();
    // Two rounds over the same two records still list each index once.
    for (int k = 0; k < 2; ++k) {
        c.saveForCheckpoint(s.vars[a]);
        c.saveForCheckpoint(vn);
    }
    EXPECT_EQ(c.checkpointVars.back(), (std::vector<uint64_t>{6, 7}));
    c.checkpointVars.emplace_back();
    c.saveForCheckpoint(vn);
    EXPECT_EQ(c.checkpointVars.back(), (std::vector<uint64_t>{7}));
    // Freeing records marked checkpointed appends nothing to either list.
    s.vars[a].checkpointed = vn.checkpointed = 1;
    c.freeVarIndex(s.vars[a]);
    c.freeVarIndex(&n);
    EXPECT_EQ(c.checkpointVars[0], (std::vector<uint64_t>{6, 7}));
    EXPECT_EQ(c.checkpointVars[1], (std::vector<uint64_t>{7}));
}

// Five scalar lanes from 24 end at 29, and the bump pointer rounds up to the next whole slot, 32;
// three vector slots then start at slot 32 / 4 = 8 and advance 12 lanes to 44.
TEST_F(VariableTable, ReservesContiguousSlots) {
    EXPECT_EQ(c.reserveContinuousAddressSpace(true, 5), 24u);
    EXPECT_EQ(s.nextFreeAddress, 32u);
    EXPECT_EQ(CQIV_iReserveContinuousAddressSpace(false, 3), 8u);
    EXPECT_EQ(s.nextFreeAddress, 44u);
    // With recording off, the C entry reserves nothing and returns 0.
    CQIV_RecordingOff();
    EXPECT_EQ(CQIV_iReserveContinuousAddressSpace(false, 3), 0u);
    EXPECT_EQ(s.nextFreeAddress, 44u);
}

// A count whose positions do not fit behind the bump pointer (a negative count made
// unsigned, say) would wrap it back over live slots: the reservation fails the recording
// and the bump pointer stays.
TEST_F(VariableTable, ACountThatWrapsTheBumpPointerFailsTheRecording) {
    for (const bool scalar : {false, true}) {
        for (const uint64_t count : {~uint64_t(0), ~uint64_t(0) / 4, ~uint64_t(0) - 40}) {
            SCOPED_TRACE(std::to_string(count) + (scalar ? " scalar" : " vector"));
            EXPECT_THROW(c.reserveContinuousAddressSpace(scalar, count), std::length_error);
            EXPECT_EQ(s.nextFreeAddress, 24u);
        }
    }
    // The C entry reports the same failure by returning 0 and setting c.failed instead of
    // throwing; its stderr output is captured only to keep it out of the test log.
    testing::internal::CaptureStderr();
    EXPECT_EQ(CQIV_iReserveContinuousAddressSpace(false, ~uint64_t(0)), 0u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.nextFreeAddress, 24u);
    EXPECT_TRUE(c.failed);
}

// initVarAttributes resets per-use fields and refreshes createdAt to the next op number, 2, while
// the register, kind and slot fields survive.
TEST_F(VariableTable, InitVarAttributesKeepsRegistersKindAndSlot) {
    const uint64_t a = newVar(true);
    VarInfo& v = s.vars[a];
    v.fwdReg = 5;
    v.isRandom = 1;
    v.isOutput = 1;
    v.fwdSaveOp = 3;
    c.initVarAttributes(a);
    EXPECT_EQ(v.fwdReg, 5);
    EXPECT_EQ(v.isRandom, 1);
    EXPECT_EQ(v.isScalar, 1);
    EXPECT_EQ(v.address, 24u);
    EXPECT_EQ(v.isOutput, 0);
    EXPECT_EQ(v.fwdSaveOp, kNoOp);
    EXPECT_EQ(v.createdAt, 2u);
}

// ---- Growth and exhaustion -----------------------------------------------------------

TEST(VariableTableGrowth, TableMovesWithRecordsIntact) {
    // A reserve of 10 makes 5000 creations force the table to move at least once.
    ScopedRecording rec({{qivo::VarTableReserve, 10}});
    qivo::RecordingContext& c = rec.context();
    const VarInfo* first = rec.state().vars.data();
    const uint64_t n = 5000;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t v = c.getNextVarIndex<false, false>(false, 0);
        rec.var(v).value = double(v);
    }
    EXPECT_NE(rec.state().vars.data(), first);
    EXPECT_GE(rec.state().vars.capacity(), n + 6);
    // Each record keeps its value, its slot equal to its index, and createdAt equal to index minus
    // 5, since index 6 took op number 1.
    for (uint64_t v = 6; v < n + 6; ++v) {
        ASSERT_EQ(rec.var(v).value, double(v));
        ASSERT_EQ(rec.var(v).address, v);
        ASSERT_EQ(rec.var(v).createdAt, v - 5);
    }
}

// Creates variables under an address-space limit until the table cannot grow.
[[noreturn]] void exhaustTable() {
    ScopedRecording rec({{qivo::VarTableReserve, 10}});
    qivo::RecordingContext& c = rec.context();
    // Address space for little more than what is mapped now.
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    uint64_t vm = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &vm) != 1) vm = 0;
        std::fclose(f);
    }
    limit.rlim_cur = vm * CQIV_OSUtilsGetMemInfo()->pageSize + (uint64_t(64) << 20);
    setrlimit(RLIMIT_AS, &limit);
    uint64_t created = 0;
    try {
        for (;;) {
            c.getNextVarIndex<false, false>(false, 0);
            ++created;
        }
    } catch (const std::length_error& e) {
        // The table counts as intact when the index counter and size equal the successful
        // creations plus the six scratch records, meaning the failed growth changed nothing.
        const bool intact = c.nextVarIndex == created + 6 && rec.state().vars.size() == created + 6;
        std::fprintf(stderr, "%s %s\n", e.what(), intact ? "intact" : "broken");
        std::exit(0);
    }
    std::exit(1);
}

TEST(VariableTableGrowthDeathTest, AnExhaustedTableThrowsAndWritesNothing) {
    // EXPECT_EXIT runs exhaustTable in a child process, so the address-space limit cannot reach
    // other tests; stderr must show the message and the word intact.
    EXPECT_EXIT(exhaustTable(), testing::ExitedWithCode(0), "QIVO:Variable table cannot grow to [0-9]+ records intact");
}

}  // namespace
