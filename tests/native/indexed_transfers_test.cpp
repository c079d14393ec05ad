// Transfers through the loop index: golden bytes (both directions, both widths), lengths
// by operand class, the range rule, objdump decoding of operand grids checked against
// the addressed element, and kernels that run several iterations on guarded arrays
// against a plain C++ model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "core/emitters/indexed_transfers.h"
#include "core/emitters/loop_index.h"
#include "support/bytes.h"
#include "support/cpu.h"
#include "support/disasm.h"
#include "support/kernel.h"

using namespace qivo::emit;
using namespace qivo::test;

namespace {

// Bounds of the operand ranges and of the length classes. Strides are accepted in [-P24, P24 - 1]
// and offsets in [-P56, P56 - 1]: the golden rows with stride P24 or offset P56 expect no bytes,
// while -P24 and -P56 are still written. P25 through P31 mark where expectedLength switches class.
constexpr int64_t P24 = int64_t(1) << 24;
constexpr int64_t P25 = int64_t(1) << 25;
constexpr int64_t P26 = int64_t(1) << 26;
constexpr int64_t P28 = int64_t(1) << 28;
constexpr int64_t P29 = int64_t(1) << 29;
constexpr int64_t P31 = int64_t(1) << 31;
constexpr int64_t P56 = int64_t(1) << 56;

// One emitter call and the hex text it must produce. The text is compared as bytes, so an empty
// string means the emitter must emit nothing for those operands.
struct Golden {
    const char* what;
    std::function<Bytes()> emit;
    const char* bytes;  // "": writes nothing
};

// The label is the emitter name, the width and the stringified operand list. The operands are
// register, stride (two strides for AssignCMemIndex2), then offset, passed on to emitBoth with the
// AVX-512 flag false or true.
#define A2(E, b, ...) Golden{#E " AVX2 (" #__VA_ARGS__ ")", [] { return emitBoth<E, false>(__VA_ARGS__); }, b}
#define A5(E, b, ...) Golden{#E " AVX-512 (" #__VA_ARGS__ ")", [] { return emitBoth<E, true>(__VA_ARGS__); }, b}

// Rows walk each operand across the class edges that expectedLength models. For example, the AVX2
// one-index constant load with stride 1 is 10 bytes at offset 0, 11 at offsets 1 and -16, and 14
// at -17 and 16. The rows with an empty text sit just past a range end, or use a register past 15
// (AVX2) or 31 (AVX-512).
const Golden kGolden[] = {
    // Two-index constant loads.
    A2(AssignCMemIndex2, "4D 6B FE 02 4D 6B E5 03 4D 01 E7 C4 A2 7D 19 5C FA 28", 3, 2, 3, 5),
    A2(AssignCMemIndex2, "4D 6B FE 02 4D 6B E5 03 4D 01 E7 C4 A2 7D 19 1C FA", 3, 2, 3, 0),
    A2(AssignCMemIndex2, "4D 6B FE 02 4D 6B E5 03 4D 01 E7 C4 A2 7D 19 5C FA 80", 3, 2, 3, -16),
    A2(AssignCMemIndex2, "4D 6B FE 02 4D 6B E5 03 4D 01 E7 C4 A2 7D 19 9C FA 78 FF FF FF", 3, 2, 3, -17),
    A2(AssignCMemIndex2, "4D 69 FE 38 FF FF FF 4D 69 E5 2C 01 00 00 4D 01 E7 C4 22 7D 19 A4 FA 60 FF FF FF", 12,
       -200, 300, -20),
    A2(AssignCMemIndex2, "4D 6B FE 7F 4D 6B E5 80 4D 01 E7 48 C7 C0 00 00 00 20 49 01 C7 C4 22 7D 19 0C FA", 9, 127,
       -128, P29),
    A2(AssignCMemIndex2, "4D 6B FE 01 4D 6B E5 01 4D 01 E7 48 B8 FF FF FF 7F FF FF FF FF 49 01 C7 C4 A2 7D 19 1C FA",
       3, 1, 1, -(P31 + 1)),
    A2(AssignCMemIndex2,
       "4D 69 FE FF FF FF 00 4D 69 E5 00 00 00 FF 4D 01 E7 48 B8 FF FF FF FF FF FF FF 00 49 01 C7 C4 22 7D 19 3C FA", 15,
       P24 - 1, -P24, P56 - 1),
    A5(AssignCMemIndex2, "4D 6B FE 02 4D 6B E5 03 4D 01 E7 62 B2 FD 48 19 5C FA 05", 3, 2, 3, 5),
    A5(AssignCMemIndex2, "4D 6B FE 01 4D 6B E5 01 4D 01 E7 62 A2 FD 48 19 64 FA 80", 20, 1, 1, -128),
    A5(AssignCMemIndex2, "4D 6B FE 01 4D 6B E5 01 4D 01 E7 62 A2 FD 48 19 A4 FA 00 04 00 00", 20, 1, 1, 128),
    A5(AssignCMemIndex2, "4D 6B FE 05 4D 6B E5 FB 4D 01 E7 48 C7 C0 00 00 00 10 49 01 C7 62 22 FD 48 19 04 FA", 24, 5,
       -5, P28),
    A5(AssignCMemIndex2,
       "4D 69 FE FF FF FF 00 4D 69 E5 00 00 00 FF 4D 01 E7 48 B8 FF FF FF FF FF FF FF 00 49 01 C7 62 22 FD 48 19 3C FA", 31,
       P24 - 1, -P24, P56 - 1),
    A2(AssignCMemIndex2, "4D 6B FE 00 4D 6B E5 00 4D 01 E7 C4 A2 7D 19 1C FA", 3, 0, 0, 0),
    A2(AssignCMemIndex2, "4D 69 FE 80 00 00 00 4D 6B E5 7F 4D 01 E7 C4 A2 7D 19 1C FA", 3, 128, 127, 0),
    A2(AssignCMemIndex2, "4D 6B FE 80 4D 69 E5 7F FF FF FF 4D 01 E7 C4 A2 7D 19 1C FA", 3, -128, -129, 0),
    A2(AssignCMemIndex2, "", 3, P24, 1, 0),
    A2(AssignCMemIndex2, "", 3, 1, P24, 0),
    A2(AssignCMemIndex2, "", 3, 1, 1, P56),
    A2(AssignCMemIndex2, "", 16, 1, 1, 0),
    A5(AssignCMemIndex2, "", 32, 1, 1, 0),

    // One-index constant loads.
    A2(AssignCMemIndex, "4D 6B FE 01 C4 A2 7D 19 1C FA", 3, 1, 0),
    A2(AssignCMemIndex, "4D 6B FE 01 C4 A2 7D 19 5C FA 08", 3, 1, 1),
    A2(AssignCMemIndex, "4D 6B FE 01 C4 A2 7D 19 5C FA 80", 3, 1, -16),
    A2(AssignCMemIndex, "4D 6B FE 01 C4 A2 7D 19 9C FA 78 FF FF FF", 3, 1, -17),
    A2(AssignCMemIndex, "4D 69 FE 80 00 00 00 C4 A2 7D 19 9C FA 80 00 00 00", 3, 128, 16),
    A2(AssignCMemIndex, "4D 69 FE 7F FF FF FF C4 22 7D 19 7C FA F8", 15, -129, -1),
    A2(AssignCMemIndex, "4D 6B FE 01 C4 22 7D 19 04 FA", 8, 1, 0),
    A2(AssignCMemIndex, "4D 6B FE 01 48 C7 C0 00 00 00 10 49 01 C7 C4 A2 7D 19 1C FA", 3, 1, P28),
    A2(AssignCMemIndex, "4D 6B FE 01 48 C7 C0 00 00 00 F0 49 01 C7 C4 A2 7D 19 1C FA", 3, 1, -P28),
    A2(AssignCMemIndex, "4D 6B FE 01 48 B8 00 00 00 80 00 00 00 00 49 01 C7 C4 A2 7D 19 1C FA", 3, 1, P31),
    A2(AssignCMemIndex, "4D 69 FE 01 00 00 FF 48 B8 00 00 00 80 00 00 00 00 49 01 C7 C4 A2 7D 19 1C FA", 3, -16777215,
       P31),
    A5(AssignCMemIndex, "4D 6B FE 01 62 B2 FD 48 19 5C FA 01", 3, 1, 1),
    A5(AssignCMemIndex, "4D 6B FE 01 62 B2 FD 48 19 5C FA 7F", 3, 1, 127),
    A5(AssignCMemIndex, "4D 6B FE 01 62 B2 FD 48 19 5C FA 80", 3, 1, -128),
    A5(AssignCMemIndex, "4D 6B FE 01 62 B2 FD 48 19 9C FA 00 04 00 00", 3, 1, 128),
    A5(AssignCMemIndex, "4D 6B FE 01 62 B2 FD 48 19 9C FA F8 FB FF FF", 3, 1, -129),
    A5(AssignCMemIndex, "4D 6B FE 01 62 A2 FD 48 19 04 FA", 16, 1, 0),
    A5(AssignCMemIndex, "4D 6B FE 01 62 22 FD 48 19 3C FA", 31, 1, 0),
    A5(AssignCMemIndex, "4D 6B FE 01 62 32 FD 48 19 04 FA", 8, 1, 0),
    A5(AssignCMemIndex, "4D 6B FE 01 62 22 FD 48 19 04 FA", 24, 1, 0),
    A5(AssignCMemIndex, "4D 6B FE FF 48 B8 FF FF FF 7F FF FF FF FF 49 01 C7 62 A2 FD 48 19 3C FA", 23, -1, -P31 - 1),
    A2(AssignCMemIndex, "4D 6B FE 7F C4 A2 7D 19 1C FA", 3, 127, 0),
    A2(AssignCMemIndex, "4D 69 FE 80 00 00 00 C4 A2 7D 19 1C FA", 3, 128, 0),
    A2(AssignCMemIndex, "4D 6B FE 80 C4 A2 7D 19 1C FA", 3, -128, 0),
    A2(AssignCMemIndex, "4D 69 FE 7F FF FF FF C4 A2 7D 19 1C FA", 3, -129, 0),
    A2(AssignCMemIndex, "4D 6B FE 00 C4 A2 7D 19 1C FA", 3, 0, 0),
    A2(AssignCMemIndex, "4D 69 FE FF FF FF 00 C4 A2 7D 19 1C FA", 3, P24 - 1, 0),
    A2(AssignCMemIndex, "4D 69 FE 00 00 00 FF C4 A2 7D 19 1C FA", 3, -P24, 0),
    A2(AssignCMemIndex, "4D 6B FE 01 C4 A2 7D 19 5C FA 78", 3, 1, 15),
    A2(AssignCMemIndex, "4D 6B FE 01 C4 A2 7D 19 9C FA 80 00 00 00", 3, 1, 16),
    A2(AssignCMemIndex, "4D 6B FE 01 C4 A2 7D 19 9C FA F8 FF FF 7F", 3, 1, P28 - 1),
    A2(AssignCMemIndex, "4D 6B FE 01 C4 A2 7D 19 9C FA 08 00 00 80", 3, 1, -(P28 - 1)),
    A2(AssignCMemIndex, "4D 6B FE 01 48 C7 C0 FF FF FF 7F 49 01 C7 C4 A2 7D 19 1C FA", 3, 1, P31 - 1),
    A2(AssignCMemIndex, "4D 6B FE 01 48 C7 C0 00 00 00 80 49 01 C7 C4 A2 7D 19 1C FA", 3, 1, -P31),
    A2(AssignCMemIndex, "4D 6B FE 01 48 B8 FF FF FF FF FF FF FF 00 49 01 C7 C4 A2 7D 19 1C FA", 3, 1, P56 - 1),
    A2(AssignCMemIndex, "4D 6B FE 01 48 B8 00 00 00 00 00 00 00 FF 49 01 C7 C4 A2 7D 19 1C FA", 3, 1, -P56),
    A2(AssignCMemIndex, "4D 6B FE 01 C4 22 7D 19 3C FA", 15, 1, 0),
    A2(AssignCMemIndex, "", 3, 1, P56),
    A2(AssignCMemIndex, "", 3, P24, 0),
    A2(AssignCMemIndex, "", 16, 1, 0),
    A5(AssignCMemIndex, "", 32, 1, 0),

    // Value moves.
    A2(LoadValueVALIndex, "4D 6B FE 04 C4 A1 7D 10 1C FF", 3, 1, 0),
    A2(LoadValueVALIndex, "4D 6B FE 04 C4 A1 7D 10 5C FF 40", 3, 1, 2),
    A2(LoadValueVALIndex, "4D 6B FE 04 C4 A1 7D 10 5C FF 80", 3, 1, -4),
    A2(LoadValueVALIndex, "4D 6B FE 04 C4 A1 7D 10 9C FF 60 FF FF FF", 3, 1, -5),
    A2(SaveValueVALIndex, "4D 69 FE 7C FF FF FF C4 21 7D 11 A4 FF A0 00 00 00", 12, -33, 5),
    A2(LoadValueVALIndex, "4D 6B FE 04 48 C7 C0 00 00 00 10 49 01 C7 C4 A1 7D 10 1C FF", 3, 1, P26),
    A2(LoadValueVALIndex, "4D 6B FE 04 48 C7 C0 00 00 00 80 49 01 C7 C4 A1 7D 10 1C FF", 3, 1, -P29),
    A2(LoadValueVALIndex, "4D 6B FE 04 48 B8 00 00 00 80 00 00 00 00 49 01 C7 C4 A1 7D 10 1C FF", 3, 1, P29),
    A2(SaveValueVALIndex, "4D 69 FE FC FF FF 03 48 B8 FC FF FF FF FF FF FF 03 49 01 C7 C4 21 7D 11 3C FF", 15, P24 - 1,
       P56 - 1),
    A5(LoadValueVALIndex, "4D 6B FE 08 62 B1 FD 48 10 3C FF", 7, 1, 0),
    A5(LoadValueVALIndex, "4D 6B FE 08 62 B1 FD 48 10 7C FF 01", 7, 1, 1),
    A5(LoadValueVALIndex, "4D 6B FE 08 62 B1 FD 48 10 7C FF 80", 7, 1, -128),
    A5(LoadValueVALIndex, "4D 6B FE 08 62 B1 FD 48 10 BC FF 00 20 00 00", 7, 1, 128),
    A5(SaveValueVALIndex, "4D 6B FE 80 62 A1 FD 48 11 64 FF FF", 20, -16, -1),
    A5(SaveValueVALIndex, "4D 69 FE 80 00 00 00 48 C7 C0 00 00 00 10 49 01 C7 62 21 FD 48 11 3C FF", 31, 16, P25),
    A2(LoadValueVALIndex, "4D 6B FE 7C C4 A1 7D 10 1C FF", 3, 31, 0),
    A2(LoadValueVALIndex, "4D 69 FE 80 00 00 00 C4 A1 7D 10 1C FF", 3, 32, 0),
    A2(LoadValueVALIndex, "4D 6B FE 80 C4 A1 7D 10 1C FF", 3, -32, 0),
    A2(LoadValueVALIndex, "4D 69 FE 7C FF FF FF C4 A1 7D 10 1C FF", 3, -33, 0),
    A2(LoadValueVALIndex, "4D 6B FE 00 C4 A1 7D 10 1C FF", 3, 0, 0),
    A2(LoadValueVALIndex, "4D 6B FE 04 C4 A1 7D 10 5C FF 60", 3, 1, 3),
    A2(LoadValueVALIndex, "4D 6B FE 04 C4 A1 7D 10 9C FF 80 00 00 00", 3, 1, 4),
    A2(LoadValueVALIndex, "4D 6B FE 04 C4 A1 7D 10 9C FF E0 FF FF 7F", 3, 1, P26 - 1),
    A2(LoadValueVALIndex, "4D 6B FE 04 C4 A1 7D 10 9C FF 20 00 00 80", 3, 1, -(P26 - 1)),
    A2(LoadValueVALIndex, "4D 6B FE 04 48 C7 C0 00 00 00 F0 49 01 C7 C4 A1 7D 10 1C FF", 3, 1, -P26),
    A2(LoadValueVALIndex, "4D 6B FE 04 48 B8 FC FF FF 7F FF FF FF FF 49 01 C7 C4 A1 7D 10 1C FF", 3, 1, -(P29 + 1)),
    A2(LoadValueVALIndex, "4D 6B FE 04 48 B8 00 00 00 00 00 00 00 FC 49 01 C7 C4 A1 7D 10 1C FF", 3, 1, -P56),
    A2(LoadValueVALIndex, "4D 6B FE 04 C4 21 7D 10 3C FF", 15, 1, 0),
    A2(LoadValueVALIndex, "4D 6B FE 04 C4 21 7D 10 1C FF", 11, 1, 0),
    A5(LoadValueVALIndex, "4D 6B FE 78 62 B1 FD 48 10 3C FF", 7, 15, 0),
    A5(LoadValueVALIndex, "4D 69 FE 80 00 00 00 62 B1 FD 48 10 3C FF", 7, 16, 0),
    A5(LoadValueVALIndex, "4D 6B FE 80 62 B1 FD 48 10 3C FF", 7, -16, 0),
    A5(LoadValueVALIndex, "4D 69 FE 78 FF FF FF 62 B1 FD 48 10 3C FF", 7, -17, 0),
    A5(LoadValueVALIndex, "4D 6B FE 08 62 B1 FD 48 10 7C FF 7F", 7, 1, 127),
    A5(LoadValueVALIndex, "4D 6B FE 08 62 B1 FD 48 10 BC FF C0 DF FF FF", 7, 1, -129),
    A5(LoadValueVALIndex, "4D 6B FE 08 62 B1 FD 48 10 BC FF C0 FF FF 7F", 7, 1, P25 - 1),
    A5(LoadValueVALIndex, "4D 6B FE 08 48 C7 C0 00 00 00 10 49 01 C7 62 B1 FD 48 10 3C FF", 7, 1, P25),
    A5(LoadValueVALIndex, "4D 6B FE 08 48 C7 C0 00 00 00 F0 49 01 C7 62 B1 FD 48 10 3C FF", 7, 1, -P25),
    A5(LoadValueVALIndex, "4D 6B FE 08 48 C7 C0 F8 FF FF 7F 49 01 C7 62 B1 FD 48 10 3C FF", 7, 1, P28 - 1),
    A5(LoadValueVALIndex, "4D 6B FE 08 48 C7 C0 00 00 00 80 49 01 C7 62 B1 FD 48 10 3C FF", 7, 1, -P28),
    A5(LoadValueVALIndex, "4D 6B FE 08 48 B8 00 00 00 80 00 00 00 00 49 01 C7 62 B1 FD 48 10 3C FF", 7, 1, P28),
    A5(LoadValueVALIndex, "4D 6B FE 08 48 B8 F8 FF FF 7F FF FF FF FF 49 01 C7 62 B1 FD 48 10 3C FF", 7, 1, -(P28 + 1)),
    A5(LoadValueVALIndex, "4D 6B FE 08 62 31 FD 48 10 3C FF", 15, 1, 0),
    A5(LoadValueVALIndex, "4D 6B FE 08 62 A1 FD 48 10 3C FF", 23, 1, 0),
    A5(LoadValueVALIndex, "4D 6B FE 08 62 21 FD 48 10 3C FF", 31, 1, 0),
    A2(LoadValueVALIndex, "", 16, 1, 0),
    A5(SaveValueVALIndex, "", 32, 1, 0),
    A2(SaveValueVALIndex, "", 3, P24, 0),
    A5(LoadValueVALIndex, "", 3, 1, P56),

    // Stack moves.
    A2(SaveValueStackIndex, "4D 6B FE 04 C4 A1 7D 11 1C FB", 3, 1, 0),
    A2(SaveValueStackIndex, "4D 6B FE 04 C4 A1 7D 11 5C FB 60", 3, 1, 3),
    A2(LoadValueStackIndex, "4D 6B FE 04 C4 A1 7D 10 5C FB 80", 3, 1, -4),
    A2(LoadValueStackIndex, "4D 6B FE 04 C4 A1 7D 10 9C FB 60 FF FF FF", 3, 1, -5),
    A2(SaveValueStackIndex, "4D 69 FE 7C FF FF FF C4 21 7D 11 A4 FB A0 00 00 00", 12, -33, 5),
    A2(LoadValueStackIndex, "4D 6B FE 04 48 C7 C0 00 00 00 10 49 01 C7 C4 A1 7D 10 1C FB", 3, 1, P26),
    A2(LoadValueStackIndex, "4D 6B FE 04 48 C7 C0 00 00 00 F0 49 01 C7 C4 A1 7D 10 1C FB", 3, 1, -P26),
    A2(LoadValueStackIndex, "4D 6B FE 04 48 B8 00 00 00 80 00 00 00 00 49 01 C7 C4 A1 7D 10 1C FB", 3, 1, P29),
    A2(SaveValueStackIndex, "4D 69 FE FC FF FF 03 48 B8 FC FF FF FF FF FF FF 03 49 01 C7 C4 21 7D 11 3C FB", 15, P24 - 1,
       P56 - 1),
    A5(SaveValueStackIndex, "4D 6B FE 08 62 B1 FD 48 11 3C FB", 7, 1, 0),
    A5(LoadValueStackIndex, "4D 6B FE 08 62 B1 FD 48 10 7C FB 01", 7, 1, 1),
    A5(LoadValueStackIndex, "4D 6B FE 08 62 B1 FD 48 10 BC FB 00 20 00 00", 7, 1, 128),
    A5(SaveValueStackIndex, "4D 6B FE 80 62 A1 FD 48 11 64 FB FF", 20, -16, -1),
    A5(SaveValueStackIndex, "4D 69 FE 80 00 00 00 48 C7 C0 00 00 00 10 49 01 C7 62 21 FD 48 11 3C FB", 31, 16, P25),
    A2(LoadValueStackIndex, "4D 6B FE 08 C4 A1 7D 10 5C FB E0", 3, 2, -1),
    A2(SaveValueStackIndex, "4D 6B FE 08 C4 A1 7D 11 5C FB E0", 3, 2, -1),
    A5(LoadValueStackIndex, "4D 69 FE 78 FF FF FF 62 B1 FD 48 10 3C FB", 7, -17, 0),
    A2(SaveValueStackIndex, "", 16, 1, 0),
    A5(LoadValueStackIndex, "", 32, 1, 0),
    A2(LoadValueStackIndex, "", 3, 1, P56),
    A5(SaveValueStackIndex, "", 3, P24, 0),

    // Adjoint moves.
    A2(LoadValueDVALIndex, "4D 6B FE 04 C4 A1 7D 10 1C FE", 3, 1, 0),
    A2(LoadValueDVALIndex, "4D 6B FE 04 C4 A1 7D 10 5C FE 40", 3, 1, 2),
    A2(SaveValueDVALIndex, "4D 6B FE 04 C4 A1 7D 11 5C FE 40", 3, 1, 2),
    A2(SaveValueDVALIndex, "4D 6B FE 08 C4 21 7D 11 4C FE 80", 9, 2, -4),
    A2(SaveValueDVALIndex, "4D 6B FE 08 C4 21 7D 11 8C FE 80 00 00 00", 9, 2, 4),
    A2(LoadValueDVALIndex, "4D 69 FE 60 FF FF FF C4 21 7D 10 A4 FE 80 0C 00 00", 12, -40, 100),
    A2(LoadValueDVALIndex, "4D 6B FE 7C 48 C7 C0 00 00 00 10 49 01 C7 C4 A1 7D 10 04 FE", 0, 31, P26),
    A2(LoadValueDVALIndex, "4D 69 FE 7C FF FF FF 48 B8 00 00 00 80 00 00 00 00 49 01 C7 C4 A1 7D 10 04 FE", 0, -33, P29),
    A2(LoadValueDVALIndex, "4D 69 FE FC FF FF 03 48 B8 FC FF FF FF FF FF FF 03 49 01 C7 C4 21 7D 10 3C FE", 15, P24 - 1,
       P56 - 1),
    A5(LoadValueDVALIndex, "4D 6B FE 08 62 B1 FD 48 10 5C FE 02", 3, 1, 2),
    A5(SaveValueDVALIndex, "4D 69 FE 80 00 00 00 62 A1 FD 48 11 A4 FE C0 DF FF FF", 20, 16, -129),
    A5(SaveValueDVALIndex, "4D 6B FE 80 62 21 FD 48 11 5C FE 7F", 27, -16, 127),
    A5(LoadValueDVALIndex, "4D 69 FE 78 FF FF FF 48 C7 C0 00 00 00 10 49 01 C7 62 21 FD 48 10 3C FE", 31, -17, P25),
    A5(LoadValueDVALIndex, "4D 6B FE 08 48 B8 F8 FF FF 7F FF FF FF FF 49 01 C7 62 B1 FD 48 10 2C FE", 5, 1, -(P28 + 1)),
    A5(SaveValueDVALIndex, "4D 69 FE 00 00 00 F8 48 B8 00 00 00 00 00 00 00 F8 49 01 C7 62 B1 FD 48 11 1C FE", 3, -P24,
       -P56),
    A2(LoadValueDVALIndex, "", 16, 1, 0),
    A5(SaveValueDVALIndex, "", 32, 1, 0),
    A2(SaveValueDVALIndex, "", 3, P24, 0),
    A5(LoadValueDVALIndex, "", 3, 1, P56),
};

}  // namespace

// Both sides go through toHex, so a mismatch prints two readable byte strings next to the row's
// label.
TEST(IndexedTransfers, GoldenBytesBothDirections) {
    for (const Golden& g : kGolden) EXPECT_EQ(toHex(g.emit()), toHex(hex(g.bytes))) << g.what;
}

// Operands below their ranges are refused like those above: nothing that could address
// another register or element is written.
TEST(IndexedTransfers, OperandsOutsideTheRangesWriteNothing) {
    // The two-index form takes the stride under test in its first stride for AVX2 and in its
    // second for AVX-512, so both stride positions are checked against each bad value while the
    // other stride is 1.
    struct Bad {
        int64_t reg, stride, offset;
    };
    // Each bad triple breaks one operand: a negative register, a stride just below -P24, an offset
    // just below -P56, or the int64 extremes, which probe the range checks at the ends of the
    // type.
    const Bad bad[] = {{-1, 1, 0},        {INT64_MIN, 1, 0}, {3, -P24 - 1, 0}, {3, INT64_MIN, 0}, {3, INT64_MAX, 0},
                       {3, 1, -P56 - 1}, {3, 1, INT64_MIN}, {3, 1, INT64_MAX}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(testing::Message() << b.reg << ", " << b.stride << ", " << b.offset);
        // Each family is checked for every bad triple, with the width alternating between families
        // so that both widths appear.
        EXPECT_TRUE((writesNothing<AssignCMemIndex, false>(b.reg, b.stride, b.offset)));
        EXPECT_TRUE((writesNothing<AssignCMemIndex, true>(b.reg, b.stride, b.offset)));
        EXPECT_TRUE((writesNothing<AssignCMemIndex2, false>(b.reg, b.stride, 1, b.offset)));
        EXPECT_TRUE((writesNothing<AssignCMemIndex2, true>(b.reg, 1, b.stride, b.offset)));
        EXPECT_TRUE((writesNothing<LoadValueVALIndex, false>(b.reg, b.stride, b.offset)));
        EXPECT_TRUE((writesNothing<SaveValueVALIndex, true>(b.reg, b.stride, b.offset)));
        EXPECT_TRUE((writesNothing<LoadValueDVALIndex, true>(b.reg, b.stride, b.offset)));
        EXPECT_TRUE((writesNothing<SaveValueDVALIndex, false>(b.reg, b.stride, b.offset)));
        EXPECT_TRUE((writesNothing<LoadValueStackIndex, false>(b.reg, b.stride, b.offset)));
        EXPECT_TRUE((writesNothing<SaveValueStackIndex, true>(b.reg, b.stride, b.offset)));
    }
    // The ends of the ranges themselves are written.
    EXPECT_FALSE((writesNothing<AssignCMemIndex2, true>(0, -P24, -P24, -P56)));
    // The one-index stack load accepts the same lowest stride and offset.
    EXPECT_FALSE((writesNothing<LoadValueStackIndex, false>(0, -P24, -P56)));
}

namespace {

// Strides on both sides of each multiplier width edge: ±127/128 for constants, ±31/32 for AVX2
// values and ±15/16 for AVX-512 values (see wide in expectedLength). The list also has zero, the
// two range ends, and a few values far inside the range.
const int64_t kStrides[] = {-P24, -P24 + 1, -300000, -129, -128, -33, -32, -17, -16, -1, 0,
                            1,    2,        15,      16,   31,   32,  127, 128, 4097, P24 - 1};
// Offsets on both sides of every class edge of expectedLength for both element sizes. Examples are
// P25 - 1 / P25 (AVX-512 value disp32 against mov32), P26 - 1 / P26 (AVX2), P29 and P31 (mov32
// against movabs), and the range ends -P56 and P56 - 1.
const int64_t kOffsets[] = {-P56,        -(P31 + 1), -P31,    -(P29 + 1), -P29, -(P28 + 1), -P28,   -(P28 - 1),
                            -P26,        -(P26 - 1), -P25,    -(P25 - 1), -129, -128,       -17,    -16,
                            -5,          -4,         -1,      0,          1,    3,          4,      15,
                            16,          127,        128,     P25 - 1,    P25,  P26 - 1,    P26,    P28 - 1,
                            P28,         P29 - 1,    P29,     P31 - 1,    P31,  P56 - 1};

// One kind per emitter family. kKinds fixes the grid order and is the set randomBody picks from.
enum class Kind { CMem, CMem2, LoadVal, SaveVal, LoadAdj, SaveAdj, LoadStack, SaveStack };
constexpr Kind kKinds[] = {Kind::CMem,    Kind::CMem2,   Kind::LoadVal,   Kind::SaveVal,
                           Kind::LoadAdj, Kind::SaveAdj, Kind::LoadStack, Kind::SaveStack};

// One emitter call. stride2 is read only for CMem2, and reg is a vector register number.
struct Op {
    Kind kind;
    int64_t reg, stride, stride2, offset;
};

// Constant loads broadcast one 8-byte entry, so their element size is 8 whatever the vector width.
bool isConstant(Kind k) { return k == Kind::CMem || k == Kind::CMem2; }
// Saves write the register to memory, so checkDecoded expects the memory operand first for them.
bool isSave(Kind k) { return k == Kind::SaveVal || k == Kind::SaveAdj || k == Kind::SaveStack; }

// Dispatches an Op to its emitter at the requested width. The trailing return only covers a value
// outside the enum.
template <bool Avx512>
Bytes emitOp(const Op& o) {
    switch (o.kind) {
        case Kind::CMem: return emitBoth<AssignCMemIndex, Avx512>(o.reg, o.stride, o.offset);
        case Kind::CMem2: return emitBoth<AssignCMemIndex2, Avx512>(o.reg, o.stride, o.stride2, o.offset);
        case Kind::LoadVal: return emitBoth<LoadValueVALIndex, Avx512>(o.reg, o.stride, o.offset);
        case Kind::SaveVal: return emitBoth<SaveValueVALIndex, Avx512>(o.reg, o.stride, o.offset);
        case Kind::LoadAdj: return emitBoth<LoadValueDVALIndex, Avx512>(o.reg, o.stride, o.offset);
        case Kind::SaveAdj: return emitBoth<SaveValueDVALIndex, Avx512>(o.reg, o.stride, o.offset);
        case Kind::LoadStack: return emitBoth<LoadValueStackIndex, Avx512>(o.reg, o.stride, o.offset);
        case Kind::SaveStack: return emitBoth<SaveValueStackIndex, Avx512>(o.reg, o.stride, o.offset);
    }
    return {};
}

// The base register expected inside the decoded memory operand: rdx for constants, rdi for values,
// rsi for adjoints, and rbx for both stack kinds through the default.
const char* baseName(Kind k) {
    switch (k) {
        case Kind::CMem:
        case Kind::CMem2: return "rdx";
        case Kind::LoadVal:
        case Kind::SaveVal: return "rdi";
        case Kind::LoadAdj:
        case Kind::SaveAdj: return "rsi";
        default: return "rbx";
    }
}

// Lengths by operand class, from the class tables: multiplier imm8/imm32 and offset
// class none/disp8/disp32/mov32/movabs.
std::size_t expectedLength(bool avx512, const Op& o) {
    const int64_t x = o.offset;
    int cls;
    // A constant element is 8 bytes. The AVX2 disp8 class therefore spans [-16, 16) elements,
    // which is 128 bytes either way, and AVX-512 spans [-128, 128). The disp32 class stops at
    // ±(P28 - 1), because 8 × P28 = P31 no longer fits. Beyond that, the offset goes into rax
    // directly and must fit a signed 32-bit mov, up to P31 - 1.
    if (isConstant(o.kind)) {
        const int64_t d8 = avx512 ? 128 : 16;
        cls = x == 0                             ? 0
              : x >= -d8 && x < d8               ? 1
              : x >= -(P28 - 1) && x <= P28 - 1  ? 2
              : x >= -P31 && x <= P31 - 1        ? 3
                                                 : 4;
    } else {
        // A value element is 32 bytes (AVX2) or 64 (AVX-512). The disp32 class stops at (P26 - 1)
        // × 32 or (P25 - 1) × 64 bytes. rax holds the byte offset divided by 8, which is 4 ×
        // offset or 8 × offset. A 32-bit mov thus reaches offsets in [-P29, P29 - 1] or [-P28, P28
        // - 1]. Example: AVX2 offset P29 falls to movabs.
        const int64_t d8lo = avx512 ? -128 : -4, d8hi = avx512 ? 127 : 3;
        const int64_t d32 = avx512 ? P25 - 1 : P26 - 1, m32 = avx512 ? P28 : P29;
        cls = x == 0                      ? 0
              : x >= d8lo && x <= d8hi    ? 1
              : x >= -d32 && x <= d32     ? 2
              : x >= -m32 && x <= m32 - 1 ? 3
                                          : 4;
    }
    // Class 0 is 10 bytes, and each further class adds its displacement or long-offset bytes.
    // AVX-512 encodings are one byte longer. Example: AVX-512 value load with stride 1 and offset
    // 128 lies outside [-128, 127] but within P25 - 1, so it is class 2: 14 + 1 = 15 bytes.
    const std::size_t base[5] = {10, 11, 14, 20, 23};
    std::size_t n = base[cls] + (avx512 ? 1 : 0);
    // A multiplier outside imm8 costs 3 more bytes. checkDecoded requires 8k = element size ×
    // stride. So k is the stride for constants, 4 × stride for AVX2 values and 8 × stride for
    // AVX-512 values, which gives imm8 stride ranges [-128, 127], [-32, 31] and [-16, 15].
    auto wide = [&](int64_t stride) {
        if (isConstant(o.kind)) return stride < -128 || stride > 127;
        return avx512 ? stride < -16 || stride > 15 : stride < -32 || stride > 31;
    };
    if (wide(o.stride)) n += 3;
    // The two-index load adds a second multiply (4 bytes, or 7 with a wide stride2) and a 3-byte
    // add. Its multiplier is stride2 itself, since that product has element size 8.
    if (o.kind == Kind::CMem2) n += 7 + (wide(o.stride2) ? 3 : 0);
    return n;
}

// Checks the expected mnemonic prefix and reads the hex after it as unsigned 64-bit, so a
// two's-complement immediate comes back negative after the cast. On a mismatch it records a
// failure and returns 0, so the caller goes on and reports the other lines too.
int64_t parseImm(const std::string& text, const std::string& prefix) {
    if (text.compare(0, prefix.size(), prefix) != 0) {
        ADD_FAILURE() << "expected \"" << prefix << "...\", got \"" << text << "\"";
        return 0;
    }
    return int64_t(std::stoull(text.substr(prefix.size()), nullptr, 16));
}

// Checks a decoded sequence against the element it must address: r15 = k × r14
// (+ k2 × r13) (+ rax), then [base + r15*8 + disp] with 8k = element size × stride and
// 8 × rax + disp = element size × offset.
void checkDecoded(bool avx512, const Op& o, const std::vector<std::string>& lines, const std::string& hexText) {
    SCOPED_TRACE(hexText);
    ASSERT_GE(lines.size(), 2u);
    // Bytes per addressed element: one double for constants, one full vector otherwise.
    const int64_t elem = isConstant(o.kind) ? 8 : (avx512 ? 64 : 32);
    std::size_t i = 0;
    // The first product's immediate k must satisfy 8k = element size × stride.
    EXPECT_EQ(8 * parseImm(lines[i++], "imul r15,r14,0x"), elem * o.stride);
    if (o.kind == Kind::CMem2) {
        ASSERT_GE(lines.size(), 4u);
        // The second product serves constants only, so its immediate equals stride2.
        EXPECT_EQ(8 * parseImm(lines[i++], "imul r12,r13,0x"), 8 * o.stride2);
        EXPECT_EQ(lines[i++], "add r15,r12");
    }
    int64_t longPart = 0;
    // Exactly three remaining lines mean a long offset, loaded into rax and added to r15. With one
    // line left, the whole offset sits in the displacement.
    if (lines.size() - i == 3) {
        const std::string& mov = lines[i++];
        longPart = mov.rfind("movabs", 0) == 0 ? parseImm(mov, "movabs rax,0x") : parseImm(mov, "mov rax,0x");
        EXPECT_EQ(lines[i++], "add r15,rax");
    }
    ASSERT_EQ(lines.size() - i, 1u);
    const std::string& last = lines[i];
    // The register name uses o.reg directly, for example ymm9 or zmm27.
    const std::string reg = (avx512 ? "zmm" : "ymm") + std::to_string(o.reg);
    const std::string width = isConstant(o.kind) ? "QWORD PTR " : avx512 ? "ZMMWORD PTR " : "YMMWORD PTR ";
    const auto open = last.find('['), close = last.find(']');
    ASSERT_NE(open, std::string::npos);
    const std::string mem = width + last.substr(open, close - open + 1);
    const std::string mnemonic = isConstant(o.kind) ? "vbroadcastsd " : "vmovupd ";
    // The direction decides operand order: memory then register for saves, register then memory
    // for loads.
    EXPECT_EQ(last, isSave(o.kind) ? mnemonic + mem + "," + reg : mnemonic + reg + "," + mem);
    const std::string inside = last.substr(open + 1, close - open - 1);
    const std::string lead = std::string(baseName(o.kind)) + "+r15*8";
    ASSERT_EQ(inside.compare(0, lead.size(), lead), 0) << inside;
    const std::string tail = inside.substr(lead.size());
    int64_t disp = 0;
    // The tail looks like "+0x40" or "-0x60": the sign gives the factor, and the hex digits start
    // after the three-character sign and 0x.
    if (!tail.empty()) disp = (tail[0] == '-' ? -1 : 1) * int64_t(std::stoull(tail.substr(3), nullptr, 16));
    // The long part counts in units of 8 bytes, the displacement in bytes. Example: an AVX2 value
    // load at offset 2 with no long part must carry displacement 0x40, since 2 × 32 = 64.
    EXPECT_EQ(8 * longPart + disp, elem * o.offset);
}

template <bool Avx512>
void addGrid(std::vector<Op>& ops, std::vector<bool>& wide, std::vector<Bytes>& items) {
    // A low, a middle and a high register, so register-number bits in both prefix forms are
    // covered.
    const int64_t regs[] = {0, 9, Avx512 ? 27 : 15};
    for (Kind k : kKinds)
        for (int64_t r : regs)
            for (std::size_t si = 0; si < std::size(kStrides); ++si)
                for (int64_t x : kOffsets) {
                    // The second stride walks the grid in the opposite order.
                    const Op o{k, r, kStrides[si], kStrides[std::size(kStrides) - 1 - si], x};
                    ops.push_back(o);
                    // Records the width of each item, since both widths share one list and one
                    // batch decode.
                    wide.push_back(Avx512);
                    // Emission happens here, and decoding happens later in one batch for the whole
                    // grid.
                    items.push_back(emitOp<Avx512>(o));
                }
}

}  // namespace

TEST(IndexedTransfers, GridDecodesToTheAddressedElementWithClassLengths) {
    std::vector<Op> ops;
    std::vector<bool> avx512;
    std::vector<Bytes> items;
    addGrid<false>(ops, avx512, items);
    addGrid<true>(ops, avx512, items);
    // decoded[i] holds the instruction lines of items[i]. ops, avx512 and items are filled in
    // step, so one index addresses all four.
    const auto decoded = disassembleMany(items);
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].size(), expectedLength(avx512[i], ops[i])) << toHex(items[i]);
        checkDecoded(avx512[i], ops[i], decoded[i], toHex(items[i]));
        if (HasFailure()) break;  // one decoded counterexample says enough
    }
}

// The families share one addressing scheme: the array changes only the SIB byte, load
// and save only the opcode, and the two-index load is the one-index load with the
// second product and the sum inserted after the first product.
template <bool Avx512>
void checkFamilyRelations() {
    // Unlike addGrid, the middle register here is 8.
    const int64_t regs[] = {0, 8, Avx512 ? 31 : 15};
    for (int64_t r : regs)
        for (int64_t s : kStrides)
            for (int64_t x : kOffsets) {
                // The value load is the reference each other family is compared to, byte for byte.
                const Bytes val = emitBoth<LoadValueVALIndex, Avx512>(r, s, x);
                // Requires the same length and exactly one differing byte, with the given value in
                // the reference and in the other sequence.
                auto onlyDiff = [&](const Bytes& other, uint8_t from, uint8_t to) {
                    ASSERT_EQ(other.size(), val.size());
                    int diffs = 0;
                    for (std::size_t i = 0; i < val.size(); ++i)
                        if (val[i] != other[i]) {
                            ++diffs;
                            EXPECT_EQ(val[i], from);
                            EXPECT_EQ(other[i], to);
                        }
                    EXPECT_EQ(diffs, 1) << toHex(val) << " / " << toHex(other);
                };
                onlyDiff(emitBoth<LoadValueDVALIndex, Avx512>(r, s, x), 0xFF, 0xFE);
                onlyDiff(emitBoth<LoadValueStackIndex, Avx512>(r, s, x), 0xFF, 0xFB);
                onlyDiff(emitBoth<SaveValueVALIndex, Avx512>(r, s, x), 0x10, 0x11);

                const Bytes one = emitBoth<AssignCMemIndex, Avx512>(r, s, x);
                // The second stride has the opposite sign and often a narrower width. Example: s =
                // -300000 gives s2 = 100000 (imm32), and s = 128 gives s2 = -42 (imm8).
                const int64_t s2 = -s / 3;
                const Bytes two = emitBoth<AssignCMemIndex2, Avx512>(r, s, s2, x);
                // The length of the first multiply: 4 bytes with an imm8 multiplier, 7 with imm32,
                // since a constant's multiplier is the stride itself.
                const std::size_t first = (s >= -128 && s <= 127) ? 4 : 7;
                // The second multiply plus the 3-byte add that follows it.
                const std::size_t inserted = ((s2 >= -128 && s2 <= 127) ? 4 : 7) + 3;
                // Cutting the inserted bytes out of the two-index load must leave exactly the
                // one-index load.
                Bytes stripped(two.begin(), two.begin() + first);
                stripped.insert(stripped.end(), two.begin() + first + inserted, two.end());
                EXPECT_EQ(toHex(stripped), toHex(one));
                // Stops at the first failing operand triple rather than flooding the log with the
                // same cause.
                if (::testing::Test::HasFailure()) return;
            }
}

TEST(IndexedTransfers, FamiliesShareTheAddressingScheme) {
    checkFamilyRelations<false>();
    checkFamilyRelations<true>();
}

// ---------------------------------------------------------------------------------------
// Execution: a loop of several iterations, each starting with its loop index update and
// then running the same indexed transfers, against a plain model of the arrays.
// ---------------------------------------------------------------------------------------

namespace {

// A plain copy of every kernel array, plus 32 registers of one double per lane.
struct Model {
    std::vector<double> values, adjoints, constants, stack;
    std::vector<std::vector<double>> regs;
};

constexpr std::size_t kSlots = 200;     // value, adjoint and stack slots of each array
constexpr std::size_t kEntries = 4096;  // constant entries
constexpr std::size_t kProbeSlots = 3;  // first value slots: r14 and r13 after each iteration

// The element index is stride × t + stride2 × u + offset, with t and u as r14 and r13 of the
// iteration. A constant broadcasts one entry to every lane. Value, adjoint and stack elements span
// L consecutive doubles. at() throws on an index outside its array, so a body that strays fails
// loudly.
template <bool Avx512>
void applyOp(Model& m, const Op& o, int64_t t, int64_t u) {
    constexpr std::size_t L = Width<Avx512>::lanes;
    const int64_t e = o.stride * t + (o.kind == Kind::CMem2 ? o.stride2 * u : 0) + o.offset;
    std::vector<double>& reg = m.regs[std::size_t(o.reg)];
    // The stack array is the fallback for the stack kinds; constants never read arr.
    std::vector<double>* arr = o.kind == Kind::LoadVal || o.kind == Kind::SaveVal   ? &m.values
                               : o.kind == Kind::LoadAdj || o.kind == Kind::SaveAdj ? &m.adjoints
                                                                                    : &m.stack;
    for (std::size_t l = 0; l < L; ++l) {
        if (isConstant(o.kind)) reg[l] = m.constants.at(std::size_t(e));
        else if (isSave(o.kind)) arr->at(std::size_t(e) * L + l) = reg[l];
        else reg[l] = arr->at(std::size_t(e) * L + l);
    }
}

// Both lists have one entry per iteration, so their lengths must match.
struct Loop {
    std::vector<int64_t> t, u;  // r14 and r13 of each iteration
};

// A random straight-line iteration body whose every access stays inside its array for
// all iterations; some accesses are pushed to the lowest or highest element.
template <bool Avx512>
std::vector<Op> randomBody(std::mt19937_64& rng, const Loop& loop, int count) {
    const int64_t strides[] = {0, 1, -1, 2, -3, 5, -7, 15, 16, -17, 31, 32, -33, 64, -100, 127, 128, -129, 1000,
                               -4000, 300000, P24 - 1, -P24};
    std::vector<Op> body;
    std::vector<int64_t> loaded;
    // Uniform integer in [0, n).
    auto pick = [&](auto n) { return std::uniform_int_distribution<int64_t>(0, int64_t(n) - 1)(rng); };
    while (int(body.size()) < count) {
        Op o{kKinds[pick(std::size(kKinds))], pick(Width<Avx512>::maxReg + 1), strides[pick(std::size(strides))],
             strides[pick(std::size(strides))], 0};
        // Only the two-index load uses stride2. Zeroing it elsewhere keeps it out of the span and
        // offset computation below.
        if (o.kind != Kind::CMem2) o.stride2 = 0;
        // A save stores a register that an earlier op in the body loaded, so the kernel and the
        // model hold the same known contents. Until some load exists, the draw is discarded.
        if (isSave(o.kind)) {
            if (loaded.empty()) continue;
            o.reg = loaded[std::size_t(pick(loaded.size()))];
        }
        // Value accesses start at kProbeSlots. That keeps them off the slots where r14 and r13 are
        // stored, at double indices 2·it and 2·it + 1: up to ten doubles for five iterations,
        // within the 3 × L doubles reserved.
        const int64_t lo = isConstant(o.kind) ? 0 : o.kind == Kind::LoadVal || o.kind == Kind::SaveVal ? kProbeSlots : 0;
        const int64_t hi = isConstant(o.kind) ? int64_t(kEntries) : int64_t(kSlots);
        int64_t relMin = 0, relMax = 0;
        // rel is the element's shift relative to the first iteration. relMin and relMax start at 0
        // because the first iteration's shift is 0.
        for (std::size_t i = 0; i < loop.t.size(); ++i) {
            const int64_t rel = o.stride * (loop.t[i] - loop.t[0]) + o.stride2 * (loop.u[i] - loop.u[0]);
            relMin = std::min(relMin, rel);
            relMax = std::max(relMax, rel);
        }
        // The access cannot stay inside [lo, hi) on every iteration, so the op is drawn again.
        if (relMax - relMin >= hi - lo) continue;
        const int64_t first = lo - relMin, last = hi - 1 - relMax;  // range of the first iteration's element
        // One draw in four pins the first iteration to the lowest element, one to the highest, and
        // two pick any element in between.
        const int64_t r = pick(4);
        const int64_t e0 = r == 0 ? first : r == 1 ? last : first + pick(last - first + 1);
        // Solves for the offset. Example: a value load with stride 2 and t = 7..11 has span [0,
        // 8], so first = 3. Pinning to first gives offset 3 - 14 = -11, and the iterations address
        // elements 3, 5, 7, 9 and 11.
        o.offset = e0 - o.stride * loop.t[0] - o.stride2 * loop.u[0];
        body.push_back(o);
        // Only loaded registers may be saved later.
        if (!isSave(o.kind)) loaded.push_back(o.reg);
    }
    return body;
}

template <bool Avx512>
void runLoop(const Loop& loop, uint64_t seed) {
    constexpr std::size_t L = Width<Avx512>::lanes;
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", first loop value " << loop.t[0]);
    std::mt19937_64 rng(seed);
    const std::vector<Op> body = randomBody<Avx512>(rng, loop, 40);

    KernelArrays a(kSlots * L, kSlots * L, kEntries, kSlots * L);
    Model m{std::vector<double>(kSlots * L), std::vector<double>(kSlots * L), std::vector<double>(kEntries),
            std::vector<double>(kSlots * L), std::vector<std::vector<double>>(32, std::vector<double>(L))};
    // Every index gets a distinct value, and the three arrays use disjoint patterns, so a wrong
    // element or a wrong array shows as a mismatch.
    for (std::size_t i = 0; i < kSlots * L; ++i) {
        a.values[i] = m.values[i] = 0.25 * double(i) + 1.0;
        a.adjoints[i] = m.adjoints[i] = -0.5 * double(i) - 3.0;
        a.stack[i] = m.stack[i] = 1e6 + double(i);
    }
    for (std::size_t i = 0; i < kEntries; ++i) a.constants[i] = m.constants[i] = 7e9 + double(i);

    Bytes code;
    for (std::size_t it = 0; it < loop.t.size(); ++it) {
        const bool step = it > 0 && it % 2 == 0;  // some iterations advance r14 instead of setting it
        // Each iteration sets r14 and r13 first, then runs the body. LoopPulse receives the change
        // from the previous iteration's index. FirstPulse and First2Pulse receive absolute values.
        code = concat({code,
                       step ? emitBoth<LoopPulse, Avx512>(loop.t[it] - loop.t[it - 1])
                            : emitBoth<FirstPulse, Avx512>(loop.t[it]),
                       emitBoth<First2Pulse, Avx512>(loop.u[it])});
        for (const Op& o : body) {
            code = concat({code, emitOp<Avx512>(o)});
            // The model is updated in the same op order as the emitted code, so later loads see
            // earlier saves of the same iteration.
            applyOp<Avx512>(m, o, loop.t[it], loop.u[it]);
        }
        // Storing r14 and r13 at the end of each iteration lets the test check afterwards that the
        // index setup left the expected values.
        code = concat({code, storeGp(r14, int64_t(2 * it)), storeGp(r13, int64_t(2 * it + 1))});
    }
    // One run executes all iterations back to back.
    runKernel<Avx512>(code, a);

    for (std::size_t it = 0; it < loop.t.size(); ++it) {
        int64_t r14v, r13v;
        // The stored index registers are read back as raw 64-bit integers.
        std::memcpy(&r14v, &a.values[2 * it], 8);
        std::memcpy(&r13v, &a.values[2 * it + 1], 8);
        EXPECT_EQ(r14v, loop.t[it]) << "r14 after iteration " << it;
        EXPECT_EQ(r13v, loop.u[it]) << "r13 after iteration " << it;
    }
    // Value slots below kProbeSlots hold the stored indices, not modelled data, so the comparison
    // starts after them.
    for (std::size_t i = kProbeSlots * L; i < kSlots * L; ++i) ASSERT_EQ(a.values[i], m.values[i]) << "value " << i;
    for (std::size_t i = 0; i < kSlots * L; ++i) ASSERT_EQ(a.adjoints[i], m.adjoints[i]) << "adjoint " << i;
    for (std::size_t i = 0; i < kSlots * L; ++i) ASSERT_EQ(a.stack[i], m.stack[i]) << "stack " << i;
    // Nothing writes constants, so they must come back unchanged.
    for (std::size_t i = 0; i < kEntries; ++i) ASSERT_EQ(a.constants[i], m.constants[i]) << "constant " << i;
}

template <bool Avx512>
void runLoops() {
    // The loops cover steps forward and back, irregular r13 sequences, indices at both range ends,
    // and single iterations with large indices.
    const Loop loops[] = {
        {{0, 1, 2, 3}, {0, 0, 1, 3}},
        {{7, 8, 9, 10, 11}, {21, 28, 36, 45, 55}},
        {{1000, 1003, 999, 1001}, {-5, 4, 0, 2}},
        {{P24 - 4, P24 - 3, P24 - 2, P24 - 1}, {P24 - 10, P24 - 9, P24 - 5, P24 - 1}},
        {{-P24, -P24 + 1, -P24 + 2}, {-P24, -P24, -P24 + 7}},
        {{P24 - 1}, {-P24}},  // single iterations allow any stride
        {{-P24}, {P24 - 1}},
        {{123457}, {9876543}},
    };
    // Distinct seed ranges per width, with three random bodies drawn for each loop.
    uint64_t seed = Avx512 ? 1000 : 1;
    for (const Loop& loop : loops)
        for (int rep = 0; rep < 3; ++rep) {
            runLoop<Avx512>(loop, seed++);
            // Stops at the first failing body.
            if (::testing::Test::HasFailure()) return;
        }
}

}  // namespace

// Eight loops with three bodies each, at AVX2 width.
TEST(IndexedTransfers, KernelLoopsMoveExactlyTheIndexedElementsAvx2) {
    QIVO_REQUIRE_CPU(false);
    runLoops<false>();
}

// The same loops at AVX-512 width, run only when QIVO_REQUIRE_CPU(true) lets the test proceed.
TEST(IndexedTransfers, KernelLoopsMoveExactlyTheIndexedElementsAvx512) {
    QIVO_REQUIRE_CPU(true);
    runLoops<true>();
}
