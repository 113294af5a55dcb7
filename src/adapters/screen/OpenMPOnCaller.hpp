#pragma once

#include <cstdint>

namespace nimbra {

// Tesseract's LSTM opens an OpenMP parallel region for every time step of
// every line (a few hundred thousand per screen). The OpenMP runtime it links
// (libgomp) ends each region with a barrier that wakes waiters through a
// system call even when the team is the calling thread alone, and without
// OMP_THREAD_LIMIT the region's own thread count (the LSTM asks for four)
// fans every engine out over threads of its own. This process therefore
// defines the runtime's entry points for parallel regions and sections
// itself: a region opened by the engine's library runs on the thread that
// opens it, its sections one after the other, and the runtime is never
// entered. Regions of every other library go to libgomp unchanged (some,
// like libb2's hashing, count on getting the threads they ask for).
// Recognition is spread over cores by the screen reader's own engines (one
// per thread), not by OpenMP.
//
// Thread-safety: the sections state is per thread, so any number of engines
// may run at once.
namespace OpenMPOnCaller {

// Whether the process's parallel regions resolve to these entry points (they
// do unless another copy of the runtime was loaded ahead of the program).
bool inEffect() noexcept;

#if defined(NIMBRA_TESTING_SEAMS)
// How many of the engine's regions this thread has run on itself.
std::uint64_t regionsRunHereForTesting() noexcept;
#endif

} // namespace OpenMPOnCaller
} // namespace nimbra
