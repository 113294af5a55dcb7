#pragma once

// Starting the meeting page's own main-executor tasks (a title save, a
// correction, a delete, an AI title, a notes save). Each holds what it
// touches by value, so it finishes when the page has gone; a task that
// throws ends quietly (the model reports its failures in its notice).
//
// Thread-safety: GUI thread only.

#include <functional>

#include <boost/asio/awaitable.hpp>

namespace nimbra {
class MainExecutor;
}

namespace nimbra::gui {

void spawnMeetingTask(MainExecutor& main, std::function<boost::asio::awaitable<void>()> make);

} // namespace nimbra::gui
