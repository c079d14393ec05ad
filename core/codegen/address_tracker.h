// Linear addresses in recorded loops. A caller that records the same loop body once per
// iteration announces each iteration with its loop value, which the kernels hold in r14
// (and the running sum of earlier values in r13). The tracker sees every slot an
// allocator addresses, in order; when the slot at the same position of the last three
// iterations advances by a constant step, the access can be written as base + step × r14,
// so every iteration gets the same instruction bytes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace qivo {

class AddressTracker {
public:
    // Records `slot` (a work-array slot, a stack slot or a constant entry) as the next
    // address of the current iteration. True when the slot at this position follows a
    // relation that holds in this iteration: the same slot as in the previous iteration
    // (k1 = 0: the plain form serves), or a step k1 ≠ 0 over the last three iterations
    // with slot = base + k1 × (current loop value). Callers write the index form exactly
    // when k1 ≠ 0. Without a relation: false, k1 = 0, base = slot.
    //
    // A step is reported only while every part of the index form can be written: the
    // loop value lies in the immediate range of the r14 move (a move that writes nothing
    // would leave r14 stale), and the step and base lie in the ranges of the index forms.
    bool lookUpLinear(int64_t slot, int64_t& k1, int64_t& base) {
        k1 = 0;
        base = slot;
        // Outside loops, every access asks: answered here, without a call.
        return loopActive_ && lookUpInLoop(slot, k1, base);
    }

    // Start of a loop iteration with loop value `value`: the lists move one iteration
    // back, and the running sum takes the previous value (a value of 0 restarts it).
    void pulse(int64_t value);

    // Back to no loop: no relation until the next pulse. The loop value and running sum stay.
    void reset();

    bool active() const { return loopActive_ != 0; }
    int64_t loopValue() const { return loopValue_; }  // the value of r14
    int64_t loopSum() const { return loopSum_; }      // the value of r13

private:
    // lookUpLinear within a loop.
    bool lookUpInLoop(int64_t slot, int64_t& k1, int64_t& base);

    uint8_t loopActive_ = 0;
    int64_t loopValue_ = 0;
    int64_t loopSum_ = 0;
    // Slots looked up in the iteration two back, one back, and in the current one.
    std::array<std::vector<int64_t>, 3> addrLists_;
};

}  // namespace qivo
