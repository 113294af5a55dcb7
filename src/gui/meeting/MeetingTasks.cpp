#include "gui/meeting/MeetingTasks.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "foundation/async/MainExecutor.hpp"

namespace nimbra::gui {

namespace {

boost::asio::awaitable<void> runMeetingTask(std::function<boost::asio::awaitable<void>()> make) {
    try {
        co_await make();
    } catch (...) {
        // The model has already said what went wrong in its notice.
    }
}

} // namespace

void spawnMeetingTask(MainExecutor& main, std::function<boost::asio::awaitable<void>()> make) {
    boost::asio::co_spawn(main.executor(), runMeetingTask(std::move(make)), boost::asio::detached);
}

} // namespace nimbra::gui
