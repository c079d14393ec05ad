// Text archives, the form in which pickled states carry archived objects: Boost's
// standard header (opened with no flags), the object saved as one object (not through a
// pointer), and the line break the archive writes when it closes.
#pragma once

#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>

#include "archive_input.h"
#include "stream_text.h"

namespace boost::archive {

// The archive library sizes every list and map by the count stored ahead of its items
// before it reads one of them; a text archive reads that count here, so every count is
// checked against the text left to read before anything is sized by it. (The program
// reaches the text input archive through this header only, so every read sees this form.)
template <>
template <>
inline void text_iarchive_impl<text_iarchive>::load(serialization::collection_size_type& count) {
    basic_text_iprimitive<std::istream>::load(count);
    qivo::archiveinput::fits(count, "list");
}

// The class number of a pointer indexes the library's table of classes: -1 marks a null
// pointer, and no other negative number names a class. The library takes a number past
// the classes it has met as a new class, and indexes its table by it all the same; the
// number of classes met lies inside the library, so only the negative ones are refused
// here.
template <>
template <>
inline void text_iarchive_impl<text_iarchive>::load(class_id_type& id) {
    basic_text_iprimitive<std::istream>::load(id);
    if (int(id) < -1) qivo::archiveinput::refuse("class number " + std::to_string(int(id)));
}

}  // namespace boost::archive

namespace qivo {

template <class T>
std::string writeTextArchive(const T& object) {
    std::ostringstream text;
    try {
        boost::archive::text_oarchive archive(text);
        archive << object;
    } catch (const boost::archive::archive_exception&) {
        // A string stream goes bad only when its text cannot grow: memory ran out, which
        // the archive library reports as "output stream error".
        if (text.bad()) throw std::bad_alloc();
        throw;
    }  // closing the archive ends the text with its line break
    return completeText(std::move(text));
}

// Throws boost::archive::archive_exception when the text is not an archive of a format
// this library reads, or a token is missing or malformed, and std::bad_alloc when memory
// runs out. While it reads, the text is this thread's archiveInput.
template <class T>
void readTextArchive(std::string text, T& object) {
    std::istringstream in(std::move(text));
    struct Reading {
        std::istream* outer;
        explicit Reading(std::istream& in) : outer(std::exchange(archiveInput, &in)) {}
        ~Reading() { archiveInput = outer; }
    } reading(in);
    try {
        // The library sizes its header's signature by the length stored ahead of it before
        // it reads and compares it: that length is checked first, like every other count.
        archiveinput::nextCountFits("archive signature");
        boost::archive::text_iarchive archive(in);
        archive >> object;
    } catch (const boost::archive::archive_exception&) {
        // Text that ends or does not parse only fails the stream; it goes bad when an
        // allocation fails while it reads (a string growing, say), which the archive
        // library reports as "input stream error".
        if (in.bad()) throw std::bad_alloc();
        throw;
    } catch (const std::length_error&) {
        // A string the library reads itself (a class name), stored longer than any string.
        archiveinput::refuse("a string longer than a string can be");
    }
}

}  // namespace qivo
