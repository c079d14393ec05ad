// The kernel archive: a kernel set written into a text archive and read back into a new
// kernel set that runs like it (stages, checkpoints, constants, error checks, named
// variables), the refusals of writing, archives of earlier versions, and archives that
// were cut short or altered, which are refused without running anything.
#include <gtest/gtest.h>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/basic_archive.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_archive.h"
#include "support/active_bool.h"
#include "support/active_double.h"
#include "support/cpu.h"
#include "text_archive.h"

// Allocations through the ordinary operator new that are still live: a read that is
// refused must release everything it made.
namespace {
std::atomic<int64_t> liveAllocations{0};
}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    ++liveAllocations;
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    --liveAllocations;
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace ct = qivo::checktables;
namespace rec = qivo::checkrecord;
using qivo::ComputeBlock;
using qivo::KernelSet;
using qivo::readTextArchive;
using qivo::writeTextArchive;
using qivo::test::ABool;
using qivo::test::ADouble;

// The module's kernel sets have 4 lanes; native recordings also make 8-lane ones, which
// archive alike.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using KernelSet8 = qivo::QIVOFunctions<__m512d>;
#pragma GCC diagnostic pop

ADouble squareRoot(const ADouble& x) { return apply(CQIV_iVarSqrt, [](double v) { return std::sqrt(v); }, x); }

// Inputs x (named) and y, outputs z and w over three stages: arithmetic with constants,
// square roots, a check with a context and messages, and a named output.
template <class Set = KernelSet>
struct Recorded {
    std::shared_ptr<Set> kernels = std::make_shared<Set>();
    uint64_t x = 0, y = 0, z = 0, w = 0;
};

template <class Set = KernelSet>
Recorded<Set> record(bool checkpoints = true) {
    Recorded<Set> r;
    r.kernels->startRecording();
    ADouble x(1.5), y(0.25);
    x.markAsInput("x");
    y.markAsInput();
    std::string file = "model.py";
    {
        static const char* const kBook = "Book";
        const std::array<QIVOErrorMsgInfo, 1> book = {QIVOErrorMsgInfo{STATIC_MSG, reinterpret_cast<uint64_t>(kBook)}};
        const uint64_t context = CQIV_RegisterErrorCheckContextBegin(1, book.data());
        const ABool positive = y > ADouble(0.0);
        const std::array<QIVOErrorMsgInfo, 2> message = {
            QIVOErrorMsgInfo{STATIC_MSG, reinterpret_cast<uint64_t>("y=")},
            QIVOErrorMsgInfo{IDOUBLE_MSG_REC, reinterpret_cast<uint64_t>(y.address())}};
        const qivo::QIVOErrorCheck check{0, positive.address(), file.c_str(), 12, 0};
        CQIV_RegisterErrorCheck(&check, 2, message.data());
        CQIV_RegisterErrorCheckContextEnd(context);
    }
    ADouble a = x * y + 3.25 * x / (y * y + 1.0);
    if (checkpoints) CQIV_CheckPoint();
    ADouble b = squareRoot(a * a + 0.5) * (x - y);
    if (checkpoints) CQIV_CheckPoint();
    ADouble z = b + y * 7.0;
    ADouble w = squareRoot(x * x + y * y) - a;
    z.markAsOutput("z");
    w.markAsOutput();
    r.x = x.slot();
    r.y = y.slot();
    r.z = z.slot();
    r.w = w.slot();
    r.kernels->stopRecording();
    std::fill(file.begin(), file.end(), '#');  // the kernel set keeps its own copy
    return r;
}

// Values of both outputs and the adjoints of both inputs for each output, lane by lane.
struct Run {
    std::vector<double> numbers;
    std::vector<bool> checksPassed;
};

template <class Set>
Run run(const Set& k, const Recorded<Set>& r, const std::vector<double>& x, const std::vector<double>& y) {
    constexpr int lanes = Set::kLanes;
    Run out;
    auto w = k.createWorkSpace();
    for (int l = 0; l < lanes; ++l) {
        w->values[r.x].lane[l] = x[l];
        w->values[r.y].lane[l] = y[l];
    }
    k.forward(*w, 0, -1);
    for (int l = 0; l < lanes; ++l) {
        out.numbers.push_back(w->values[r.z].lane[l]);
        out.numbers.push_back(w->values[r.w].lane[l]);
        out.checksPassed.push_back(std::bit_cast<uint64_t>(w->values[k.allPassedSlot].lane[l]) != 0);
    }
    for (uint64_t output : {r.z, r.w}) {
        for (auto& slot : w->adjoints) slot = {};
        for (int l = 0; l < lanes; ++l) w->adjoints[output].lane[l] = 1.0;
        k.reverse(*w, 0, -1);
        for (int l = 0; l < lanes; ++l) {
            out.numbers.push_back(w->adjoints[r.x].lane[l]);
            out.numbers.push_back(w->adjoints[r.y].lane[l]);
        }
    }
    return out;
}

template <class Set>
void expectSameRuns(const Set& original, const Set& loaded, const Recorded<Set>& r) {
    constexpr int lanes = Set::kLanes;
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> uniform(-3.0, 3.0);
    for (int batch = 0; batch < 8; ++batch) {
        std::vector<double> x(lanes), y(lanes);
        for (int l = 0; l < lanes; ++l) {
            x[l] = uniform(random);
            y[l] = uniform(random);
        }
        const Run a = run(original, r, x, y), b = run(loaded, r, x, y);
        ASSERT_EQ(a.numbers.size(), b.numbers.size());
        for (std::size_t i = 0; i < a.numbers.size(); ++i)
            EXPECT_EQ(std::bit_cast<uint64_t>(a.numbers[i]), std::bit_cast<uint64_t>(b.numbers[i])) << "batch " << batch << " number " << i;
        for (int l = 0; l < lanes; ++l) {
            EXPECT_EQ(a.checksPassed[l], b.checksPassed[l]);
            EXPECT_EQ(a.checksPassed[l], y[l] > 0.0);
        }
    }
}

std::string header() {
    return "22 serialization::archive " + std::to_string(boost::archive::BOOST_ARCHIVE_VERSION()) + " 0 4 ";
}

template <class Set>
std::string stats(const Set& k) {
    std::ostringstream out;
    k.printStatistics(out, "k");
    return out.str();
}

std::string bytes(const uint8_t* area, uint64_t n) { return n ? std::string(reinterpret_cast<const char*>(area), n) : ""; }

// Everything the archive carries, compared member by member.
template <class Set>
void expectSameKernelSet(const Set& a, const Set& b) {
    EXPECT_EQ(a.options, b.options);
    EXPECT_EQ(a.initFlags, b.initFlags);
    ASSERT_EQ(bool(a.argRegistry), bool(b.argRegistry));
    if (a.argRegistry) {
        EXPECT_NE(a.argRegistry, b.argRegistry);
        EXPECT_EQ(a.argRegistry->inputs, b.argRegistry->inputs);
        EXPECT_EQ(a.argRegistry->diffVariables, b.argRegistry->diffVariables);
        EXPECT_EQ(a.argRegistry->outputs, b.argRegistry->outputs);
    }
    EXPECT_EQ(a.codeSizeForward, b.codeSizeForward);
    EXPECT_EQ(a.codeSizeReverse, b.codeSizeReverse);
    EXPECT_EQ(a.workArraySize, b.workArraySize);
    EXPECT_EQ(a.stackSize, b.stackSize);
    EXPECT_EQ(a.numCodeBlocks, b.numCodeBlocks);
    EXPECT_EQ(a.checkPointSize, b.checkPointSize);
    EXPECT_EQ(a.checkPointCodeBlocks, b.checkPointCodeBlocks);
    ASSERT_EQ(a.constants.size(), b.constants.size());
    // Compared by their bits: NaN payloads and signed zeros must survive too.
    EXPECT_TRUE(std::equal(a.constants.begin(), a.constants.end(), b.constants.begin(),
                           [](const auto& x, const auto& y) { return std::memcmp(&x, &y, sizeof x) == 0; }));
    EXPECT_EQ(a.numCheckPoints, b.numCheckPoints);
    EXPECT_EQ(a.numRequiredRandomVariables, b.numRequiredRandomVariables);
    EXPECT_EQ(a.checkPointVars, b.checkPointVars);
    EXPECT_EQ(a.checkPointVarCounts, b.checkPointVarCounts);
    EXPECT_EQ(a.updatedOutputSlots, b.updatedOutputSlots);
    EXPECT_EQ(a.startOp, b.startOp);
    EXPECT_EQ(a.endOp, b.endOp);
    EXPECT_EQ(a.startTime, b.startTime);
    EXPECT_EQ(a.endTime, b.endTime);
    EXPECT_EQ(a.forwardOpCounters, b.forwardOpCounters);
    EXPECT_EQ(a.reverseOpCounters, b.reverseOpCounters);
    ASSERT_EQ(a.forwardBlockSizes, b.forwardBlockSizes);
    ASSERT_EQ(a.reverseBlockSizes, b.reverseBlockSizes);
    for (uint64_t i = 0; i < a.numCodeBlocks; ++i) {
        EXPECT_NE(a.forwardFunctions[i], b.forwardFunctions[i]);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(a.forwardFunctions[i]),
                              reinterpret_cast<const void*>(b.forwardFunctions[i]), a.forwardBlockSizes[i]), 0);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(a.reverseFunctions[i]),
                              reinterpret_cast<const void*>(b.reverseFunctions[i]), a.reverseBlockSizes[i]), 0);
    }
    EXPECT_EQ(a.allPassedSlot, b.allPassedSlot);
    EXPECT_EQ(a.numChecks, b.numChecks);
    EXPECT_EQ(a.checkRecordsUsed, b.checkRecordsUsed);
    EXPECT_EQ(a.checkRecordsMapped, b.checkRecordsMapped);
    EXPECT_EQ(bytes(a.checkRecords, a.checkRecordsUsed), bytes(b.checkRecords, b.checkRecordsUsed));
    EXPECT_EQ(a.checkStringsSize, b.checkStringsSize);
    EXPECT_EQ(bytes(a.checkStrings, a.checkStringsSize), bytes(b.checkStrings, b.checkStringsSize));
    EXPECT_EQ(a.checkContextsUsed, b.checkContextsUsed);
    EXPECT_EQ(a.checkContextsMapped, b.checkContextsMapped);
    EXPECT_EQ(bytes(a.checkContexts, a.checkContextsUsed), bytes(b.checkContexts, b.checkContextsUsed));
    EXPECT_EQ(a.randomInputCount, b.randomInputCount);
    EXPECT_EQ(stats(a), stats(b));
}

// ---- Round trips -------------------------------------------------------------------------------

TEST(KernelArchive, ALoadedKernelSetHoldsAndRunsWhatWasWritten) {
    QIVO_REQUIRE_CPU(false);
    const Recorded<> r = record();
    const KernelSet& k = *r.kernels;
    ASSERT_EQ(k.numCheckPoints, 2u);
    ASSERT_EQ(k.numChecks, 1u);
    ASSERT_EQ(k.argRegistry->inputs.size(), 1u);  // only x is named
    const std::string before = stats(k);

    const std::string text = writeTextArchive(k);
    EXPECT_EQ(text.rfind(header(), 0), 0u) << text.substr(0, 60);
    EXPECT_EQ(text.back(), '\n');
    // Writing only reads the kernel set: a second text is the same.
    EXPECT_EQ(writeTextArchive(k), text);
    EXPECT_EQ(stats(k), before);

    KernelSet loaded;
    readTextArchive(text, loaded);
    expectSameKernelSet(k, loaded);
    EXPECT_FALSE(loaded.recording);
    EXPECT_TRUE(loaded.passiveExtractLocations.empty());
    EXPECT_FALSE(loaded.currentBlock);
    ASSERT_TRUE(loaded.topBlock);
    EXPECT_NE(loaded.topBlock, k.topBlock);
    EXPECT_EQ(loaded.topBlock->kind, ComputeBlock::Sequential);
    EXPECT_EQ(loaded.topBlock->first, -1);
    EXPECT_EQ(loaded.topBlock->last, 2);
    EXPECT_EQ(loaded.topBlock->name, "Sequential");
    EXPECT_TRUE(loaded.topBlock->children.empty());
    for (uint64_t size : loaded.forwardBlockSizes) EXPECT_EQ(size % CQIV_MemRoundToBlockSize(1), 0u);
    expectSameRuns(k, loaded, r);

    // A loaded kernel set archives again, to the same text.
    EXPECT_EQ(writeTextArchive(loaded), text);
}

TEST(KernelArchive, AKernelSetWithoutCheckpointsOrChecksRoundTrips) {
    QIVO_REQUIRE_CPU(false);
    const Recorded<> r = record(false);
    KernelSet loaded;
    readTextArchive(writeTextArchive(*r.kernels), loaded);
    expectSameKernelSet(*r.kernels, loaded);
    expectSameRuns(*r.kernels, loaded, r);
}

// An 8-lane kernel set is written in the same version as a 4-lane one: its constants as raw
// bits, its checks and statistics, and it reads back whole.
TEST(KernelArchive, AnEightLaneKernelSetRoundTripsAsWell) {
    const Recorded<KernelSet8> r = record<KernelSet8>();
    const std::string text = writeTextArchive(*r.kernels);
    EXPECT_EQ(text.rfind(header(), 0), 0u) << text.substr(0, 60);
    KernelSet8 loaded;
    readTextArchive(text, loaded);
    expectSameKernelSet(*r.kernels, loaded);
    EXPECT_EQ(writeTextArchive(loaded), text);
    QIVO_REQUIRE_CPU(true);
    expectSameRuns(*r.kernels, loaded, r);
}

TEST(KernelArchive, AKernelSetThatNeverRecordedReadsBackEmpty) {
    const KernelSet empty;
    const std::string text = writeTextArchive(empty);
    KernelSet loaded;
    readTextArchive(text, loaded);
    expectSameKernelSet(empty, loaded);
    EXPECT_FALSE(loaded.argRegistry);
    EXPECT_FALSE(loaded.topBlock);
    EXPECT_EQ(loaded.checkRecords, nullptr);
    EXPECT_EQ(loaded.checkStrings, nullptr);
    EXPECT_EQ(loaded.checkContexts, nullptr);
    EXPECT_EQ(writeTextArchive(loaded), text);
}

TEST(KernelArchive, RegistriesKeepEmptyMapsAndNamedKeysInOrder) {
    KernelSet k;
    k.workArraySize = 10;
    k.argRegistry = std::make_shared<qivo::QIVOFunctionArgRegistry>();
    KernelSet loaded;
    readTextArchive(writeTextArchive(k), loaded);
    ASSERT_TRUE(loaded.argRegistry);
    EXPECT_TRUE(loaded.argRegistry->inputs.empty() && loaded.argRegistry->outputs.empty());

    using Key = qivo::VarID<true>;
    auto& inputs = k.argRegistry->inputs;
    inputs[Key{"ab", 1, 0, 0, 0}] = {1};
    inputs[Key{"a", 1, 0, 0, 0}] = {2};
    inputs[Key{"", 0, -1, 0, 0}] = {3};
    inputs[Key{"", 0, 0, 0, 0}] = {4};
    inputs[Key{"", 0, 0, 0, 0}] = {5};  // the same key
    k.argRegistry->outputs[qivo::VarID<false>{"z", 1, 2, 3, 4}] = {6};
    KernelSet again;
    readTextArchive(writeTextArchive(k), again);
    EXPECT_EQ(again.argRegistry->inputs, inputs);
    std::vector<uint64_t> order;
    for (const auto& [key, handle] : again.argRegistry->inputs) order.push_back(handle.slot);
    EXPECT_EQ(order, (std::vector<uint64_t>{3, 5, 2, 1}));
    EXPECT_EQ(again.argRegistry->outputs, k.argRegistry->outputs);
}

// ---- Refusals of writing -----------------------------------------------------------------------

ADouble sine(const ADouble& x) { return apply(CQIV_iVarSin, [](double v) { return std::sin(v); }, x); }

// A caller's vector function of one argument, called by the forward kernel at its address.
ADouble twoToThe(const ADouble& x) {
    ADouble z(std::exp2(x.value()));
    CQIV_iVarFuncCall1Arg("twoToThe", CQIV_mm256_exp2_pd, x.address(), z.address());
    return z;
}

std::string writeFailure(const KernelSet& k) {
    try {
        writeTextArchive(k);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

constexpr const char* kMath = "QIVO:Serialization of unary and binary math operations is not supported yet.";
constexpr const char* kCallersFunction =
    "QIVO:Serialization of calls of a caller's vector function is not supported: the kernels call it by its address "
    "in this process.";
constexpr const char* kRecording = "QIVO:Cannot serialize while recording is active. Please stop recording first.";
constexpr const char* kCallsByAddress =
    "QIVO:Cannot load a kernel set whose kernels call functions by their address in the writing process";

// Kernels that call a function at its address in this process cannot run in another one.
TEST(KernelArchive, CallsByAddressAreRefusedBeforeRecording) {
    QIVO_REQUIRE_CPU(false);
    struct Case {
        ADouble (*call)(const ADouble&);
        const char* refusal;
    };
    for (const Case& c : {Case{sine, kMath}, Case{twoToThe, kCallersFunction}}) {
        KernelSet k;
        k.startRecording();
        {
            ADouble x(0.5);
            x.markAsInput();
            c.call(x).markAsOutput();
        }
        k.stopRecording();
        EXPECT_EQ(writeFailure(k), c.refusal);
        // The counters keep the earlier recording's values while the next one runs.
        k.startRecording();
        EXPECT_EQ(writeFailure(k), c.refusal);
        k.stopRecording();
    }

    KernelSet plain;
    plain.startRecording();
    EXPECT_EQ(writeFailure(plain), kRecording);
    plain.stopRecording();
    EXPECT_EQ(writeFailure(plain), "");
}

TEST(KernelArchive, ObjectsOfUnregisteredClassesAreRefusedAndTheKernelSetStaysUsable) {
    QIVO_REQUIRE_CPU(false);
    const Recorded<> r = record();
    KernelSet& k = *r.kernels;
    const std::string text = writeTextArchive(k);

    struct Solver : ComputeBlock {};
    auto solver = std::make_shared<Solver>();
    solver->kind = ComputeBlock::Custom;
    k.topBlock->children.push_back(solver);
    EXPECT_THROW(writeTextArchive(k), boost::archive::archive_exception);
    try {
        writeTextArchive(k);
    } catch (const boost::archive::archive_exception& e) {
        EXPECT_EQ(e.code, boost::archive::archive_exception::unregistered_class);
    }
    k.topBlock->children.clear();

    struct Callable : qivo::ConstStateExtFunc {};
    k.extFunctions.push_back(std::make_shared<Callable>());
    EXPECT_THROW(writeTextArchive(k), boost::archive::archive_exception);
    k.extFunctions.clear();

    EXPECT_EQ(writeTextArchive(k), text);
    KernelSet loaded;
    readTextArchive(text, loaded);
    expectSameRuns(k, loaded, r);
}

// The error of reading `text` into a new kernel set; empty when it loads.
std::string readFailure(const std::string& text) {
    KernelSet k;
    try {
        readTextArchive(text, k);
    } catch (const std::exception& e) {
        // Nothing of a refused read stays: sizes and tables that the code read so far
        // does not match would make a run call past it.
        const KernelSet fresh;
        expectSameKernelSet(k, fresh);
        EXPECT_FALSE(k.topBlock);
        EXPECT_TRUE(k.extFunctions.empty());
        return e.what();
    }
    return "";
}

// ---- External functions ----------------------------------------------------------------------

using qivo::RandomLowerBoundLinearSearch;

template <class P>
uint64_t word(P p) {
    return uint64_t(reinterpret_cast<uintptr_t>(p));
}

// The three constant-memory entries from `e` as words.
std::array<uint64_t, 3> entries(const KernelSet& k, uint64_t e) {
    std::array<uint64_t, 3> w{};
    std::memcpy(w.data(), k.constants.data() + e, sizeof w);
    return w;
}

// A lower-bound search over the last three slots of the work array, called by each
// kernel through three new constant-memory entries, as a recording leaves it.
void addSearch(KernelSet& k) {
    auto search = std::make_shared<RandomLowerBoundLinearSearch>();
    const uint64_t last = uint64_t(k.workArraySize) - 1;
    search->value.index.slot = last - 2;
    search->result.index.slot = last - 1;
    search->table = {{{last}}, {{last - 2}}};
    const std::array<uint64_t, 3> words = {word(search.get()), word(qivo::forwardCallback<RandomLowerBoundLinearSearch, 4>()),
                                           word(qivo::reverseCallback<RandomLowerBoundLinearSearch, 4>())};
    k.constants.resize(k.constants.size() + 3);
    std::memcpy(k.constants.data() + k.constants.size() - 3, words.data(), sizeof words);
    k.extFunctions.push_back(search);
    ++k.forwardOpCounters[qivo::opcounter::kExtFunc];
    ++k.reverseOpCounters[qivo::opcounter::kExtFunc];
}

TEST(KernelArchive, ALowerBoundSearchIsReadAsANewObjectAndItsCallsAreBoundToIt) {
    QIVO_REQUIRE_CPU(false);
    const Recorded<> r = record();
    KernelSet& k = *r.kernels;
    addSearch(k);
    const uint64_t e = k.constants.size() - 3;
    KernelSet loaded;
    readTextArchive(writeTextArchive(k), loaded);
    ASSERT_EQ(loaded.extFunctions.size(), 1u);
    const auto* original = static_cast<const RandomLowerBoundLinearSearch*>(k.extFunctions[0].get());
    const auto* search = dynamic_cast<const RandomLowerBoundLinearSearch*>(loaded.extFunctions[0].get());
    ASSERT_NE(search, nullptr);
    EXPECT_NE(search, original);
    EXPECT_EQ(search->value.index, original->value.index);
    EXPECT_EQ(search->result.index, original->result.index);
    ASSERT_EQ(search->table.size(), 2u);
    EXPECT_EQ(search->table[0].index, original->table[0].index);
    EXPECT_EQ(search->table[1].index, original->table[1].index);
    // The loaded kernels call the loaded object; every other entry is as written.
    const std::array<uint64_t, 3> bound = {word(search), word(qivo::forwardCallback<RandomLowerBoundLinearSearch, 4>()),
                                           word(qivo::reverseCallback<RandomLowerBoundLinearSearch, 4>())};
    EXPECT_EQ(entries(loaded, e), bound);
    ASSERT_EQ(loaded.constants.size(), k.constants.size());
    EXPECT_EQ(std::memcmp(loaded.constants.data(), k.constants.data(), 8 * e), 0);
    expectSameRuns(k, loaded, r);
    // A loaded kernel set archives again, and binds its calls to the next copy.
    const std::string text = writeTextArchive(loaded);
    KernelSet again;
    readTextArchive(text, again);
    EXPECT_EQ(entries(again, e)[0], word(again.extFunctions[0].get()));
    // Every cut is refused, at either end and inside the objects and their entries.
    const std::size_t objects = text.find("qivo::RandomLowerBoundLinearSearch");
    ASSERT_NE(objects, std::string::npos);
    for (std::size_t n = 0; n + 1 < text.size(); n += (n < objects || n > objects + 200) && n + 200 < text.size() ? 97 : 1)
        EXPECT_NE(readFailure(text.substr(0, n)), "") << n;
}

// ---- Archives of earlier versions --------------------------------------------------------------

// The tokens of an archive text, split at blanks and line breaks.
std::vector<std::string> tokens(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string t; in >> t;) out.push_back(t);
    return out;
}

TEST(KernelArchive, AnArchiveOfVersionOneLoadsWithoutLaterFields) {
    // A kernel set of one constant, written by hand in the version-1 form: constants as a
    // list of doubles, seven statistics, nothing after them.
    KernelSet k;
    k.constants = {2.5};
    k.numInputs = 3;
    k.numOps = 9;
    k.randomInputCount = 4;
    std::vector<std::string> t = tokens(writeTextArchive(k));
    // Header (5 tokens), options (class information, count, item version), flags, null
    // registry (class information, null marker), six sizes, checkpoint code blocks
    // (count, item version), then the constants' count and raw block.
    const std::size_t constantsAt = 5 + 4 + 1 + 3 + 6 + 2;
    ASSERT_EQ(t[4], "4");
    ASSERT_EQ(t[constantsAt], "1");
    t[4] = "1";
    t[constantsAt + 1] = "0 2.5";  // item version, the double
    // Drop numOps, randomInputCount and the check tables (4 + 1 + 3, nothing mapped).
    t.resize(t.size() - 1 - 1 - 4 - 1 - 2);
    std::string text;
    for (const std::string& s : t) text += s + " ";

    KernelSet loaded;
    readTextArchive(text, loaded);
    ASSERT_EQ(loaded.constants.size(), 1u);
    EXPECT_EQ(loaded.constants[0], 2.5);
    EXPECT_EQ(loaded.numInputs, 3u);
    EXPECT_EQ(loaded.numOps, 0u);
    EXPECT_EQ(loaded.randomInputCount, 0u);
    EXPECT_EQ(loaded.numChecks, 0u);
    EXPECT_EQ(loaded.checkRecords, nullptr);
}

// Archived start and end times, whatever they are, give the compile time (in
// microseconds) as their difference.
TEST(KernelArchive, CompileTimeOfAnyArchivedTimesIsTheirDifference) {
    using TimePoint = KernelSet::TimePoint;
    struct Case {
        int64_t start, end;
        const char* shown;
    };
    const int64_t min = std::numeric_limits<int64_t>::min(), max = std::numeric_limits<int64_t>::max();
    for (const Case& c : {Case{min, max, "18446744073709551"}, Case{max, min, "-18446744073709551"},
                          Case{-1000, 4999, "5"}, Case{7, 7, "0"}}) {
        KernelSet k;
        k.startTime = TimePoint(TimePoint::duration(c.start));
        k.endTime = TimePoint(TimePoint::duration(c.end));
        KernelSet loaded;
        readTextArchive(writeTextArchive(k), loaded);
        EXPECT_NE(stats(loaded).find(std::string(" Compile time      : ") + c.shown + "\n"), std::string::npos)
            << stats(loaded);
    }
}

// ---- Archives cut short or altered -------------------------------------------------------------


TEST(KernelArchive, EveryCutOfAnArchiveIsRefusedAndReleasesWhatItRead) {
    QIVO_REQUIRE_CPU(false);
    const Recorded<> r = record();
    const std::string text = writeTextArchive(*r.kernels);
    EXPECT_EQ(readFailure(text), "");  // the archive library makes its tables of classes once
    // The count is trusted where a read that loads leaves it as it was: a tool that takes
    // over the allocator (valgrind) routes some calls past it.
    const int64_t beforeLoad = liveAllocations.load();
    EXPECT_EQ(readFailure(text), "");
    const bool counted = liveAllocations.load() == beforeLoad;
    // Every cut in the tables at either end, a sample inside the code; only the closing
    // line break may go.
    for (std::size_t n = 0; n + 1 < text.size(); n += (n < 1500 || n + 1500 > text.size()) ? 1 : 13) {
        const std::string cut = text.substr(0, n);
        const int64_t live = liveAllocations.load();
        EXPECT_NE(readFailure(cut), "") << "cut at " << n;
        if (counted) {
            EXPECT_EQ(liveAllocations.load(), live) << "cut at " << n;
        }
    }
    // A kernel set that refused an archive reads another one.
    for (const std::size_t n : {text.size() / 4, text.size() / 2, text.size() - 2}) {
        KernelSet k;
        EXPECT_THROW(readTextArchive(text.substr(0, n), k), std::exception) << "cut at " << n;
        readTextArchive(text, k);
        expectSameKernelSet(*r.kernels, k);
    }
}

// Tokens from the code blocks on: the code's sizes and bytes, the statistics and the
// check tables. (The archive library reads the class and object numbers of the pointers
// before them without checking them against its own tables; an archive altered there
// is beyond what a reader can refuse, one more reason why pickles must be trusted.)
TEST(KernelArchive, AlteredTokensAreRefusedOrLoadWithoutCrashing) {
    QIVO_REQUIRE_CPU(false);
    const Recorded<> r = record();
    const std::string text = writeTextArchive(*r.kernels);
    const std::vector<std::string> t = tokens(text);
    const std::size_t tree = std::size_t(std::find(t.begin(), t.end(), "Sequential") - t.begin());
    ASSERT_LT(tree, t.size());
    const std::array<const char*, 9> replacements = {"0", "1", "-1", "4095", "4097", "99999999999",
                                                     "18446744073709551615", "x", ""};
    std::size_t loaded = 0;
    for (std::size_t i = tree + 5; i < t.size(); ++i) {
        for (const char* replacement : replacements) {
            std::string altered;
            for (std::size_t j = 0; j < t.size(); ++j) altered += (j == i ? replacement : t[j]) + std::string(" ");
            KernelSet k;
            try {
                readTextArchive(altered, k);
            } catch (const std::exception&) {
                continue;
            }
            ++loaded;  // a changed code byte or statistic may load
        }
    }
    EXPECT_LT(loaded, t.size());
}
// A text written from a loaded copy of a recording after `alter` changed the copy; the
// copy is put back before it is released.
template <class Alter>
std::string alteredArchive(Alter&& alter) {
    const Recorded<> r = record();
    KernelSet copy;
    readTextArchive(writeTextArchive(*r.kernels), copy);
    KernelSet& k = copy;
    const uint64_t recordsMapped = k.checkRecordsMapped, contextsMapped = k.checkContextsMapped;
    alter(k);
    std::string text = writeTextArchive(k);
    k.checkRecordsMapped = recordsMapped;
    k.checkContextsMapped = contextsMapped;
    return text;
}

TEST(KernelArchive, TablesThatDoNotHoldTogetherAreRefused) {
    QIVO_REQUIRE_CPU(false);
    struct Case {
        const char* name;
        void (*alter)(KernelSet&);
    };
    const Case cases[] = {
        {"check records longer than their mapping", [](KernelSet& k) { k.checkRecordsMapped = k.checkRecordsUsed - 1; }},
        {"context records longer than their mapping", [](KernelSet& k) { k.checkContextsMapped = k.checkContextsUsed - 1; }},
        {"checkpoint variable outside the work array", [](KernelSet& k) { k.checkPointVars[1][0] = uint64_t(k.workArraySize); }},
        {"checkpoint counts", [](KernelSet& k) { k.checkPointVarCounts[0] += 1; }},
        {"checkpoint code blocks", [](KernelSet& k) { k.checkPointCodeBlocks[0] = k.numCodeBlocks + 1; }},
        {"checkpoint tables of different lengths", [](KernelSet& k) { k.checkPointVarCounts.push_back(0); }},
        {"updated output outside the work array", [](KernelSet& k) { k.updatedOutputSlots.push_back(uint64_t(k.workArraySize)); }},
        {"check result slot", [](KernelSet& k) { k.allPassedSlot = uint64_t(k.workArraySize) + 5; }},
        {"named input slot", [](KernelSet& k) { k.argRegistry->inputs.begin()->second.slot = 1u << 30; }},
        {"a file name by address",
         [](KernelSet& k) {
             k.checkRecords[rec::kKind] = rec::kFileAddress;
             ct::write<uint64_t>(k.checkRecords + rec::kFile, reinterpret_cast<uint64_t>("model.py"));
         }},
        {"a file name past the string area",
         [](KernelSet& k) { ct::write<uint64_t>(k.checkRecords + rec::kFile, k.checkStringsSize); }},
        {"a check condition outside the work array",
         [](KernelSet& k) { ct::write<uint64_t>(k.checkRecords + rec::kCondition, uint64_t(k.workArraySize)); }},
        {"a message text by address",
         [](KernelSet& k) { k.checkRecords[rec::kHeaderSize] = STATIC_MSG; }},
        {"a check in a context that does not exist",
         [](KernelSet& k) { ct::write<uint64_t>(k.checkRecords + rec::kContext, 3); }},
        {"a context that is its own parent",
         [](KernelSet& k) {
             const uint64_t second = qivo::contextrecord::kHeaderSize + k.checkContexts[qivo::contextrecord::kCount] * qivo::kErrorItemSize;
             ct::write<uint64_t>(k.checkContexts + second, second);
         }},
        {"an item count past the end of the records", [](KernelSet& k) { k.checkRecords[rec::kCount] = 200; }},
        {"the number of checks", [](KernelSet& k) { k.numChecks = 2; }},
        {"an unterminated string area", [](KernelSet& k) { k.checkStrings[k.checkStringsSize - 1] = 'x'; }},
        {"a custom top block", [](KernelSet& k) { k.topBlock->kind = ComputeBlock::Custom; }},
        {"a top block that does not span the stages", [](KernelSet& k) { k.topBlock->last = 1; }},
        {"a child block outside its parent",
         [](KernelSet& k) {
             auto child = qivo::makeSequentialBlock(0);
             child->last = 5;
             k.topBlock->children.push_back(child);
         }},
        {"a block reached twice",
         [](KernelSet& k) {
             auto child = qivo::makeSequentialBlock(0);
             child->last = 1;
             k.topBlock->children = {child, child};
         }},
        {"external-function objects", [](KernelSet& k) { k.extFunctions.push_back(std::make_shared<qivo::ConstStateExtFunc>()); }},
        {"a searched value outside the work array",
         [](KernelSet& k) {
             addSearch(k);
             static_cast<RandomLowerBoundLinearSearch&>(*k.extFunctions[0]).value.index.slot = uint64_t(k.workArraySize);
         }},
        {"a table entry outside the work array",
         [](KernelSet& k) {
             addSearch(k);
             static_cast<RandomLowerBoundLinearSearch&>(*k.extFunctions[0]).table[1].index.slot = uint64_t(1) << 40;
         }},
        {"a search whose entries are not in the constants",
         [](KernelSet& k) {
             addSearch(k);
             k.constants.pop_back();
         }},
        {"more external-function calls than objects",
         [](KernelSet& k) {
             addSearch(k);
             ++k.reverseOpCounters[qivo::opcounter::kExtFunc];
         }},
        {"operation counters of external-function calls",
         [](KernelSet& k) { k.forwardOpCounters[qivo::opcounter::kExtFunc] = 1; }},
    };
    for (const Case& c : cases) {
        const std::string text = alteredArchive(c.alter);
        const std::string failure = readFailure(text);
        EXPECT_EQ(failure.rfind("QIVO:", 0), 0u) << c.name << ": " << failure;
    }
}

// An archive whose operation counters say that its kernels call a function by address
// (one from before such kernel sets were refused, or an altered one) is not loaded.
TEST(KernelArchive, ArchivesOfKernelsThatCallByAddressAreRefused) {
    QIVO_REQUIRE_CPU(false);
    const Recorded<> r = record();
    const std::string text = writeTextArchive(*r.kernels);
    for (const bool forward : {true, false})
        for (const std::size_t counter : {qivo::opcounter::kUnaryFunc, qivo::opcounter::kUnaryMath, qivo::opcounter::kBinaryMath}) {
            SCOPED_TRACE(std::string(forward ? "forward" : "reverse") + " counter " + std::to_string(counter));
            const qivo::OpCounters& counters = forward ? r.kernels->forwardOpCounters : r.kernels->reverseOpCounters;
            std::string stored = std::to_string(counters.size()), altered = stored;
            for (std::size_t i = 0; i < counters.size(); ++i) {
                stored += " " + std::to_string(counters[i]);
                altered += " " + std::to_string(i == counter ? 1 : counters[i]);
            }
            std::string changed = text;
            const std::size_t at = changed.find(stored + " ");
            ASSERT_NE(at, std::string::npos);
            changed.replace(at, stored.size(), altered);
            EXPECT_EQ(readFailure(changed), kCallsByAddress);
        }
}

TEST(KernelArchive, StoredCountsLargerThanTheArchiveAreRefused) {
    QIVO_REQUIRE_CPU(false);
    // The number of required random variables marks where the checkpoint lists begin.
    const std::string text = alteredArchive([](KernelSet& k) { k.numRequiredRandomVariables = 987654321; });
    const std::vector<std::string> t = tokens(text);
    auto at = [&](const char* token) { return std::size_t(std::find(t.begin(), t.end(), token) - t.begin()); };
    const std::size_t lists = at("987654321");
    // The lengths of the key name "x" and of the block name; the counts of the option list
    // (after the header and the list's class information), of the checkpoint variables'
    // list of lists (after its class information) and of its first list (after the item
    // version), and of the block's empty child list (after its class information); the
    // first code block's size (after that list's count and item version), which must also
    // be whole pages within the bound of a code block.
    const std::size_t codeSize = at("Sequential") + 5;
    for (std::size_t i : {at("x") - 1, at("Sequential") - 1, std::size_t(5 + 2), lists + 3, lists + 5,
                          at("Sequential") + 3, codeSize}) {
        ASSERT_LT(i, t.size());
        const char* const pages = "2147483648";  // 2^31 bytes: whole pages
        const char* const huge = "1000000000000";
        for (const char* count : {pages, huge}) {
            if (i == codeSize && count == huge) continue;  // beyond any code block
            std::string altered;
            for (std::size_t j = 0; j < t.size(); ++j) altered += (j == i ? count : t[j]) + std::string(" ");
            EXPECT_NE(readFailure(altered).find("longer than the archive"), std::string::npos) << i << ": " << t[i];
        }
    }
}

TEST(KernelArchive, ArchivesAreReadOnlyIntoNewKernelSets) {
    QIVO_REQUIRE_CPU(false);
    const Recorded<> r = record();
    const std::string text = writeTextArchive(*r.kernels);
    EXPECT_THROW(readTextArchive(text, *r.kernels), std::runtime_error);
    expectSameRuns(*r.kernels, *r.kernels, r);
}

// Read by the archive library itself, the text is out of reach: neither could the stored
// counts be checked against it, nor the optional last field be found.
TEST(KernelArchive, AKernelSetIsReadOnlyThroughTheReaderOfTexts) {
    QIVO_REQUIRE_CPU(false);
    const Recorded<> r = record();
    std::istringstream in(writeTextArchive(*r.kernels));
    boost::archive::text_iarchive archive(in);
    KernelSet loaded;
    try {
        archive >> loaded;
        ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "QIVO:A kernel set is read only through readTextArchive, as the last object of its archive");
    }
    EXPECT_TRUE(loaded.forwardFunctions.empty());
}

}  // namespace
