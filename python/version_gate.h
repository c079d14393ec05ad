// The interpreter check made before the module is created: the module runs only under
// the Python version it was compiled for.
#pragma once

#include <cctype>
#include <cstring>
#include <optional>
#include <string>

namespace qivo::python {

// `compiled` is "major.minor" of the build; `running` is Py_GetVersion(). The running
// version must begin with `compiled` and continue with a non-digit ("3.11.7" passes for
// "3.11"; "3.110", "3.12.1" and "3.1" do not). Returns the ImportError text on mismatch.
inline std::optional<std::string> versionMismatch(const char* compiled, const char* running) {
    const std::size_t n = std::strlen(compiled);
    if (std::strncmp(compiled, running, n) == 0 && !std::isdigit(static_cast<unsigned char>(running[n])))
        return std::nullopt;
    return "Python version mismatch: module was compiled for Python " + std::string(compiled) +
           ", but the interpreter version is incompatible: " + running + ".";
}

}  // namespace qivo::python
