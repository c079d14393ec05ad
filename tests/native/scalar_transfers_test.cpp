// Scalar transfers, direct and through the loop index: golden bytes in both directions,
// decoding grids with class lengths, the range rule, and kernels run on guarded arrays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "core/emitters/loop_index.h"
#include "core/emitters/scalar_transfers.h"
#include "core/emitters/value_moves.h"
#include "support/bytes.h"
#include "support/call_thunk.h"
#include "support/cpu.h"
#include "support/disasm.h"
#include "support/kernel.h"

using namespace qivo::emit;
using namespace qivo::test;

namespace {

// Edges used by the ranges below: P28 bounds direct entries and offsets that still fit a 32-bit
// displacement (8 * (P28 - 1) is 2^31 - 8), P31 bounds offsets that an imm32 move to rax can
// carry, P24 bounds strides, and P56 is the first entry or offset the emitters refuse.
constexpr int64_t P24 = int64_t(1) << 24, P28 = int64_t(1) << 28, P31 = int64_t(1) << 31, P56 = int64_t(1) << 56;

// One golden row: a label built from the call, a lambda that emits the bytes only when the test
// runs, and the expected bytes as hex text.
struct Golden {
    const char* what;
    std::function<Bytes()> emit;
    const char* bytes;  // "" : writes nothing
};

// Stringizes the emitter, the width flag and the arguments into the row's label, so a failing row
// names the exact call. The lambda captures nothing, and every argument must be a constant
// expression or a namespace-scope constant such as P28.
#define ROW(E, A, bytes, ...) Golden{#E "<" #A ">(" #__VA_ARGS__ ")", [] { return emitBoth<E, A>(__VA_ARGS__); }, bytes}
// The same bytes from both instruction-set instances.
#define ROW2(E, bytes, ...) ROW(E, false, bytes, __VA_ARGS__), ROW(E, true, bytes, __VA_ARGS__)

// Arguments are register then entry. In directExpect, entry j is byte 8 * j from rdi for values or
// rsi for adjoints. Rows sit on both sides of each class edge, at 15/16, 127/128, P28 - 1/P28 and
// P56 - 1, so a shifted limit in the emitter changes a row's bytes.
const Golden kDirect[] = {
    // value load: no displacement, VEX disp8 up to 15, EVEX disp8 counts doubles up to 127
    ROW(LoadScalarValueVAL, false, "C4 E2 7D 19 1F", 3, 0),
    ROW(LoadScalarValueVAL, false, "C4 E2 7D 19 5F 78", 3, 15),
    ROW(LoadScalarValueVAL, false, "C4 E2 7D 19 9F 80 00 00 00", 3, 16),
    ROW(LoadScalarValueVAL, true, "62 F2 FD 48 19 5F 10", 3, 16),
    ROW(LoadScalarValueVAL, true, "62 F2 FD 48 19 5F 7F", 3, 127),
    ROW(LoadScalarValueVAL, true, "62 F2 FD 48 19 9F 00 04 00 00", 3, 128),
    ROW(LoadScalarValueVAL, false, "C4 E2 7D 19 9F F8 FF FF 7F", 3, P28 - 1),
    ROW(LoadScalarValueVAL, false, "48 B8 00 00 00 80 00 00 00 00 C4 E2 7D 19 1C 38", 3, P28),
    ROW(LoadScalarValueVAL, false, "48 B8 F8 FF FF FF FF FF FF 07 C4 E2 7D 19 1C 38", 3, P56 - 1),
    ROW(LoadScalarValueVAL, true, "48 B8 F8 FF FF FF FF FF FF 07 62 F2 FD 48 19 1C 38", 3, P56 - 1),
    // value load prefixes by register bank
    ROW(LoadScalarValueVAL, false, "C4 62 7D 19 07", 8, 0),
    ROW(LoadScalarValueVAL, true, "62 F2 FD 48 19 47 01", 0, 1),
    ROW(LoadScalarValueVAL, true, "62 72 FD 48 19 67 01", 12, 1),
    ROW(LoadScalarValueVAL, true, "62 E2 FD 48 19 67 01", 20, 1),
    ROW(LoadScalarValueVAL, true, "62 62 FD 48 19 7F 01", 31, 1),
    // value store: registers below 16 keep the VEX form (and its disp8 classes) in both widths
    ROW(SaveScalarValueVAL, true, "C5 FB 11 AF 20 03 00 00", 5, 100),
    ROW2(SaveScalarValueVAL, "C5 FB 11 5F 78", 3, 15),
    ROW2(SaveScalarValueVAL, "C5 7B 11 07", 8, 0),
    ROW2(SaveScalarValueVAL, "48 B8 00 00 00 80 00 00 00 00 C5 7B 11 3C 38", 15, P28),
    ROW(SaveScalarValueVAL, true, "62 E1 FF 08 11 07", 16, 0),
    ROW(SaveScalarValueVAL, true, "62 61 FF 08 11 47 7F", 24, 127),
    ROW(SaveScalarValueVAL, true, "62 61 FF 08 11 87 00 04 00 00", 24, 128),
    // adjoint load: clear the whole register, then lane 0
    ROW(LoadScalarValueDVAL, false, "C4 41 35 57 C9 C5 7B 10 4E 18", 9, 3),
    ROW(LoadScalarValueDVAL, true, "62 A1 DD 40 57 E4 62 E1 FF 08 10 66 03", 20, 3),
    ROW(LoadScalarValueDVAL, false, "C5 FD 57 C0 C5 FB 10 06", 0, 0),
    ROW(LoadScalarValueDVAL, false, "C5 C5 57 FF C5 FB 10 7E 08", 7, 1),
    ROW(LoadScalarValueDVAL, false, "C4 41 05 57 FF C5 7B 10 BE 80 00 00 00", 15, 16),
    ROW(LoadScalarValueDVAL, true, "62 F1 FD 48 57 C0 C5 FB 10 06", 0, 0),
    ROW(LoadScalarValueDVAL, true, "62 51 85 48 57 FF C5 7B 10 BE 80 00 00 00", 15, 16),
    ROW(LoadScalarValueDVAL, true, "62 01 85 40 57 FF 62 61 FF 08 10 7E 10", 31, 16),
    ROW(LoadScalarValueDVAL, true, "62 A1 FD 40 57 C0 48 B8 00 00 00 80 00 00 00 00 62 E1 FF 08 10 04 30", 16, P28),
    // adjoint store: lane sum through registers 0 and 1, then the VEX store of xmm1
    ROW(SaveScalarValueDVAL, false, "C5 D5 7C C5 C4 E3 7D 19 C1 01 C5 FB 58 C9 C5 FB 11 4E 10", 5, 2),
    ROW(SaveScalarValueDVAL, true,
        "62 F3 55 48 23 C5 EE 62 F1 FD 48 58 C5 62 F3 FD 48 01 C8 4E 62 F1 FD 48 58 C9 62 F3 FD 48 01 C1 B1 "
        "62 F1 F5 48 58 C8 C5 FB 11 4E 10",
        5, 2),
    ROW(SaveScalarValueDVAL, false, "C4 C1 3D 7C C0 C4 E3 7D 19 C1 01 C5 FB 58 C9 C5 FB 11 0E", 8, 0),
    ROW(SaveScalarValueDVAL, false,
        "C5 E5 7C C3 C4 E3 7D 19 C1 01 C5 FB 58 C9 48 B8 00 00 00 80 00 00 00 00 C5 FB 11 0C 30", 3, P28),
    ROW(SaveScalarValueDVAL, true,
        "62 D3 1D 48 23 C4 EE 62 D1 FD 48 58 C4 62 F3 FD 48 01 C8 4E 62 F1 FD 48 58 C9 62 F3 FD 48 01 C1 B1 "
        "62 F1 F5 48 58 C8 C5 FB 11 4E 78",
        12, 15),
    ROW(SaveScalarValueDVAL, true,
        "62 B3 5D 40 23 C4 EE 62 B1 FD 48 58 C4 62 F3 FD 48 01 C8 4E 62 F1 FD 48 58 C9 62 F3 FD 48 01 C1 B1 "
        "62 F1 F5 48 58 C8 C5 FB 11 8E 80 00 00 00",
        20, 16),
    ROW(SaveScalarValueDVAL, true,
        "62 93 1D 40 23 C4 EE 62 91 FD 48 58 C4 62 F3 FD 48 01 C8 4E 62 F1 FD 48 58 C9 62 F3 FD 48 01 C1 B1 "
        "62 F1 F5 48 58 C8 48 B8 00 00 00 80 00 00 00 00 C5 FB 11 0C 30",
        28, P28),
};

// Arguments are register, stride and offset. In indexedExpect the address is base + 8 * (r14 *
// stride) + 8 * off, so the entry reached is r14 * stride + off. Rows pair the imm8/imm32 stride
// edges with the offset classes, including the signed edges -16/-17 and -128/-129.
const Golden kIndexed[] = {
    // value load and store through the loop index
    ROW(LoadScalarValueVALIndex, false, "4D 6B FE 01 C4 A2 7D 19 5C FF 28", 3, 1, 5),
    ROW(LoadScalarValueVALIndex, true, "4D 6B FE 01 62 B2 FD 48 19 5C FF 05", 3, 1, 5),
    ROW(LoadScalarValueVALIndex, false, "4D 69 FE 80 00 00 00 C4 22 7D 19 A4 FF 78 FF FF FF", 12, 128, -17),
    ROW(LoadScalarValueVALIndex, true,
        "4D 69 FE 80 00 00 00 48 B8 FF FF FF 7F FF FF FF FF 49 01 C7 62 32 FD 48 19 24 FF", 12, 128, -(P31 + 1)),
    ROW2(SaveScalarValueVALIndex, "4D 6B FE 01 48 C7 C0 00 00 00 10 49 01 C7 C4 A1 7B 11 1C FF", 3, 1, P28),
    ROW(SaveScalarValueVALIndex, true, "4D 69 FE 7F FF FF FF 62 A1 FF 08 11 A4 FF 00 04 00 00", 20, -129, 128),
    // index product: imm8 to +-127/-128, else imm32
    ROW(LoadScalarValueVALIndex, false, "4D 6B FE 7F C4 A2 7D 19 1C FF", 3, 127, 0),
    ROW(LoadScalarValueVALIndex, false, "4D 69 FE 80 00 00 00 C4 A2 7D 19 1C FF", 3, 128, 0),
    ROW(LoadScalarValueVALIndex, false, "4D 6B FE 80 C4 A2 7D 19 1C FF", 3, -128, 0),
    ROW(LoadScalarValueVALIndex, false, "4D 69 FE 7F FF FF FF C4 A2 7D 19 1C FF", 3, -129, 0),
    ROW(LoadScalarValueVALIndex, false, "4D 69 FE FF FF FF 00 C4 A2 7D 19 1C FF", 3, P24 - 1, 0),
    ROW(LoadScalarValueVALIndex, false, "4D 69 FE 00 00 00 FF C4 A2 7D 19 1C FF", 3, -P24, 0),
    ROW(LoadScalarValueVALIndex, false, "4D 6B FE 00 C4 A2 7D 19 1C FF", 3, 0, 0),
    // offsets at the class edges, VEX and EVEX
    ROW(LoadScalarValueVALIndex, false, "4D 6B FE 01 C4 A2 7D 19 5C FF 78", 3, 1, 15),
    ROW(LoadScalarValueVALIndex, false, "4D 6B FE 01 C4 A2 7D 19 9C FF 80 00 00 00", 3, 1, 16),
    ROW(LoadScalarValueVALIndex, false, "4D 6B FE 01 C4 A2 7D 19 5C FF 80", 3, 1, -16),
    ROW(LoadScalarValueVALIndex, false, "4D 6B FE 01 C4 A2 7D 19 9C FF 78 FF FF FF", 3, 1, -17),
    ROW(LoadScalarValueVALIndex, true, "4D 6B FE 01 62 B2 FD 48 19 5C FF 7F", 3, 1, 127),
    ROW(LoadScalarValueVALIndex, true, "4D 6B FE 01 62 B2 FD 48 19 9C FF 00 04 00 00", 3, 1, 128),
    ROW(LoadScalarValueVALIndex, true, "4D 6B FE 01 62 B2 FD 48 19 5C FF 80", 3, 1, -128),
    ROW(LoadScalarValueVALIndex, true, "4D 6B FE 01 62 B2 FD 48 19 9C FF F8 FB FF FF", 3, 1, -129),
    ROW(LoadScalarValueVALIndex, false, "4D 6B FE 01 C4 A2 7D 19 9C FF F8 FF FF 7F", 3, 1, P28 - 1),
    ROW(LoadScalarValueVALIndex, false, "4D 6B FE 01 48 C7 C0 00 00 00 10 49 01 C7 C4 A2 7D 19 1C FF", 3, 1, P28),
    ROW(LoadScalarValueVALIndex, false, "4D 6B FE 01 C4 A2 7D 19 9C FF 08 00 00 80", 3, 1, -(P28 - 1)),
    ROW(LoadScalarValueVALIndex, false, "4D 6B FE 01 48 C7 C0 00 00 00 F0 49 01 C7 C4 A2 7D 19 1C FF", 3, 1, -P28),
    ROW(LoadScalarValueVALIndex, false, "4D 6B FE 01 48 C7 C0 FF FF FF 7F 49 01 C7 C4 A2 7D 19 1C FF", 3, 1, P31 - 1),
    ROW(LoadScalarValueVALIndex, false,
        "4D 6B FE 01 48 B8 00 00 00 80 00 00 00 00 49 01 C7 C4 A2 7D 19 1C FF", 3, 1, P31),
    ROW(LoadScalarValueVALIndex, false, "4D 6B FE 01 48 C7 C0 00 00 00 80 49 01 C7 C4 A2 7D 19 1C FF", 3, 1, -P31),
    ROW(LoadScalarValueVALIndex, false,
        "4D 6B FE 01 48 B8 FF FF FF 7F FF FF FF FF 49 01 C7 C4 A2 7D 19 1C FF", 3, 1, -(P31 + 1)),
    ROW(LoadScalarValueVALIndex, false,
        "4D 6B FE 01 48 B8 FF FF FF FF FF FF FF 00 49 01 C7 C4 A2 7D 19 1C FF", 3, 1, P56 - 1),
    // register edges
    ROW(LoadScalarValueVALIndex, false, "4D 6B FE 01 C4 22 7D 19 3C FF", 15, 1, 0),
    ROW(SaveScalarValueVALIndex, false, "4D 6B FE 01 C4 21 7B 11 3C FF", 15, 1, 0),
    ROW(LoadScalarValueVALIndex, true, "4D 6B FE 01 62 22 FD 48 19 3C FF", 31, 1, 0),
    ROW(SaveScalarValueVALIndex, true, "4D 6B FE 01 62 21 FF 08 11 3C FF", 31, 1, 0),
    ROW(SaveScalarValueVALIndex, true, "4D 6B FE 01 C4 21 7B 11 3C FF", 15, 1, 0),
    ROW(SaveScalarValueVALIndex, true, "4D 6B FE 01 62 A1 FF 08 11 04 FF", 16, 1, 0),
    ROW(LoadScalarValueVALIndex, true, "4D 6B FE 01 62 A2 FD 48 19 04 FF", 16, 1, 0),
    ROW(LoadScalarValueVALIndex, true, "4D 6B FE 01 62 32 FD 48 19 04 FF", 8, 1, 0),
    ROW(LoadScalarValueVALIndex, true, "4D 6B FE 01 62 B2 FD 48 19 1C FF", 3, 1, 0),

    // adjoint load through the loop index
    ROW(LoadScalarValueDVALIndex, false, "4D 6B FE 01 C5 E5 57 DB C4 A1 7B 10 5C FE 28", 3, 1, 5),
    ROW(LoadScalarValueDVALIndex, true, "4D 6B FE 01 62 F1 E5 48 57 DB C4 A1 7B 10 5C FE 28", 3, 1, 5),
    ROW(LoadScalarValueDVALIndex, true, "4D 6B FE 01 62 A1 DD 40 57 E4 62 A1 FF 08 10 64 FE 05", 20, 1, 5),
    ROW(LoadScalarValueDVALIndex, false, "4D 69 FE 80 00 00 00 C4 41 1D 57 E4 C4 21 7B 10 A4 FE 78 FF FF FF", 12,
        128, -17),
    ROW(LoadScalarValueDVALIndex, false,
        "4D 6B FE 01 48 C7 C0 00 00 00 10 49 01 C7 C5 E5 57 DB C4 A1 7B 10 1C FE", 3, 1, P28),
    ROW(LoadScalarValueDVALIndex, false,
        "4D 6B FE 7F 48 B8 FF FF FF 7F FF FF FF FF 49 01 C7 C4 41 3D 57 C0 C4 21 7B 10 04 FE", 8, 127, -(P31 + 1)),
    ROW(LoadScalarValueDVALIndex, true, "4D 69 FE 7F FF FF FF 62 A1 DD 40 57 E4 62 A1 FF 08 10 A4 FE 00 04 00 00", 20,
        -129, 128),
    ROW(LoadScalarValueDVALIndex, true,
        "4D 69 FE FF FF FF 00 48 B8 FF FF FF FF FF FF FF 00 49 01 C7 62 01 85 40 57 FF 62 21 FF 08 10 3C FE", 31,
        P24 - 1, P56 - 1),
    ROW(LoadScalarValueDVALIndex, false, "4D 6B FE 00 C5 FD 57 C0 C4 A1 7B 10 04 FE", 0, 0, 0),
    ROW(LoadScalarValueDVALIndex, true, "4D 6B FE 00 62 F1 FD 48 57 C0 C4 A1 7B 10 04 FE", 0, 0, 0),
    ROW(LoadScalarValueDVALIndex, true, "4D 6B FE 80 62 51 85 48 57 FF C4 21 7B 10 3C FE", 15, -128, 0),
    ROW(LoadScalarValueDVALIndex, true, "4D 6B FE 01 62 F1 E5 48 57 DB C4 A1 7B 10 9C FE 80 00 00 00", 3, 1, 16),
    ROW(LoadScalarValueDVALIndex, true, "4D 6B FE FF 62 A1 FD 40 57 C0 62 A1 FF 08 10 44 FE 80", 16, -1, -128),
    ROW(LoadScalarValueDVALIndex, true, "4D 6B FE FF 62 A1 FD 40 57 C0 62 A1 FF 08 10 84 FE F8 FB FF FF", 16, -1,
        -129),
    ROW(LoadScalarValueDVALIndex, false, "4D 6B FE FE C4 41 35 57 C9 C4 21 7B 10 4C FE 80", 9, -2, -16),
    ROW(LoadScalarValueDVALIndex, false, "4D 6B FE FE C4 41 35 57 C9 C4 21 7B 10 8C FE 78 FF FF FF", 9, -2, -17),
    ROW(LoadScalarValueDVALIndex, false, "4D 6B FE 05 C5 C5 57 FF C4 A1 7B 10 BC FE 08 00 00 80", 7, 5, -(P28 - 1)),
    ROW(LoadScalarValueDVALIndex, false,
        "4D 6B FE 05 48 C7 C0 00 00 00 F0 49 01 C7 C5 C5 57 FF C4 A1 7B 10 3C FE", 7, 5, -P28),
    ROW(LoadScalarValueDVALIndex, true,
        "4D 69 FE 00 00 00 FF 48 B8 00 00 00 00 00 00 00 FF 49 01 C7 62 01 85 40 57 FF 62 21 FF 08 10 3C FE", 31,
        -P24, -P56),

    // adjoint store through the loop index: the add through rax stands right before the store
    ROW(SaveScalarValueDVALIndex, false,
        "4D 6B FE 01 C5 E5 7C C3 C4 E3 7D 19 C1 01 C5 FB 58 C9 C4 A1 7B 11 4C FE 28", 3, 1, 5),
    ROW(SaveScalarValueDVALIndex, false,
        "4D 6B FE 00 C4 C1 35 7C C1 C4 E3 7D 19 C1 01 C5 FB 58 C9 C4 A1 7B 11 0C FE", 9, 0, 0),
    ROW(SaveScalarValueDVALIndex, false,
        "4D 69 FE 80 00 00 00 C4 C1 1D 7C C4 C4 E3 7D 19 C1 01 C5 FB 58 C9 C4 A1 7B 11 8C FE 78 FF FF FF", 12, 128,
        -17),
    ROW(SaveScalarValueDVALIndex, true,
        "4D 6B FE 02 62 F3 65 48 23 C3 EE 62 F1 FD 48 58 C3 62 F3 FD 48 01 C8 4E 62 F1 FD 48 58 C9 62 F3 FD 48 01 "
        "C1 B1 62 F1 F5 48 58 C8 C4 A1 7B 11 4C FE 80",
        3, 2, -16),
    ROW(SaveScalarValueDVALIndex, true,
        "4D 6B FE FF 62 B3 5D 40 23 C4 EE 62 B1 FD 48 58 C4 62 F3 FD 48 01 C8 4E 62 F1 FD 48 58 C9 62 F3 FD 48 01 "
        "C1 B1 62 F1 F5 48 58 C8 48 B8 00 00 00 80 00 00 00 00 49 01 C7 C4 A1 7B 11 0C FE",
        20, -1, P31),
    ROW(SaveScalarValueDVALIndex, true,
        "4D 69 FE 38 FF FF FF 62 F3 55 48 23 C5 EE 62 F1 FD 48 58 C5 62 F3 FD 48 01 C8 4E 62 F1 FD 48 58 C9 62 F3 "
        "FD 48 01 C1 B1 62 F1 F5 48 58 C8 48 C7 C0 00 00 00 10 49 01 C7 C4 A1 7B 11 0C FE",
        5, -200, P28),
    // the store is VEX in both widths: off 127 takes disp32, never an EVEX disp8
    ROW(SaveScalarValueDVALIndex, true,
        "4D 6B FE 01 62 F3 65 48 23 C3 EE 62 F1 FD 48 58 C3 62 F3 FD 48 01 C8 4E 62 F1 FD 48 58 C9 62 F3 FD 48 01 "
        "C1 B1 62 F1 F5 48 58 C8 C4 A1 7B 11 8C FE F8 03 00 00",
        3, 1, 127),
    ROW(SaveScalarValueDVALIndex, false,
        "4D 6B FE 01 C5 E5 7C C3 C4 E3 7D 19 C1 01 C5 FB 58 C9 C4 A1 7B 11 8C FE 78 FF FF FF", 3, 1, -17),
};

}  // namespace

// Compares hex text, not raw bytes, so a failure prints both sequences readably. A row whose
// expected text is "" asserts an empty emission.
TEST(ScalarTransfers, GoldenBytesBothDirections) {
    for (const Golden& g : kDirect) EXPECT_EQ(toHex(g.emit()), toHex(hex(g.bytes))) << g.what;
    for (const Golden& g : kIndexed) EXPECT_EQ(toHex(g.emit()), toHex(hex(g.bytes))) << g.what;
}

// Each operand is probed just past its accepted range: registers one past the bank (16 for AVX2,
// 32 for AVX-512), and entries and offsets one past what the golden rows accept.
TEST(ScalarTransfers, OutOfRangeOperandsWriteNothing) {
    // Direct: registers above the bank, entries of 2^56 and beyond.
    EXPECT_TRUE((writesNothing<LoadScalarValueVAL, false>(16, 0)));
    EXPECT_TRUE((writesNothing<SaveScalarValueVAL, false>(16, 0)));
    EXPECT_TRUE((writesNothing<LoadScalarValueDVAL, false>(16, 0)));
    EXPECT_TRUE((writesNothing<SaveScalarValueDVAL, false>(16, 0)));
    EXPECT_TRUE((writesNothing<LoadScalarValueVAL, true>(32, 0)));
    EXPECT_TRUE((writesNothing<SaveScalarValueVAL, true>(32, 0)));
    EXPECT_TRUE((writesNothing<LoadScalarValueDVAL, true>(32, 0)));
    EXPECT_TRUE((writesNothing<SaveScalarValueDVAL, true>(32, 0)));
    // The same family one register lower must still emit, so the rejection starts exactly at 32
    // and not earlier.
    EXPECT_FALSE((writesNothing<SaveScalarValueDVAL, true>(31, 0)));
    // Entry 2^56 is rejected here, while P56 - 1 is accepted by the golden rows, which pins the
    // upper limit to a single value.
    EXPECT_TRUE((writesNothing<LoadScalarValueVAL, false>(3, P56)));
    EXPECT_TRUE((writesNothing<SaveScalarValueVAL, true>(3, P56)));
    EXPECT_TRUE((writesNothing<LoadScalarValueDVAL, false>(3, P56)));
    EXPECT_TRUE((writesNothing<SaveScalarValueDVAL, true>(3, P56)));
    // The largest int64 entry is rejected as well, not only the first value past the limit.
    EXPECT_TRUE((writesNothing<SaveScalarValueDVAL, false>(3, INT64_MAX)));
    // Indexed: register, stride 2^24 and offset 2^56; and below the operand fields.
    EXPECT_TRUE((writesNothing<LoadScalarValueVALIndex, false>(16, 1, 0)));
    EXPECT_TRUE((writesNothing<SaveScalarValueVALIndex, true>(32, 1, 0)));
    EXPECT_TRUE((writesNothing<LoadScalarValueDVALIndex, false>(16, 1, 0)));
    EXPECT_TRUE((writesNothing<SaveScalarValueDVALIndex, true>(32, 1, 0)));
    // Stride 2^24 is one past the P24 - 1 that kIndexed accepts.
    EXPECT_TRUE((writesNothing<LoadScalarValueVALIndex, true>(3, P24, 0)));
    EXPECT_TRUE((writesNothing<SaveScalarValueVALIndex, false>(3, P24, 0)));
    EXPECT_TRUE((writesNothing<LoadScalarValueDVALIndex, true>(3, P24, 0)));
    EXPECT_TRUE((writesNothing<SaveScalarValueDVALIndex, false>(3, P24, 0)));
    EXPECT_TRUE((writesNothing<LoadScalarValueVALIndex, false>(3, 1, P56)));
    EXPECT_TRUE((writesNothing<SaveScalarValueVALIndex, true>(3, 1, P56)));
    EXPECT_TRUE((writesNothing<LoadScalarValueDVALIndex, false>(3, 1, P56)));
    EXPECT_TRUE((writesNothing<SaveScalarValueDVALIndex, true>(3, 1, P56)));
    // Stride -2^24 - 1 is one below the -P24 that the grid and the last adjoint-load row accept.
    EXPECT_TRUE((writesNothing<LoadScalarValueVALIndex, false>(3, -P24 - 1, 0)));
    EXPECT_TRUE((writesNothing<SaveScalarValueDVALIndex, true>(3, INT64_MIN, 0)));
    // Offset -2^56 - 1 is one below the -P56 accepted by the last indexed adjoint-load golden row.
    EXPECT_TRUE((writesNothing<LoadScalarValueDVALIndex, false>(3, 1, -P56 - 1)));
    // A negative register is refused too, in both families.
    EXPECT_TRUE((writesNothing<SaveScalarValueVALIndex, true>(-1, 1, 0)));
    EXPECT_TRUE((writesNothing<LoadScalarValueVAL, true>(-1, 0)));
}

// ---------------------------------------------------------------------------------------
// Decoding grids: every emission decodes to the intended instructions and has the length
// of its displacement class.
// ---------------------------------------------------------------------------------------

namespace {

// Each encoding boundary has registers on both sides: 7/8 and 15/16 switch the length rows in the
// expect functions, and 31 is the top of the AVX-512 bank.
const int kRegs[] = {0, 3, 7, 8, 12, 15, 16, 20, 27, 31};

// Casts to unsigned so negative values print as 64-bit two's complement. A stride of -1 prints as
// 0xffffffffffffffff, which is the form the imul text is expected in.
std::string hex64(int64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
    return b;
}

// Zero gives a bare [base]. Otherwise the disassembler's sign-and-magnitude form is used: a byte
// offset of -136 becomes "-0x88".
std::string disp(int64_t d) {
    if (d == 0) return "";
    return (d < 0 ? "-" : "+") + hex64(d < 0 ? -d : d);
}

// AVX-512 rows name zmm registers and AVX2 rows ymm. Scalar stores and adjoint loads always name
// the xmm form.
std::string vreg(bool avx512, int r) { return (avx512 ? "zmm" : "ymm") + std::to_string(r); }
std::string xreg(int r) { return "xmm" + std::to_string(r); }

// Expected text of the lane sum that comes before each adjoint store. Items are separated by '|'
// and a trailing '|' leaves room for the store text. Vector registers 0 and 1 are written as
// scratch and the result ends in xmm1. The text assumes r is neither 0 nor 1, and the grids skip
// those registers.
std::string laneSumText(bool avx512, int r) {
    if (!avx512)
        return "vhaddpd ymm0," + vreg(false, r) + "," + vreg(false, r) +
               "|vextractf128 xmm1,ymm0,0x1|vaddsd xmm1,xmm0,xmm1|";
    return "vshuff32x4 zmm0," + vreg(true, r) + "," + vreg(true, r) + ",0xee|vaddpd zmm0,zmm0," + vreg(true, r) +
           "|vpermpd zmm1,zmm0,0x4e|vaddpd zmm1,zmm0,zmm1|vpermpd zmm0,zmm1,0xb1|vaddpd zmm1,zmm1,zmm0|";
}

// Displacement class 0 none, 1 disp8, 2 disp32, 3 through rax; `evex` selects the disp8 range.
int directClass(int64_t j, bool evex) {
    // Entry 0 needs no displacement byte.
    if (j == 0) return 0;
    // Under VEX the disp8 carries bytes, so j stays within 15 (8 * 15 = 120; 16 would give 128).
    // Under EVEX it carries whole doubles, up to 127. For example j = 16 is class 2 without EVEX
    // and class 1 with it.
    if (j <= (evex ? 127 : 15)) return 1;
    // Below P28, the byte offset 8 * j still fits a signed disp32. From P28 on, the offset goes
    // through rax as class 3, as in the "[rax+rdi*1]" form.
    if (j < P28) return 2;
    return 3;
}

// Offsets here are signed, so every class has a lower edge as well. Under VEX, disp8 spans
// -16..15; under EVEX, -128..127. Disp32 holds strictly between -P28 and P28. Class 3 adds an
// imm32 to r15 for [-P31, P31); anything else takes a 64-bit immediate. For example, -(P28 - 1) is
// class 2, -P28 is class 3, -P31 is class 3 and P31 is class 4.
int indexedClass(int64_t off, bool evex) {
    if (off == 0) return 0;
    if (off >= (evex ? -128 : -16) && off <= (evex ? 127 : 15)) return 1;
    if (off > -P28 && off < P28) return 2;
    if (off >= -P31 && off < P31) return 3;
    return 4;
}

// The grids loop over these as ints from LoadVal to SaveAdj, so the enumerators must stay
// contiguous and in this order.
enum Fam { LoadVal, SaveVal, LoadAdj, SaveAdj };

// Intended text and length of a direct transfer (lengths from the class tables).
std::pair<std::string, std::size_t> directExpect(Fam f, bool avx512, int r, int64_t j) {
    // Whether the memory access uses the EVEX disp8 rule. Value loads do under AVX-512. Value
    // stores and adjoint loads do only for registers 16 and up. Adjoint stores never do, since
    // their memory access always stores xmm1.
    const bool evexAccess = (f == LoadVal && avx512) || ((f == SaveVal || f == LoadAdj) && r >= 16);
    const int c = directClass(j, evexAccess);
    // Values are addressed through rdi and adjoints through rsi.
    const std::string base = (f == LoadVal || f == SaveVal) ? "rdi" : "rsi";
    // Only class 3 loads the byte offset into rax first and then addresses [rax+base*1]. The other
    // classes fold 8 * j into the displacement.
    const std::string mov = c == 3 ? "movabs rax," + hex64(8 * j) + "|" : "";
    const std::string addr = c == 3 ? "[rax+" + base + "*1]" : "[" + base + disp(8 * j) + "]";
    // Rows are chosen per family and encoding by the switch below, and columns by displacement
    // class 0 to 3.
    static const std::size_t kLen[][4] = {
        {5, 6, 9, 16},   {6, 7, 10, 17},  // value load AVX2, AVX-512
        {4, 5, 8, 15},   {6, 7, 10, 17},  // value store VEX, EVEX
        {8, 9, 12, 19},  {9, 10, 13, 20}, {10, 11, 14, 21}, {12, 13, 16, 23},  // adjoint load
        {18, 19, 22, 29}, {19, 20, 23, 30}, {43, 44, 47, 54},                  // adjoint store
    };
    switch (f) {
        case LoadVal:
            // Row 0 for AVX2 and row 1 for AVX-512, whatever the register.
            return {mov + "vbroadcastsd " + vreg(avx512, r) + ",QWORD PTR " + addr, kLen[avx512][c]};
        case SaveVal:
            // The row depends only on the register, not on the width: rows 2 and 3 split at
            // register 16, so a register below 16 uses the same length in AVX-512 code.
            return {mov + "vmovsd QWORD PTR " + addr + "," + xreg(r), kLen[2 + (r >= 16)][c]};
        case LoadAdj:
            // Rows 4 to 7 cover AVX2 below 8, AVX2 from 8, AVX-512 below 16 and AVX-512 from 16.
            // For example, AVX-512, register 20 and entry 3 (class 1) look up kLen[7][1], 13
            // bytes.
            return {"vxorpd " + vreg(avx512, r) + "," + vreg(avx512, r) + "," + vreg(avx512, r) + "|" + mov +
                        "vmovsd " + xreg(r) + ",QWORD PTR " + addr,
                    kLen[avx512 ? (r >= 16 ? 7 : 6) : (r >= 8 ? 5 : 4)][c]};
        // The rax move, if any, comes after the lane sum. Rows 8 and 9 split AVX2 at register 8,
        // and row 10 covers every AVX-512 register.
        case SaveAdj:
            return {laneSumText(avx512, r) + mov + "vmovsd QWORD PTR " + addr + ",xmm1",
                    kLen[avx512 ? 10 : (r >= 8 ? 9 : 8)][c]};
    }
    // Reached only by a Fam value outside the four enumerators.
    return {};
}

// Every indexed form starts with r15 = r14 * stride, and the address scales r15 by 8 on top of
// base.
std::pair<std::string, std::size_t> indexedExpect(Fam f, bool avx512, int r, int64_t stride, int64_t off) {
    const bool evexAccess = (f == LoadVal && avx512) || ((f == SaveVal || f == LoadAdj) && r >= 16);
    const int c = indexedClass(off, evexAccess);
    const std::string base = (f == LoadVal || f == SaveVal) ? "rdi" : "rsi";
    // The multiply is expected even for stride 0 or 1.
    const std::string imul = "imul r15,r14," + hex64(stride) + "|";
    // In classes 3 and 4 the offset is added to r15 through rax and the address carries no
    // displacement. The move is an imm32 "mov" for class 3 and "movabs" for class 4. The raw
    // offset is added, not 8 * off, because r15 is scaled by 8 afterwards.
    const std::string add = c < 3 ? "" : (c == 3 ? "mov rax," : "movabs rax,") + hex64(off) + "|add r15,rax|";
    // Classes 0 to 2 fold 8 * off into the displacement after r15*8.
    const std::string addr = "[" + base + "+r15*8" + (c < 3 ? disp(8 * off) : "") + "]";
    // Five columns, one per indexed class, selected together with the row by the switch below.
    static const std::size_t kLen[][5] = {
        {10, 11, 14, 20, 23}, {11, 12, 15, 21, 24},                        // value transfers VEX, EVEX
        {14, 15, 18, 24, 27}, {15, 16, 19, 25, 28}, {16, 17, 20, 26, 29}, {17, 18, 21, 27, 30},  // adjoint load
        {24, 25, 28, 34, 37}, {25, 26, 29, 35, 38}, {49, 50, 53, 59, 62},  // adjoint store
    };
    // A stride outside -128..127 needs the imm32 form of the multiply, which is 3 bytes longer.
    // For example, 127 adds 0, while 128 and -129 add 3.
    const std::size_t wide = (stride >= -128 && stride <= 127) ? 0 : 3;
    switch (f) {
        case LoadVal:
            // Rows 0 and 1 split value loads by width.
            return {imul + add + "vbroadcastsd " + vreg(avx512, r) + ",QWORD PTR " + addr, kLen[avx512][c] + wide};
        case SaveVal:
            // Value stores pick row 0 or 1 by register alone, the same VEX/EVEX split as the
            // direct stores.
            return {imul + add + "vmovsd QWORD PTR " + addr + "," + xreg(r), kLen[r >= 16][c] + wide};
        case LoadAdj:
            // Rows 2 to 5 follow the same four-way register split as the direct adjoint loads.
            // Here the clearing comes after the index arithmetic.
            return {imul + add + "vxorpd " + vreg(avx512, r) + "," + vreg(avx512, r) + "," + vreg(avx512, r) +
                        "|vmovsd " + xreg(r) + ",QWORD PTR " + addr,
                    kLen[avx512 ? (r >= 16 ? 5 : 4) : (r >= 8 ? 3 : 2)][c] + wide};
        case SaveAdj:
            // The multiply comes before the lane sum and any offset add comes after it. Rows 6 to
            // 8 follow the direct adjoint store's split.
            return {imul + laneSumText(avx512, r) + add + "vmovsd QWORD PTR " + addr + ",xmm1",
                    kLen[avx512 ? 8 : (r >= 8 ? 7 : 6)][c] + wide};
    }
    return {};
}

// Maps the runtime family onto the template instance. The width is a template parameter, so
// callers choose between the two instantiations with a conditional.
template <bool Avx512>
Bytes emitDirect(Fam f, int r, int64_t j) {
    switch (f) {
        case LoadVal: return emitBoth<LoadScalarValueVAL, Avx512>(r, j);
        case SaveVal: return emitBoth<SaveScalarValueVAL, Avx512>(r, j);
        case LoadAdj: return emitBoth<LoadScalarValueDVAL, Avx512>(r, j);
        case SaveAdj: return emitBoth<SaveScalarValueDVAL, Avx512>(r, j);
    }
    return {};
}

// Indexed counterpart of emitDirect, with the same family mapping.
template <bool Avx512>
Bytes emitIndexed(Fam f, int r, int64_t stride, int64_t off) {
    switch (f) {
        case LoadVal: return emitBoth<LoadScalarValueVALIndex, Avx512>(r, stride, off);
        case SaveVal: return emitBoth<SaveScalarValueVALIndex, Avx512>(r, stride, off);
        case LoadAdj: return emitBoth<LoadScalarValueDVALIndex, Avx512>(r, stride, off);
        case SaveAdj: return emitBoth<SaveScalarValueDVALIndex, Avx512>(r, stride, off);
    }
    return {};
}

// One grid point: emitted bytes, expected '|'-joined text and length, and a label for failures.
struct Case {
    Bytes bytes;
    std::string text;
    std::size_t length;
    std::string what;
};

// Disassembles every case in one batched call and joins each case's lines with '|' in the form the
// expect functions build. Length is checked apart from text, because the printed address looks the
// same whichever displacement width encodes it.
void checkDecoded(const std::vector<Case>& cases) {
    std::vector<Bytes> items;
    for (const Case& c : cases) items.push_back(c.bytes);
    const auto got = disassembleMany(items);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string text;
        for (const auto& l : got[i]) text += (text.empty() ? "" : "|") + l;
        EXPECT_EQ(text, cases[i].text) << cases[i].what << ": " << toHex(cases[i].bytes);
        EXPECT_EQ(cases[i].bytes.size(), cases[i].length) << cases[i].what << ": " << toHex(cases[i].bytes);
    }
}

}  // namespace

// Entries cover both sides of each direct class edge, plus P31 and P56 - 1 inside class 3.
TEST(ScalarTransfers, DirectFormsDecodeOverRegistersAndClasses) {
    const int64_t entries[] = {0, 1, 15, 16, 127, 128, P28 - 1, P28, P31, P56 - 1};
    std::vector<Case> cases;
    for (int avx512 = 0; avx512 < 2; ++avx512)
        for (int f = LoadVal; f <= SaveAdj; ++f)
            for (int r : kRegs) {
                // Skips registers outside the bank. It also skips adjoint stores from registers 0
                // and 1, whose expected lane-sum text assumes the source is not one of its scratch
                // registers.
                if (r > (avx512 ? 31 : 15) || (f == SaveAdj && r < 2)) continue;
                for (int64_t j : entries) {
                    auto [text, len] = directExpect(Fam(f), avx512, r, j);
                    Bytes b = avx512 ? emitDirect<true>(Fam(f), r, j) : emitDirect<false>(Fam(f), r, j);
                    cases.push_back({b, text, len, "family " + std::to_string(f) + " reg " + std::to_string(r) +
                                                       " entry " + std::to_string(j) + (avx512 ? " AVX-512" : " AVX2")});
                }
            }
    checkDecoded(cases);
}

// A full cross product of strides and offsets would be large. Instead, each offset is paired with
// the next stride from a rotating list.
TEST(ScalarTransfers, IndexedFormsDecodeOverRegistersStridesAndOffsets) {
    const int64_t strides[] = {0, 1, 127, 128, -1, -128, -129, P24 - 1, -P24, 3};
    const int64_t offs[] = {0,       1,      15,         16,  -16,  -17,        127,       128,     -128, -129,
                            P28 - 1, P28,    -(P28 - 1), -P28, P31 - 1, P31, -P31, -(P31 + 1), P56 - 1, -P56};
    std::vector<Case> cases;
    std::size_t k = 0;
    for (int avx512 = 0; avx512 < 2; ++avx512)
        for (int f = LoadVal; f <= SaveAdj; ++f)
            for (int r : kRegs) {
                if (r > (avx512 ? 31 : 15) || (f == SaveAdj && r < 2)) continue;
                for (int64_t off : offs) {
                    // k keeps counting across families, registers and widths, so each pass over
                    // offsets starts at a different stride and the pairings differ between
                    // registers.
                    const int64_t stride = strides[k++ % std::size(strides)];
                    auto [text, len] = indexedExpect(Fam(f), avx512, r, stride, off);
                    Bytes b = avx512 ? emitIndexed<true>(Fam(f), r, stride, off)
                                     : emitIndexed<false>(Fam(f), r, stride, off);
                    cases.push_back({b, text, len,
                                     "family " + std::to_string(f) + " reg " + std::to_string(r) + " stride " +
                                         std::to_string(stride) + " off " + std::to_string(off) +
                                         (avx512 ? " AVX-512" : " AVX2")});
                }
            }
    checkDecoded(cases);
}

// ---------------------------------------------------------------------------------------
// Kernels on guarded arrays
// ---------------------------------------------------------------------------------------

namespace {

// Entry contents that are distinct everywhere, so a wrong element shows.
double valueAt(std::size_t i) { return 1000.0 + 0.25 * double(i); }
// Values are positive from 1000 and adjoints negative from -3, so an entry taken from the wrong
// array or index cannot match. The 0.25 and 0.5 steps are exact in binary, which keeps EXPECT_EQ
// exact.
double adjointAt(std::size_t i) { return -3.0 - 0.5 * double(i); }

// add base, delta (through rax): lets a test reach entries beyond 2^28 of a small array.
Bytes shiftBase(Gp base, int64_t delta) {
    // Also overwrites rax. Callers apply the opposite delta afterwards to put the base back.
    Seq<16> s;
    movabs(s, rax, uint64_t(delta));
    gpRR(s, 0x01, rax, base);
    return Bytes(s.b, s.b + s.n);
}

// The lane sum in the grouping of the adjoint store.
template <bool Avx512>
double laneSum(const double* x) {
    // Lanes four apart are paired first, then two apart, then adjacent. Lane order therefore
    // changes rounded results, which is what the grouping test relies on.
    if constexpr (Avx512) return ((x[0] + x[4]) + (x[2] + x[6])) + ((x[1] + x[5]) + (x[3] + x[7]));
    else return (x[0] + x[1]) + (x[2] + x[3]);
}

// Distinct, uneven lane values, so a dropped or misplaced lane changes both a lane check and the
// lane sum.
const double kLanes[8] = {0.3, -1.7, 2.5, 1e-3, 7.0, -0.125, 64.0, -9.5};

// Value and adjoint arrays of 64 vector slots with distinct entries; vectors go in and
// come out through the stack area, so every value and adjoint entry that a transfer must
// not write can be checked.
template <bool Avx512>
struct ScalarRig {
    // Doubles per vector for the chosen width; every array is sized in these.
    static constexpr int L = Width<Avx512>::lanes;
    // 64 vector slots' worth of entries in each of the value and adjoint arrays.
    static constexpr std::size_t kEntries = 64 * L;
    KernelArrays a;

    // Every value and adjoint entry starts at its distinct pattern, which expectUntouchedExcept
    // compares against later.
    explicit ScalarRig(std::size_t stackSlots = 8) : a(kEntries, kEntries, 8, stackSlots * L) {
        for (std::size_t i = 0; i < kEntries; ++i) a.values[i] = valueAt(i), a.adjoints[i] = adjointAt(i);
    }
    // The listed indices are the entries a test has checked itself. Every other entry in both
    // arrays must still hold its starting contents, so a transfer that writes beyond its entry
    // fails here.
    void expectUntouchedExcept(std::initializer_list<std::size_t> values, std::initializer_list<std::size_t> adjoints) {
        for (std::size_t i = 0; i < kEntries; ++i) {
            if (std::find(values.begin(), values.end(), i) == values.end()) {
                EXPECT_EQ(a.values[i], valueAt(i)) << "value entry " << i;
            }
            if (std::find(adjoints.begin(), adjoints.end(), i) == adjoints.end()) {
                EXPECT_EQ(a.adjoints[i], adjointAt(i)) << "adjoint entry " << i;
            }
        }
    }
    // Writes one vector into the stack area lane by lane. Kernels move whole registers to and from
    // these slots.
    void setStack(std::size_t slot, const double* lanes) {
        for (int l = 0; l < L; ++l) a.stack.lane(slot, l, L) = lanes[l];
    }
    // Reads lane `lane` of stack slot `slot` after a run.
    double stack(std::size_t slot, int lane) { return a.stack.lane(slot, lane, L); }
    // Runs the bytes as a kernel of the chosen width over this rig's arrays.
    void run(const Bytes& body) { runKernel<Avx512>(body, a); }
};

template <bool Avx512>
void directKernels() {
    using Rig = ScalarRig<Avx512>;
    // Lane count, used by every per-lane check below.
    constexpr int L = Rig::L;
    const std::size_t last = Rig::kEntries - 1;  // against the guard page
    // One low register, one of 8 and up, and two EVEX-only registers for AVX-512 or the top of the
    // AVX2 bank, so every length row the emitters choose is run.
    const int regs[] = {3, 9, Avx512 ? 20 : 14, Avx512 ? 31 : 15};

    // The same class edges the golden rows test, now executed on real arrays.
    for (std::size_t j : {std::size_t(0), std::size_t(1), std::size_t(15), std::size_t(16), std::size_t(127),
                          std::size_t(128), last})
        for (int reg : regs) {
            SCOPED_TRACE("entry " + std::to_string(j) + " register " + std::to_string(reg));
            {  // value load broadcasts; adjoint load: lane 0 = the adjoint, other lanes 0
                Rig rig;
                rig.setStack(0, kLanes);
                // The register is reloaded from kLanes between the two loads. The adjoint load
                // thus starts from nonzero lanes, and the zero checks show it clears the whole
                // register and not only lane 0.
                rig.run(concat({emitBoth<LoadScalarValueVAL, Avx512>(reg, j), emitBoth<SaveValueStack, Avx512>(reg, 1),
                                emitBoth<LoadValueStack, Avx512>(reg, 0), emitBoth<LoadScalarValueDVAL, Avx512>(reg, j),
                                emitBoth<SaveValueStack, Avx512>(reg, 2)}));
                for (int l = 0; l < L; ++l) EXPECT_EQ(rig.stack(1, l), valueAt(j)) << "lane " << l;
                EXPECT_EQ(rig.stack(2, 0), adjointAt(j));
                for (int l = 1; l < L; ++l) EXPECT_EQ(rig.stack(2, l), 0.0) << "lane " << l;
                // Loads must write no array entry.
                rig.expectUntouchedExcept({}, {});
            }
            {  // value store: lane 0; adjoint store: the lane sum; the register is kept
                Rig rig;
                rig.setStack(0, kLanes);
                // The register is saved to the stack after both stores, so a store that clobbered
                // its source register shows in slot 1. Registers 0 and 1, the lane-sum scratch,
                // are not among the tested ones.
                rig.run(concat({emitBoth<LoadValueStack, Avx512>(reg, 0), emitBoth<SaveScalarValueVAL, Avx512>(reg, j),
                                emitBoth<SaveScalarValueDVAL, Avx512>(reg, j),
                                emitBoth<SaveValueStack, Avx512>(reg, 1)}));
                EXPECT_EQ(rig.a.values[j], kLanes[0]);
                EXPECT_EQ(rig.a.adjoints[j], laneSum<Avx512>(kLanes));
                for (int l = 0; l < L; ++l) EXPECT_EQ(rig.stack(1, l), kLanes[l]) << "register changed";
                // Only entry j changes in each array, so entries j - 1 and j + 1 next to the
                // written one stay as they were.
                rig.expectUntouchedExcept({j}, {j});
            }
        }
}

}  // namespace

TEST(ScalarTransfers, DirectKernelsAvx2) {
    QIVO_REQUIRE_CPU(false);
    directKernels<false>();
}

TEST(ScalarTransfers, DirectKernelsAvx512) {
    QIVO_REQUIRE_CPU(true);
    directKernels<true>();
}

template <bool Avx512>
void adjointSumGrouping() {
    using Rig = ScalarRig<Avx512>;
    // (1, 2, 3, ...) gives 10 or 36; the grouping decides sums that round: with 4 lanes
    // (1e16 + 1) + (-1e16 + 1) is 0 where a running sum gives 1 (8 lanes: 6, not 3); a
    // single nonzero lane comes back exactly.
    const double simple[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const double rounding[8] = {1e16, 1.0, -1e16, 1.0, 1e16, 1.0, -1e16, 3.0};
    const double single[8] = {0.1, 0, 0, 0, 0, 0, 0, 0};
    const double expected[3] = {Avx512 ? 36.0 : 10.0, Avx512 ? 6.0 : 0.0, 0.1};
    int k = 0;
    for (const double* x : {simple, rounding, single}) {
        Rig rig;
        rig.setStack(1, x);
        // Register 4 holds slot 1's lanes, and their lane sum is stored as adjoint 3. That adjoint
        // is then loaded into register 6, which holds only lane 0, and stored as adjoint 5, so the
        // sum of a single nonzero lane must reproduce it exactly.
        rig.run(concat({emitBoth<LoadValueStack, Avx512>(4, 1), emitBoth<SaveScalarValueDVAL, Avx512>(4, 3),
                        emitBoth<LoadScalarValueDVAL, Avx512>(6, 3), emitBoth<SaveScalarValueDVAL, Avx512>(6, 5)}));
        EXPECT_EQ(rig.a.adjoints[3], expected[k]) << "case " << k;
        // Ties the machine result to the C++ grouping as well as to the fixed numbers. For AVX-512
        // the rounding case gives ((2e16 - 2e16) + (2 + 4)) = 6.
        EXPECT_EQ(rig.a.adjoints[3], laneSum<Avx512>(x)) << "case " << k;
        EXPECT_EQ(rig.a.adjoints[5], rig.a.adjoints[3]) << "a load then a store must keep the adjoint";
        ++k;
    }
}

TEST(ScalarTransfers, AdjointStoreSumsLanesInFixedGroupingAvx2) {
    QIVO_REQUIRE_CPU(false);
    adjointSumGrouping<false>();
}

TEST(ScalarTransfers, AdjointStoreSumsLanesInFixedGroupingAvx512) {
    QIVO_REQUIRE_CPU(true);
    adjointSumGrouping<true>();
}

// Entries from 2^28 on (mov rax, 8j ; [rax + base]) reached by moving the base down first.
template <bool Avx512>
void absoluteEntryKernels() {
    using Rig = ScalarRig<Avx512>;
    constexpr int L = Rig::L;
    // j = P28 + 5 forces class 3 for every direct family. Moving both bases down by 8 * P28 bytes
    // makes entry j land on byte 8 * (P28 + 5) - 8 * P28 = 40, real entry 5, so a 64-entry array
    // is enough.
    const int64_t j = P28 + 5, shift = 8 * P28;
    const double ones[8] = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5};
    Rig rig;
    rig.setStack(1, ones);
    // Register 7 is loaded before the bases move, and the shifts are undone before the results are
    // saved. Register 7 is the store source, and registers 3 and 4 receive the loads.
    rig.run(concat({
        emitBoth<LoadValueStack, Avx512>(7, 1),
        shiftBase(rdi, -shift), shiftBase(rsi, -shift),
        emitBoth<LoadScalarValueVAL, Avx512>(3, j),       // broadcast value 5
        emitBoth<SaveScalarValueVAL, Avx512>(7, j + 1),   // value 6 = lane 0
        emitBoth<LoadScalarValueDVAL, Avx512>(4, j),      // adjoint 5 in lane 0
        emitBoth<SaveScalarValueDVAL, Avx512>(7, j + 2),  // adjoint 7 = lane sum
        shiftBase(rdi, shift), shiftBase(rsi, shift),
        emitBoth<SaveValueStack, Avx512>(3, 2), emitBoth<SaveValueStack, Avx512>(4, 3),
    }));
    // Register 3 broadcasts real value entry 5 to every lane.
    for (int l = 0; l < L; ++l) EXPECT_EQ(rig.stack(2, l), valueAt(5));
    EXPECT_EQ(rig.stack(3, 0), adjointAt(5));
    for (int l = 1; l < L; ++l) EXPECT_EQ(rig.stack(3, l), 0.0);
    // Entry j + 1 maps to real value entry 6 and receives lane 0 of `ones`.
    EXPECT_EQ(rig.a.values[6], 0.5);
    EXPECT_EQ(rig.a.adjoints[7], laneSum<Avx512>(ones));
    // Real entries 6 and 7 are the only writes. Entry 5 was only read.
    rig.expectUntouchedExcept({6}, {7});
}

TEST(ScalarTransfers, AbsoluteEntriesAvx2) {
    QIVO_REQUIRE_CPU(false);
    absoluteEntryKernels<false>();
}

TEST(ScalarTransfers, AbsoluteEntriesAvx512) {
    QIVO_REQUIRE_CPU(true);
    absoluteEntryKernels<true>();
}

namespace {

// index is loaded into the loop index register. The entry reached is stride * index + off.
struct IndexCase {
    int64_t index, stride, off;
};

// Each case addresses an entry inside the arrays, with offsets of every class: the far
// ones are brought back by a large stride * index of the other sign.
std::vector<IndexCase> indexCases(int64_t entries) {
    std::vector<IndexCase> out;
    // Takes a target entry e and derives the offset that reaches it. For example at(256, -(1 <<
    // 20), 9) gives off = 9 + 2^28, class 3, so the far offset still lands inside the arrays.
    auto at = [&](int64_t index, int64_t stride, int64_t e) { out.push_back({index, stride, e - stride * index}); };
    for (int64_t index : {0, 1, 2, 3, 7})
        for (int64_t stride : {1, 3, 5}) {
            // These four give offsets 0, 15, 16 and 128 directly, since the target is stride *
            // index plus that amount.
            at(index, stride, stride * index);                   // off 0
            at(index, stride, stride * index + 15);              // VEX disp8 edge
            at(index, stride, stride * index + 16);              // VEX disp32
            at(index, stride, stride * index + 128);             // EVEX disp32
            // off = entries - 1 - 7 * stride. Only at index 7 is this the last entry; at smaller
            // indices it lands further down.
            at(index, stride, entries - 1 - stride * (7 - index));  // the last entry at index 7
        }
    at(2, 3, 5);                          // off -1
    at(20, -1, 3);                        // off 23
    at(4, 40, 20);                        // off -140
    at(256, -(int64_t(1) << 20), 9);      // off 2^28 + 9: imm32 add
    at(256, int64_t(1) << 20, 11);        // off -2^28 + 11: imm32 add
    at(256, -(int64_t(1) << 23), 13);     // off 2^31 + 13: imm64 add
    at(300, int64_t(1) << 23, 17);        // off below -2^31: imm64 add
    at(1, P24 - 1, 4);                    // widest positive stride
    at(3, -P24, entries - 1);             // widest negative stride, last entry
    at(5, 0, 6);                          // stride 0
    return out;
}

template <bool Avx512>
void indexedKernels() {
    using Rig = ScalarRig<Avx512>;
    constexpr int L = Rig::L;
    for (const IndexCase& c : indexCases(Rig::kEntries)) {
        // Recomputed from the case, so an arithmetic slip in indexCases is caught by the assertion
        // below.
        const std::size_t e = std::size_t(c.stride * c.index + c.off);
        SCOPED_TRACE("index " + std::to_string(c.index) + " stride " + std::to_string(c.stride) + " off " +
                     std::to_string(c.off) + " -> entry " + std::to_string(e));
        // A negative entry would wrap to a huge size_t, so this also stops cases that point below
        // the arrays before any code runs.
        ASSERT_LT(e, Rig::kEntries);
        // Puts c.index into the loop index register at the start of each kernel, as the loop test
        // does between iterations.
        const Bytes setIndex = emitBoth<FirstPulse, Avx512>(c.index);
        {  // value load broadcasts entry e; adjoint load gives (adjoint e, 0, ...)
            Rig rig;
            rig.setStack(0, kLanes);
            // Register 9 holds kLanes before its adjoint load, so the lane-zero checks show the
            // load cleared the upper lanes.
            rig.run(concat({setIndex, emitBoth<LoadValueStack, Avx512>(9, 0),
                            emitBoth<LoadScalarValueVALIndex, Avx512>(3, c.stride, c.off),
                            emitBoth<LoadScalarValueDVALIndex, Avx512>(9, c.stride, c.off),
                            emitBoth<SaveValueStack, Avx512>(3, 1), emitBoth<SaveValueStack, Avx512>(9, 2)}));
            for (int l = 0; l < L; ++l) EXPECT_EQ(rig.stack(1, l), valueAt(e)) << "lane " << l;
            EXPECT_EQ(rig.stack(2, 0), adjointAt(e));
            for (int l = 1; l < L; ++l) EXPECT_EQ(rig.stack(2, l), 0.0) << "lane " << l;
            rig.expectUntouchedExcept({}, {});
        }
        {  // value store writes lane 0 to entry e; adjoint store writes the lane sum there
            Rig rig;
            rig.setStack(0, kLanes);
            // Register 22 takes the EVEX forms of the value transfers under AVX-512. Register 11
            // takes the AVX2 forms for registers 8 and up.
            const int reg = Avx512 ? 22 : 11;
            rig.run(concat({setIndex, emitBoth<LoadValueStack, Avx512>(reg, 0),
                            emitBoth<SaveScalarValueVALIndex, Avx512>(reg, c.stride, c.off),
                            emitBoth<SaveScalarValueDVALIndex, Avx512>(reg, c.stride, c.off),
                            emitBoth<SaveValueStack, Avx512>(reg, 1)}));
            EXPECT_EQ(rig.a.values[e], kLanes[0]);
            EXPECT_EQ(rig.a.adjoints[e], laneSum<Avx512>(kLanes));
            for (int l = 0; l < L; ++l) EXPECT_EQ(rig.stack(1, l), kLanes[l]) << "register changed";
            // Only entry e changes, in both arrays.
            rig.expectUntouchedExcept({e}, {e});
        }
    }
}

}  // namespace

TEST(ScalarTransfers, IndexedKernelsAvx2) {
    QIVO_REQUIRE_CPU(false);
    indexedKernels<false>();
}

TEST(ScalarTransfers, IndexedKernelsAvx512) {
    QIVO_REQUIRE_CPU(true);
    indexedKernels<true>();
}

// The same bytes for every iteration of a loop: only r14 changes between them, and each
// iteration copies value entry 3i + 2 to value entry 2i + 100 and adjoint entry 5i + 1 to
// adjoint entry 200 - 3i (adding the whole lane sum, which is the adjoint itself).
template <bool Avx512>
void loopKernel() {
    using Rig = ScalarRig<Avx512>;
    Rig rig;
    // With r14 = i, the strides and offsets give value entry 3i + 2 to 2i + 100 and adjoint entry
    // 5i + 1 to 200 - 3i.
    const Bytes iteration = concat({
        emitBoth<LoadScalarValueVALIndex, Avx512>(5, 3, 2),
        emitBoth<SaveScalarValueVALIndex, Avx512>(5, 2, 100),
        emitBoth<LoadScalarValueDVALIndex, Avx512>(6, 5, 1),
        emitBoth<SaveScalarValueDVALIndex, Avx512>(6, -3, 200),
    });
    std::vector<Bytes> parts;
    // Only the index setter differs between iterations; the transfer bytes are pushed unchanged
    // each time.
    for (int i = 0; i < 6; ++i) {
        parts.push_back(emitBoth<FirstPulse, Avx512>(i));
        parts.push_back(iteration);
    }
    Bytes body;
    for (const Bytes& p : parts) body.insert(body.end(), p.begin(), p.end());
    rig.run(body);
    std::vector<std::size_t> vals, adjs;
    // For i = 0..5 the sources (values 2..17, adjoints 1..26) and destinations (values 100..110,
    // adjoints 200..185) never overlap. No iteration reads what an earlier one wrote, so each
    // destination must equal its source's starting contents.
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(rig.a.values[2 * i + 100], valueAt(3 * i + 2)) << "iteration " << i;
        EXPECT_EQ(rig.a.adjoints[200 - 3 * i], adjointAt(5 * i + 1)) << "iteration " << i;
        vals.push_back(2 * i + 100);
        adjs.push_back(200 - 3 * i);
    }
    // Every entry outside the twelve destinations must be untouched.
    for (std::size_t i = 0; i < Rig::kEntries; ++i) {
        if (std::find(vals.begin(), vals.end(), i) == vals.end()) {
            EXPECT_EQ(rig.a.values[i], valueAt(i)) << i;
        }
        if (std::find(adjs.begin(), adjs.end(), i) == adjs.end()) {
            EXPECT_EQ(rig.a.adjoints[i], adjointAt(i)) << i;
        }
    }
}

TEST(ScalarTransfers, LoopIterationsShareBytesAvx2) {
    QIVO_REQUIRE_CPU(false);
    loopKernel<false>();
}

TEST(ScalarTransfers, LoopIterationsShareBytesAvx512) {
    QIVO_REQUIRE_CPU(true);
    loopKernel<true>();
}

// The indexed adjoint store with r14 = 2, stride 3, off -1 writes entry 5 and, of the
// registers, changes only vector registers 0 and 1, r15 (then 6) and rax.
template <bool Avx512>
void indexedStoreRegisterEffects() {
    using Rig = ScalarRig<Avx512>;
    constexpr int L = Rig::L;
    constexpr int kRegCount = Avx512 ? 32 : 16;
    // Neither 0 nor 1, so the source differs from the lane-sum scratch whose changes are allowed.
    constexpr int reg = Avx512 ? 29 : 13;
    Rig rig;
    // The store's bytes plus one trailing byte, 0xC3, are placed in a buffer that the call harness
    // jumps into.
    ExecBuffer code(concat({emitBoth<SaveScalarValueDVALIndex, Avx512>(reg, 3, -1), Bytes{0xC3}}));
    CallState st{};
    // Each general register gets its number plus one in every byte, so any changed register
    // differs from its input. rdi, rsi and r14 are then overwritten with the arrays and the index.
    for (int r = 0; r < 16; ++r) st.gpIn[r] = 0x0101010101010101ull * uint64_t(r + 1);
    st.gpIn[rdi] = reinterpret_cast<uint64_t>(rig.a.values.data());
    st.gpIn[rsi] = reinterpret_cast<uint64_t>(rig.a.adjoints.data());
    // r14 = 2 with stride 3 gives r15 = 6. Offset -1 is a disp8 -8 bytes, so the store reaches
    // adjoint entry 6 - 1 = 5.
    st.gpIn[r14] = 2;
    for (int r = 0; r < kRegCount; ++r)
        for (int l = 0; l < L; ++l) st.vecIn[r][l] = 10.0 * r + l + 0.5;
    st.code = reinterpret_cast<uint64_t>(code.as<void*>());
    if constexpr (Avx512) qivo_test_run_call_avx512(&st);
    else qivo_test_run_call_avx2(&st);

    EXPECT_EQ(rig.a.adjoints[5], laneSum<Avx512>(st.vecIn[reg]));
    rig.expectUntouchedExcept({}, {5});
    // Vector registers 0 and 1 are the lane-sum scratch and are left out. Every other vector
    // register must come back unchanged.
    for (int r = 2; r < kRegCount; ++r)
        for (int l = 0; l < L; ++l) EXPECT_EQ(st.vecOut[r][l], st.vecIn[r][l]) << "vector register " << r;
    // Register index 0 is not compared, and neither are rsp and r15. Every other general register
    // must match its input.
    for (int r = 1; r < 16; ++r) {
        if (r != rsp && r != r15) {
            EXPECT_EQ(st.gpOut[r], st.gpIn[r]) << "general register " << r;
        }
    }
    // Offset -1 is in the disp8 class and adds nothing to r15, which therefore holds only 2 * 3.
    EXPECT_EQ(st.gpOut[r15], 6u);
}

TEST(ScalarTransfers, IndexedAdjointStoreChangesOnlyItsScratchAvx2) {
    QIVO_REQUIRE_CPU(false);
    indexedStoreRegisterEffects<false>();
}

TEST(ScalarTransfers, IndexedAdjointStoreChangesOnlyItsScratchAvx512) {
    QIVO_REQUIRE_CPU(true);
    indexedStoreRegisterEffects<true>();
}
