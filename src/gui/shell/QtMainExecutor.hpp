#pragma once

#include <memory>

#include "foundation/async/MainExecutor.hpp"

namespace nimbra::gui {

namespace detail {
struct QtMainExecutorState;
} // namespace detail

// The application's main executor: Qt's GUI thread. Work posted to
// `executor()` runs as a queued call in Qt's event loop, so every model, every
// `Published<T>` and every coroutine of the application model runs on the
// same thread as the widgets that read them.
//
//     QApplication app(argc, argv);
//     QtMainExecutor main;                        // on the GUI thread
//     boost::asio::co_spawn(main.executor(), model->initialize(), boost::asio::detached);
//     app.exec();
//
// - `post` (and every resumption the async kit makes) queues the handler
//   behind the events already waiting; handlers posted from one thread run in
//   the order they were posted. `dispatch` runs the handler inline when the
//   caller is already on the GUI thread, and queues it otherwise.
// - After `shutdown()` (or destruction) new work is dropped where it is
//   posted, and handlers still queued are destroyed without running, on the
//   GUI thread: a late result from a service thread can never touch a model
//   that is being torn down.
// - Waits use the injectable `Clock`, never a timer of this executor and never
//   a nested event loop.
//
// Thread-safety: construct and shut down on the GUI thread, after the
// QCoreApplication exists. `executor()`, `isCurrent()` and posting to the
// executor may be called from any thread, also after shutdown.
class QtMainExecutor final : public MainExecutor {
public:
    QtMainExecutor();
    ~QtMainExecutor() override;

    QtMainExecutor(const QtMainExecutor&) = delete;
    QtMainExecutor& operator=(const QtMainExecutor&) = delete;

    boost::asio::any_io_executor executor() const override;
    bool isCurrent() const override;

    // Stops running work: drops what is queued and everything posted later.
    // Idempotent.
    void shutdown();

private:
    std::shared_ptr<detail::QtMainExecutorState> state_;
};

} // namespace nimbra::gui
