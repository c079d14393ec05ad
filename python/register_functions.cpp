// Functions: the Python face of a kernel set, through which a user starts and stops a
// recording, reads what it compiled and pickles it.
#include <pybind11/pybind11.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "kernel_archive.h"
#include "python/branch_blocks.h"
#include "python/functions.h"
#include "python/holder_first_init.h"
#include "python/interpreter_state.h"
#include "python/pickled_state.h"
#include "python/registrations.h"
#include "stream_text.h"
#include "unit_recording_flag.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

// Straight to the process's standard output, not through sys.stdout, one flushed line at
// a time.
void printPassiveExtractLocations(const KernelSet& kernels) {
    std::cout << "Number active to passive conversions: " << kernels.passiveExtractLocations.size()
              << " while recording " << "Python" << std::endl;
    for (const PassiveExtractLocation& l : kernels.passiveExtractLocations)
        std::cout << l.file << ':' << l.line << " : " << l.column << " count: " << l.count << std::endl;
}

// Seventeen statistics lines, then one line per non-zero operation counter, forward ones
// first; every line starts with the prefix. Only a str is taken as the prefix.
std::string recordingStats(const KernelSet& kernels, const py::str& prefix) {
    const std::string p(prefix);
    std::ostringstream text;
    kernels.printStatistics(text, p);
    printOpCounters(text, p, "fwd", kernels.forwardOpCounters);
    printOpCounters(text, p, "rev", kernels.reverseOpCounters);
    return completeText(std::move(text));
}

}  // namespace

// The methods raise what the kernel set throws, as RuntimeError with its text.
void registerFunctions(py::module_& m) {
    py::class_<KernelSet, std::shared_ptr<KernelSet>>(m, "Functions")
        .def(py::init([] { return std::make_shared<KernelSet>(); }))
        // Takes effect at the next start.
        .def("stop_on_active_to_passive",
             [](KernelSet& k) { k.options.emplace_back(StopOnActiveToPassive, uint64_t(1)); })
        // Both release what threads that ended left behind (the external functions of their
        // last recordings, say): a program that only records would keep it for ever. Not
        // while the thread records, where a __del__ that runs would be recorded.
        .def("start_recording",
             [](KernelSet& k) {
                 if (!recordingHere()) releaseDeferredReferences();
                 k.startRecording();
             })
        .def("stop_recording",
             [](KernelSet& k) {
                 if (recordingHere()) failOnBlocksFreedElsewhere();
                 k.stopRecording();
                 releaseDeferredReferences();
             })
        .def("get_error_checks_num", [](const KernelSet& k) { return k.numChecks; },
             "Get number of registered error checks")
        .def("get_number_of_required_random_variables",
             [](const KernelSet& k) { return k.numRequiredRandomVariables; })
        .def("print_passive_extract_locations", &printPassiveExtractLocations)
        .def("recording_stats", &recordingStats, "Return recording stats for the function")
        // The state is the kernel archive's text, compiled code included: like any pickle
        // it must come only from a trusted source. Unpickling maps fresh code memory.
        .def(py::pickle([](const KernelSet& k) { return archiveState(k); },
                        [](const py::tuple& state) {
                            auto kernels = std::make_shared<KernelSet>();
                            loadArchiveState(state, *kernels);
                            return kernels;
                        }));
    initHolderFirst<KernelSet, std::shared_ptr<KernelSet>>();
}

}  // namespace qivo::python
