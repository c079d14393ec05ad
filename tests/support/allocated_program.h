// A small recorder over the register allocators, for tests: straight-line programs of
// products, sums, differences, sines and assignments, recorded as the flat API records
// them (operand registers first and the result last, adjoint updates written backwards,
// the stack hand-over where a variable ends, finalisation), beside a plain per-lane
// reference of every value and adjoint. Both kernels then run on guarded arrays.
#pragma once

#include <cstdint>
#include <vector>

#include "support/recording.h"

namespace qivo::test {

class AllocatedProgram {
public:
    // A variable of the program, stable across the reuse of table indices.
    using Var = std::size_t;

    explicit AllocatedProgram(int lanes = 4, OptionList options = {});

    int lanes() const { return lanes_; }
    RecordingContext& context() const { return recording_.context(); }
    QIVOState& state() const { return recording_.state(); }
    IForwardCalc& forward() const { return context().forwardCalc; }
    IReverseCalc& reverse() const { return context().reverseCalc; }
    // The record of a live variable (valid until the next variable is created).
    VarInfo& record(Var v) const { return state().vars[index_[v]]; }

    // A random input with derivative on a fresh slot, holding these lanes.
    Var input(const std::vector<double>& lanes);
    // A passive variable: a recording constant.
    Var constant(double c);
    Var mult(Var a, Var b);
    Var add(Var a, Var b);
    Var sub(Var a, Var b);
    // Calls the 4-lane vector sine (forward) and cosine (adjoint).
    Var sin(Var x);
    // A new variable holding s; with move, s hands its forward register over.
    Var assign(Var s, bool move);
    // Marks a variable as an output: its value is stored, its adjoint seeded from outside.
    void output(Var z);
    // The end of a variable's life.
    void kill(Var v);
    // Start of a recorded loop iteration in both kernels.
    void pulse(uint64_t value);
    // Pending stack saves, adjoint zeroing and the final flush.
    void finalize();

    // Runs the forward kernel, then the adjoint kernel with every output's adjoint seeded.
    // With clobber, every value and adjoint entry is overwritten with NaN in between, so
    // the adjoint kernel can only use what it keeps itself (stack area, own stores).
    void run(bool clobber);
    // Lane l of a value or adjoint after run(), and of the reference.
    double value(Var v, int l) const { return values_[v][l]; }
    double adjoint(Var v, int l) const { return adjoints_[v][l]; }
    double refValue(Var v, int l) const { return ref_[v][l]; }
    double refAdjoint(Var v, int l) const { return refAdj_[v][l]; }
    // Every output value and input adjoint against the reference, bit for bit.
    void expectMatchesReference() const;

    const std::vector<Var>& inputs() const { return inputs_; }
    const std::vector<Var>& outputs() const { return outputs_; }

private:
    enum class Op { Mult, Add, Sub, Sin, Assign };
    struct RefOp {
        Op op;
        Var a, b, z;
    };

    Var newVar(bool fresh);
    Var remember(Op op, Var a, Var b, Var z);
    double seed(std::size_t output, int l) const { return 1.0 + 0.125 * l + 0.5 * double(output); }

    int lanes_;
    ScopedRecording recording_;
    std::vector<uint64_t> index_;             // table index of each variable
    std::vector<uint64_t> slot_;              // work-array slot of inputs and outputs
    std::vector<std::vector<double>> ref_;    // reference lanes
    std::vector<std::vector<double>> refAdj_;
    std::vector<std::vector<double>> values_, adjoints_;
    std::vector<RefOp> ops_;
    std::vector<Var> inputs_, outputs_;
};

}  // namespace qivo::test
