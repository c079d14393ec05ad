// Marks of inputs, diff variables and outputs, their registries, and the flag queries.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "support/active_double.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/random_graph.h"
#include "support/recording.h"

namespace {

using qivo::test::ADouble;
using qivo::test::Dual;
using qivo::test::KernelRecording;
using qivo::test::KernelRecording8;
using qivo::test::KernelRun;
using qivo::test::KernelRun8;
using qivo::test::ScopedRecording;

struct Entry {
    std::string name;  // "(none)" when the key has none
    uint8_t hasName;
    int64_t i1, i2, i3;
    uint64_t slot;
    bool operator==(const Entry&) const = default;
};

// The recording of `kernels` failed: its stop throws a message that contains `text`.
template <class Kernels>
void expectStopFails(Kernels& kernels, const char* text) {
    try {
        kernels.stopRecording();
        ADD_FAILURE() << "the recording did not fail";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
}

// The forward run, then two reverse runs seeded at `seed` on cleared adjoints; check(pass)
// after each (pass 0: the forward run).
template <class Run, class Check>
void forwardThenReverseRuns(Run& run, uint64_t seed, Check check) {
    run.forward();
    for (int pass = 0; pass <= 2; ++pass) {
        if (pass > 0) {
            run.fillAdjoints(0.0);
            run.reverseSeeded(seed);
        }
        check(pass);
    }
}

std::vector<Entry> registry(int32_t kind) {
    std::vector<Entry> out;
    const uint64_t n = CQIV_GetNumRegistredVars(kind);
    for (uint64_t k = 0; k < n; ++k) {
        const char* name = nullptr;
        Entry e{};
        CQIV_GetRegisteredVar(kind, &name, &e.hasName, &e.i1, &e.i2, &e.i3, &e.slot);
        e.name = name ? name : "(none)";
        out.push_back(e);
    }
    return out;
}

TEST(Marks, FlagsOfEachMark) {
    ScopedRecording rec;
    ADouble in(1.0), noDiff(2.0), diff(3.0), out(4.0), array(5.0);
    in.markAsInput();
    noDiff.markAsInputNoDiff();
    diff.markAsDiff();
    CQIV_iVarConstructor(out.address());
    out.markAsOutput();
    CQIV_iVarMarkAsArrayInput(array.address(), 3);
    auto v = [&](const ADouble& a) { return rec.context().getVarRO(a.address()); };
    EXPECT_TRUE(v(in).isRandom && v(in).isDiff && v(in).adjointRequested && v(in).allowPatch);
    EXPECT_FALSE(v(in).ownsAddress || v(in).adjNotLoaded || v(in).checkpointed);
    EXPECT_TRUE(v(noDiff).isRandom && v(noDiff).allowPatch);
    EXPECT_FALSE(v(noDiff).isDiff || v(noDiff).adjointRequested || v(noDiff).ownsAddress);
    EXPECT_TRUE(v(diff).isDiff && v(diff).adjointRequested);
    EXPECT_FALSE(v(diff).isRandom || v(diff).ownsAddress);  // a diff mark keeps a constant constant
    EXPECT_TRUE(v(out).isRandom && v(out).isOutput && v(out).checkpointed);
    EXPECT_FALSE(v(out).ownsAddress || v(out).allowPatch);
    EXPECT_TRUE(v(array).isRandom && v(array).isDiff && v(array).isArrayElement);
    EXPECT_EQ(v(array).arrayOffset, 3u);
    EXPECT_FALSE(v(array).allowPatch || v(array).ownsAddress);
    // Inputs are placed on slots never used before.
    EXPECT_TRUE(v(in).freshAddress && v(noDiff).freshAddress && v(diff).freshAddress);
}

TEST(Marks, RegistriesHoldNamedMarksInKeyOrderAndAnswerTheirSlots) {
    ScopedRecording rec;
    ADouble a(1.0), b(2.0), c(3.0), d(4.0), e(5.0), anon(6.0);
    CQIV_iVarMarkAsInput(a.address(), "rate", -1, -1, -1);
    CQIV_iVarMarkAsInput(b.address(), nullptr, 2, 0, -1);
    CQIV_iVarMarkAsInput(c.address(), nullptr, 1, 5, -1);
    CQIV_iVarMarkAsInputNoDiff(d.address(), "vol", 0, 0, 0);
    CQIV_iVarMarkAsDiff(e.address(), "spot", -1, -1, -1);
    anon.markAsInput();  // anonymous: never registered
    const std::vector<Entry> inputs = registry(0);
    // Unnamed keys first, by their positions; then named keys by positions and name.
    const std::vector<Entry> expectedInputs = {
        {"(none)", 0, 1, 5, -1, c.slot()},
        {"(none)", 0, 2, 0, -1, b.slot()},
        {"rate", 1, -1, -1, -1, a.slot()},
        {"vol", 1, 0, 0, 0, d.slot()},
    };
    EXPECT_EQ(inputs, expectedInputs);
    const std::vector<Entry> diffs = registry(1);
    ASSERT_EQ(diffs.size(), 4u);  // the three inputs with derivatives and the diff mark
    EXPECT_EQ(diffs[3], (Entry{"spot", 1, -1, -1, -1, e.slot()}));
    EXPECT_TRUE(registry(2).empty());
    // Counting rewinds the registry; reading past its end reads nothing.
    EXPECT_EQ(CQIV_GetNumRegistredVars(0), 4u);
    const char* name = "untouched";
    Entry x{};
    for (int k = 0; k < 5; ++k) CQIV_GetRegisteredVar(0, &name, &x.hasName, &x.i1, &x.i2, &x.i3, &x.slot);
    EXPECT_STREQ(name, "vol");
}

TEST(Marks, MarkingTheSameObjectTwiceRegistersItOnce) {
    ScopedRecording rec;
    ADouble a(1.0);
    CQIV_iVarMarkAsInput(a.address(), "x", -1, -1, -1);
    CQIV_iVarMarkAsInput(a.address(), "x", -1, -1, -1);
    EXPECT_EQ(CQIV_GetNumRegistredVars(0), 1u);
    EXPECT_EQ(CQIV_GetNumRegistredVars(1), 1u);
}

TEST(Marks, ASecondInputUnderATakenNameBecomesACopyOfTheFirst) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    ADouble first(1.0), second(2.0);
    CQIV_iVarMarkAsInput(first.address(), "x", -1, -1, -1);
    CQIV_iVarMarkAsInput(second.address(), "x", -1, -1, -1);
    EXPECT_EQ(CQIV_GetNumRegistredVars(0), 1u);
    EXPECT_EQ(second.slot(), first.slot());
    // In the kernels the second object computes with the first's value and feeds its
    // adjoint.
    ADouble z = second * second;
    z.markAsOutput();
    const uint64_t s1 = first.slot(), sz = z.slot();
    KernelRun run(rec.stop());
    for (int l = 0; l < 4; ++l) run.value(s1, l) = 1.5 + l;
    run.forward();
    run.reverseSeeded(sz);
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(run.value(sz, l), (1.5 + l) * (1.5 + l));
        EXPECT_EQ(run.adjoint(s1, l), 2 * (1.5 + l));
    }
}

// A portfolio's usual shape: each trade's function marks its own local object as the
// market input "x" and ends it on return (or keeps the first alive), the trades between
// them nothing, a checkpoint, a new code block or a flush, and optionally updating the
// local object in place (by 0) before its end. Every trade reads the one registered
// input: f = x² + 3x + x³, values and df/dx at the registered slot lane by lane, after the
// forward run and two reverse runs; later marks without derivative, or as diff variables,
// take up the first mark's input as it was marked.
template <class Recording, class Run>
void checkANamedInputMarkedAgainAfterItsFirstObjectEnded() {
    QIVO_REQUIRE_CPU(Run::kLanes == 8);
    constexpr int lanes = Run::kLanes;
    enum Mark { Input, InputNoDiff, Diff };
    enum Between { Nothing, CheckPoint, NextBlock, Flush };
    auto mark = [](ADouble& x, Mark m) {
        if (m == Input) CQIV_iVarMarkAsInput(x.address(), "x", -1, -1, -1);
        if (m == InputNoDiff) CQIV_iVarMarkAsInputNoDiff(x.address(), "x", -1, -1, -1);
        if (m == Diff) CQIV_iVarMarkAsDiff(x.address(), "x", -1, -1, -1);
    };
    for (Mark first : {Input, InputNoDiff})
        for (Mark later : {Input, InputNoDiff, Diff})
            for (Between between : {Nothing, CheckPoint, NextBlock, Flush})
                for (bool keepFirst : {false, true})
                    for (bool update : {false, true}) {
                        if (first == InputNoDiff && later == Diff) continue;  // no diff variable "x" to take up
                        SCOPED_TRACE("first " + std::to_string(first) + ", later " + std::to_string(later) + ", between " +
                                     std::to_string(between) + (keepFirst ? ", first kept" : "") +
                                     (update ? ", updated" : ""));
                        Recording rec;
                        uint64_t sf = 0;
                        std::vector<uint64_t> slots;
                        {
                            std::unique_ptr<ADouble> kept;
                            ADouble f(0.0);
                            for (int trade = 1; trade <= 3; ++trade) {
                                auto x = std::make_unique<ADouble>(2.0);
                                mark(*x, trade == 1 ? first : later);
                                slots.push_back(x->slot());
                                ADouble t = trade == 1 ? *x * *x : trade == 2 ? ADouble(3.0) * *x : *x * *x * *x;
                                if (update) *x += ADouble(0.0);
                                f = trade == 1 ? std::move(t) : f + t;
                                if (trade == 1 && keepFirst) kept = std::move(x);
                                if (between == CheckPoint) CQIV_CheckPoint();
                                if (between == NextBlock) CQIV_NextCodeBlock();
                                if (between == Flush) CQIV_CodeFlush();
                            }
                            f.markAsOutput();
                            sf = f.slot();
                            const std::vector<Entry> inputs = registry(0);
                            ASSERT_EQ(inputs.size(), 1u);
                            EXPECT_EQ(inputs[0].slot, slots[0]);
                            EXPECT_EQ(registry(1).size(), first == Input ? 1u : 0u);
                        }
                        // Every later object answered the registered slot.
                        EXPECT_EQ(slots, std::vector<uint64_t>(3, slots[0]));
                        Run run(rec.stop());
                        std::array<double, lanes> xs;
                        for (int l = 0; l < lanes; ++l) run.value(slots[0], l) = xs[l] = 1.5 + 0.25 * l;
                        forwardThenReverseRuns(run, sf, [&](int pass) {
                            for (int l = 0; l < lanes; ++l) {
                                const double x = xs[l];
                                EXPECT_EQ(run.value(sf, l), x * x + 3.0 * x + x * x * x) << "pass " << pass << ", lane " << l;
                                if (pass > 0 && first == Input) {
                                    EXPECT_NEAR(run.adjoint(slots[0], l), 2.0 * x + 3.0 + 3.0 * x * x, 1e-13)
                                        << "pass " << pass << ", lane " << l;
                                }
                            }
                        });
                    }
}

TEST(Marks, ANamedInputMarkedAgainAfterItsFirstObjectEndedIsTheSameInput) {
    checkANamedInputMarkedAgainAfterItsFirstObjectEnded<KernelRecording, KernelRun>();
}

TEST(Marks, ANamedInputMarkedAgainAfterItsFirstObjectEndedIsTheSameInputInEightLanes) {
    checkANamedInputMarkedAgainAfterItsFirstObjectEnded<KernelRecording8, KernelRun8>();
}

// A variable that has ended without leaving the caller's input in a vector slot (a diff
// variable, a scalar or array input marked under a key, an input also marked as an
// output, updated in place or not) leaves nothing for a later mark under its key to take
// up: the recording fails. An output's key keeps its first output after that has ended, and a
// second one under it is noted, as while it lives.
TEST(Marks, KeysOfEndedDiffVariablesAndOutputsAreNotTakenOver) {
    enum First { DiffVariable, ScalarInput, ArrayInput, InputAsOutput, InputUpdatedAsOutput };
    for (First first : {DiffVariable, ScalarInput, ArrayInput, InputAsOutput, InputUpdatedAsOutput}) {
        SCOPED_TRACE("first " + std::to_string(first));
        qivo::KernelSet kernels;
        kernels.startRecording();
        {
            ADouble x(1.5);
            x.markAsInput();
            {
                ADouble d = first == DiffVariable ? x * x : ADouble(2.5);
                if (first == ScalarInput) CQIV_iVarMarkAsScalarInput(d.address());
                if (first == ArrayInput) CQIV_iVarMarkAsArrayInput(d.address(), 0);
                if (first == DiffVariable) CQIV_iVarMarkAsDiff(d.address(), "d", -1, -1, -1);
                else CQIV_iVarMarkAsInput(d.address(), "d", -1, -1, -1);
                if (first == InputAsOutput || first == InputUpdatedAsOutput) d.markAsOutput();
                if (first == InputUpdatedAsOutput) d += x;
                ADouble t = d * x;
            }
            ADouble e(2.5);
            if (first == DiffVariable) CQIV_iVarMarkAsDiff(e.address(), "d", -1, -1, -1);
            else CQIV_iVarMarkAsInput(e.address(), "d", -1, -1, -1);
        }
        expectStopFails(kernels, "has ended without leaving an input in its slot");
    }
    ScopedRecording rec;
    ADouble x(2.0);
    x.markAsInput();
    auto a = std::make_unique<ADouble>(x * x);
    CQIV_iVarMarkAsOutput(a->address(), "z", -1, -1, -1);
    const uint64_t sa = a->slot();
    a.reset();
    ADouble b = x + x;
    CQIV_iVarMarkAsOutput(b.address(), "z", -1, -1, -1);
    EXPECT_EQ(registry(2), (std::vector<Entry>{{"z", 1, -1, -1, -1, sa}}));
    const auto& warning = rec.state().passiveLocations;
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_STREQ(warning.begin()->first.file, "WARNING: Registering same output more than once");
}

// A named input also marked as an output, its object ended before the stop: the caller
// seeds the output's adjoint in the input's slot and reads there, after the reverse run,
// the seed plus the input's derivative (f = x², adj x = 2x + 1), as with an anonymous mark,
// on every option that decides where adjoints start at zero.
TEST(Marks, AnEndedNamedInputThatIsAnOutputKeepsTheCallersSeed) {
    QIVO_REQUIRE_CPU(false);
    for (bool named : {true, false})
        for (uint64_t zeroInit : {1, 0}) {
            SCOPED_TRACE(std::string(named ? "named" : "anonymous") + ", zeroing " + std::to_string(zeroInit));
            KernelRecording rec({{qivo::ZeroInitRequestedAdjoints, zeroInit}});
            uint64_t sx, sf;
            {
                ADouble f(0.0);
                {
                    ADouble x(1.5);
                    CQIV_iVarMarkAsInput(x.address(), named ? "x" : nullptr, -1, -1, -1);
                    x.markAsOutput();
                    sx = x.slot();
                    f = x * x;
                }
                f.markAsOutput();
                sf = f.slot();
            }
            KernelRun run(rec.stop());
            for (int l = 0; l < 4; ++l) run.value(sx, l) = 1.0 + l;
            run.forward();
            run.fillAdjoints(0.0);
            for (int l = 0; l < 4; ++l) run.adjoint(sf, l) = run.adjoint(sx, l) = 1.0;
            run.reverse();
            for (int l = 0; l < 4; ++l) {
                EXPECT_EQ(run.value(sf, l), (1.0 + l) * (1.0 + l)) << "lane " << l;
                EXPECT_EQ(run.adjoint(sx, l), 2.0 * (1.0 + l) + 1.0) << "lane " << l;
            }
        }
}

TEST(Marks, ASecondOutputUnderATakenKeyIsStillAnOutputButNotRegistered) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    ADouble x(2.0);
    x.markAsInput();
    auto a = std::make_unique<ADouble>(x * x);
    auto b = std::make_unique<ADouble>(x + x);
    CQIV_iVarMarkAsOutput(a->address(), "z", -1, -1, -1);
    for (int k = 0; k < 3; ++k) CQIV_iVarMarkAsOutput(b->address(), "z", -1, -1, -1);
    EXPECT_EQ(registry(2), (std::vector<Entry>{{"z", 1, -1, -1, -1, a->slot()}}));
    const auto& warning = rec.state().passiveLocations;
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_STREQ(warning.begin()->first.file, "WARNING: Registering same output more than once");
    EXPECT_EQ(warning.begin()->first.line, 0u);
    EXPECT_EQ(warning.begin()->second, 1u);
    // b keeps its slot to the end, as every output does: later variables do not take it.
    const uint64_t sb = b->slot(), sx = x.slot();
    EXPECT_TRUE(rec.context().getVarRO(b->address()).isOutput);
    b.reset();
    a.reset();
    std::vector<std::unique_ptr<ADouble>> later;
    for (int k = 0; k < 8; ++k) later.push_back(std::make_unique<ADouble>(x * ADouble(3.0 + k)));
    for (const auto& l : later) EXPECT_NE(l->slot(), sb);
    later.clear();
    KernelRun run(rec.stop());
    for (int l = 0; l < 4; ++l) run.value(sx, l) = 1.0 + l;
    run.forward();
    for (int l = 0; l < 4; ++l) EXPECT_EQ(run.value(sb, l), 2.0 * (1.0 + l));
}

// z = z y + x / (z + y), repeated over many small code blocks: every iteration's z takes
// the slot the previous one freed, so the output comes to a slot that earlier values
// held. Its value must survive the reverse run, which brings those values back for the
// adjoint code.
TEST(Marks, AnOutputOnASlotOfEarlierValuesKeepsItsValueThroughTheReverseRun) {
    QIVO_REQUIRE_CPU(false);
    constexpr std::array<double, 4> xs = {0.3, -1.7, 2.5, 1.25}, ys = {0.5, -0.7, 0.3, 0.9};
    for (int steps : {200, 1000}) {
        KernelRecording rec({{qivo::CodeBlockSize, 16384}});
        ADouble x(xs[0]), y(ys[0]);
        x.markAsInput();
        y.markAsInput();
        ADouble z = x;
        for (int i = 0; i < steps; ++i) z = z * y + x / (z + y);
        z.markAsOutput();
        const uint64_t sx = x.slot(), sy = y.slot(), sz = z.slot();
        const qivo::KernelSet& k = rec.stop();
        EXPECT_GT(k.numCodeBlocks, 1u);
        const qivo::test::SeededRun r = qivo::test::runSeeded(k, {sx, sy}, {xs, ys}, sz);
        for (int l = 0; l < 4; ++l) {
            Dual dx(xs[l]), dy(ys[l]);
            dx.d[0] = dy.d[1] = 1.0;
            Dual dz = dx;
            for (int i = 0; i < steps; ++i) dz = dz * dy + dx / (dz + dy);
            EXPECT_EQ(r.afterForward[l], dz.v) << steps << " steps, lane " << l;
            EXPECT_EQ(r.afterReverse[l], dz.v) << steps << " steps, lane " << l;
            EXPECT_NEAR(r.adjoints[0][l], dz.d[0], 1e-12 * (1 + std::abs(dz.d[0]))) << "lane " << l;
            EXPECT_NEAR(r.adjoints[1][l], dz.d[1], 1e-12 * (1 + std::abs(dz.d[1]))) << "lane " << l;
        }
    }
}

// An input mark on a recording constant c that an operation with the input a has read,
// with c still held in a register of either kernel or not: the code after the mark reads the
// caller's value of c, the rules before it the constant, and c's slot keeps the caller's
// value through reverse runs. Each read before the mark gives y and dy/da, each use after
// it z and dz/da, for a at A and the caller's c at C.
TEST(Marks, AnInputMarkOnAConstantReadBeforeGivesTheCallersValueFromTheMarkOn) {
    QIVO_REQUIRE_CPU(false);
    constexpr double kConstant = 4.0, A = 0.5, C = 0.95;
    struct Read {
        const char* name;
        ADouble (*read)(const ADouble& c, const ADouble& a);
        double y, dyda;
    };
    const Read reads[] = {
        {"product", [](const ADouble& c, const ADouble& a) { return c * a; }, kConstant * A, kConstant},
        {"sum", [](const ADouble& c, const ADouble& a) { return c + a; }, kConstant + A, 1.0},
        // the in-place rules add to the constant's adjoint too
        {"sum in place",
         [](const ADouble& c, const ADouble& a) {
             ADouble y = a * a;
             y += c;
             return y;
         },
         A * A + kConstant, 2.0 * A},
        {"difference in place",
         [](const ADouble& c, const ADouble& a) {
             ADouble y = a * a;
             y -= c;
             return y;
         },
         A * A - kConstant, 2.0 * A},
    };
    struct Use {
        const char* name;
        ADouble (*use)(const ADouble& c, const ADouble& a);
        double z, dzda;
    };
    const Use uses[] = {
        {"sum", [](const ADouble& c, const ADouble& a) { return a + c; }, A + C, 1.0},
        {"product", [](const ADouble& c, const ADouble& a) { return a * c; }, A * C, C},
        {"copy", [](const ADouble& c, const ADouble&) { return ADouble(c); }, C, 0.0},
    };
    enum Flush { None, BeforeTheMark, AfterTheMark };
    for (uint64_t patch : {1, 0})
        for (Flush flush : {None, BeforeTheMark, AfterTheMark})
            for (const Read& read : reads)
                for (const Use& use : uses) {
                    SCOPED_TRACE(std::string("read by a ") + read.name + ", used in a " + use.name + ", flushed " +
                                 std::to_string(flush) + ", patching " + std::to_string(patch));
                    KernelRecording rec({{qivo::PatchStackOps, patch}});
                    uint64_t sa = 0, sc = 0, sy = 0, sz = 0;
                    {
                        ADouble a(0.7);
                        a.markAsInput();
                        ADouble c(kConstant);
                        ADouble y = read.read(c, a);
                        if (flush == BeforeTheMark) CQIV_CodeFlush();
                        c.markAsInput();
                        if (flush == AfterTheMark) CQIV_CodeFlush();
                        ADouble z = use.use(c, a);
                        y.markAsOutput();
                        z.markAsOutput();
                        c.markAsOutput();
                        sa = a.slot(), sc = c.slot(), sy = y.slot(), sz = z.slot();
                        rec.stop();
                    }
                    KernelRun run(rec.kernels());
                    run.fillValues(std::numeric_limits<double>::quiet_NaN());
                    for (int l = 0; l < 4; ++l) run.value(sa, l) = A, run.value(sc, l) = C;
                    run.forward();
                    for (uint64_t seeded : {sy, sz}) {
                        run.fillAdjoints(0.0);
                        for (int l = 0; l < 4; ++l) run.adjoint(seeded, l) = 1.0;
                        run.reverse();
                        for (int l = 0; l < 4; ++l) {
                            EXPECT_EQ(run.value(sy, l), read.y) << "lane " << l;
                            EXPECT_EQ(run.value(sz, l), use.z) << "lane " << l;
                            EXPECT_EQ(run.value(sc, l), C) << "lane " << l;
                            EXPECT_EQ(run.adjoint(sa, l), seeded == sy ? read.dyda : use.dzda) << "lane " << l;
                            // the caller's c took no part in y
                            if (seeded == sy) {
                                EXPECT_EQ(run.adjoint(sc, l), 0.0) << "lane " << l;
                            }
                        }
                    }
                }
}

// A diff mark on a recording constant c whose adjoint an earlier operation already
// accumulates in a register (an in-place update of the input x by c), or that an earlier
// operation only read: the caller reads dz/dc of the uses after the mark, z = c c, at c's
// slot, whatever the options that change code generation.
TEST(Marks, ADiffMarkOnAConstantAnEarlierOperationReadGivesTheAdjointOfTheLaterUses) {
    QIVO_REQUIRE_CPU(false);
    constexpr double kConstant = 5.0;
    struct Read {
        const char* name;
        void (*read)(ADouble& x, const ADouble& c);
    };
    const Read reads[] = {
        {"x += c", [](ADouble& x, const ADouble& c) { x += c; }},
        {"x -= c", [](ADouble& x, const ADouble& c) { x -= c; }},
        {"x + c", [](ADouble& x, const ADouble& c) { const ADouble t = x + c; }},
        {"x * c", [](ADouble& x, const ADouble& c) { const ADouble t = x * c; }},
    };
    for (uint64_t patch : {1, 0})
        for (uint64_t move : {1, 0})
            for (const Read& read : reads) {
                SCOPED_TRACE(std::string(read.name) + ", patching " + std::to_string(patch) + ", moves " +
                             std::to_string(move));
                KernelRecording rec({{qivo::PatchStackOps, patch}, {qivo::AssignByRegMove, move}});
                uint64_t sx = 0, sc = 0, sz = 0;
                {
                    ADouble x(0.7);
                    x.markAsInput();
                    ADouble c(kConstant);
                    read.read(x, c);
                    c.markAsDiff();
                    ADouble z = c * c;
                    z.markAsOutput();
                    sx = x.slot(), sc = c.slot(), sz = z.slot();
                    rec.stop();
                }
                KernelRun run(rec.kernels());
                run.fillValues(std::numeric_limits<double>::quiet_NaN());
                for (int l = 0; l < 4; ++l) run.value(sx, l) = 0.5;
                run.forward();
                run.fillAdjoints(0.0);
                for (int l = 0; l < 4; ++l) run.adjoint(sz, l) = 1.0;
                run.reverse();
                for (int l = 0; l < 4; ++l) {
                    EXPECT_EQ(run.value(sz, l), kConstant * kConstant) << "lane " << l;
                    EXPECT_EQ(run.adjoint(sc, l), 2 * kConstant) << "lane " << l;
                }
            }
}

// Input and diff marks. The caller writes an input's value into its slot before the
// forward run (an array input's comes from the caller's array) and reads an adjoint from
// the slot after the adjoint run.
enum class SlotMark {
    IndexInput,
    IndexInputNoDiff,
    IndexDiff,
    AddressInput,
    AddressInputNoDiff,
    AddressDiff,
    Scalar,
    Array,
    ArrayNoDiff
};
// The marked variable: a constant on a slot that nothing held before, a constant on a
// slot that temporaries with code in both kernels held, or a value computed onto such a
// slot.
enum class SlotOrigin { FreshConstant, ReusedConstant, ReusedComputed };

std::string slotCaseName(const testing::TestParamInfo<std::tuple<SlotMark, SlotOrigin>>& info) {
    static constexpr std::array<const char*, 9> marks = {
        "IndexInput",  "IndexInputNoDiff", "IndexDiff", "AddressInput", "AddressInputNoDiff",
        "AddressDiff", "Scalar",           "Array",     "ArrayNoDiff"};
    static constexpr std::array<const char*, 3> origins = {"FreshConstant", "ReusedConstant", "ReusedComputed"};
    return std::string(marks[int(std::get<0>(info.param))]) + "_" + origins[int(std::get<1>(info.param))];
}

void markForSlotCase(SlotMark mark, uint64_t index, const double* address) {
    switch (mark) {
        case SlotMark::IndexInput: return CQIV_aVarMarkAsInput(index, "c", -1, -1, -1);
        case SlotMark::IndexInputNoDiff: return CQIV_aVarMarkAsInputNoDiff(index, "c", -1, -1, -1);
        case SlotMark::IndexDiff: return CQIV_aVarMarkAsDiff(index, "c", -1, -1, -1);
        case SlotMark::AddressInput: return CQIV_iVarMarkAsInput(address, "c", -1, -1, -1);
        case SlotMark::AddressInputNoDiff: return CQIV_iVarMarkAsInputNoDiff(address, "c", -1, -1, -1);
        case SlotMark::AddressDiff: return CQIV_iVarMarkAsDiff(address, "c", -1, -1, -1);
        case SlotMark::Scalar: return CQIV_iVarMarkAsScalarInput(address);
        case SlotMark::Array: return CQIV_iVarMarkAsArrayInput(address, 0);
        case SlotMark::ArrayNoDiff: return CQIV_iVarMarkAsArrayInputNoDiff(address, 0);
    }
}

class MarkedSlot : public testing::TestWithParam<std::tuple<SlotMark, SlotOrigin>> {};

// z = c x + c c + k, with k = 210 x summed from twenty temporaries that are live at once,
// and c marked (after them when its slot is reused). The caller's value of c and the
// adjoint it reads at c's slot are the ones the closed forms give, after the forward run
// and after each of two reverse runs.
TEST_P(MarkedSlot, CarriesTheCallersValueAndAdjointThroughForwardAndReverseRuns) {
    QIVO_REQUIRE_CPU(false);
    const auto [mark, origin] = GetParam();
    const bool input = mark != SlotMark::IndexDiff && mark != SlotMark::AddressDiff;
    const bool adjoint = mark != SlotMark::IndexInputNoDiff && mark != SlotMark::AddressInputNoDiff &&
                         mark != SlotMark::ArrayNoDiff;
    const bool scalar = mark == SlotMark::Scalar;
    const bool array = mark == SlotMark::Array || mark == SlotMark::ArrayNoDiff;
    // The caller's value of c goes through its slot.
    const bool valueInSlot = input && !array;
    const bool computed = origin == SlotOrigin::ReusedComputed;
    KernelRecording rec;
    uint64_t sx, sc, sz;
    {
        ADouble x(1.5);
        x.markAsInput();
        ADouble c(7.0), k;
        if (origin == SlotOrigin::FreshConstant) CQIV_iVarConstructor(c.address());
        {
            std::vector<ADouble> live;
            live.reserve(20);
            for (int j = 0; j < 20; ++j) live.push_back(x * ADouble(j + 1.0));
            k = live[0];
            for (int j = 1; j < 20; ++j) k = k + live[j];
            while (!live.empty()) live.pop_back();
        }
        if (origin == SlotOrigin::ReusedConstant) CQIV_iVarConstructor(c.address());
        if (computed) c = x * ADouble(0.5) + ADouble(3.0);
        const uint64_t index = rec.context().addressMap.at(c.address());
        ASSERT_EQ(bool(rec.var(index).freshAddress), origin == SlotOrigin::FreshConstant);
        ASSERT_EQ(bool(rec.var(index).isRandom), computed);
        markForSlotCase(mark, index, c.address());
        // A slot that the caller reaches is one that nothing held before.
        if (adjoint || valueInSlot) {
            EXPECT_TRUE(rec.var(rec.context().addressMap.at(c.address())).freshAddress);
        }
        if (!scalar && !array) {
            const std::vector<Entry> registered = registry(input ? 0 : 1);
            ASSERT_EQ(registered.size(), 1u);
            EXPECT_EQ(registered[0].slot, c.slot());  // the slot the caller's handle keeps
        }
        ADouble z = c * x + c * c + k;
        z.markAsOutput();
        sx = x.slot(), sc = c.slot(), sz = z.slot();
    }
    constexpr std::array<double, 4> xs = {2.0, -1.5, 0.75, 3.25}, cs = {3.0, 0.5, -2.0, 1.25};
    constexpr double scalarC = 2.5;
    std::array<double, 4> cv, z, dx, dc;
    for (int l = 0; l < 4; ++l) {
        cv[l] = scalar ? scalarC : input ? cs[l] : computed ? 0.5 * xs[l] + 3.0 : 7.0;
        z[l] = cv[l] * xs[l] + cv[l] * cv[l] + 210.0 * xs[l];
        dc[l] = xs[l] + 2.0 * cv[l];
        dx[l] = cv[l] + 210.0 + (computed && !input ? 0.5 * dc[l] : 0.0);
    }
    KernelRun run(rec.stop());
    // A scalar input is one double of the values array, shared by all lanes.
    auto cValue = [&](int l) -> double& { return scalar ? run.value(sc / 4, int(sc % 4)) : run.value(sc, l); };
    run.fillValues(std::numeric_limits<double>::quiet_NaN());
    alignas(32) std::array<double, 4> callersArray = cv;
    run.setArrayInput(callersArray.data());  // after the fill: the values array holds its address
    for (int l = 0; l < 4; ++l) {
        run.value(sx, l) = xs[l];
        if (valueInSlot) cValue(l) = cv[l];
    }
    run.forward();
    for (int l = 0; l < 4; ++l) {
        EXPECT_DOUBLE_EQ(run.value(sz, l), z[l]) << "lane " << l;
        if (valueInSlot) {
            EXPECT_EQ(cValue(l), cv[l]) << "lane " << l;
        }
    }
    for (int r = 1; r <= 2; ++r) {
        run.fillAdjoints(0.0);
        run.reverseSeeded(sz);
        double scalarAdjoint = 0.0;
        for (int l = 0; l < 4; ++l) {
            EXPECT_DOUBLE_EQ(run.value(sz, l), z[l]) << "reverse run " << r << ", lane " << l;
            if (valueInSlot) {
                EXPECT_EQ(cValue(l), cv[l]) << "reverse run " << r << ", lane " << l;
            }
            EXPECT_DOUBLE_EQ(run.adjoint(sx, l), dx[l]) << "reverse run " << r << ", lane " << l;
            if (adjoint && !scalar) {
                EXPECT_DOUBLE_EQ(run.adjoint(sc, l), dc[l]) << "reverse run " << r << ", lane " << l;
            }
            scalarAdjoint += dc[l];
        }
        if (scalar) {
            EXPECT_DOUBLE_EQ(run.scalarAdjoint(sc), scalarAdjoint) << "reverse run " << r;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Marks, MarkedSlot,
                         testing::Combine(testing::Values(SlotMark::IndexInput, SlotMark::IndexInputNoDiff,
                                                          SlotMark::IndexDiff, SlotMark::AddressInput,
                                                          SlotMark::AddressInputNoDiff, SlotMark::AddressDiff,
                                                          SlotMark::Scalar, SlotMark::Array,
                                                          SlotMark::ArrayNoDiff),
                                          testing::Values(SlotOrigin::FreshConstant, SlotOrigin::ReusedConstant,
                                                          SlotOrigin::ReusedComputed)),
                         slotCaseName);

TEST(Marks, RandomInputsTakeConsecutivePositionsOfTheCallersArray) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    ADouble a(1.0), b(2.0), c(3.0);
    CQIV_iVarMarkVariableAsRandomInput(a.address());
    CQIV_iVarMarkVariableAsRandomInput(b.address());
    CQIV_iVarMarkVariableAsRandomInput(c.address());
    EXPECT_EQ(CQIV_RecordingNumberOfRequiredRandomVariables(), 3u);
    EXPECT_EQ(rec.context().getVarRO(c.address()).arrayOffset, 2u);
    EXPECT_FALSE(CQIV_iVarIsDiff(b.address()));
    ADouble z = a * ADouble(100.0) + b * ADouble(10.0) + c;
    z.markAsOutput();
    const uint64_t sz = z.slot();
    KernelRun run(rec.stop());
    // Position p of the array is one vector: its lanes are the p-th input of each lane.
    alignas(32) std::array<double, 12> array{};
    for (int p = 0; p < 3; ++p)
        for (int l = 0; l < 4; ++l) array[4 * p + l] = 7.0 + p + 10.0 * l;
    run.setArrayInput(array.data());
    run.forward();
    for (int l = 0; l < 4; ++l) EXPECT_EQ(run.value(sz, l), (7 + 10 * l) * 100.0 + (8 + 10 * l) * 10.0 + 9 + 10 * l);
}

TEST(Marks, AScalarInputIsOneDoubleForEveryLaneAndCollectsTheLanesAdjoints) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    ADouble s(2.0), y(3.0);
    CQIV_iVarMarkAsScalarInput(s.address());
    y.markAsInput();
    const qivo::VarInfo& v = rec.context().getVarRO(s.address());
    EXPECT_TRUE(v.isScalar && v.freshAddress && v.isRandom && v.isDiff);
    EXPECT_EQ(CQIV_GetNumRegistredVars(0), 0u);
    ADouble z = s * y;
    z.markAsOutput();
    const uint64_t entry = s.slot(), sy = y.slot(), sz = z.slot();
    KernelRun run(rec.stop());
    run.value(entry / 4, int(entry % 4)) = 2.5;  // one double of the values array
    for (int l = 0; l < 4; ++l) run.value(sy, l) = 1.0 + l;
    run.forward();
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(run.value(sz, l), 2.5 * (1.0 + l));
        run.adjoint(sz, l) = 1.0;
    }
    run.reverse();
    EXPECT_EQ(run.scalarAdjoint(entry), 1.0 + 2.0 + 3.0 + 4.0);
}

TEST(Marks, AMarkWhoseVariableDiedKeepsItsSlotWhenTheIndexServesAnother) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    auto x = std::make_unique<ADouble>(2.0);
    CQIV_iVarMarkAsInput(x->address(), "x", -1, -1, -1);
    const uint64_t sx = x->slot();
    const uint64_t index = rec.context().addressMap.at(x->address());
    ADouble z = *x * *x;
    z.markAsOutput();
    ADouble one(1.0);
    CQIV_iVarConstructor(one.address());
    x.reset();
    ADouble other = z + one;  // takes x's index
    ASSERT_EQ(rec.context().addressMap.at(other.address()), index);
    ASSERT_NE(other.slot(), sx);
    EXPECT_EQ(registry(0), (std::vector<Entry>{{"x", 1, -1, -1, -1, sx}}));
    EXPECT_EQ(registry(1), (std::vector<Entry>{{"x", 1, -1, -1, -1, sx}}));
    // A new input under the name is not a copy of whatever holds the index now.
    ADouble again(5.0);
    CQIV_iVarMarkAsInput(again.address(), "x", -1, -1, -1);
    EXPECT_NE(again.slot(), other.slot());
    EXPECT_EQ(registry(0), (std::vector<Entry>{{"x", 1, -1, -1, -1, again.slot()}}));
    // The kernels still read and write the first input's data at its slot.
    const uint64_t sz = z.slot();
    KernelRun run(rec.stop());
    for (int l = 0; l < 4; ++l) run.value(sx, l) = 1.0 + l;
    run.forward();
    run.reverseSeeded(sz);
    for (int l = 0; l < 4; ++l) EXPECT_EQ(run.adjoint(sx, l), 2 * (1.0 + l));
}

TEST(Marks, GraphMarksCreateVariablesOnFreshSlots) {
    ScopedRecording rec;
    const uint64_t a = CQIV_aGraphVarMarkAsInput();
    const uint64_t b = CQIV_aGraphVarMarkAsInputNoDiff();
    const uint64_t d = CQIV_aGraphVarMarkAsDiff(2.5);
    EXPECT_TRUE(CQIV_aVarIsRandom(a) && CQIV_aVarIsDiff(a));
    EXPECT_TRUE(CQIV_aVarIsRandom(b) && !CQIV_aVarIsDiff(b));
    EXPECT_TRUE(!CQIV_aVarIsRandom(d) && CQIV_aVarIsDiff(d));
    EXPECT_EQ(rec.var(d).value, 2.5);
    EXPECT_TRUE(rec.var(a).freshAddress && rec.var(b).freshAddress && rec.var(d).freshAddress);
    EXPECT_EQ(CQIV_GetNumRegistredVars(0), 0u);
    EXPECT_FALSE(CQIV_aVarIsRandom(1u << 30));  // no such variable
}

TEST(Marks, RegisteredSlotIsAssignedWhenTheVariableLostIt) {
    ScopedRecording rec;
    ADouble a(1.0);
    CQIV_iVarMarkAsInput(a.address(), "a", -1, -1, -1);
    qivo::VarInfo& v = rec.var(rec.context().addressMap.at(a.address()));
    v.address = 0;
    const std::vector<Entry> r = registry(0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].slot, 0u);
    EXPECT_EQ(r[0].slot, v.address);
}

TEST(Marks, DiffVariablesCanKeepTheirAdjointsToTheEnd) {
    ScopedRecording rec;
    ADouble x(1.0), t(2.0);
    x.markAsInput();
    ADouble u = x * t;
    CQIV_DoNotZeroInitAllCurrentDiffVariables();
    for (const ADouble* a : {&x, &u}) {
        const qivo::VarInfo& v = rec.context().getVarRO(a->address());
        EXPECT_FALSE(v.ownsAddress);
        EXPECT_FALSE(v.checkpointed);
        EXPECT_EQ(v.skipZeroInit, a == &u);  // x did not own its slot
    }
    EXPECT_FALSE(rec.context().getVarRO(t.address()).skipZeroInit);
}

TEST(FlagQueries, UnboundAddressesAreNeitherRandomNorDiff) {
    ScopedRecording rec;
    double a = 1.0;
    bool flag = true;
    EXPECT_FALSE(CQIV_iVarIsRandom(&a));
    EXPECT_FALSE(CQIV_iVarIsDiff(&a));
    EXPECT_FALSE(CQIV_iBoolVarIsRandom(&flag));
    EXPECT_TRUE(rec.context().addressMap.empty());
}

TEST(FlagQueries, FirstAndNextActiveWalkARangeOfObjects) {
    ScopedRecording rec;
    std::array<double, 8> cells{};
    CQIV_iVarConstructor(&cells[2]);
    CQIV_iVarMarkAsInput(&cells[5], nullptr, -1, -1, -1);
    uint8_t random = 9, diff = 9;
    const void* p = CQIV_iVarFirstActive(&cells[0], &cells[7], &random, &diff, sizeof(double));
    EXPECT_EQ(p, &cells[2]);
    EXPECT_EQ(random, 0);
    EXPECT_EQ(diff, 0);
    p = CQIV_iVarNextActive(p, &cells[7], &random, &diff, sizeof(double));
    EXPECT_EQ(p, &cells[5]);
    EXPECT_EQ(random, 1);
    EXPECT_EQ(diff, 1);
    EXPECT_EQ(CQIV_iVarNextActive(p, &cells[7], nullptr, nullptr, sizeof(double)), nullptr);
    // Only every other cell looked at.
    EXPECT_EQ(CQIV_iVarFirstActive(&cells[1], &cells[7], nullptr, nullptr, 2 * sizeof(double)), &cells[5]);
    // Nothing bound in the range, and strides that never advance.
    random = diff = 9;
    EXPECT_EQ(CQIV_iVarFirstActive(&cells[6], &cells[7], &random, &diff, sizeof(double)), nullptr);
    EXPECT_EQ(random, 0);
    EXPECT_EQ(diff, 0);
    EXPECT_EQ(CQIV_iVarFirstActive(&cells[0], &cells[7], nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(CQIV_iVarFirstActive(&cells[7], &cells[0], nullptr, nullptr, -8), nullptr);
}

// An array input's position counts whole vectors of the caller's array: position p reads
// doubles p × lanes to p × lanes + lanes - 1, at either width, up to the last position a
// 32-bit displacement reaches. Pages never touched cost nothing, so the array may reach
// that far.
template <class Recording, class Run, bool Avx512>
void checkArrayInputPositions(int32_t far) {
    QIVO_REQUIRE_CPU(Avx512);
    constexpr int lanes = Run::kLanes;
    Recording rec;
    uint64_t sz = 0;
    {
        ADouble a(1.0), b(2.0);
        CQIV_iVarMarkAsArrayInput(a.address(), far);
        CQIV_iVarMarkAsArrayInputNoDiff(b.address(), 0);
        ADouble z = a * b + a;
        z.markAsOutput();
        sz = z.slot();
    }
    Run run(rec.stop());
    const std::size_t bytes = (std::size_t(far) + 1) * lanes * sizeof(double);
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* array = static_cast<double*>(memory);
    for (int l = 0; l < lanes; ++l) {
        array[l] = l + 1.0;
        array[std::size_t(far) * lanes + std::size_t(l)] = 100.0 + l;
    }
    run.setArrayInput(array);
    run.forward();
    for (int l = 0; l < lanes; ++l) {
        const double a = 100.0 + l, b = l + 1.0;
        EXPECT_EQ(run.value(sz, l), a * b + a) << "position " << far << " lane " << l;
    }
    munmap(memory, bytes);
}

TEST(Marks, ArrayInputPositionsCountWholeVectors) {
    for (int32_t far : {2, (1 << 26) - 1}) checkArrayInputPositions<KernelRecording, KernelRun, false>(far);
}

TEST(Marks, ArrayInputPositionsCountWholeVectorsInEightLanes) {
    for (int32_t far : {2, (1 << 25) - 1}) checkArrayInputPositions<KernelRecording8, KernelRun8, true>(far);
}

// A position before the caller's array, or beyond what the load's displacement reaches
// (the kernels would read no element at all), fails the recording.
template <class Recording>
void expectArrayInputPositionRefused(int32_t position, const std::string& text) {
    for (bool diff : {true, false}) {
        Recording rec;
        {
            ADouble a(1.0);
            if (diff) CQIV_iVarMarkAsArrayInput(a.address(), position);
            else CQIV_iVarMarkAsArrayInputNoDiff(a.address(), position);
        }
        expectStopFails(rec.kernels(), text.c_str());
    }
}

TEST(Marks, ArrayInputPositionsOutsideTheArraysReachFailTheRecording) {
    const std::string negative = "An array input's position cannot be negative";
    for (int32_t position : {-1, std::numeric_limits<int32_t>::min()}) {
        expectArrayInputPositionRefused<KernelRecording>(position, negative);
        expectArrayInputPositionRefused<KernelRecording8>(position, negative);
    }
    for (int32_t position : {1 << 26, std::numeric_limits<int32_t>::max()})
        expectArrayInputPositionRefused<KernelRecording>(
            position, "An array input's position must be below 67108864 at 4 lanes");
    for (int32_t position : {1 << 25, 1 << 26, std::numeric_limits<int32_t>::max()})
        expectArrayInputPositionRefused<KernelRecording8>(
            position, "An array input's position must be below 33554432 at 8 lanes");
}

TEST(Marks, MarksNameThemselvesInTheExperimentalMode) {
    ScopedRecording rec({{qivo::UseIR, 1}});
    double a = 1.0, b = 2.0, c = 3.0;
    testing::internal::CaptureStdout();
    CQIV_iVarMarkAsScalarInput(&a);
    CQIV_iVarMarkAsArrayInput(&b, 0);
    CQIV_iVarMarkVariableAsRandomInput(&c);
    CQIV_RecordingNumberOfRequiredRandomVariables();
    CQIV_DoNotZeroInitAllCurrentDiffVariables();
    std::string expected;
    for (const char* f : {"CQIV_iVarMarkAsScalarInput", "CQIV_iVarMarkAsArrayInput",
                          "CQIV_iVarMarkVariableAsRandomInput", "CQIV_iVarMarkAsArrayInputNoDiff",
                          "CQIV_RecordingNumberOfRequiredRandomVariables", "CQIV_DoNotZeroInitAllCurrentDiffVariables"})
        expected += std::string("Experimental API Error: Cannot use ") + f + " with UseIR=true\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

}  // namespace

// A marked input, array element, random input or scalar input updated in place, its old
// value read before: y = x·r; r op= x (+=, -=, += x·x as a temporary, += a constant,
// which leaves a scalar one double, or += a constant d marked diff, whose adjoint takes
// r's lane by lane); then a flush, a checkpoint, a new code block, forty values live at
// once, or nothing, or a checkpoint before the update; z = 2r + y. The update lives on in
// r (in a slot of its own, a scalar's in a vector slot once it differs by lane), while the
// earlier read keeps the old value, in both kernels: values, dz/dx, an input's dz/dr and
// dz/dd lane by lane, after the forward run and two reverse runs, with r also marked as
// an output before the update or not. The caller's values stay as they
// were: a second forward run on them alone gives the same values (an input that is also
// an output shares its slot with the output, which the run overwrites).
template <class Recording, class Run>
void checkInPlaceUpdatesOfCallersValues() {
    QIVO_REQUIRE_CPU(Run::kLanes == 8);
    constexpr int lanes = Run::kLanes;
    enum Mark { Input, InputNoDiff, Array, ArrayNoDiff, Random, Scalar };
    enum Update { Add, Sub, AddTemporary, AddConstant, AddDiffConstant };
    // CheckPointBefore: a checkpoint between the read and the update, a flush after it.
    enum After { Nothing, Flush, CheckPoint, NextBlock, ManyLive, CheckPointBefore };
    constexpr double scalarValue = 2.5;
    for (Mark mark : {Input, InputNoDiff, Array, ArrayNoDiff, Random, Scalar})
        for (Update update : {Add, Sub, AddTemporary, AddConstant, AddDiffConstant})
            for (After after : {Nothing, Flush, CheckPoint, NextBlock, ManyLive, CheckPointBefore})
                for (bool output : {false, true}) {
                    // refused for a value that differs by lane: below
                    if (mark == Scalar && output && update != AddConstant) continue;
                    SCOPED_TRACE("mark " + std::to_string(mark) + ", update " + std::to_string(update) + ", after " +
                                 std::to_string(after) + (output ? ", output" : ""));
                    Recording rec;
                    uint64_t sx, sr, sz, sc = 0, si = 0, sd;
                    {
                        ADouble x(1.5), r(4.0), d(0.75);
                        if (update == AddDiffConstant) d.markAsDiff();
                        sd = d.slot();
                        x.markAsInput();
                        if (mark == Input) r.markAsInput();
                        if (mark == InputNoDiff) r.markAsInputNoDiff();
                        si = r.slot();
                        if (mark == Array) CQIV_iVarMarkAsArrayInput(r.address(), 0);
                        if (mark == ArrayNoDiff) CQIV_iVarMarkAsArrayInputNoDiff(r.address(), 0);
                        if (mark == Random) CQIV_iVarMarkVariableAsRandomInput(r.address());
                        if (mark == Scalar) {
                            CQIV_iVarMarkAsScalarInput(r.address());
                            sc = r.slot();
                        }
                        ADouble y = x * r;
                        if (output) r.markAsOutput();
                        if (after == CheckPointBefore) CQIV_CheckPoint();
                        if (update == Add) r += x;
                        if (update == Sub) r -= x;
                        if (update == AddTemporary) r += x * x;
                        if (update == AddConstant) r += ADouble(0.75);
                        if (update == AddDiffConstant) r += d;
                        if (after == Flush || after == CheckPointBefore) CQIV_CodeFlush();
                        if (after == CheckPoint) CQIV_CheckPoint();
                        if (after == NextBlock) CQIV_NextCodeBlock();
                        if (after == ManyLive) {
                            std::vector<ADouble> live;
                            live.reserve(40);
                            for (int j = 0; j < 40; ++j) live.push_back(x * ADouble(j + 1.0));
                        }
                        ADouble z = ADouble(2.0) * r + y;
                        z.markAsOutput();
                        sx = x.slot(), sr = r.slot(), sz = z.slot();
                    }
                    Run run(rec.stop());
                    // The slots that runs save and put back are vector slots of the work array.
                    const auto& kernels = rec.kernels();
                    for (const std::vector<uint64_t>& saved : kernels.checkPointVars)
                        for (uint64_t slot : saved) EXPECT_LT(slot, uint64_t(kernels.workArraySize));
                    for (uint64_t slot : kernels.updatedOutputSlots) EXPECT_LT(slot, uint64_t(kernels.workArraySize));
                    run.fillValues(std::numeric_limits<double>::quiet_NaN());
                    alignas(64) std::array<double, lanes> callersArray;
                    for (int l = 0; l < lanes; ++l) callersArray[std::size_t(l)] = 10.0 * (l + 1);
                    run.setArrayInput(callersArray.data());
                    std::array<double, lanes> xs, old, now, z, dx;
                    for (int l = 0; l < lanes; ++l) {
                        xs[l] = 0.5 * l - 1.25;
                        run.value(sx, l) = xs[l];
                        if (mark == Input || mark == InputNoDiff) run.value(si, l) = callersArray[std::size_t(l)];
                        old[l] = mark == Scalar ? scalarValue : callersArray[std::size_t(l)];
                        const double step = update == Add           ? xs[l]
                                            : update == Sub           ? -xs[l]
                                            : update == AddTemporary ? xs[l] * xs[l]
                                                                      : 0.75;  // either constant
                        const double dStep = update == Add           ? 1.0
                                             : update == Sub           ? -1.0
                                             : update == AddTemporary ? 2.0 * xs[l]
                                                                       : 0.0;
                        now[l] = old[l] + step;
                        z[l] = 2.0 * now[l] + xs[l] * old[l];
                        dx[l] = old[l] + 2.0 * dStep;
                    }
                    if (mark == Scalar) run.value(sc / lanes, int(sc % lanes)) = scalarValue;
                    forwardThenReverseRuns(run, sz, [&](int pass) {
                        for (int l = 0; l < lanes; ++l) {
                            EXPECT_EQ(run.value(sz, l), z[l]) << "pass " << pass << ", lane " << l;
                            if (output) {
                                // a scalar output is one double
                                const double got = mark == Scalar ? run.value(sr / lanes, int(sr % lanes)) : run.value(sr, l);
                                EXPECT_EQ(got, now[l]) << "pass " << pass << ", lane " << l;
                            }
                            if (pass > 0) {
                                EXPECT_EQ(run.adjoint(sx, l), dx[l]) << "pass " << pass << ", lane " << l;
                                if (mark == Input) {
                                    EXPECT_EQ(run.adjoint(si, l), 2.0 + xs[l]) << "pass " << pass << ", lane " << l;
                                }
                                if (update == AddDiffConstant) {
                                    EXPECT_EQ(run.adjoint(sd, l), 2.0) << "pass " << pass << ", lane " << l;
                                }
                            }
                        }
                    });
                    if (output && (mark == Input || mark == InputNoDiff || mark == Scalar)) continue;
                    run.forward();
                    for (int l = 0; l < lanes; ++l) EXPECT_EQ(run.value(sz, l), z[l]) << "forward again, lane " << l;
                }
}

// A scalar output is one double of the values array and of the adjoints: an update by a
// value that differs by lane, or by a diff value, whose adjoint does, fails the recording;
// one by a plain constant is taken.
TEST(Marks, AScalarOutputRefusesAValueThatDiffersByLane) {
    enum Added { Input, DiffConstant, Constant };
    for (Added added : {Input, DiffConstant, Constant}) {
        qivo::KernelSet kernels;
        kernels.startRecording();
        {
            ADouble x(1.5), s(2.5);
            if (added == Input) x.markAsInput();
            if (added == DiffConstant) x.markAsDiff();
            CQIV_iVarMarkAsScalarInput(s.address());
            s.markAsOutput();
            s += x;
        }
        if (added == Input) expectStopFails(kernels, "A scalar output cannot take a value that differs by lane");
        else if (added == DiffConstant) expectStopFails(kernels, "A scalar output cannot be updated by a diff value");
        else EXPECT_NO_THROW(kernels.stopRecording());
    }
}

TEST(Marks, InPlaceUpdatesOfCallersValuesLiveOnWhereTheEarlierReadsKeepTheOldValue) {
    checkInPlaceUpdatesOfCallersValues<KernelRecording, KernelRun>();
}

TEST(Marks, InPlaceUpdatesOfCallersValuesLiveOnWhereTheEarlierReadsKeepTheOldValueInEightLanes) {
    checkInPlaceUpdatesOfCallersValues<KernelRecording8, KernelRun8>();
}

// A random input or an array input without adjoint, on a slot that a temporary of an
// earlier stage held, read by a product whose other operand has an adjoint, across a
// checkpoint: the adjoint kernel reads the element back from its slot, which the re-run of
// the earlier stage must not overwrite. q = x·r after q = q·k, each moved into q.
template <class Recording, class Run>
void checkCallersValuesReadAcrossACheckpoint() {
    QIVO_REQUIRE_CPU(Run::kLanes == 8);
    constexpr int lanes = Run::kLanes;
    for (uint64_t patch : {1, 0})
        for (bool random : {true, false}) {
            SCOPED_TRACE(std::string(random ? "random input" : "array input without adjoint") + ", patching " +
                         std::to_string(patch));
            Recording rec({{qivo::PatchStackOps, patch}});
            uint64_t sx, sz;
            {
                ADouble x(1.0), q(0.3), r(0.0), k(0.7);
                q.markAsOutput();
                x.markAsInput();
                CQIV_CheckPoint();
                q = q * k;
                if (random) CQIV_iVarMarkVariableAsRandomInput(r.address());
                else CQIV_iVarMarkAsArrayInputNoDiff(r.address(), 0);
                {
                    ADouble t = x * r;
                    ADouble u(std::move(t));
                    q = std::move(u);
                }
                CQIV_CheckPoint();
                q.markAsOutput();
                sx = x.slot(), sz = q.slot();
            }
            Run run(rec.stop());
            run.fillValues(std::numeric_limits<double>::quiet_NaN());
            alignas(64) std::array<double, lanes> callersArray;
            for (int l = 0; l < lanes; ++l) callersArray[std::size_t(l)] = 0.8 + l;
            run.setArrayInput(callersArray.data());
            for (int l = 0; l < lanes; ++l) run.value(sx, l) = 1.0 + l;
            run.forward();
            for (int pass = 1; pass <= 2; ++pass) {
                run.fillAdjoints(0.0);
                run.reverseSeeded(sz);
                for (int l = 0; l < lanes; ++l) {
                    EXPECT_EQ(run.value(sz, l), (1.0 + l) * callersArray[std::size_t(l)]) << "pass " << pass << ", lane " << l;
                    EXPECT_EQ(run.adjoint(sx, l), callersArray[std::size_t(l)]) << "pass " << pass << ", lane " << l;
                }
            }
        }
}

TEST(Marks, CallersValuesReadAcrossACheckpointKeepTheirSlot) {
    checkCallersValuesReadAcrossACheckpoint<KernelRecording, KernelRun>();
}

TEST(Marks, CallersValuesReadAcrossACheckpointKeepTheirSlotInEightLanes) {
    checkCallersValuesReadAcrossACheckpoint<KernelRecording8, KernelRun8>();
}
