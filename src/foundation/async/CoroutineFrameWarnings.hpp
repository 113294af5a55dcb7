#pragma once

// g++ 12 at -O1 sometimes reports Asio's coroutine frames as freed by a
// mismatched `operator delete` once it inlines one coroutine's frame into
// another. Asio allocates and frees each frame with its own matching pair, so
// the report is false; this header turns it off for the rest of the
// translation unit (see docs/TRAPS.md).
//
// Include it first, above every other include: when the frame comes from a
// header's template (the member form of `callOnActor`), g++ reports the
// warning at the header's line, which a pragma placed after the includes does
// not cover.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
