// Setting up a thread's exception state before its allocations can fail.
//
// Where a throw records itself is thread-local storage of the C++ runtime, a library
// that is loaded with the extension module rather than with the interpreter. The C
// library allocates such storage on a thread's first use, the first throw, and ends the
// process ("cannot allocate memory for thread-local data") when it cannot: a bad_alloc
// thrown on a thread that never threw before would kill the process instead of being
// caught. The module's own thread-local storage is allocated the same way when the module
// is loaded at run time. Threads whose allocations may fail set both up while they can.
#pragma once

namespace qivo {

// Sets up the calling thread's exception state and the module's thread-local storage
// (nothing to do when they exist already). It first takes small blocks of every size
// class that allocation may have and frees them into the thread's own cache of small
// blocks, which then serves it; returns false, without touching either, when even those
// blocks cannot be had. Never throws.
bool prepareExceptionState() noexcept;

}  // namespace qivo
