// The Python face of kernel checks: the collection modes of the evaluators and the
// buffer of checks an evaluation returns.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <sstream>
#include <string>

#include "python/error_classes.h"
#include "python/holder_first_init.h"
#include "python/registrations.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

using qivoPythonErrors::ErrorBuffer;
using qivoPythonErrors::ErrorCollectionMode;
using qivoPythonErrors::ErrorEntry;
using Item = QIVOKernelErrorMessageItem;
using Message = QIVOKernelMessage;
using Iterator = QIVOErrorCheckIterator;

// Texts become str by strict UTF-8 decoding: invalid bytes raise UnicodeDecodeError.
py::str text(const std::string& s) { return py::str(s); }

// The text that `write` puts on a stream.
template <class Write>
py::str written(Write&& write) {
    std::ostringstream out;
    write(out);
    return text(out.str());
}

py::str messageText(const Message& m) {
    return written([&](std::ostream& out) {
        for (uint8_t i = 0; i < m.numItems(); ++i) writeMessageItem(out, m.getItem(i));
    });
}

py::dict entryDict(const ErrorEntry& e) {
    py::dict d;
    d["filename"] = text(e.filename);
    d["line"] = e.line;
    d["batch_element"] = e.batch_element;
    d["context_chain"] = text(e.context_chain);
    d["message"] = text(e.message);
    d["is_error"] = e.is_error;
    return d;
}

py::list entryDicts(const ErrorBuffer& b, bool errorsOnly) {
    py::list list;
    for (const ErrorEntry& e : b.entries)
        if (!errorsOnly || e.is_error) list.append(entryDict(e));
    return list;
}

std::size_t countErrors(const ErrorBuffer& b) {
    std::size_t n = 0;
    for (const ErrorEntry& e : b.entries) n += e.is_error;
    return n;
}

// Six parallel lists, ready for a data-frame constructor; nothing is imported.
py::dict columns(const ErrorBuffer& b) {
    py::list message, filename, line, batchElement, contextChain, isError;
    for (const ErrorEntry& e : b.entries) {
        message.append(text(e.message));
        filename.append(text(e.filename));
        line.append(e.line);
        batchElement.append(e.batch_element);
        contextChain.append(text(e.context_chain));
        isError.append(e.is_error);
    }
    py::dict d;
    d["message"] = message;
    d["filename"] = filename;
    d["line"] = line;
    d["batch_element"] = batchElement;
    d["context_chain"] = contextChain;
    d["is_error"] = isError;
    return d;
}

}  // namespace

// The registrations of kernel checks and messages, in their fixed order: QIVOErrorType;
// QIVOKernelErrorMessageItem, QIVOKernelMessage, QIVOErrorCheckIterator; QIVOContext,
// QIVOErrorCheck; register_error_with_args, register_error_array_with_args,
// _context_begin, _context_end; ErrorCollectionMode; ErrorBuffer. The enumerations keep
// their members inside the class; ErrorBuffer has no constructor (evaluators make it).
//
// The walker and its views are the check tables' own readers: record methods of a
// walker at its end and items outside a message raise IndexError.
void define_error_classes(py::module_& m) {
    py::enum_<QIVOErrorType>(m, "QIVOErrorType")
        .value("CHECK_REC", CHECK_REC)
        .value("CHECK", CHECK)
        .value("DYNAMIC_CHECK", DYNAMIC_CHECK)
        .value("STATIC_MSG", STATIC_MSG)
        .value("DYNAMIC_MSG_REC", DYNAMIC_MSG_REC)
        .value("DYNAMIC_MSG", DYNAMIC_MSG)
        .value("INT_MSG", INT_MSG)
        .value("DOUBLE_MSG", DOUBLE_MSG)
        .value("IDOUBLE_MSG_REC", IDOUBLE_MSG_REC)
        .value("IDOUBLE_MSG", IDOUBLE_MSG);

    py::class_<Item>(m, "QIVOKernelErrorMessageItem")
        .def("getType", &Item::getType)
        .def("__str__",
             [](const Item& item) { return written([&](std::ostream& out) { writeMessageItem(out, item); }); });
    initHolderFirst<Item>();

    py::class_<Message>(m, "QIVOKernelMessage")
        .def("numItems", &Message::numItems)
        .def("getItem", &Message::getItem)
        .def("__str__", &messageText);
    initHolderFirst<Message>();

    py::class_<Iterator>(m, "QIVOErrorCheckIterator")
        .def(py::init<const Iterator&>())
        .def("isFailed", &Iterator::isFailed)
        .def("filename",
             [](const Iterator& it) -> py::object {
                 const char* name = it.filename();
                 return name ? py::object(text(name)) : py::none();
             })
        .def("line", &Iterator::line)
        .def("getErrorMessage", &Iterator::getErrorMessage)
        .def("getContextDepth", &Iterator::getContextDepth)
        .def("getContextMessage", &Iterator::getContextMessage)
        .def("getErrorID", &Iterator::getErrorID)
        .def("getCtxID", &Iterator::getCtxID)
        // Advances in place and answers a copy; at the end it stays there.
        .def("__next__",
             [](Iterator& it) {
                 it.advance();
                 return it;
             })
        .def("__ne__", [](const Iterator& a, const Iterator& b) { return a != b; })
        .def("__str__",
             [](const Iterator& it) { return written([&](std::ostream& out) { formatErrorCheck(out, it); }); });
    initHolderFirst<Iterator>();

    define_error_registration(m);

    py::enum_<ErrorCollectionMode>(m, "ErrorCollectionMode")
        .value("NONE", ErrorCollectionMode::NONE)
        .value("ERRORS_ONLY", ErrorCollectionMode::ERRORS_ONLY)
        .value("ALL_CHECKS", ErrorCollectionMode::ALL_CHECKS);

    py::class_<ErrorBuffer>(m, "ErrorBuffer")
        .def("size", [](const ErrorBuffer& b) { return b.entries.size(); })
        .def("has_errors", [](const ErrorBuffer& b) { return countErrors(b) != 0; })
        .def("count_errors", &countErrors)
        .def("count_info", [](const ErrorBuffer& b) { return b.entries.size() - countErrors(b); })
        .def("get_all_checks", [](const ErrorBuffer& b) { return entryDicts(b, false); })
        .def("get_errors_only", [](const ErrorBuffer& b) { return entryDicts(b, true); })
        .def("to_pandas", &columns)
        .def_readwrite("memory_used", &ErrorBuffer::memory_used)
        .def_readwrite("total_elements", &ErrorBuffer::total_elements)
        .def_readwrite("memory_limit_reached", &ErrorBuffer::memory_limit_reached);
    initHolderFirst<ErrorBuffer>();
}

}  // namespace qivo::python
