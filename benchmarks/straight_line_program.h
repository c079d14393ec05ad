// A generated straight-line program of +, -, *, /, exp and log over a few inputs, as a
// user's model code is: each statement computes one value from two recent ones (or one,
// for exp and log) and overwrites one of a small set of named values.
//
// The generator evaluates every candidate statement and keeps only those whose result
// stays within [1e-3, 1e3] in magnitude (log only of positive values), so a long program
// neither overflows nor divides by (near) zero.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace qivo::bench {

struct StraightLineProgram {
    enum class Kind : uint8_t { Add, Sub, Mul, Div, Exp, Log };
    struct Statement {
        Kind kind;
        uint8_t a, b, out;  // places of the operands and of the result
    };
    static constexpr uint8_t kPlaces = 32;  // named values; the first numInputs are inputs
    uint8_t numInputs = 0;
    std::vector<double> inputValues;
    std::vector<Statement> statements;
};

inline double evaluate(StraightLineProgram::Kind k, double a, double b) {
    using Kind = StraightLineProgram::Kind;
    switch (k) {
        case Kind::Add: return a + b;
        case Kind::Sub: return a - b;
        case Kind::Mul: return a * b;
        case Kind::Div: return a / b;
        case Kind::Exp: return std::exp(a);
        case Kind::Log: return std::log(a);
    }
    return a;
}

inline StraightLineProgram makeStraightLineProgram(uint64_t seed, std::size_t length, uint8_t numInputs = 4) {
    using Kind = StraightLineProgram::Kind;
    std::mt19937_64 rng(seed);
    auto below = [&](std::size_t n) { return std::size_t(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng)); };
    StraightLineProgram p;
    p.numInputs = numInputs;
    std::vector<double> value(StraightLineProgram::kPlaces);
    for (uint8_t i = 0; i < StraightLineProgram::kPlaces; ++i) {
        value[i] = (below(2) ? 1 : -1) * std::uniform_real_distribution<double>(0.5, 2.0)(rng);
        if (i < numInputs) p.inputValues.push_back(value[i]);
    }
    // Kinds by weight: mostly arithmetic, as in model code.
    const Kind kinds[] = {Kind::Add, Kind::Add, Kind::Add, Kind::Sub, Kind::Sub, Kind::Mul, Kind::Mul,
                          Kind::Mul, Kind::Div, Kind::Div, Kind::Exp, Kind::Log};
    // Places written before being read are the inputs; the rest start as computed values
    // of the first statements, so every place is written once before the loop below.
    for (uint8_t i = numInputs; i < StraightLineProgram::kPlaces; ++i) {
        const uint8_t a = uint8_t(below(numInputs)), b = uint8_t(below(numInputs));
        p.statements.push_back({Kind::Add, a, b, i});
        value[i] = value[a] + value[b];
    }
    while (p.statements.size() < length) {
        const Kind k = kinds[below(std::size(kinds))];
        const uint8_t a = uint8_t(below(StraightLineProgram::kPlaces)), b = uint8_t(below(StraightLineProgram::kPlaces));
        const uint8_t out = uint8_t(numInputs + below(StraightLineProgram::kPlaces - numInputs));
        const double r = evaluate(k, value[a], value[b]);
        if (!(std::abs(r) >= 1e-3 && std::abs(r) <= 1e3)) continue;
        value[out] = r;
        p.statements.push_back({k, a, b, out});
    }
    return p;
}

// Runs the program on values of T (plain doubles or active ones); exp and log come from
// expFn and logFn. Returns the places, whose last ones the caller may mark as outputs.
template <class T, class Exp, class Log>
std::vector<T> runStraightLineProgram(const StraightLineProgram& p, std::vector<T> places, Exp expFn, Log logFn) {
    using Kind = StraightLineProgram::Kind;
    for (const StraightLineProgram::Statement& s : p.statements) {
        const T& a = places[s.a];
        const T& b = places[s.b];
        switch (s.kind) {
            case Kind::Add: places[s.out] = a + b; break;
            case Kind::Sub: places[s.out] = a - b; break;
            case Kind::Mul: places[s.out] = a * b; break;
            case Kind::Div: places[s.out] = a / b; break;
            case Kind::Exp: places[s.out] = expFn(a); break;
            case Kind::Log: places[s.out] = logFn(a); break;
        }
    }
    return places;
}

}  // namespace qivo::bench
