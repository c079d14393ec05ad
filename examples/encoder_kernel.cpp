// Writes a small kernel with the emitters, runs it from executable memory and prints
// the lanes it moved: values[1] -> stack slot 0 -> adjoints[0], constants broadcast to
// values[2].
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/emitters/frame.h"
#include "core/emitters/value_moves.h"
#include "qivo.h"

using namespace qivo::emit;

int main() {
    // The emitted kernel uses AVX2 and FMA instructions, so on other CPUs the example skips
    // running it and still exits with 0.
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
        std::puts("This CPU lacks AVX2/FMA: kernels cannot run here.");
        return 0;
    }
    // Each emitter writes its instructions at c and moves c past them, so c - code.data() is the
    // byte count written so far.
    std::vector<uint8_t> code(256);
    uint8_t* c = code.data();
    LinuxPrefix<true, false>::code(c, 5);
    LoadValueVALY<true, false>::code(c, 3, 1);
    SaveValueStack<true, false>::code(c, 3, 0);
    LoadValueStack<true, false>::code(c, 12, 0);
    SaveValueDVAL<true, false>::code(c, 12, 0);
    AssignCMem<true, false>::code(c, 4, 1);
    SaveValueVAL<true, false>::code(c, 4, 2);
    LinuxPostfix<true, false>::code(c, 0);
    *c++ = 0xC3;
    // The allocation is rounded up to whole blocks, but only the written bytes are copied.
    const uint64_t n = CQIV_MemRoundToBlockSize(uint64_t(c - code.data()));
    void* mem = CQIV_AllocMem(n);
    if (!mem) return 1;
    std::memcpy(mem, code.data(), std::size_t(c - code.data()));
    if (CQIV_ProtectMem(mem, n) != 0) return 1;

    // A slot spans four 32-byte-aligned doubles, so slot 1 is values[4..7] and slot 2 is
    // values[8..11].
    alignas(32) double values[24] = {0, 0, 0, 0, 0.3, -1.7, 2.5, 1e-3};
    alignas(32) double adjoints[8] = {};
    alignas(32) double stack[4] = {};
    const double constants[2] = {0.0, 3.25};
    std::printf("kernel of %td bytes\n", c - code.data());
    reinterpret_cast<KernelFunction>(mem)(values, adjoints, constants, stack);
    // Slot 1's lanes reach adjoints[0..3] through stack slot 0, so this prints 0.3 -1.7 2.5 0.001.
    std::printf("adjoints[0] = %g %g %g %g\n", adjoints[0], adjoints[1], adjoints[2], adjoints[3]);
    std::printf("values[2]   = %g %g %g %g\n", values[8], values[9], values[10], values[11]);
    CQIV_ReleaseMem(mem, n);
}
