// Random expression graphs over +, -, *, / and in-place forms (and, when asked for, some
// functions of one argument and marks of computed values), with copies, moves,
// assignments and deaths of intermediates, replayed on any number type: plain doubles,
// forward-mode dual numbers, or active doubles that record.
//
// The generator evaluates every candidate operation on the four lanes of its input
// values and keeps only those whose results stay within [1e-3, 1e3] in magnitude, so
// long graphs neither overflow nor divide by (near) zero.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace qivo::test {

struct RandomGraph {
    enum class Kind : uint8_t {
        Add,         // out = a + b
        Sub,         // out = a - b
        Mul,         // out = a * b
        Div,         // out = a / b
        AddAssign,   // out += a
        SubAssign,   // out -= a
        AddProduct,  // out += a * b, the product an expiring temporary
        Copy,        // out = copy of a (a new object)
        CopyAssign,  // out = a (out exists)
        Move,        // out = moved a (a new object); a dies
        Destroy,     // a dies
        CheckPoint,  // the recording takes a checkpoint
        Math,        // out = f(a), f the MathFn numbered b
        MarkDiff,    // a, a computed value, is marked as a diff variable
        MarkInput,   // a, a computed value, is marked as an input fed with markedValues[b]
    };
    struct Op {
        Kind kind;
        uint32_t a = 0, b = 0, out = 0;
    };

    uint32_t numInputs = 0;   // objects 0 .. numInputs - 1
    uint32_t numObjects = 0;  // every object ever made
    std::vector<Op> ops;
    std::vector<uint32_t> outputs;                   // live at the end, none an input
    std::vector<std::array<double, 4>> inputValues;  // per input, per lane
    std::vector<std::array<double, 4>> markedValues;  // per MarkInput, the lanes the caller feeds
    uint64_t arithmetic = 0;                         // operations that compute a value
};

// Functions of one argument the graphs may apply. Kernels compute each exactly as the
// platform library does (by a call of it, an IEEE square root, or clearing the sign
// bit), so that kernel values stay equal to plain evaluation bit for bit.
enum class MathFn : uint8_t { Sin, Cos, Atan, Tanh, Sqrt, Abs };
inline constexpr std::size_t kNumMathFns = 6;

inline double mathFunction(MathFn f, double x) {
    switch (f) {
        case MathFn::Sin: return std::sin(x);
        case MathFn::Cos: return std::cos(x);
        case MathFn::Atan: return std::atan(x);
        case MathFn::Tanh: return std::tanh(x);
        case MathFn::Sqrt: return std::sqrt(x);
        case MathFn::Abs: return std::fabs(x);
    }
    return x;
}

struct RandomGraphShape {
    uint32_t minInputs = 2, maxInputs = 20;
    uint32_t numOps = 1000;
    double checkpointRate = 0.0;  // chance of a checkpoint before each operation
    // When more objects than this live, the next operation is a death (0: no bound), so
    // that a long graph keeps a working set of a program's size.
    uint32_t maxLive = 0;
    int mathWeight = 0;  // weight of the functions of one argument among the kinds (0: none)
    // When n > 0, inputs n - 1, 2n - 1, ... hold one value in every lane: they can stand
    // for values that a recording takes as constants.
    uint32_t uniformInputPeriod = 0;
    // After each checkpoint, this many in-place updates of objects made before it (values
    // that cross the checkpoint and change after it).
    uint32_t updatesAfterCheckpoint = 0;
    // Outputs are any live objects that are not inputs, updated ones first, instead of the
    // latest ones.
    bool outputsAnywhere = false;
    // Weight of diff marks and of input marks on computed values among the kinds (0: none);
    // a value marked as an input is fed with the value it had.
    int markWeight = 0;
    // In-place updates may change inputs too: the caller reads the adjoints by their
    // values before any update.
    bool updateInputs = false;
};

inline RandomGraph makeRandomGraph(uint64_t seed, const RandomGraphShape& shape) {
    using Kind = RandomGraph::Kind;
    using Lanes = std::array<double, 4>;
    std::mt19937_64 rng(seed);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    auto below = [&](std::size_t n) { return std::size_t(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng)); };

    RandomGraph g;
    g.numInputs = uint32_t(shape.minInputs + below(shape.maxInputs - shape.minInputs + 1));
    std::vector<Lanes> value;
    std::vector<uint32_t> live;      // live object ids
    std::vector<std::size_t> where;  // per object id, its position in `live`
    for (uint32_t i = 0; i < g.numInputs; ++i) {
        Lanes v;
        for (double& x : v) x = (below(2) ? 1 : -1) * uniform(0.5, 2.0);
        if (shape.uniformInputPeriod && i % shape.uniformInputPeriod == shape.uniformInputPeriod - 1) v.fill(v[0]);
        g.inputValues.push_back(v);
        value.push_back(v);
        where.push_back(live.size());
        live.push_back(i);
    }
    g.numObjects = g.numInputs;

    auto inRange = [](const Lanes& v) {
        for (double x : v)
            if (!(std::abs(x) >= 1e-3 && std::abs(x) <= 1e3)) return false;
        return true;
    };
    auto apply = [](Kind k, const Lanes& a, const Lanes& b) {
        Lanes r;
        for (int l = 0; l < 4; ++l) {
            switch (k) {
                case Kind::Add: case Kind::AddAssign: r[l] = a[l] + b[l]; break;
                case Kind::Sub: case Kind::SubAssign: r[l] = a[l] - b[l]; break;
                case Kind::Mul: r[l] = a[l] * b[l]; break;
                default: r[l] = a[l] / b[l]; break;
            }
        }
        return r;
    };
    // Operands: mostly among the most recent objects, so that chains grow deep.
    auto pick = [&]() {
        const std::size_t n = live.size();
        return live[below(3) ? n - 1 - below(std::min<std::size_t>(n, 8)) : below(n)];
    };
    auto add = [&](const Lanes& v) {
        value.push_back(v);
        where.push_back(live.size());
        live.push_back(g.numObjects);
        return g.numObjects++;
    };
    auto remove = [&](uint32_t id) {
        const std::size_t i = where[id];
        live[i] = live.back();
        where[live[i]] = i;
        live.pop_back();
    };
    // Kinds by weight.
    const std::pair<Kind, int> weights[] = {
        {Kind::Add, 20},       {Kind::Sub, 15},        {Kind::Mul, 20},  {Kind::Div, 10},
        {Kind::AddAssign, 6},  {Kind::SubAssign, 4},   {Kind::AddProduct, 4}, {Kind::Copy, 3},
        {Kind::CopyAssign, 3}, {Kind::Move, 3},        {Kind::Destroy, 12}, {Kind::Math, shape.mathWeight},
        {Kind::MarkDiff, shape.markWeight}, {Kind::MarkInput, shape.markWeight},
    };
    int total = 0;
    for (auto [k, w] : weights) total += w;

    // In-place update of object x with operands a and b, when its result stays in range.
    std::vector<uint32_t> updated;  // objects updated in place since the latest checkpoint
    auto update = [&](Kind k, uint32_t a, uint32_t b, uint32_t x) {
        const Lanes r = k == Kind::AddProduct ? apply(Kind::Add, value[x], apply(Kind::Mul, value[a], value[b]))
                                              : apply(k, value[x], value[a]);
        if ((x < g.numInputs && !shape.updateInputs) || !inRange(r)) return false;
        value[x] = r;
        g.ops.push_back({k, a, b, x});
        g.arithmetic += k == Kind::AddProduct ? 2 : 1;
        updated.push_back(x);
        return true;
    };
    const Kind updateKinds[] = {Kind::AddAssign, Kind::SubAssign, Kind::AddProduct};

    while (g.ops.size() < shape.numOps) {
        if (shape.checkpointRate > 0 && uniform(0, 1) < shape.checkpointRate) {
            g.ops.push_back({Kind::CheckPoint});
            updated.clear();
            const std::size_t before = live.size();
            for (uint32_t k = 0; k < shape.updatesAfterCheckpoint; ++k)
                update(updateKinds[below(3)], pick(), pick(), live[below(before)]);
        }
        if (shape.maxLive && live.size() > shape.maxLive) {
            const uint32_t a = live[below(live.size())];
            if (a >= g.numInputs) {
                remove(a);
                g.ops.push_back({Kind::Destroy, a});
            }
            continue;
        }
        int w = int(below(std::size_t(total)));
        Kind k = Kind::Add;
        for (auto [kind, weight] : weights) {
            if (w < weight) {
                k = kind;
                break;
            }
            w -= weight;
        }
        const uint32_t a = pick(), b = pick();
        switch (k) {
            case Kind::Add: case Kind::Sub: case Kind::Mul: case Kind::Div: {
                const Lanes r = apply(k, value[a], value[b]);
                if (!inRange(r)) continue;
                g.ops.push_back({k, a, b, add(r)});
                ++g.arithmetic;
                break;
            }
            case Kind::AddAssign: case Kind::SubAssign: case Kind::AddProduct:
                update(k, a, b, pick());
                break;
            case Kind::Copy: case Kind::Move:
                if (k == Kind::Move && a < g.numInputs) continue;
                g.ops.push_back({k, a, 0, add(Lanes(value[a]))});
                if (k == Kind::Move) remove(a);
                break;
            case Kind::CopyAssign: {
                const uint32_t x = pick();
                if (x < g.numInputs) continue;
                value[x] = value[a];
                g.ops.push_back({k, a, 0, x});
                break;
            }
            case Kind::Destroy:
                if (live.size() <= 4) continue;
                remove(a);
                g.ops.push_back({k, a});
                break;
            case Kind::Math: {
                const MathFn f = MathFn(below(kNumMathFns));
                Lanes r;
                for (int l = 0; l < 4; ++l) r[l] = mathFunction(f, value[a][l]);
                if (!inRange(r)) continue;
                g.ops.push_back({k, a, uint32_t(f), add(r)});
                // The derivative rules round a few times.
                g.arithmetic += 3;
                break;
            }
            case Kind::MarkDiff:
                if (a < g.numInputs) continue;
                g.ops.push_back({k, a});
                break;
            case Kind::MarkInput:
                if (a < g.numInputs) continue;
                g.ops.push_back({k, a, uint32_t(g.markedValues.size())});
                g.markedValues.push_back(value[a]);
                break;
            case Kind::CheckPoint: break;
        }
    }
    // Up to three outputs among the live objects that are not inputs: the latest ones, or
    // those updated in place since the latest checkpoint first and then any.
    auto isOutputCandidate = [&](uint32_t id) {
        return id >= g.numInputs && where[id] < live.size() && live[where[id]] == id &&
               std::find(g.outputs.begin(), g.outputs.end(), id) == g.outputs.end();
    };
    if (shape.outputsAnywhere) {
        for (std::size_t i = updated.size(); i-- > 0 && g.outputs.size() < 2;)
            if (isOutputCandidate(updated[i])) g.outputs.push_back(updated[i]);
        for (int tries = 0; tries < 100 && g.outputs.size() < 3; ++tries)
            if (const uint32_t id = live[below(live.size())]; isOutputCandidate(id)) g.outputs.push_back(id);
    }
    for (std::size_t i = live.size(); i-- > 0 && g.outputs.size() < 3;)
        if (isOutputCandidate(live[i])) g.outputs.push_back(live[i]);
    return g;
}

// The makeInput of replayGraph for recorded doubles T: input i holds its first lane's
// value, is marked as an input, and its slot goes to in[i] (in has one place per input).
template <class T>
auto markedInputs(const RandomGraph& g, std::vector<uint64_t>& in) {
    return [&g, &in](uint32_t i) {
        auto x = std::make_unique<T>(g.inputValues[i][0]);
        x->markAsInput();
        in[i] = x->slot();
        return x;
    };
}

// The marks of a replay on numbers that have none.
struct NoMarks {
    template <class T>
    void operator()(const RandomGraph::Op&, T&) const {}
};

// Replays the graph on objects of T. makeInput(i) makes input i; checkPoint() runs at
// each checkpoint; mark(op, object) at each mark; atEnd(objects) sees every object that
// still lives (null for dead ones) before they die in order of their ids.
template <class T, class MakeInput, class CheckPoint, class AtEnd, class Mark = NoMarks>
void replayGraph(const RandomGraph& g, MakeInput makeInput, CheckPoint checkPoint, AtEnd atEnd, Mark mark = {}) {
    using Kind = RandomGraph::Kind;
    std::vector<std::unique_ptr<T>> o(g.numObjects);
    for (uint32_t i = 0; i < g.numInputs; ++i) o[i] = makeInput(i);
    for (const RandomGraph::Op& op : g.ops) {
        switch (op.kind) {
            case Kind::Add: o[op.out].reset(new T(*o[op.a] + *o[op.b])); break;
            case Kind::Sub: o[op.out].reset(new T(*o[op.a] - *o[op.b])); break;
            case Kind::Mul: o[op.out].reset(new T(*o[op.a] * *o[op.b])); break;
            case Kind::Div: o[op.out].reset(new T(*o[op.a] / *o[op.b])); break;
            case Kind::AddAssign: *o[op.out] += *o[op.a]; break;
            case Kind::SubAssign: *o[op.out] -= *o[op.a]; break;
            case Kind::AddProduct: *o[op.out] += *o[op.a] * *o[op.b]; break;
            case Kind::Copy: o[op.out].reset(new T(*o[op.a])); break;
            case Kind::CopyAssign: *o[op.out] = *o[op.a]; break;
            case Kind::Move:
                o[op.out].reset(new T(std::move(*o[op.a])));
                o[op.a].reset();
                break;
            case Kind::Destroy: o[op.a].reset(); break;
            case Kind::Math: o[op.out].reset(new T(mathFunction(MathFn(op.b), *o[op.a]))); break;
            case Kind::CheckPoint: checkPoint(); break;
            case Kind::MarkDiff: case Kind::MarkInput: mark(op, *o[op.a]); break;
        }
    }
    atEnd(o);
    for (auto& x : o) x.reset();
}

// Forward-mode dual number over up to 20 inputs, with a bound on the sum of the
// magnitudes of every chain-rule term, which bounds the rounding error of any other
// way of computing the same derivatives.
struct Dual {
    static constexpr int kMaxInputs = 20;
    double v = 0;
    std::array<double, kMaxInputs> d{}, m{};

    Dual() = default;
    explicit Dual(double x) : v(x) {}

    friend Dual operator+(const Dual& a, const Dual& b) {
        Dual r(a.v + b.v);
        for (int i = 0; i < kMaxInputs; ++i) r.d[i] = a.d[i] + b.d[i], r.m[i] = a.m[i] + b.m[i];
        return r;
    }
    friend Dual operator-(const Dual& a, const Dual& b) {
        Dual r(a.v - b.v);
        for (int i = 0; i < kMaxInputs; ++i) r.d[i] = a.d[i] - b.d[i], r.m[i] = a.m[i] + b.m[i];
        return r;
    }
    friend Dual operator*(const Dual& a, const Dual& b) {
        Dual r(a.v * b.v);
        for (int i = 0; i < kMaxInputs; ++i)
            r.d[i] = a.v * b.d[i] + b.v * a.d[i], r.m[i] = std::abs(a.v) * b.m[i] + std::abs(b.v) * a.m[i];
        return r;
    }
    friend Dual operator/(const Dual& a, const Dual& b) {
        Dual r(a.v / b.v);
        for (int i = 0; i < kMaxInputs; ++i)
            r.d[i] = (a.d[i] - r.v * b.d[i]) / b.v, r.m[i] = (a.m[i] + std::abs(r.v) * b.m[i]) / std::abs(b.v);
        return r;
    }
    Dual& operator+=(const Dual& y) { return *this = *this + y; }
    Dual& operator-=(const Dual& y) { return *this = *this - y; }

    friend Dual mathFunction(MathFn f, const Dual& a) {
        Dual r(qivo::test::mathFunction(f, a.v));
        double d = 0;
        switch (f) {
            case MathFn::Sin: d = std::cos(a.v); break;
            case MathFn::Cos: d = -std::sin(a.v); break;
            case MathFn::Atan: d = 1 / (1 + a.v * a.v); break;
            case MathFn::Tanh: d = 1 - r.v * r.v; break;
            case MathFn::Sqrt: d = 0.5 / r.v; break;
            case MathFn::Abs: d = std::signbit(a.v) ? -1 : 1; break;
        }
        for (int i = 0; i < kMaxInputs; ++i) r.d[i] = d * a.d[i], r.m[i] = std::abs(d) * a.m[i];
        return r;
    }
};

}  // namespace qivo::test
