// Storage of active values whose destruction a recording did not hear of.
//
// A recording knows a variable by the address of its object's value cell. An object
// destroyed where the recording that names its cell does not hear of it (on another
// thread, or on the recording thread while its recording is paused) leaves that address
// bound; a new object given the same memory would enter that recording as the dead one.
// Owners of such storage hand it here instead of freeing it: it is kept until every
// recording that was open when it came has closed its address map, so its memory cannot
// be given to a new object while an address map may still name it.
#pragma once

#include <cstdint>
#include <memory>

namespace qivo {

// The calling thread's recording starts and stops naming cells: from its start to its
// finalisation or release (a thread's exit closes it too). Opening closes the thread's
// previous one.
void addressMapOpened(uint64_t serial);
void addressMapClosed();

// Whether an open address map other than the calling thread's own may name the cells of
// a value just destroyed here; `told` says that the destruction told the thread's own
// recording. False at once while no recording is open.
bool cellsMayStayNamed(bool told);

// Keeps `storage` while a recording open now may name its cells (as cellsMayStayNamed
// answers under the lock); frees it at once otherwise, or when no memory is left to keep it.
void retainWhileNamed(std::shared_ptr<void> storage, bool told) noexcept;

}  // namespace qivo
