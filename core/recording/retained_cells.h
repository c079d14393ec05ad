// Storage of active values whose destruction a recording did not hear of.
//
// A recording knows a variable by the address of its object's value cell. An object
// destroyed where the recording that names its cell does not hear of it (on another
// thread, or on the recording thread while its recording is paused) leaves that address
// bound; a new object given the same memory would enter that recording as the dead one.
// Owners of such storage hand it here instead of freeing it: storage whose cells an open
// recording may have bound is kept until every such recording has closed its address map,
// so that its memory cannot go to a new object while an address map may still name it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qivo {

// The addresses an open recording has bound, as a test from other threads needs them: a
// bit per hash of an address, set by the recording thread when it binds the address and
// never cleared while the map is open. A clear bit proves the address was never bound.
class BoundCells {
public:
    BoundCells();
    void note(const void* cell) noexcept;
    bool mayHold(const void* cell) const noexcept;

private:
    // 2 MiB of bits, mapped in as they are touched: a recording that binds a million
    // distinct addresses sets about one bit in sixteen.
    static constexpr int kBits = 24;
    static std::size_t bitOf(const void* cell) noexcept;
    static constexpr std::size_t kBytes = (std::size_t(1) << kBits) / 8;
    struct Unmap {
        void operator()(uint64_t* p) const noexcept;
    };
    std::unique_ptr<uint64_t[], Unmap> words_;
};

// The calling thread's recording starts and stops naming cells: from its start to its
// finalisation or release (a thread's exit closes it too). Opening closes the thread's
// previous one and gives the note that the recording's bindings go into.
std::shared_ptr<BoundCells> addressMapOpened(uint64_t serial);
void addressMapClosed();

// Whether an open address map other than the calling thread's own may name the cells of
// a value destroyed here; `told` says that its destructor, run now, tells the thread's
// own recording. False at once while no recording is open.
bool cellsMayStayNamed(bool told);

// Keeps `storage`, whose active values have `cells` for addresses, while a recording
// open now may have bound one of them, when one that may have did not hear of the
// destruction; frees it at once otherwise, or when no memory is left to keep it.
void retainWhileNamed(std::shared_ptr<void> storage, std::span<const void* const> cells, bool told) noexcept;

}  // namespace qivo
