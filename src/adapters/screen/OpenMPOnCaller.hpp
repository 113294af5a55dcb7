#pragma once

namespace nimbra {

// Tesseract's LSTM opens an OpenMP parallel region for every time step of
// every line (a few hundred thousand per screen). The OpenMP runtime it links
// (libgomp) ends each region with a barrier that wakes waiters through a
// system call even when the team is the calling thread alone, and without
// OMP_THREAD_LIMIT the region's own thread count (the LSTM asks for four)
// fans every engine out over threads of its own. This process therefore
// defines the runtime's entry points for parallel regions and sections
// itself: every region runs on the thread that opens it, its sections one
// after the other, and the runtime is never entered. Recognition is spread
// over cores by the screen reader's own engines (one per thread), not by
// OpenMP.
//
// Thread-safety: the entry points keep their sections state per thread, so
// any number of engines may run at once.
namespace OpenMPOnCaller {

// Whether the process's parallel regions resolve to these entry points (they
// do unless another copy of the runtime was loaded ahead of the program).
bool inEffect() noexcept;

} // namespace OpenMPOnCaller
} // namespace nimbra
