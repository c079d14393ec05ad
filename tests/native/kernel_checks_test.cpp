// Kernel checks read after forward runs: the check tables a kernel set keeps (file names
// packed into its own string area), the walker and the texts of messages and contexts,
// the check pass of batch evaluation in each collection mode, and tables that do not hold
// together, read without leaving them.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch_evaluation.h"
#include "error_check_iterator.h"
#include "kernel_errors.h"
#include "support/active_bool.h"
#include "support/active_double.h"
#include "support/cpu.h"

namespace {

namespace ct = qivo::checktables;
namespace rec = qivo::checkrecord;
using qivo::BatchGeometry;
using qivo::BatchPlan;
using qivo::KernelSet;
using qivo::QIVOErrorCheckIterator;
using qivo::test::ABool;
using qivo::test::ADouble;
using qivoPythonErrors::ErrorBuffer;
using qivoPythonErrors::ErrorCollectionMode;
using qivoPythonErrors::ErrorEntry;

QIVOErrorMsgInfo text(const char* s) { return {STATIC_MSG, reinterpret_cast<uint64_t>(s)}; }
QIVOErrorMsgInfo number(int64_t i) { return {INT_MSG, uint64_t(i)}; }
QIVOErrorMsgInfo real(double d) { return {DOUBLE_MSG, std::bit_cast<uint64_t>(d)}; }
QIVOErrorMsgInfo active(const ADouble& x) { return {IDOUBLE_MSG_REC, reinterpret_cast<uint64_t>(x.address())}; }

// x < 2 inside the contexts Book, Trade and "Leg 2", with the message "x=<x>"; then
// x > -1 in the root, with numbers in its message. The file names are texts that are
// gone before the kernel set is evaluated.
struct Checked {
    std::shared_ptr<KernelSet> kernels = std::make_shared<KernelSet>();
    uint64_t x = 0, z = 0, leg = 0;
};

Checked recordChecks() {
    Checked r;
    r.kernels->startRecording();
    ADouble x(1.0), two(2.0), minusOne(-1.0);
    x.markAsInput();
    std::string model = "model.py", other = "other.py";
    {
        const std::array<QIVOErrorMsgInfo, 1> book = {text("Book")}, trade = {text("Trade")};
        const std::array<QIVOErrorMsgInfo, 2> leg = {text("Leg "), number(2)};
        const uint64_t b = CQIV_RegisterErrorCheckContextBegin(1, book.data());
        const uint64_t t = CQIV_RegisterErrorCheckContextBegin(1, trade.data());
        r.leg = CQIV_RegisterErrorCheckContextBegin(2, leg.data());
        const ABool below = x < two;
        const std::array<QIVOErrorMsgInfo, 2> first = {text("x="), active(x)};
        const qivo::QIVOErrorCheck check1{0, below.address(), model.c_str(), 42, 0};
        CQIV_RegisterErrorCheck(&check1, 2, first.data());
        CQIV_RegisterErrorCheckContextEnd(r.leg);
        CQIV_RegisterErrorCheckContextEnd(t);
        CQIV_RegisterErrorCheckContextEnd(b);
        const ABool above = x > minusOne;
        const std::array<QIVOErrorMsgInfo, 6> second = {text("x > -1 fails: "), number(-7), text(" "),
                                                        real(1e-7), text(" "), real(123456789.0)};
        const qivo::QIVOErrorCheck check2{0, above.address(), other.c_str(), 7, 0};
        CQIV_RegisterErrorCheck(&check2, 6, second.data());
    }
    ADouble z = x * x;
    z.markAsOutput();
    r.x = x.slot();
    r.z = z.slot();
    r.kernels->stopRecording();
    std::fill(model.begin(), model.end(), '#');
    std::fill(other.begin(), other.end(), '#');
    return r;
}

constexpr std::array<double, 4> kLanes = {1.0, 3.0, -2.0, 2.5};

// A work space of the kernel set after a forward run with x = kLanes.
std::shared_ptr<qivo::WorkSpace> runForward(const Checked& r) {
    auto space = r.kernels->createWorkSpace();
    for (int l = 0; l < 4; ++l) space->values[r.x].lane[l] = kLanes[l];
    r.kernels->forward(*space, 0, -1);
    return space;
}

std::string textForm(const QIVOErrorCheckIterator& it) {
    std::ostringstream out;
    qivo::formatErrorCheck(out, it);
    return out.str();
}

// ---- The tables a kernel set keeps -------------------------------------------------------------

TEST(KernelChecks, FileNamesArePackedIntoTheKernelSetsStringArea) {
    QIVO_REQUIRE_CPU(false);
    const Checked r = recordChecks();
    const KernelSet& k = *r.kernels;
    EXPECT_EQ(k.numChecks, 2u);
    EXPECT_NE(k.allPassedSlot, 0u);
    std::vector<std::string> files;
    ct::forEachRecord(k.checkRecords, k.checkRecordsUsed, ct::kCheckRecord, [&](uint8_t* record) {
        EXPECT_EQ(record[rec::kKind], rec::kFileOffset);
        files.emplace_back(ct::textAt(k.checkStrings, k.checkStringsSize, ct::read<uint64_t>(record + rec::kFile)));
    });
    EXPECT_EQ(files, (std::vector<std::string>{"model.py", "other.py"}));
    EXPECT_EQ(k.checkStringsSize % CQIV_MemRoundToBlockSize(1), 0u);

    // A second packing finds nothing to do.
    const uint8_t* strings = k.checkStrings;
    r.kernels->packErrorStrings();
    EXPECT_EQ(k.checkStrings, strings);
}

// ---- The walker --------------------------------------------------------------------------------

TEST(KernelChecks, WalkerReadsRecordsContextsAndMessagesLaneByLane) {
    QIVO_REQUIRE_CPU(false);
    const Checked r = recordChecks();
    const auto space = runForward(r);

    QIVOErrorCheckIterator all(r.kernels, space->valueData(), -1, false);
    ASSERT_FALSE(all.atEnd());
    EXPECT_TRUE(all.isFailed());  // x < 2 fails for 3 and 2.5
    EXPECT_STREQ(all.filename(), "model.py");
    EXPECT_EQ(all.line(), 42);
    EXPECT_EQ(all.getErrorID(), 0u);
    EXPECT_EQ(all.getCtxID(), r.leg);
    EXPECT_EQ(all.getContextDepth(), 3);
    EXPECT_EQ(qivo::formatCheckMessage(all), "x=[1, 3, -2, 2.5]");
    EXPECT_EQ(qivo::formatContextChain(all), "[Book][Trade][Leg 2]");
    EXPECT_EQ(textForm(all), "[Book][Trade][Leg 2]model.py:42 {Error ID: 0 Context ID: " + std::to_string(r.leg) +
                                 " Ctx Depth: 3} x=[1, 3, -2, 2.5]");

    // Context levels: outermost first, the innermost from depth - 1 up, the root below 0.
    auto context = [&](int64_t level) {
        std::ostringstream out;
        const qivo::QIVOKernelMessage m = all.getContextMessage(level);
        for (uint8_t i = 0; i < m.numItems(); ++i) qivo::writeMessageItem(out, m.getItem(i));
        return out.str();
    };
    EXPECT_EQ(context(0), "Book");
    EXPECT_EQ(context(1), "Trade");
    EXPECT_EQ(context(2), "Leg 2");
    EXPECT_EQ(context(7), "Leg 2");
    EXPECT_EQ(context(-1), "ROOT");

    const qivo::QIVOKernelMessage message = all.getErrorMessage();
    ASSERT_EQ(message.numItems(), 2);
    EXPECT_EQ(message.getItem(0).getType(), DYNAMIC_MSG);
    EXPECT_EQ(message.getItem(1).getType(), IDOUBLE_MSG);
    EXPECT_THROW(message.getItem(2), std::out_of_range);
    EXPECT_THROW(message.getItem(-1), std::out_of_range);

    const QIVOErrorCheckIterator copy = all;
    EXPECT_FALSE(copy != all);
    all.advance();
    EXPECT_TRUE(copy != all);
    EXPECT_EQ(all.getErrorID(), rec::kHeaderSize + 2 * qivo::kErrorItemSize);
    EXPECT_TRUE(all.isFailed());  // x > -1 fails for -2
    EXPECT_EQ(all.getContextDepth(), 0);
    EXPECT_EQ(all.getContextMessage(0).numItems(), 0);
    EXPECT_EQ(qivo::formatContextChain(all), "");
    EXPECT_EQ(qivo::formatCheckMessage(all), "x > -1 fails: -7 1e-07 1.23457e+08");

    // At the end the walker stays there and its records cannot be read.
    all.advance();
    EXPECT_TRUE(all.atEnd());
    all.advance();
    EXPECT_TRUE(all.atEnd());
    EXPECT_THROW(all.isFailed(), std::out_of_range);
    EXPECT_THROW(all.line(), std::out_of_range);
    EXPECT_THROW(textForm(all), std::out_of_range);
}

TEST(KernelChecks, AWalkerOfOneLaneStandsOnlyOnItsFailedChecks) {
    QIVO_REQUIRE_CPU(false);
    const Checked r = recordChecks();
    const auto space = runForward(r);
    const std::array<std::vector<uint64_t>, 4> failed = {{{}, {0}, {46}, {0}}};
    for (int32_t lane = 0; lane < 4; ++lane) {
        std::vector<uint64_t> ids;
        for (QIVOErrorCheckIterator it(r.kernels, space->valueData(), lane, true); !it.atEnd(); it.advance()) {
            ids.push_back(it.getErrorID());
            EXPECT_TRUE(it.isFailed());
        }
        EXPECT_EQ(ids, failed[std::size_t(lane)]) << "lane " << lane;
    }
    QIVOErrorCheckIterator lane1(r.kernels, space->valueData(), 1, false);
    EXPECT_EQ(qivo::formatCheckMessage(lane1), "x=3");
}

// A recording again would release the tables that a walker and its views read: while any of
// them exists the kernel set refuses to start one, and a walker is refused while it records.
TEST(KernelChecks, AWalkerAndItsViewsKeepTheKernelSetFromBeingRecordedAgain) {
    QIVO_REQUIRE_CPU(false);
    const Checked r = recordChecks();
    const auto space = runForward(r);
    auto recordAgain = [&] {
        r.kernels->startRecording();
        ADouble y(2.0);
        y.markAsInput();
        (y * y).markAsOutput();
        r.kernels->stopRecording();
    };
    using Holder = std::function<std::shared_ptr<void>()>;
    const std::vector<std::pair<std::string, Holder>> holders = {
        {"walker", [&] { return std::make_shared<QIVOErrorCheckIterator>(r.kernels, space->valueData(), 1, false); }},
        {"copy of a walker",
         [&] {
             const QIVOErrorCheckIterator walker(r.kernels, space->valueData(), 1, false);
             return std::make_shared<QIVOErrorCheckIterator>(walker);
         }},
        {"message",
         [&] {
             return std::make_shared<qivo::QIVOKernelMessage>(
                 QIVOErrorCheckIterator(r.kernels, space->valueData(), 1, false).getErrorMessage());
         }},
        {"context message",
         [&] {
             return std::make_shared<qivo::QIVOKernelMessage>(
                 QIVOErrorCheckIterator(r.kernels, space->valueData(), 1, false).getContextMessage(2));
         }},
    };
    for (const auto& [name, hold] : holders) {
        SCOPED_TRACE(name);
        std::shared_ptr<void> held = hold();
        try {
            recordAgain();
            ADD_FAILURE() << "recorded again";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "QIVO:Attempt to start recording while the kernel set is being evaluated");
        }
        EXPECT_EQ(qivo::formatCheckMessage(QIVOErrorCheckIterator(r.kernels, space->valueData(), 1, false)), "x=3");
        held.reset();
    }
    r.kernels->startRecording();
    EXPECT_THROW(QIVOErrorCheckIterator(r.kernels, space->valueData(), 1, false), std::runtime_error);
    r.kernels->stopRecording();
}

// ---- The check pass ----------------------------------------------------------------------------

ErrorBuffer evaluateChecks(const Checked& r, const std::vector<double>& xs, ErrorCollectionMode mode,
                           int32_t threads) {
    BatchPlan plan;
    plan.streams.push_back({r.x, reinterpret_cast<const char*>(xs.data()), sizeof(double)});
    plan.errorMode = mode;
    KernelSet::Evaluation evaluation(*r.kernels);
    return qivo::runBatches<false>(r.kernels, plan, BatchGeometry::of(int32_t(xs.size()), threads));
}

uint64_t charge(const ErrorEntry& e) { return e.message.size() + e.filename.size() + e.context_chain.size() + 64; }

void expectEntry(const ErrorEntry& e, int32_t sample, double x, bool first, bool failed) {
    SCOPED_TRACE("sample " + std::to_string(sample) + (first ? ", first check" : ", second check"));
    EXPECT_EQ(e.batch_element, sample);
    EXPECT_EQ(e.is_error, failed);
    if (first) {
        std::ostringstream value;
        value << x;
        EXPECT_EQ(e.message, "x=" + value.str());
        EXPECT_EQ(e.filename, "model.py");
        EXPECT_EQ(e.line, 42);
        EXPECT_EQ(e.context_chain, "[Book][Trade][Leg 2]");
    } else {
        EXPECT_EQ(e.message, "x > -1 fails: -7 1e-07 1.23457e+08");
        EXPECT_EQ(e.filename, "other.py");
        EXPECT_EQ(e.line, 7);
        EXPECT_EQ(e.context_chain, "");
    }
}

// Five samples: the last batch has one lane, and its spare lanes (copies of the last
// sample, which fails) are never reported.
TEST(KernelChecks, CheckPassReportsAsEachModeSays) {
    QIVO_REQUIRE_CPU(false);
    const Checked r = recordChecks();
    const std::vector<double> xs = {1.0, 3.0, -2.0, 0.5, 2.5};
    for (int32_t threads : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const ErrorBuffer none = evaluateChecks(r, xs, ErrorCollectionMode::NONE, threads);
        EXPECT_TRUE(none.entries.empty());
        EXPECT_EQ(none.memory_used, 0u);
        EXPECT_EQ(none.total_elements, 5u);

        const ErrorBuffer errors = evaluateChecks(r, xs, ErrorCollectionMode::ERRORS_ONLY, threads);
        ASSERT_EQ(errors.entries.size(), 3u);
        expectEntry(errors.entries[0], 1, 3.0, true, true);
        expectEntry(errors.entries[1], 2, -2.0, false, true);
        expectEntry(errors.entries[2], 4, 2.5, true, true);
        EXPECT_EQ(errors.total_elements, 5u);
        EXPECT_FALSE(errors.memory_limit_reached);

        const ErrorBuffer all = evaluateChecks(r, xs, ErrorCollectionMode::ALL_CHECKS, threads);
        ASSERT_EQ(all.entries.size(), 10u);
        uint64_t used = 0;
        for (int32_t i = 0; i < 5; ++i) {
            const double x = xs[std::size_t(i)];
            expectEntry(all.entries[std::size_t(2 * i)], i, x, true, !(x < 2));
            expectEntry(all.entries[std::size_t(2 * i + 1)], i, x, false, !(x > -1));
            used += charge(all.entries[std::size_t(2 * i)]) + charge(all.entries[std::size_t(2 * i + 1)]);
        }
        EXPECT_EQ(all.memory_used, used);
    }
}

TEST(KernelChecks, KernelSetsWithoutChecksReportNothing) {
    QIVO_REQUIRE_CPU(false);
    Checked r;
    r.kernels->startRecording();
    ADouble x(1.0);
    x.markAsInput();
    ADouble z = x * x;
    z.markAsOutput();
    r.x = x.slot();
    r.kernels->stopRecording();
    EXPECT_EQ(r.kernels->checkRecordsUsed, 0u);
    for (auto mode : {ErrorCollectionMode::ERRORS_ONLY, ErrorCollectionMode::ALL_CHECKS})
        EXPECT_TRUE(evaluateChecks(r, {1.0, 2.0, 3.0}, mode, 2).entries.empty());
}

// The budget is shared by the whole evaluation: once a worker's entry is refused for
// lack of room, its later passes add nothing, and the joined buffer says that entries
// were dropped even when the refused worker kept none.
TEST(KernelChecks, TheBudgetsLimitFlagSurvivesTheJoin) {
    QIVO_REQUIRE_CPU(false);
    const Checked r = recordChecks();
    const auto space = runForward(r);
    // Lane 2 fails only the second check (an entry of 34 + 8 + 64 = 106 bytes), lane 1
    // only the first ("x=3": 3 + 8 + 20 + 64 = 95 bytes).
    qivoPythonErrors::KernelErrorCollector c(2);
    c.totalBytes = qivoPythonErrors::kEvaluationByteBudget - 100;
    c.checkBatch(1, *space, 0, 3, 4, ErrorCollectionMode::ERRORS_ONLY, r.kernels);
    ASSERT_EQ(c.slots[1].entries.size(), 1u);
    EXPECT_EQ(c.slots[1].entries[0].batch_element, 1);
    EXPECT_TRUE(c.slots[1].memory_limit_reached);
    c.checkBatch(1, *space, 1, 4, 4, ErrorCollectionMode::ERRORS_ONLY, r.kernels);
    EXPECT_EQ(c.slots[1].entries.size(), 1u);

    qivoPythonErrors::KernelErrorCollector d(2);
    d.totalBytes = qivoPythonErrors::kEvaluationByteBudget - 50;
    d.checkBatch(0, *space, 0, 4, 4, ErrorCollectionMode::ALL_CHECKS, r.kernels);
    EXPECT_TRUE(d.slots[0].entries.empty());
    const ErrorBuffer joined = d.join(4);
    EXPECT_TRUE(joined.entries.empty());
    EXPECT_TRUE(joined.memory_limit_reached);
}

// ---- Tables that do not hold together ----------------------------------------------------------

// A kernel set whose check tables are given as bytes (in memory it owns, as its own
// tables are) and whose value array the test holds.
struct Crafted {
    std::shared_ptr<KernelSet> kernels = std::make_shared<KernelSet>();
    std::vector<double> values;

    Crafted(const std::vector<uint8_t>& records, const std::vector<uint8_t>& contexts, const std::string& strings,
            int64_t slots)
        : values(std::size_t(4 * slots), 0.0) {
        KernelSet& k = *kernels;
        k.workArraySize = slots;
        k.checkRecords = owned(records.data(), records.size(), k.checkRecordsMapped);
        k.checkRecordsUsed = records.size();
        k.checkContexts = owned(contexts.data(), contexts.size(), k.checkContextsMapped);
        k.checkContextsUsed = contexts.size();
        k.checkStrings = owned(strings.data(), strings.size(), k.checkStringsSize);
    }

    static uint8_t* owned(const void* bytes, std::size_t n, uint64_t& mapped) {
        mapped = CQIV_MemRoundToBlockSize(n ? n : 1);
        auto* area = static_cast<uint8_t*>(CQIV_AllocMem(mapped));
        if (n) std::memcpy(area, bytes, n);
        return area;
    }
    QIVOErrorCheckIterator walker(int32_t lane = 0) const { return {kernels, values.data(), lane, false}; }
};

struct Bytes {
    std::vector<uint8_t> b;
    template <class T>
    Bytes& put(T v) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        b.insert(b.end(), p, p + sizeof v);
        return *this;
    }
    Bytes& item(uint8_t type, uint64_t payload) { return put(type).put(payload); }
    Bytes& check(uint8_t kind, uint64_t condition, uint64_t file, uint16_t line, uint64_t context, uint8_t count) {
        return put(kind).put(condition).put(file).put(line).put(context).put(count);
    }
    Bytes& context(uint64_t parent, uint8_t count) { return put(parent).put(count); }
};

TEST(KernelChecks, ARecordThatDoesNotFitEndsTheWalk) {
    // The second record claims three items but the area ends after one.
    Bytes records;
    records.check(rec::kFileOffset, 1, 0, 3, 0, 1).item(INT_MSG, 5);
    records.check(rec::kFileOffset, 1, 0, 4, 0, 3).item(INT_MSG, 6);
    const Crafted c(records.b, Bytes().context(0, 0).b, std::string("f.py\0", 5), 2);
    QIVOErrorCheckIterator it = c.walker();
    EXPECT_EQ(it.line(), 3);
    EXPECT_EQ(qivo::formatCheckMessage(it), "5");
    it.advance();
    EXPECT_TRUE(it.atEnd());
    // A header cut short is no record either.
    const Crafted cut(std::vector<uint8_t>(records.b.begin(), records.b.begin() + 20), {}, "", 2);
    EXPECT_TRUE(cut.walker().atEnd());
}

TEST(KernelChecks, BrokenItemsAndContextsBecomeTheirFallbackTexts) {
    // Contexts: the root at 0, then a context at 18 whose parent is itself.
    Bytes contexts;
    contexts.context(0, 1).item(DYNAMIC_MSG, 0);
    contexts.context(18, 1).item(DYNAMIC_MSG, 5);
    const std::string strings("ROOT\0Leg\0", 9);
    Bytes records;
    // A text beyond the string area; a slot beyond the value array.
    records.check(rec::kFileOffset, 1, 5, 1, 18, 2).item(STATIC_MSG, reinterpret_cast<uint64_t>("a")).item(DYNAMIC_MSG, 1 << 20);
    records.check(9, 1, 0, 2, 0, 1).item(IDOUBLE_MSG, 40);
    // A null text stops the message where it stands.
    records.check(rec::kFileAddress, 1, 0, 3, 0, 3)
        .item(STATIC_MSG, reinterpret_cast<uint64_t>("a"))
        .item(STATIC_MSG, 0)
        .item(STATIC_MSG, reinterpret_cast<uint64_t>("b"));
    const Crafted c(records.b, contexts.b, strings, 2);

    QIVOErrorCheckIterator it = c.walker();
    EXPECT_EQ(qivo::formatCheckMessage(it), "[Message extraction error: QIVOErrorCheck: text outside the string area]");
    EXPECT_EQ(qivo::formatContextChain(it), "[Context Error]");
    EXPECT_THROW(it.getContextDepth(), std::runtime_error);
    EXPECT_STREQ(it.filename(), "Leg");
    it.advance();
    EXPECT_EQ(qivo::formatCheckMessage(it), "[Message extraction error: QIVOErrorCheck: slot outside the work array]");
    try {
        it.filename();
        ADD_FAILURE() << "a record of kind 9 has a file name";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "QIVOErrorCheck: Unknown check type");
    }
    it.advance();
    EXPECT_EQ(qivo::formatCheckMessage(it), "a");
    EXPECT_EQ(it.filename(), nullptr);
    EXPECT_EQ(textForm(it), "");  // the null file name stops the text form at once

    // The check pass reports every record all the same, unknown file names as such.
    qivoPythonErrors::KernelErrorCollector collector(1);
    qivo::WorkSpace space(2, 0, nullptr, {});
    collector.checkBatch(0, space, 0, 1, 4, ErrorCollectionMode::ALL_CHECKS, c.kernels);
    ASSERT_EQ(collector.slots[0].entries.size(), 3u);
    EXPECT_EQ(collector.slots[0].entries[0].filename, "Leg");
    EXPECT_EQ(collector.slots[0].entries[0].context_chain, "[Context Error]");
    EXPECT_EQ(collector.slots[0].entries[1].filename, "[unknown]");
    EXPECT_EQ(collector.slots[0].entries[2].filename, "[unknown]");
    EXPECT_TRUE(collector.slots[0].entries[2].is_error);  // slot 1 is zero in every lane
}

// Without the slot of the accumulated result, failed lanes cannot be told from the
// others: only ALL_CHECKS reports, each entry by its own condition.
TEST(KernelChecks, WithoutTheAccumulatedResultOnlyAllChecksReports) {
    Bytes records;
    records.check(rec::kFileOffset, 1, 0, 3, 0, 1).item(INT_MSG, 5);
    Crafted c(records.b, Bytes().context(0, 0).b, std::string("f.py\0", 5), 2);
    c.values[4 + 1] = std::bit_cast<double>(~uint64_t(0));  // slot 1 passes in lane 1 only
    qivo::WorkSpace space(2, 0, nullptr, {});
    std::copy(c.values.begin(), c.values.end(), space.valueData());
    qivoPythonErrors::KernelErrorCollector collector(1);
    collector.checkBatch(0, space, 0, 2, 4, ErrorCollectionMode::ERRORS_ONLY, c.kernels);
    EXPECT_TRUE(collector.slots[0].entries.empty());
    collector.checkBatch(0, space, 0, 2, 4, ErrorCollectionMode::ALL_CHECKS, c.kernels);
    ASSERT_EQ(collector.slots[0].entries.size(), 2u);
    EXPECT_TRUE(collector.slots[0].entries[0].is_error);
    EXPECT_FALSE(collector.slots[0].entries[1].is_error);
    EXPECT_EQ(collector.slots[0].entries[1].filename, "f.py");
}

}  // namespace
