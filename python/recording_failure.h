// A recorder that fails (memory runs out in the middle of an operation) leaves the
// thread's recording incomplete: from then on nothing records, results come back as plain
// floats, and the stop refuses to compile. The failure is raised by the first operation
// that finds it, so that Python code stops where its recording went wrong instead of
// going on with floats.
#pragma once

namespace qivo::python {

// Throws std::runtime_error "QIVO:Recording failed: ..." once per failed recording of the
// calling thread: the first time it is called after the failure.
void raiseRecordingFailure();

}  // namespace qivo::python
