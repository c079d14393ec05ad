// Error checks, their messages and their contexts registered from Python while a thread
// records: Python values become the flat API's check descriptor and message items.
// Outside a recording the flat API records nothing, so every function here returns
// normally; wrong arguments are refused whether or not the thread records.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <bit>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

#include "immortal.h"
#include "python/active_bool.h"
#include "python/active_double.h"
#include "python/branch_blocks.h"
#include "python/error_classes.h"
#include "python/holder_first_init.h"
#include "python/keeps_argument_alive.h"
#include "python/registrations.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

using qivocore::QIVOContext;

// A check's item count is one byte.
constexpr std::size_t kMaxItems = 255;

// The UTF-8 text of a str, owned by the str; null (with no Python error left) for a str
// that has none, such as one holding a lone surrogate.
const char* utf8(py::handle s) {
    const char* text = PyUnicode_AsUTF8AndSize(s.ptr(), nullptr);
    if (!text) PyErr_Clear();
    return text;
}

// RuntimeError with the message, caused by the Python error being raised, if any.
[[noreturn]] void raiseRuntimeError(const std::string& message) {
    if (!PyErr_Occurred()) throw std::runtime_error(message);
    py::raise_from(PyExc_RuntimeError, message.c_str());
    throw py::error_already_set();
}

// A message argument converted by the binding rules; one that does not convert raises
// RuntimeError with the function's name and what was wrong.
template <class T>
T convertedItem(py::handle a, const char* function, const std::string& what) {
    try {
        return a.cast<T>();
    } catch (const py::cast_error&) {
        throw std::runtime_error(std::string(function) + ": " + what);
    }
}

// The file name of a check, kept for the whole process: the recording refers to it by
// address until its kernel set copies it at the stop, and the str it came from may be
// gone by then. Each distinct name is stored once.
const char* internedFileName(const char* name) {
    static std::mutex lock;
    // Never freed: recordings may outlive exit handlers.
    auto& names = immortal<std::unordered_set<std::string>>();
    std::lock_guard<std::mutex> hold(lock);
    return names.emplace(name).first->c_str();
}

uint64_t addressOf(const void* p) { return reinterpret_cast<uint64_t>(p); }

void requireItemCount(std::size_t count, const char* function) {
    if (count > kMaxItems)
        throw py::value_error(std::string(function) + ": a check takes at most 255 message items, not " +
                              std::to_string(count));
}

// QIVOErrorCheck(condition, filename, line, context). The Python object keeps the
// condition alive (its byte names the variable until the check is registered); the file
// name is interned. Only the low 16 bits of the line are kept.
QIVOErrorCheck makeCheck(const ibool& condition, const py::str& filename, int32_t line, uint64_t context) {
    const char* name = utf8(filename);
    if (!name) raiseRuntimeError("Failed to get UTF-8 buffer from Python string");
    return QIVOErrorCheck{0, condition.cell(), internedFileName(name), int16_t(uint16_t(line)), context};
}

// One item per further argument: a str as its text, an int (bool included) as a 64-bit
// integer, a float as a double, an idouble as its value in every lane, anything else as
// the text of its str().
void registerErrorWithArgs(const QIVOErrorCheck& check, const py::args& args) {
    requireItemCount(args.size(), "register_error_with_args");
    std::vector<QIVOErrorMsgInfo> items;
    items.reserve(args.size());
    std::vector<py::object> converted;  // alive until the flat API has copied the texts
    for (std::size_t i = 0; i < args.size(); ++i) {
        const py::handle a = args[i];
        const std::string at = std::to_string(i);
        if (PyUnicode_Check(a.ptr())) {
            const char* text = utf8(a);
            if (!text) raiseRuntimeError("register_error_with_args: Failed to get UTF-8 buffer from Python string at argument " + at);
            items.push_back({DYNAMIC_MSG_REC, addressOf(text)});
        } else if (PyLong_Check(a.ptr())) {
            const auto value = convertedItem<int64_t>(
                a, "register_error_with_args", "argument " + at + " is an int outside the range of a 64-bit integer");
            items.push_back({INT_MSG, std::bit_cast<uint64_t>(value)});
        } else if (PyFloat_Check(a.ptr())) {
            items.push_back({DOUBLE_MSG, std::bit_cast<uint64_t>(PyFloat_AsDouble(a.ptr()))});
        } else if (py::isinstance<idouble>(a)) {
            items.push_back({IDOUBLE_MSG_REC, addressOf(a.cast<const idouble&>().cell())});
        } else {
            PyObject* s = PyObject_Str(a.ptr());
            if (!s)
                raiseRuntimeError("register_error_with_args: Unable to convert argument " + at +
                                  " that was not of supported type (string, int, double, idouble) to string.");
            const char* text = utf8(converted.emplace_back(py::reinterpret_steal<py::object>(s)));
            if (!text)
                raiseRuntimeError("register_error_with_args: Failed to get UTF-8 buffer from converted string at argument " + at);
            items.push_back({DYNAMIC_MSG_REC, addressOf(text)});
        }
    }
    // After the items' texts, which may run the user's code (a `__str__` that opens a clause
    // and returns must not mask the check).
    settleBeforeMaskedRecording();
    // With no items the flat API records nothing.
    CQIV_RegisterErrorCheck(&check, uint8_t(items.size()), items.data());
}

// The items that one further argument of register_error_array_with_args yields: from a
// list, element c for the check at position c; from a single value, the same item at
// every position. idouble values are copies, recorded while the thread records.
using ArgumentItems = std::variant<std::vector<idouble>, std::vector<int64_t>, std::vector<double>, std::string,
                                   idouble, int64_t, double>;

template <class T>
constexpr bool isList = !std::is_same_v<T, std::string> && requires(T t) { t.size(); };

QIVOErrorMsgInfo itemOf(const idouble& x) { return {IDOUBLE_MSG_REC, addressOf(x.cell())}; }
QIVOErrorMsgInfo itemOf(int64_t i) { return {INT_MSG, std::bit_cast<uint64_t>(i)}; }
QIVOErrorMsgInfo itemOf(double d) { return {DOUBLE_MSG, std::bit_cast<uint64_t>(d)}; }
QIVOErrorMsgInfo itemOf(const std::string& s) { return {DYNAMIC_MSG_REC, addressOf(s.c_str())}; }

QIVOErrorMsgInfo itemAt(const ArgumentItems& argument, std::size_t c) {
    return std::visit(
        [c](const auto& v) {
            if constexpr (isList<std::decay_t<decltype(v)>>)
                return itemOf(v[c]);
            else
                return itemOf(v);
        },
        argument);
}

std::size_t listLength(const ArgumentItems& argument) {
    return std::visit(
        [](const auto& v) -> std::size_t {
            if constexpr (isList<std::decay_t<decltype(v)>>)
                return v.size();
            else
                return SIZE_MAX;
        },
        argument);
}

// Adds the argument's items to `out`, or nothing for an empty sequence.
void describe(py::handle a, std::vector<ArgumentItems>& out) {
    if (PySequence_Check(a.ptr()) && !PyUnicode_Check(a.ptr())) {
        const auto seq = py::reinterpret_borrow<py::sequence>(a);
        if (seq.size() == 0) return;
        const py::object first = seq[0];
        constexpr const char* function = "register_error_array_with_args";
        if (py::isinstance<idouble>(first))
            out.emplace_back(convertedItem<std::vector<idouble>>(
                a, function, "a list of idouble values holds an item that is neither one nor a number"));
        else if (PyLong_Check(first.ptr()))
            out.emplace_back(convertedItem<std::vector<int64_t>>(
                a, function, "a list of ints holds an item that is not an int within 64 bits"));
        else if (PyFloat_Check(first.ptr()))
            out.emplace_back(
                convertedItem<std::vector<double>>(a, function, "a list of floats holds an item that is not a number"));
        else
            throw std::runtime_error("register_error_array_with_args: Unsupported array element type");
    } else if (PyUnicode_Check(a.ptr())) {
        out.emplace_back(std::in_place_type<std::string>, a.cast<std::string>());
    } else if (PyLong_Check(a.ptr())) {
        out.emplace_back(std::in_place_type<int64_t>,
                         convertedItem<int64_t>(a, "register_error_array_with_args",
                                            "an int argument lies outside the range of a 64-bit integer"));
    } else if (PyFloat_Check(a.ptr())) {
        out.emplace_back(std::in_place_type<double>, PyFloat_AsDouble(a.ptr()));
    } else if (py::isinstance<idouble>(a)) {
        out.emplace_back(std::in_place_type<idouble>, a.cast<const idouble&>());
    } else {
        out.emplace_back(std::in_place_type<std::string>, py::str(a).cast<std::string>());
    }
}

// "[c]: " without a shape; otherwise c split into the digits of the shape, the last
// dimension varying fastest, as "[i, j]: ". Positions beyond the shape wrap around in
// the first dimension. No dimension is 0.
std::string positionText(uint64_t c, const std::vector<uint64_t>& shape) {
    if (shape.empty()) return "[" + std::to_string(c) + "]: ";
    std::vector<uint64_t> digits(shape.size());
    for (std::size_t k = shape.size(); k-- > 0;) {
        digits[k] = c % shape[k];
        c /= shape[k];
    }
    std::string text = "[";
    for (std::size_t k = 0; k < digits.size(); ++k) text += (k ? ", " : "") + std::to_string(digits[k]);
    return text + "]: ";
}

// One check per condition, its message the condition's position in an array of the
// given shape followed by the items of the further arguments. Everything is built and
// checked before the first check is registered, so that a refusal registers nothing.
void registerErrorArrayWithArgs(const std::vector<ibool>& conditions, const std::vector<uint64_t>& shape,
                                const py::str& filename, int32_t line, const py::args& args) {
    const char* name = utf8(filename);
    if (!name) raiseRuntimeError("register_error_array_with_args: Failed to get UTF-8 buffer from filename");
    std::vector<ArgumentItems> arguments;
    arguments.reserve(args.size());  // items point into them: they never move
    for (py::handle a : args) describe(a, arguments);
    // After the items, as in registerErrorWithArgs.
    settleBeforeMaskedRecording();

    requireItemCount(1 + arguments.size(), "register_error_array_with_args");
    if (!conditions.empty())
        for (uint64_t extent : shape)
            if (extent == 0) throw py::value_error("register_error_array_with_args: the shape must not contain 0");
    for (std::size_t i = 0; i < arguments.size(); ++i)
        if (listLength(arguments[i]) < conditions.size())
            throw py::value_error("register_error_array_with_args: a list argument has " +
                                  std::to_string(listLength(arguments[i])) + " elements, fewer than the " +
                                  std::to_string(conditions.size()) + " conditions");

    const char* file = internedFileName(name);
    std::vector<std::string> positions;
    std::vector<std::vector<QIVOErrorMsgInfo>> items(conditions.size());
    positions.reserve(conditions.size());
    for (std::size_t c = 0; c < conditions.size(); ++c) {
        items[c].push_back({STATIC_MSG, addressOf(positions.emplace_back(positionText(c, shape)).c_str())});
        for (const ArgumentItems& argument : arguments) items[c].push_back(itemAt(argument, c));
    }
    for (std::size_t c = 0; c < conditions.size(); ++c) {
        const QIVOErrorCheck check{0, conditions[c].cell(), file, int16_t(uint16_t(line)), 0};
        CQIV_RegisterErrorCheck(&check, uint8_t(items[c].size()), items[c].data());
    }
}

uint64_t contextBegin(const py::str& text) {
    const char* t = utf8(text);
    if (!t) raiseRuntimeError("_context_begin: Failed to get UTF-8 buffer from Python string");
    const QIVOErrorMsgInfo item{STATIC_MSG, addressOf(t)};
    return CQIV_RegisterErrorCheckContextBegin(1, &item);
}

}  // namespace

// In the fixed order of the error-collection names: QIVOContext, QIVOErrorCheck, then the
// four functions. Their arguments are positional only.
void define_error_registration(py::module_& m) {
    py::class_<QIVOContext>(m, "QIVOContext").def(py::init<uint64_t>());
    initHolderFirst<QIVOContext>();

    py::class_<QIVOErrorCheck>(m, "QIVOErrorCheck").def(py::init(&makeCheck), KeepsArgumentAlive());
    initHolderFirst<QIVOErrorCheck>();

    m.def("register_error_with_args", &registerErrorWithArgs, "Register error with variable arguments using C API directly");
    m.def("register_error_array_with_args", &registerErrorArrayWithArgs,
          "Register error checks for array arguments (vectorized)");
    m.def("_context_begin", &contextBegin, "Begin QIVO error context with message");
    m.def("_context_end", &CQIV_RegisterErrorCheckContextEnd, "End QIVO error context");
}

}  // namespace qivo::python
