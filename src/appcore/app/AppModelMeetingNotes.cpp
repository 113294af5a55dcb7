// Notes saves as an application without the capture commands answers:
// nothing is prepared, so no save runs and `saveNotes` answers false. The
// notes saves take this file's place when they are built.

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 misreads Asio's coroutine frame allocator (docs/TRAPS.md).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "appcore/app/AppModel.hpp"

namespace nimbra {

boost::asio::awaitable<bool> AppModel::saveNotes(std::shared_ptr<PreparedMeetingNotesSave>) { co_return false; }

} // namespace nimbra
