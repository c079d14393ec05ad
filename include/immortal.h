// Process-wide objects that are never destroyed.
#pragma once

#include <new>

namespace qivo {

// The one T, made on first use in static storage and never destroyed: threads and owners
// may still use it while the process exits, after static destructors have run. Making it
// allocates nothing beyond what T's default constructor does (nothing, for a mutex or an
// empty container), so a destructor that is the first to ask for it cannot fail for want
// of memory.
template <class T>
T& immortal() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* const object = new (storage) T();
    return *object;
}

}  // namespace qivo
