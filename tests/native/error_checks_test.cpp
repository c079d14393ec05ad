// Error checks and messages through the flat API: the bytes of the check, context and
// text streams at their documented offsets, the items a writer leaves out, contexts
// opened and closed in and out of order, and the lanes a kernel run leaves in the slots
// the records name (the accumulated result, each condition, each active message value),
// inside and outside recorded branches, for random and passive conditions.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/codegen/op_stats.h"
#include "support/active_bool.h"
#include "support/active_double.h"
#include "support/bool_lanes.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/op_stats.h"

namespace {

namespace rec = qivo::checkrecord;
namespace ctx = qivo::contextrecord;
using qivo::test::ABool;
using qivo::test::ADouble;
using qivo::test::boolLane;
using qivo::test::boundSlot;
using qivo::test::KernelRecording;
using qivo::test::KernelRun;

template <class T>
T read(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

QIVOErrorMsgInfo text(const char* s) { return {STATIC_MSG, reinterpret_cast<uint64_t>(s)}; }
QIVOErrorMsgInfo number(int64_t i) { return {INT_MSG, uint64_t(i)}; }
QIVOErrorMsgInfo real(double d) { return {DOUBLE_MSG, std::bit_cast<uint64_t>(d)}; }
QIVOErrorMsgInfo active(const ADouble& x) { return {IDOUBLE_MSG_REC, reinterpret_cast<uint64_t>(x.address())}; }

// The streams taken out of the recording as the kernel set takes them, released at the end.
struct Streams {
    uint64_t allPassedSlot = 7, checksUsed = 0, checksMapped = 0, checkCount = 0, stringsMapped = 0;
    uint64_t contextsUsed = 0, contextsMapped = 0;
    uint8_t *checks = nullptr, *strings = nullptr, *contexts = nullptr;
    Streams() {
        CQIV_GetRegisteredChecks(&allPassedSlot, &checks, &checksUsed, &checksMapped, &checkCount, &strings,
                                 &stringsMapped, &contexts, &contextsUsed, &contextsMapped);
    }
    ~Streams() {
        if (checks) CQIV_ReleaseMem(checks, checksMapped);
        if (strings) CQIV_ReleaseMem(strings, stringsMapped);
        if (contexts) CQIV_ReleaseMem(contexts, contextsMapped);
    }
    std::string textAt(uint64_t offset) const { return reinterpret_cast<const char*>(strings + offset); }
};

// One item of a record: its type and payload.
struct Item {
    uint8_t type;
    uint64_t payload;
};
Item itemAt(const uint8_t* p) { return {p[0], read<uint64_t>(p + 1)}; }

// ---- Stream layout ---------------------------------------------------------------------------

// Three nested contexts and a check with every kind of item, one of them of a type no
// writer accepts: each field at its offset, the parents chained, texts interned once, the
// unknown item reported and left out with the count following the items.
TEST(ErrorChecks, RecordsLieAtTheirOffsetsWithCountsEqualToTheirItems) {
    KernelRecording recording;
    qivo::RecordingContext& c = recording.context();
    ADouble x(3.0), two(2.0), passive(4.5);
    x.markAsInput();
    const ABool ok = x < two;

    const std::array<QIVOErrorMsgInfo, 2> book = {text("Book"), number(7)};
    const std::array<QIVOErrorMsgInfo, 1> trade = {{{DYNAMIC_MSG_REC, reinterpret_cast<uint64_t>("Trade")}}};
    const std::array<QIVOErrorMsgInfo, 1> leg = {real(2.5)};
    const uint64_t id1 = CQIV_RegisterErrorCheckContextBegin(2, book.data());
    const uint64_t id2 = CQIV_RegisterErrorCheckContextBegin(1, trade.data());
    const uint64_t id3 = CQIV_RegisterErrorCheckContextBegin(1, leg.data());
    EXPECT_EQ(id1, 18u) << "after the root context, 9 + 9 bytes";
    EXPECT_EQ(id2, id1 + 9 + 2 * 9);
    EXPECT_EQ(id3, id2 + 9 + 9);

    static const char kFile[] = "model.py";
    const qivo::QIVOErrorCheck check{0, ok.address(), kFile, -2, 12345};
    const std::array<QIVOErrorMsgInfo, 6> items = {
        text("x="), active(x), active(passive), QIVOErrorMsgInfo{CHECK, 99},
        QIVOErrorMsgInfo{DYNAMIC_MSG_REC, reinterpret_cast<uint64_t>("x=")}, number(-5)};
    testing::internal::CaptureStderr();
    CQIV_RegisterErrorCheck(&check, uint8_t(items.size()), items.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("CQIV_RegisterErrorCheck: Unknown error type \x01\n"));
    const uint64_t conditionSlot = boundSlot(c, ok.address());
    CQIV_RegisterErrorCheckContextEnd(id3);
    CQIV_RegisterErrorCheckContextEnd(id2);
    CQIV_RegisterErrorCheckContextEnd(id1);
    const qivo::QIVOErrorCheck second{0, ok.address(), kFile, 7, 0};
    const std::array<QIVOErrorMsgInfo, 1> one = {number(1)};
    CQIV_RegisterErrorCheck(&second, 1, one.data());

    const qivo::test::OpStats stats;
    EXPECT_EQ(stats.forward[qivo::QIVO_STAT_ERROR_CHECK_STRINGS], sizeof("ROOT") + sizeof("Book") + sizeof("Trade") + sizeof("x="));
    EXPECT_EQ(stats.forward[qivo::QIVO_STAT_ERROR_CHECKS], 2u);

    const Streams s;
    EXPECT_EQ(s.checkCount, 2u);
    EXPECT_EQ(s.allPassedSlot, 0u) << "the accumulated result's slot is known after finalisation";

    // The first check record and its five stored items.
    const uint8_t* r = s.checks;
    EXPECT_EQ(r[rec::kKind], rec::kFileAddress);
    EXPECT_EQ(read<uint64_t>(r + rec::kCondition), conditionSlot);
    EXPECT_EQ(read<uint64_t>(r + rec::kFile), reinterpret_cast<uint64_t>(kFile));
    EXPECT_EQ(read<int16_t>(r + rec::kLine), -2);
    EXPECT_EQ(read<uint64_t>(r + rec::kContext), id3);
    ASSERT_EQ(r[rec::kCount], 5);
    const uint8_t* item = r + rec::kHeaderSize;
    const Item label = itemAt(item), value = itemAt(item + 9), constant = itemAt(item + 18),
               again = itemAt(item + 27), count = itemAt(item + 36);
    EXPECT_EQ(label.type, DYNAMIC_MSG);
    EXPECT_EQ(s.textAt(label.payload), "x=");
    EXPECT_EQ(value.type, IDOUBLE_MSG);
    EXPECT_NE(value.payload, 0u);
    EXPECT_EQ(constant.type, DOUBLE_MSG);
    EXPECT_EQ(std::bit_cast<double>(constant.payload), 4.5);
    EXPECT_EQ(again.type, DYNAMIC_MSG);
    EXPECT_EQ(again.payload, label.payload) << "one text is stored once";
    EXPECT_EQ(count.type, INT_MSG);
    EXPECT_EQ(int64_t(count.payload), -5);

    // The second record follows at 28 + 9 × 5, in the root context.
    const uint8_t* r2 = r + rec::kHeaderSize + 5 * qivo::kErrorItemSize;
    EXPECT_EQ(read<int16_t>(r2 + rec::kLine), 7);
    EXPECT_EQ(read<uint64_t>(r2 + rec::kContext), 0u);
    EXPECT_EQ(r2[rec::kCount], 1);
    EXPECT_EQ(s.checksUsed, uint64_t(r2 - r) + rec::kHeaderSize + qivo::kErrorItemSize);
    EXPECT_GE(s.checksMapped, s.checksUsed);

    // The contexts: the root, then each inside the one before.
    const uint8_t* k = s.contexts;
    EXPECT_EQ(read<uint64_t>(k + ctx::kParent), 0u);
    ASSERT_EQ(k[ctx::kCount], 1);
    EXPECT_EQ(s.textAt(itemAt(k + ctx::kHeaderSize).payload), "ROOT");
    EXPECT_EQ(read<uint64_t>(k + id1 + ctx::kParent), 0u) << "directly inside the root";
    ASSERT_EQ(k[id1 + ctx::kCount], 2);
    EXPECT_EQ(s.textAt(itemAt(k + id1 + ctx::kHeaderSize).payload), "Book");
    EXPECT_EQ(itemAt(k + id1 + ctx::kHeaderSize + 9).type, INT_MSG);
    EXPECT_EQ(itemAt(k + id1 + ctx::kHeaderSize + 9).payload, 7u);
    EXPECT_EQ(read<uint64_t>(k + id2 + ctx::kParent), id1);
    EXPECT_EQ(s.textAt(itemAt(k + id2 + ctx::kHeaderSize).payload), "Trade");
    EXPECT_EQ(read<uint64_t>(k + id3 + ctx::kParent), id2);
    EXPECT_EQ(itemAt(k + id3 + ctx::kHeaderSize).type, DOUBLE_MSG);
    EXPECT_EQ(std::bit_cast<double>(itemAt(k + id3 + ctx::kHeaderSize).payload), 2.5);
    EXPECT_EQ(s.contextsUsed, id3 + ctx::kHeaderSize + qivo::kErrorItemSize);

    // Handed over: the recording's streams are empty, its counts kept.
    const qivo::QIVOState& st = recording.state();
    EXPECT_EQ(st.errorChecks.size() + st.errorContexts.size() + st.stringCache.buffer().size(), 0u);
    EXPECT_TRUE(st.stringCache.entries().empty());
    EXPECT_EQ(st.errorCheckCount, 2u);
}

TEST(ErrorChecks, ContextsLeaveOutUnknownItemsAndNeedItems) {
    KernelRecording recording;
    const std::array<QIVOErrorMsgInfo, 3> items = {QIVOErrorMsgInfo{IDOUBLE_MSG, 5}, number(1), text(nullptr)};
    testing::internal::CaptureStderr();
    const uint64_t id = CQIV_RegisterErrorCheckContextBegin(3, items.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "CQIV_RegisterErrorCheckContextBegin: Unknown error type \t\n");
    EXPECT_EQ(CQIV_RegisterErrorCheckContextBegin(0, items.data()), 0u) << "nothing opened";
    const qivo::QIVOState& st = recording.state();
    ASSERT_EQ(st.contextStack.back(), id);
    const uint8_t* k = st.errorContexts.data() + id;
    ASSERT_EQ(k[ctx::kCount], 2);
    EXPECT_EQ(itemAt(k + ctx::kHeaderSize).type, INT_MSG);
    EXPECT_EQ(itemAt(k + ctx::kHeaderSize + 9).type, DYNAMIC_MSG);
    EXPECT_EQ(itemAt(k + ctx::kHeaderSize + 9).payload, 0u) << "a null text is the first text's offset";
    EXPECT_EQ(st.errorContexts.size(), id + ctx::kHeaderSize + 2 * qivo::kErrorItemSize);
}

// A wrong id is reported and closes nothing: later checks still land in the context.
TEST(ErrorChecks, MismatchedContextEndLeavesTheContextOpen) {
    KernelRecording recording;
    ADouble x(1.0), two(2.0);
    x.markAsInput();
    const ABool ok = x < two;
    const std::array<QIVOErrorMsgInfo, 1> name = {text("Leg")};
    const uint64_t id = CQIV_RegisterErrorCheckContextBegin(1, name.data());
    testing::internal::CaptureStderr();
    CQIV_RegisterErrorCheckContextEnd(id + 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "CQIV_RegisterErrorCheckContextEnd: Mismatched context end " + std::to_string(id + 1) + "\n");
    const qivo::QIVOErrorCheck check{0, ok.address(), "f.py", 1, 0};
    CQIV_RegisterErrorCheck(&check, 0, name.data());
    EXPECT_EQ(recording.state().errorChecks.size(), 0u) << "a check without message is not registered";
    CQIV_RegisterErrorCheck(&check, 1, name.data());
    EXPECT_EQ(read<uint64_t>(recording.state().errorChecks.data() + rec::kContext), id);
}

// ---- Kernel lanes ----------------------------------------------------------------------------

// The lanes of a compiled kernel set's check records after a forward run.
struct CheckLanes {
    std::vector<std::array<bool, 4>> conditions;
    std::array<bool, 4> allPassed{};
    std::vector<std::array<double, 4>> messageValues;  // of the type-9 items, in order
};

CheckLanes runChecks(const qivo::KernelSet& k, const std::function<void(KernelRun&)>& setInputs) {
    KernelRun run(k);
    setInputs(run);
    run.forward();
    CheckLanes out;
    for (int l = 0; l < 4; ++l) out.allPassed[l] = k.allPassedSlot ? boolLane(run.value(k.allPassedSlot, l)) : true;
    for (const uint8_t* r = k.checkRecords; r < k.checkRecords + k.checkRecordsUsed;) {
        const uint64_t slot = read<uint64_t>(r + rec::kCondition);
        std::array<bool, 4> lanes{};
        for (int l = 0; l < 4; ++l) lanes[l] = boolLane(run.value(slot, l));
        out.conditions.push_back(lanes);
        const uint8_t n = r[rec::kCount];
        for (uint8_t i = 0; i < n; ++i) {
            const Item item = itemAt(r + rec::kHeaderSize + i * qivo::kErrorItemSize);
            if (item.type != IDOUBLE_MSG) continue;
            std::array<double, 4> values{};
            for (int l = 0; l < 4; ++l) values[l] = run.value(item.payload, l);
            out.messageValues.push_back(values);
        }
        r += rec::kHeaderSize + n * qivo::kErrorItemSize;
    }
    return out;
}

// x < 2 everywhere, and x < 2.5 inside the branch x > 2: the second passes in the lanes
// outside the branch. The message value is the one at registration, though its variable
// is updated in place afterwards.
TEST(ErrorChecks, KernelLanesSayWhichChecksPassedInsideAndOutsideBranches) {
    QIVO_REQUIRE_CPU(false);
    const std::array<double, 4> xs = {1.0, 3.0, 2.2, -4.0};
    KernelRecording recording;
    ADouble x(xs[1]), two(2.0), limit(2.5), one(1.0), ten(10.0);
    x.markAsInput();
    ADouble y = x * one;
    {
        const ABool below = x < two;
        const std::array<QIVOErrorMsgInfo, 2> message = {text("y="), active(y)};
        const qivo::QIVOErrorCheck check{0, below.address(), "model.py", 42, 0};
        CQIV_RegisterErrorCheck(&check, 2, message.data());
    }
    y += ten;
    QIVO_FunctionBranchState f;
    QIVO_IfBranchState chain;
    uint8_t out = 0;
    CQIV_iVarBranchFunctionBegin(&f);
    CQIV_iVarBranchIfBegin(&chain, &f);
    const ABool above = x > two;
    CQIV_iVarBranchIf(above.address(), &f, &chain, &out);
    ASSERT_EQ(out, 1);
    {
        const ABool below = x < limit;
        const std::array<QIVOErrorMsgInfo, 1> message = {text("in branch")};
        const qivo::QIVOErrorCheck check{0, below.address(), "model.py", 43, 0};
        CQIV_RegisterErrorCheck(&check, 1, message.data());
    }
    CQIV_iVarBranchIfEnd(&f, &chain);
    CQIV_iVarBranchFunctionEnd(&f);
    const uint64_t sx = x.slot();
    const qivo::KernelSet& k = recording.stop();
    ASSERT_EQ(k.numChecks, 2u);
    ASSERT_NE(k.allPassedSlot, 0u);
    const CheckLanes lanes = runChecks(k, [&](KernelRun& run) {
        run.setValues(sx, xs);
    });
    ASSERT_EQ(lanes.conditions.size(), 2u);
    ASSERT_EQ(lanes.messageValues.size(), 1u);
    for (int l = 0; l < 4; ++l) {
        const double v = xs[l];
        EXPECT_EQ(lanes.conditions[0][l], v < 2) << "lane " << l;
        EXPECT_EQ(lanes.conditions[1][l], !(v > 2) || v < 2.5) << "lane " << l;
        EXPECT_EQ(lanes.allPassed[l], v < 2) << "lane " << l;
        EXPECT_EQ(lanes.messageValues[0][l], v) << "lane " << l;
    }
}

// A passive true condition cannot fail and is left out (only counted); a passive false
// one fails in every sample and is registered with false lanes; inside a clause no sample
// takes nothing is registered.
TEST(ErrorChecks, PassiveConditionsAreRegisteredExactlyWhenTheyFail) {
    QIVO_REQUIRE_CPU(false);
    const std::array<double, 4> xs = {1.0, 3.0, 2.2, -4.0};
    KernelRecording recording;
    ADouble x(xs[0]);
    x.markAsInput();
    const std::array<QIVOErrorMsgInfo, 1> message = {text("never")};
    auto checksCounted = [] { return qivo::test::opCount(qivo::QIVO_STAT_ERROR_CHECKS); };
    const uint64_t counted = checksCounted();
    const ABool yes(true), no(false);
    const qivo::QIVOErrorCheck holds{0, yes.address(), "p.py", 1, 0}, fails{0, no.address(), "p.py", 2, 0};
    CQIV_RegisterErrorCheck(&holds, 1, message.data());
    EXPECT_EQ(checksCounted(), counted + 1);
    EXPECT_EQ(recording.state().errorChecks.size(), 0u);
    EXPECT_EQ(recording.state().errorCheckCount, 0u);

    recording.state().maskActive = 1;  // a clause no sample takes: the mask a passive false
    recording.state().assignMask = 0;
    CQIV_RegisterErrorCheck(&fails, 1, message.data());
    EXPECT_EQ(recording.state().errorCheckCount, 0u);
    recording.state().maskActive = 0;
    recording.state().assignMask = 1;

    CQIV_RegisterErrorCheck(&fails, 1, message.data());
    EXPECT_EQ(recording.state().errorCheckCount, 1u);
    EXPECT_FALSE(CQIV_iBoolVarIsRandom(no.address())) << "the caller's bool is left as it was";
    const uint64_t sx = x.slot();
    const qivo::KernelSet& k = recording.stop();
    ASSERT_EQ(k.numChecks, 1u);
    ASSERT_NE(k.allPassedSlot, 0u);
    const CheckLanes lanes = runChecks(k, [&](KernelRun& run) {
        run.setValues(sx, xs);
    });
    ASSERT_EQ(lanes.conditions.size(), 1u);
    for (int l = 0; l < 4; ++l) {
        EXPECT_FALSE(lanes.conditions[0][l]) << "lane " << l;
        EXPECT_FALSE(lanes.allPassed[l]) << "lane " << l;
    }
}

// Message values of inputs that live outside the vector slots, an element of the
// caller's array and a scalar input, are read from slots of their own.
TEST(ErrorChecks, MessageValuesOfArrayAndScalarInputsAreTheirLanes) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording recording;
    ADouble a(1.0), s(2.0), limit(100.0);
    CQIV_iVarMarkVariableAsRandomInput(a.address());
    CQIV_iVarMarkAsScalarInput(s.address());
    const ABool small = a < limit;
    const std::array<QIVOErrorMsgInfo, 2> message = {active(a), active(s)};
    const qivo::QIVOErrorCheck check{0, small.address(), "inputs.py", 3, 0};
    CQIV_RegisterErrorCheck(&check, 2, message.data());
    const uint64_t entry = s.slot();
    const qivo::KernelSet& k = recording.stop();
    alignas(32) std::array<double, 4> array = {50.0, 150.0, -1.0, 99.5};
    const CheckLanes lanes = runChecks(k, [&](KernelRun& run) {
        run.setArrayInput(array.data());
        run.value(entry / 4, int(entry % 4)) = 2.5;
    });
    ASSERT_EQ(lanes.messageValues.size(), 2u);
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(lanes.conditions[0][l], array[l] < 100) << "lane " << l;
        EXPECT_EQ(lanes.messageValues[0][l], array[l]) << "lane " << l;
        EXPECT_EQ(lanes.messageValues[1][l], 2.5) << "lane " << l;
    }
}

// ---- Queries ---------------------------------------------------------------------------------

TEST(ErrorChecks, ConstructionQueriesAndAssertBindWithoutRecording) {
    EXPECT_EQ(CQIV_GetVarConstructedAt(nullptr), -1);
    EXPECT_EQ(CQIV_GetVarMapSize(), 0u);
    KernelRecording recording;
    ADouble x(1.0), y(2.0);
    x.markAsInput();
    const int64_t at = CQIV_GetVarConstructedAt(x.address());
    EXPECT_EQ(uint64_t(at), recording.context().getVarRO(x.address()).createdAt);
    EXPECT_EQ(CQIV_GetVarConstructedAt(y.address()), -1);
    const uint64_t bound = CQIV_GetVarMapSize();
    CQIV_Assert(0, y.address());
    EXPECT_EQ(CQIV_GetVarMapSize(), bound + 1);
    EXPECT_GT(CQIV_GetVarConstructedAt(y.address()), at);
}

}  // namespace
