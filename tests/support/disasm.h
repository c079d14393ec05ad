// Decoding of emitted bytes with an independent disassembler (binutils objdump).
#pragma once

#include <string>
#include <vector>

#include "support/bytes.h"

namespace qivo::test {

// Decodes each byte string and returns its instructions in objdump's Intel syntax with
// runs of blanks collapsed ("vmovupd ymm3,YMMWORD PTR [rdi+0x40]"). All strings are
// decoded in one objdump run. An instruction that runs past the end of its string is
// reported as "<crosses boundary>", so a wrong length shows as a decoding failure.
std::vector<std::vector<std::string>> disassembleMany(const std::vector<Bytes>& items);
std::vector<std::string> disassemble(const Bytes& code);
// One line per instruction, joined with "; ".
std::string disassembleText(const Bytes& code);

}  // namespace qivo::test
