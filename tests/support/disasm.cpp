/*
 * Decodes emitted byte strings with objdump: the strings are written back to back into a temporary
 * file, one objdump run decodes it as raw x86-64 in Intel syntax, and each decoded instruction is
 * assigned by its offset to the string it starts in.
 */
#include "support/disasm.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace qivo::test {

namespace {

// Drops leading blanks and turns each inner run of spaces or tabs into one space; a space is
// written only before a following character, so trailing blanks vanish: " mov  rax " gives "mov
// rax".
std::string collapse(const std::string& s) {
    std::string out;
    bool space = false;
    for (char c : s) {
        if (c == ' ' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

}  // namespace

std::vector<std::vector<std::string>> disassembleMany(const std::vector<Bytes>& items) {
    Bytes all;
    std::vector<std::size_t> starts;
    for (const Bytes& b : items) {
        starts.push_back(all.size());
        all.insert(all.end(), b.begin(), b.end());
    }
    std::vector<std::vector<std::string>> out(items.size());
    // With no bytes at all, every item gets an empty list and objdump is not run.
    if (all.empty()) return out;

    char path[] = "/tmp/qivo-disasm-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("disassemble: mkstemp failed");
    if (write(fd, all.data(), all.size()) != ssize_t(all.size())) throw std::runtime_error("disassemble: write failed");
    close(fd);
    const std::string cmd = std::string("objdump -D -b binary -m i386:x86-64 -M intel --no-show-raw-insn ") + path;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) throw std::runtime_error("disassemble: cannot run objdump");
    std::map<std::size_t, std::string> insns;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        // Instruction lines read "offset:<tab>text"; header and label lines fail this test or the
        // pure-hex check below.
        const auto colon = l.find(":\t");
        if (colon == std::string::npos) continue;
        const std::string addr = collapse(l.substr(0, colon));
        if (addr.empty() || addr.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        insns[std::stoul(addr, nullptr, 16)] = collapse(l.substr(colon + 2));
    }
    pclose(pipe);
    std::remove(path);

    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::size_t begin = starts[i], end = begin + items[i].size();
        auto it = insns.lower_bound(begin);
        // An instruction found past begin means one started in an earlier string and runs into
        // this one, so a marker comes first.
        if (it != insns.end() && it->first != begin && begin != end) out[i].push_back("<crosses boundary>");
        for (; it != insns.end() && it->first < end; ++it) {
            auto next = std::next(it);
            // An instruction's length is the gap to the next decoded offset, or to the end of all
            // bytes for the last one.
            const std::size_t stop = next == insns.end() ? all.size() : next->first;
            out[i].push_back(stop > end ? "<crosses boundary>" : it->second);
        }
    }
    return out;
}

std::vector<std::string> disassemble(const Bytes& code) { return disassembleMany({code})[0]; }

std::string disassembleText(const Bytes& code) {
    std::string s;
    for (const std::string& l : disassemble(code)) s += (s.empty() ? "" : "; ") + l;
    return s;
}

}  // namespace qivo::test
