// Outputs whose values are updated in place (x += y, x -= y, x += a temporary), marked
// before or after the updates, around checkpoints and code flushes, with values the
// adjoint code reads: after every reverse run each output's slot still holds the value
// of the forward run bit for bit, and the inputs' adjoints agree with forward-mode dual
// numbers. A table of small programs, then random ones over many seeds.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kernel_archive.h"
#include "support/active_double.h"
#include "support/random_graph.h"
#include "text_archive.h"

namespace {

using qivo::test::ADouble;
using qivo::test::Dual;
using qivo::KernelSet;

constexpr int kInputs = 3;
constexpr int kLanes = 4;

enum class Kind {
    Product,    // j = a * b
    Bounded,    // j = a * b / (a * a + 1): stays within |b| / 2
    Sum,        // j = a + b
    AddIn,      // j += a
    SubIn,      // j -= a
    AddTemp,    // j += a * b, the product an expiring temporary
    Output,     // j is marked as an output
    Diff,       // j is marked as a diff variable
    CheckPoint,
    Flush,      // both kernels give up their registers here
};

struct Step {
    Kind kind;
    int j = 0, a = 0, b = 0;
};

struct Program {
    const char* name;
    int objects;
    std::vector<Step> steps;
    int constants = 0;  // the last objects start as recording constants, not from inputs
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

// Values of output marks: per mark, the marked object's value when it was last updated
// in place or at the end, its object being replaced (an output keeps its slot, and the
// value the object had when it left).
template <class T>
struct Outcome {
    std::vector<T> outputs;
    std::vector<uint64_t> slots;  // recordings only
};

// The program on number type T: object j starts as input j % 3 times (j + 1), or as the
// constant j + 1 for the last p.constants objects; every object alive at the end is an
// output too.
template <class T, class Marks>
Outcome<T> replay(const Program& p, std::vector<T>& in, Marks marks) {
    std::vector<T> o;
    o.reserve(std::size_t(p.objects));
    for (int j = 0; j < p.objects; ++j)
        o.push_back(j >= p.objects - p.constants ? T(double(j + 1)) : in[std::size_t(j % kInputs)] * T(double(j + 1)));
    Outcome<T> r;
    std::vector<std::vector<std::size_t>> open(std::size_t(p.objects));  // marks still following object j
    auto close = [&](int j) {
        for (std::size_t m : open[std::size_t(j)]) r.outputs[m] = o[std::size_t(j)];
        open[std::size_t(j)].clear();
    };
    auto mark = [&](int j) {
        open[std::size_t(j)].push_back(r.outputs.size());
        r.outputs.push_back(o[std::size_t(j)]);
        r.slots.push_back(marks.output(o[std::size_t(j)]));
    };
    for (const Step& s : p.steps) {
        T& x = o[std::size_t(s.j)];
        const T& a = o[std::size_t(s.a)];
        const T& b = o[std::size_t(s.b)];
        switch (s.kind) {
            case Kind::Product: { T t = a * b; close(s.j); x = t; break; }
            case Kind::Bounded: { T t = a * b / (a * a + T(1.0)); close(s.j); x = t; break; }
            case Kind::Sum: { T t = a + b; close(s.j); x = t; break; }
            case Kind::AddIn: x += a; break;
            case Kind::SubIn: x -= a; break;
            case Kind::AddTemp: x += a * b; break;
            case Kind::Output: mark(s.j); break;
            case Kind::Diff: marks.diff(x); break;
            case Kind::CheckPoint: marks.checkPoint(); break;
            case Kind::Flush: marks.flush(); break;
        }
    }
    for (int j = 0; j < p.objects; ++j) mark(j);
    for (int j = 0; j < p.objects; ++j) close(j);
    return r;
}

struct PlainMarks {
    template <class T>
    uint64_t output(T&) const { return 0; }
    template <class T>
    void diff(T&) const {}
    void checkPoint() const {}
    void flush() const {}
};

struct RecordingMarks {
    uint64_t output(ADouble& x) const {
        x.markAsOutput();
        return x.slot();
    }
    void diff(ADouble& x) const { x.markAsDiff(); }
    void checkPoint() const { CQIV_CheckPoint(); }
    void flush() const { CQIV_CodeFlush(); }
};

double inputValue(int i, int lane) { return 0.6 + 0.15 * i + 0.05 * lane; }

// Records the program, runs one forward and `reverseRuns` reverse runs, each seeded on
// one output in turn, and checks values and adjoints against the dual numbers; with
// `throughArchive` the runs are those of a copy read back from the kernel set's archive.
// `patch`: stack saves and loads may patch earlier code (option slot 0).
void check(const Program& p, int reverseRuns, bool throughArchive = false, uint64_t patch = 1) {
    std::array<Outcome<Dual>, kLanes> want;
    for (int l = 0; l < kLanes; ++l) {
        std::vector<Dual> in;
        for (int i = 0; i < kInputs; ++i) {
            in.emplace_back(inputValue(i, l));
            in.back().d[std::size_t(i)] = in.back().m[std::size_t(i)] = 1.0;
        }
        want[std::size_t(l)] = replay(p, in, PlainMarks{});
    }

    auto kernels = std::make_shared<KernelSet>();
    kernels->options = {{qivo::PatchStackOps, patch}};
    kernels->startRecording();
    std::vector<uint64_t> inSlots;
    Outcome<ADouble> got;
    {
        std::vector<ADouble> in(kInputs);
        for (ADouble& x : in) {
            x.markAsInput();
            inSlots.push_back(x.slot());
        }
        got = replay(p, in, RecordingMarks{});
    }
    kernels->stopRecording();
    KernelSet copy;
    if (throughArchive) {
        qivo::readTextArchive(qivo::writeTextArchive(*kernels), copy);
        EXPECT_EQ(copy.updatedOutputSlots, kernels->updatedOutputSlots) << p.name;
    }
    const KernelSet& k = throughArchive ? copy : *kernels;
    auto w = k.createWorkSpace();
    auto value = [&](uint64_t slot, int lane) -> double& { return w->values.at(slot).lane[lane]; };
    auto adjoint = [&](uint64_t slot, int lane) -> double& { return w->adjoints.at(slot).lane[lane]; };
    for (auto& v : w->values)
        for (double& x : v.lane) x = std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i < kInputs; ++i)
        for (int l = 0; l < kLanes; ++l) value(inSlots[std::size_t(i)], l) = inputValue(i, l);
    k.forward(*w, 0, -1);

    const std::size_t outputs = got.slots.size();
    auto expectValues = [&](const std::string& when) {
        for (std::size_t m = 0; m < outputs; ++m)
            for (int l = 0; l < kLanes; ++l)
                EXPECT_EQ(value(got.slots[m], l), want[std::size_t(l)].outputs[m].v)
                    << p.name << ": output " << m << " lane " << l << " " << when;
    };
    expectValues("after the forward run");
    for (int r = 0; r < reverseRuns; ++r) {
        const std::size_t seeded = std::size_t(r) % outputs;
        for (auto& v : w->adjoints)
            for (double& x : v.lane) x = 0.0;
        for (int l = 0; l < kLanes; ++l) adjoint(got.slots[seeded], l) = 1.0;
        k.reverse(*w, 0, -1);
        expectValues("after reverse run " + std::to_string(r));
        for (int i = 0; i < kInputs; ++i) {
            for (int l = 0; l < kLanes; ++l) {
                const Dual& d = want[std::size_t(l)].outputs[seeded];
                EXPECT_NEAR(adjoint(inSlots[std::size_t(i)], l), d.d[std::size_t(i)], 1e-12 * d.m[std::size_t(i)])
                    << p.name << ": input " << i << " lane " << l << " seeded on output " << seeded << " run " << r;
            }
        }
    }
}

using K = Kind;

// x is object 0 throughout; objects 1 and 2 read it or feed it.
const Program kPrograms[] = {
    {"SelfUpdateOfAnOutputReadBefore", 3, {{K::Output, 0}, {K::Product, 1, 0, 0}, {K::AddIn, 0, 0}}},
    {"UpdateOfAnOutputReadBefore", 3, {{K::Output, 0}, {K::Product, 1, 0, 2}, {K::AddIn, 0, 2}}},
    {"SubtractionFromAnOutputReadBefore", 3, {{K::Output, 0}, {K::Product, 1, 0, 2}, {K::SubIn, 0, 1}}},
    {"TemporaryAddedToAnOutputReadBefore", 3, {{K::Output, 0}, {K::Product, 1, 0, 2}, {K::AddTemp, 0, 1, 2}}},
    {"OutputReadAcrossAFlushThenUpdated", 3, {{K::Output, 0}, {K::Product, 1, 0, 2}, {K::Flush}, {K::AddIn, 0, 0}}},
    {"OutputUpdatedTwiceWithReadsBetween",
     3,
     {{K::Output, 0}, {K::Product, 1, 0, 0}, {K::AddIn, 0, 1}, {K::Product, 2, 0, 1}, {K::AddIn, 0, 0}}},
    {"OutputUpdatedOnBothSidesOfACheckpoint",
     3,
     {{K::Output, 0}, {K::Product, 1, 0, 2}, {K::AddIn, 0, 1}, {K::CheckPoint}, {K::Product, 2, 0, 0}, {K::AddIn, 0, 0}}},
    {"OutputMadeAndUpdatedWithinALaterStage",
     3,
     {{K::CheckPoint}, {K::Product, 0, 1, 2}, {K::Output, 0}, {K::Product, 1, 0, 0}, {K::AddIn, 0, 2}, {K::CheckPoint},
      {K::Product, 2, 1, 1}}},
    {"OutputMarkedAfterACheckpointUpdatedAfterAnother",
     3,
     {{K::Product, 0, 1, 2}, {K::CheckPoint}, {K::Output, 0}, {K::Product, 1, 0, 0}, {K::CheckPoint}, {K::AddIn, 0, 1}}},
    {"ValueFeedingAnOutputUpdatedBeforeItsMark",
     3,
     {{K::Product, 1, 0, 0}, {K::AddIn, 0, 0}, {K::Sum, 2, 0, 1}, {K::Output, 0}, {K::CheckPoint}, {K::AddIn, 2, 0}}},
    {"OutputReplacedAfterItsUpdate", 3, {{K::Output, 0}, {K::Product, 1, 0, 0}, {K::AddIn, 0, 1}, {K::Sum, 0, 1, 2}}},
    {"UpdatedOutputMarkedAsDiffAfterACheckpoint",
     3,
     {{K::Output, 0}, {K::Product, 1, 0, 2}, {K::AddIn, 0, 1}, {K::CheckPoint}, {K::Diff, 0}, {K::Product, 2, 0, 0}}},
    // Object 2 a recording constant whose value a product's rule reads, then updated in
    // place by a constant or by an input, and marked afterwards.
    {"ConstantReadThenLoweredByAConstantThenMarked", 3, {{K::Product, 0, 0, 2}, {K::SubIn, 2, 1}, {K::Output, 2}}, 2},
    {"ConstantReadThenRaisedByAConstantThenMarked", 3, {{K::Product, 0, 2, 0}, {K::AddIn, 2, 1}, {K::Output, 2}}, 2},
    {"ConstantReadThenRaisedByAnInputThenMarked", 3, {{K::Product, 1, 0, 2}, {K::AddIn, 2, 0}, {K::Output, 2}}, 1},
};

class UpdatedOutputs : public testing::TestWithParam<Program> {};

TEST_P(UpdatedOutputs, KeepTheirValuesThroughReverseRunsAndGiveExactAdjoints) {
    for (uint64_t patch : {1, 0}) {
        SCOPED_TRACE("patching " + std::to_string(patch));
        for (int runs = 1; runs <= 3; ++runs) check(GetParam(), runs, false, patch);
    }
}

TEST_P(UpdatedOutputs, KeepTheirValuesInAKernelSetReadFromAnArchive) { check(GetParam(), 2, true); }

INSTANTIATE_TEST_SUITE_P(Programs, UpdatedOutputs, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

// A recording constant c whose value a product's rule reads, updated in place (by another
// constant k or by the input a) and marked as an output after the update: the adjoint
// kernel's reload of c's old value must not reach the slot the caller reads, whether or
// not stack saves may patch earlier code. Each update: c's final value and dc/da.
struct ConstantUpdate {
    const char* name;
    void (*update)(ADouble& c, const ADouble& k, const ADouble& a);
    double (*value)(double a);
    double derivative;
};
constexpr double kC = 1.25, kK = 1.5;
const ConstantUpdate kConstantUpdates[] = {
    {"RaisedByAConstant", [](ADouble& c, const ADouble& k, const ADouble&) { c += k; }, [](double) { return kC + kK; }, 0},
    {"LoweredByAConstant", [](ADouble& c, const ADouble& k, const ADouble&) { c -= k; }, [](double) { return kC - kK; }, 0},
    {"RaisedByTheInput", [](ADouble& c, const ADouble&, const ADouble& a) { c += a; }, [](double a) { return kC + a; }, 1},
    {"LoweredByTheInput", [](ADouble& c, const ADouble&, const ADouble& a) { c -= a; }, [](double a) { return kC - a; }, -1},
};

TEST(UpdatedOutputs, AConstantReadByARuleThenUpdatedAndMarkedKeepsItsFinalValue) {
    for (uint64_t patch : {1, 0}) {
        for (const ConstantUpdate& u : kConstantUpdates) {
            SCOPED_TRACE(std::string(u.name) + ", patching " + std::to_string(patch));
            KernelSet kernels;
            kernels.options = {{qivo::PatchStackOps, patch}};
            kernels.startRecording();
            uint64_t sa = 0, sc = 0;
            {
                ADouble a(0.7);
                a.markAsInput();
                ADouble c(kC), k(kK);
                const ADouble t = a * c;
                u.update(c, k, a);
                c.markAsOutput();
                sa = a.slot();
                sc = c.slot();
                kernels.stopRecording();
            }
            auto w = kernels.createWorkSpace();
            for (auto& v : w->values)
                for (double& x : v.lane) x = std::numeric_limits<double>::quiet_NaN();
            for (int l = 0; l < kLanes; ++l) w->values.at(sa).lane[l] = inputValue(0, l);
            kernels.forward(*w, 0, -1);
            for (int r = 0; r < 2; ++r) {
                for (auto& v : w->adjoints)
                    for (double& x : v.lane) x = 0.0;
                for (int l = 0; l < kLanes; ++l) w->adjoints.at(sc).lane[l] = 1.0;
                kernels.reverse(*w, 0, -1);
                for (int l = 0; l < kLanes; ++l) {
                    EXPECT_EQ(w->values.at(sc).lane[l], u.value(inputValue(0, l))) << "lane " << l << ", run " << r;
                    EXPECT_EQ(w->adjoints.at(sa).lane[l], u.derivative) << "lane " << l << ", run " << r;
                }
            }
        }
    }
}

// Random programs over six objects, two of them recording constants at first: products
// kept in range, sums, in-place updates (self-updates among them), output and diff marks,
// checkpoints and flushes.
Program randomProgram(uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](int n) { return int(rng() % uint64_t(n)); };
    Program p{"random", 6, {}, 2};
    const int steps = 10 + pick(30);
    for (int s = 0; s < steps; ++s) {
        const int r = pick(100), j = pick(p.objects), a = pick(p.objects), b = pick(p.objects);
        Kind k;
        if (r < 25) k = K::Bounded;
        else if (r < 35) k = K::Sum;
        else if (r < 55) k = K::AddIn;
        else if (r < 62) k = K::SubIn;
        else if (r < 70) k = K::AddTemp;
        else if (r < 82) k = K::Output;
        else if (r < 86) k = K::Diff;
        else if (r < 94) k = K::CheckPoint;
        else k = K::Flush;
        p.steps.push_back({k, j, a, b});
    }
    return p;
}

TEST(UpdatedOutputsInRandomPrograms, KeepTheirValuesThroughReverseRunsAndGiveExactAdjoints) {
    for (uint64_t patch : {1, 0}) {
        for (uint64_t seed = 1; seed <= 150; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", patching " + std::to_string(patch));
            check(randomProgram(seed), 3, false, patch);
            if (HasFailure()) return;
        }
    }
}

}  // namespace
