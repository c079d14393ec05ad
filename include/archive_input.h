// Bounds of what a text archive being read can hold.
//
// The archive library sizes a list, a map or a string by the count stored ahead of it
// before it reads a single item, so an altered count would make it allocate (and fill)
// memory without bound. A count of items or bytes cannot exceed the characters left in
// the text that hold them: every count is checked against that first, the counts of
// lists and maps where the text archive reads them (text_archive.h), those of strings and
// raw blocks by the archive operations that read them.
//
// What this cannot cover: the archive library reads the object and class numbers of
// pointers and indexes its own tables by them unchecked (text_archive.h refuses only the
// class numbers below the null pointer's), so an archive altered there can crash inside
// the library; and it sizes a class name by its stored length before it refuses one that
// is too long. Like any pickle, an archive must come from a trusted source.
#pragma once

#include <cstdint>
#include <istream>
#include <limits>
#include <stdexcept>
#include <string>

namespace qivo {

// The text that readTextArchive is reading on this thread; null outside it, where
// nothing is bounded.
inline thread_local std::istream* archiveInput = nullptr;

namespace archiveinput {

// Characters of the text left to read.
inline uint64_t left() {
    if (!archiveInput) return std::numeric_limits<uint64_t>::max();
    const std::streamsize n = archiveInput->rdbuf()->in_avail();
    return n > 0 ? uint64_t(n) : 0;
}

// An archive that was cut short or altered: std::runtime_error.
[[noreturn]] inline void refuse(const std::string& what) {
    throw std::runtime_error("QIVO:Corrupted kernel archive: " + what);
}

// Refuses a count of items or bytes that the rest of the text cannot hold.
inline void fits(uint64_t count, const char* what) {
    if (count > left()) refuse(std::string(what) + " of " + std::to_string(count) + " longer than the archive");
}

// Whether the text holds another token, without reading it: a field that only some
// archives carry ends them.
inline bool moreToRead() {
    if (!archiveInput || !*archiveInput) return false;
    std::istream& in = *archiveInput;
    const std::istream::pos_type at = in.tellg();
    const bool more = bool(in >> std::ws) && in.peek() != std::istream::traits_type::eof();
    in.clear();
    in.seekg(at);
    return more;
}

// Checks the count that the next token of the text stores, without reading it: the
// archive library reads it afterwards. A token that is no count is left to the library,
// which refuses it.
inline void nextCountFits(const char* what) {
    if (!archiveInput || !*archiveInput) return;
    std::istream& in = *archiveInput;
    const std::istream::pos_type at = in.tellg();
    uint64_t count = 0;
    const bool read = bool(in >> count);
    in.clear();
    in.seekg(at);
    if (read) fits(count, what);
}

// A string, whose length is the first token of its form: written as it is, read through
// the archive library once its length is checked.
template <class Archive>
void sized(Archive& archive, std::string& value, const char* what) {
    if constexpr (Archive::is_loading::value) {
        nextCountFits(what);
        archive >> value;
    } else {
        archive << value;
    }
}

}  // namespace archiveinput
}  // namespace qivo
