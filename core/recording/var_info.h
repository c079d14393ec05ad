// One record of the variable table, and the typed views through which the register
// allocators pick their code for values, bools, integers and adjoints.
#pragma once

#include <cstdint>
#include <ostream>

namespace qivo {

// A variable's state during a recording. Flags are 0 or 1. `address` and `aliasAddress`
// are work-array slots (a vector slot, or a double index for a scalar), not pointers.
struct VarInfo {
    double value;              // recording-time value, refreshed at every lookup by address
    uint8_t pendingStackSave;  // the adjoint kernel reads this value; not yet in the stack area
    uint8_t ownsAddress;       // the slot returns to the free lists when the variable dies
    uint8_t adjNotLoaded;      // the adjoint kernel has not yet loaded the adjoint
    uint8_t valueNotLoaded;    // the adjoint kernel has not yet loaded the value
    uint8_t allowPatch;        // stack saves, stack loads and zeroing may patch earlier ops
    uint8_t isArrayElement;    // read through r11 at arrayOffset
    uint8_t isRandom;          // depends on inputs; 0: a constant
    uint8_t isDiff;            // carries an adjoint
    uint8_t skipZeroInit;      // finalisation does not zero its adjoint
    uint8_t adjointRequested;  // the caller reads this adjoint after a reverse run
    uint8_t isOutput;
    uint8_t checkpointed;      // read across a checkpoint (or an output): its slot is read later
    uint8_t isFreed;           // the index is on the free-index list
    uint8_t isUninitialized;   // made by the uninitialised constructor, not yet written
    uint8_t isScalar;          // one 8-byte lane instead of a vector slot
    uint8_t freshAddress;      // the slot came from the bump pointer
    uint64_t address;          // work-array slot; 0 = none
    uint64_t aliasAddress;     // slot of an earlier input of the same name; 0 = none
    uint8_t fwdReg;            // forward-kernel register; 0 = none
    uint8_t revValueReg;       // adjoint-kernel register of the value; 0 = none
    uint8_t revAdjReg;         // adjoint-kernel register of the adjoint; 0 = none
    uint32_t arrayOffset;      // in whole vectors from the array base in r11
    uint64_t createdAt;        // operation number at creation
    uint64_t fwdSaveOp;        // forward op of the last still-patchable store; kNoOp = none
    uint64_t revValueLoadOp;   // adjoint-kernel op of the last value load; kNoOp = none
    uint8_t revValueLoadCount;  // saturates at 128
    uint32_t savedAtCheckpoint;  // checkpoint lists when the slot last joined one; 0 = never
    uint64_t revAdjLoadOp;      // adjoint-kernel op of the last adjoint load; kNoOp = none
    uint8_t revAdjLoadCount;    // saturates at 128
    uint8_t isInput;            // its value is the caller's (an input mark), not computed by the kernels
};
static_assert(sizeof(VarInfo) == 96 && alignof(VarInfo) == 8);

// Views of one record as a double value, a bool, an integer and an adjoint. They hold
// nothing but the reference; as template arguments they select the allocators' code.
struct VarV {
    VarInfo& v;
};
struct VarB {
    VarInfo& v;
};
struct VarI {
    VarInfo& v;
};
struct VarDV {
    VarInfo& v;
};

inline uint64_t varAddressRead(const VarInfo& v) { return v.address; }
template <class View>
uint64_t varAddressRead(const View& view) {
    return view.v.address;
}
template <class Var>
bool hasVarAddress(const Var& v) {
    return varAddressRead(v) != 0;
}

// A double variable as listings name it, while the thread records (nothing otherwise):
// "vs[slot]" when it is random (a slot is assigned if it has none), else "c[index]" of its
// value in constant memory (entered there if it is new).
std::ostream& operator<<(std::ostream& os, const VarV& x);
// "ds[slot]" for adjoints ("dscalar[index]" for a scalar), "bs[slot]" for bools, "is[slot]"
// for integers: how listings name a work-array position.
inline std::ostream& operator<<(std::ostream& os, const VarDV& x) {
    return os << (x.v.isScalar ? "dscalar[" : "ds[") << x.v.address << "]";
}
inline std::ostream& operator<<(std::ostream& os, const VarB& x) { return os << "bs[" << x.v.address << "]"; }
inline std::ostream& operator<<(std::ostream& os, const VarI& x) { return os << "is[" << x.v.address << "]"; }

}  // namespace qivo
