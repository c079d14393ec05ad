// Derivative rules written into the adjoint kernel one instruction at a time. Each call
// requests the registers of one instruction from the adjoint allocator and writes it;
// since the adjoint kernel is written backwards, a rule calls its instructions in the
// reverse of their run order.
//
// Requests follow one convention: the sources in operand order, then the destination;
// an operand that is both source and destination is requested once, read and written;
// each request names the instruction's two other operands, which keep their registers.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "core/recording/constants.h"
#include "core/recording/recording_context.h"

namespace qivo {

// An operand of an adjoint-kernel instruction: a variable's value (VarV) or its adjoint
// (VarDV). The temporaries t0 and t1 of the rules are the adjoints of scratch records 0
// and 1.
template <class T>
struct Use {
    VarInfo& v;
};
inline Use<VarV> val(VarInfo& v) { return {v}; }
inline Use<VarDV> adj(VarInfo& v) { return {v}; }

template <class A, class B>
bool same(Use<A> a, Use<B> b) {
    return std::is_same_v<A, B> && &a.v == &b.v;
}

class AdjointCode {
public:
    using Op1 = void (Processor<false>::*)(int, int);
    using Op2 = void (Processor<false>::*)(int, int, int);

    explicit AdjointCode(RecordingContext& c) : r_(c.reverseCalc), s_(c.state) {}

    // d = op(s)
    template <class S, class D>
    void unary(Op1 op, Use<S> s, Use<D> d) {
        if (same(s, d)) {
            const int rd = request<true, true>(d, s, d);
            (r_.writer.*op)(rd, rd);
            return;
        }
        const int rs = request<true, false>(s, s, d);
        const int rd = request<false, true>(d, s, d);
        (r_.writer.*op)(rs, rd);
    }

    // d = a op b
    template <class A, class B, class D>
    void binary(Op2 op, Use<A> a, Use<B> b, Use<D> d) {
        const bool dIsA = same(a, d), dIsB = same(b, d);
        const int ra = dIsA ? request<true, true>(a, b, d) : request<true, false>(a, b, d);
        const int rb = same(a, b) ? ra : dIsB ? request<true, true>(b, a, d) : request<true, false>(b, a, d);
        const int rd = dIsA ? ra : dIsB ? rb : request<false, true>(d, a, b);
        (r_.writer.*op)(ra, rb, rd);
    }

    // acc op= s (addAssign, subAssign)
    template <class S>
    void update(Op1 op, Use<VarDV> acc, Use<S> s) {
        const int rs = request<true, false>(s, s, acc);
        const int racc = request<true, true>(acc, s, acc);
        (r_.writer.*op)(racc, rs);
    }

    // acc ±= a·b (multAddAssign231, nMultAddAssign231)
    template <class A, class B>
    void fused(Op2 op, Use<VarDV> acc, Use<A> a, Use<B> b) {
        const int ra = request<true, false>(a, b, acc);
        const int rb = same(a, b) ? ra : request<true, false>(b, a, acc);
        const int racc = request<true, true>(acc, a, b);
        (r_.writer.*op)(racc, ra, rb);
    }

    // acc ±= f·g, g the incoming adjoint, in which a lane where g is zero adds zero
    // even where the factor f is infinite or NaN (gatedMultAddAssign231,
    // gatedNMultAddAssign231). Rules whose factor can be non-finite use it in place of
    // fused: the lanes that a recorded branch excludes arrive with g = 0.
    template <class F>
    void gated(Op2 op, Use<VarDV> acc, Use<F> f, Use<VarDV> g) {
        fused(op, acc, f, g);
    }

    // adj a += fA·g, then adj b += fB·g, both under one gate of g: the rule of a product
    // whose operands both carry adjoints (fA and fB their values), which needs a single
    // comparison. The five operands are requested in a row; the allocator gives up the
    // least recently used register, which is none of the five while it has more.
    void gatedProduct(Use<VarDV> accA, Use<VarV> fA, Use<VarDV> accB, Use<VarV> fB, Use<VarDV> g) {
        const int rfA = request<true, false>(fA, fB, g);
        const int rfB = same(fA, fB) ? rfA : request<true, false>(fB, fA, g);
        const int rg = request<true, false>(g, fA, fB);
        const int raccA = request<true, true>(accA, g, fA);
        const int raccB = same(accA, accB) ? raccA : request<true, true>(accB, g, fB);
        r_.writer.gatedProductRule(raccA, rfA, raccB, rfB, rg);
    }

    // After t = 1/b: adj a += t·g; t = t·t; t = a·t; adj b -= t·g, both updates under
    // one gate of g: the rule of a quotient a / b whose operands both carry adjoints,
    // requested in a row as gatedProduct's.
    void gatedQuotient(Use<VarDV> accA, Use<VarDV> accB, Use<VarV> a, Use<VarDV> t, Use<VarDV> g) {
        const int rt = request<true, true>(t, a, g);
        const int ra = request<true, false>(a, t, g);
        const int rg = request<true, false>(g, t, a);
        const int raccA = request<true, true>(accA, g, t);
        const int raccB = request<true, true>(accB, g, t);
        r_.writer.gatedQuotientRule(raccA, raccB, ra, rt, rg);
    }

    // x = 0 in the lanes where g is zero: a quotient adj z / t made zero where the
    // incoming adjoint adj z is, whatever t holds there.
    void clearWhereZero(Use<VarDV> x, Use<VarDV> g) {
        const int rg = request<true, false>(g, g, x);
        const int rx = request<true, true>(x, g, x);
        r_.writer.clearWhereZero(rx, rg);
    }

    // t = constant-memory entry
    void load(Use<VarDV> t, uint64_t entry) {
        const int rt = request<false, true>(t, t, t);
        r_.writer.assignFromCMem(entry, rt, std::bit_cast<double>(s_.constants.values[entry]));
    }
    // t = *value, entered in constant memory unless it is there already
    void load(Use<VarDV> t, const double* value) { load(t, constIndex<double>(s_.constants, value, true)); }

    // d = f(s) through a call of a vector function (or an inline square root): the
    // destination is bound first and kept, every other register is released before
    // the call (no vector register survives it), then the source is bound.
    template <class S>
    void call(Op1 op, Use<S> s, Use<VarDV> d) {
        const int rd = request<false, true>(d, s, d);
        r_.loadRegisters(1);
        const int rs = request<true, false>(s, s, d);
        (r_.writer.*op)(rs, rd);
    }
    // d = f(a, b) the same way.
    template <class A, class B>
    void call(Op2 op, Use<A> a, Use<B> b, Use<VarDV> d) {
        const int rd = request<false, true>(d, a, b);
        r_.loadRegisters(1);
        const int ra = request<true, false>(a, b, d);
        const int rb = request<true, false>(b, a, d);
        (r_.writer.*op)(ra, rb, rd);
    }

private:
    template <bool Read, bool Write, class T, class U1, class U2>
    int request(Use<T> v, Use<U1> o1, Use<U2> o2) {
        return r_.reg<Read, Write, T, U1, U2>(v.v, o1.v, o2.v);
    }

    IReverseCalc& r_;
    QIVOState& s_;
};

}  // namespace qivo
