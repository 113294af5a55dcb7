#include "gui/shell/QtMainExecutor.hpp"

#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QThread>

namespace nimbra::gui {

namespace detail {

// Shared by the executor object and every copy of its Asio executor, so that
// a copy held by a service thread stays valid after the shell is gone.
struct QtMainExecutorState {
    // The Asio executor requirements name a context; nothing runs on it, but
    // services an Asio object asks for (a strand's implementations) live here.
    boost::asio::execution_context context;
    std::thread::id guiThread = std::this_thread::get_id();

    std::mutex mutex;
    // Handlers are queued calls on this object; deleting it removes the calls
    // still queued. Null once shut down. Guarded by mutex.
    QObject* receiver = nullptr;
};

} // namespace detail

namespace {

namespace execution = boost::asio::execution;

// An Asio executor over the Qt event loop (the standard executor
// requirements: execute, context, blocking). Like an io_context's executor it
// is "possibly blocking" by default, so that `dispatch` may run inline; `post`
// requires "never blocking" and always queues.
class QtEventLoopExecutor {
public:
    explicit QtEventLoopExecutor(std::shared_ptr<detail::QtMainExecutorState> state, bool mayRunInline = true) noexcept
        : state_(std::move(state)), mayRunInline_(mayRunInline) {}

    boost::asio::execution_context& query(execution::context_t) const noexcept { return state_->context; }

    execution::blocking_t query(execution::blocking_t) const noexcept {
        return mayRunInline_ ? execution::blocking_t(execution::blocking.possibly)
                             : execution::blocking_t(execution::blocking.never);
    }

    QtEventLoopExecutor require(execution::blocking_t::never_t) const noexcept { return QtEventLoopExecutor(state_, false); }
    QtEventLoopExecutor require(execution::blocking_t::possibly_t) const noexcept { return QtEventLoopExecutor(state_, true); }

    template <class Function>
    void execute(Function&& function) const {
        if (mayRunInline_ && std::this_thread::get_id() == state_->guiThread) {
            std::unique_lock lock(state_->mutex);
            const bool open = state_->receiver != nullptr;
            lock.unlock();
            if (open) std::forward<Function>(function)();
            return;
        }
        // Moved into the queued call; if the receiver is gone, it is
        // destroyed here instead of running.
        auto handler = std::decay_t<Function>(std::forward<Function>(function));
        std::lock_guard lock(state_->mutex);
        if (state_->receiver == nullptr) return;
        QMetaObject::invokeMethod(
            state_->receiver, [handler = std::move(handler)]() mutable { std::move(handler)(); }, Qt::QueuedConnection);
    }

    bool operator==(const QtEventLoopExecutor& other) const noexcept {
        return state_ == other.state_ && mayRunInline_ == other.mayRunInline_;
    }
    bool operator!=(const QtEventLoopExecutor& other) const noexcept { return !(*this == other); }

private:
    std::shared_ptr<detail::QtMainExecutorState> state_;
    bool mayRunInline_;
};

static_assert(execution::is_executor<QtEventLoopExecutor>::value);

} // namespace

QtMainExecutor::QtMainExecutor() : state_(std::make_shared<detail::QtMainExecutorState>()) {
    Q_ASSERT(QCoreApplication::instance() != nullptr);
    Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
    state_->receiver = new QObject();
    state_->receiver->setObjectName(QStringLiteral("QtMainExecutor"));
}

QtMainExecutor::~QtMainExecutor() { shutdown(); }

boost::asio::any_io_executor QtMainExecutor::executor() const { return QtEventLoopExecutor(state_); }

bool QtMainExecutor::isCurrent() const { return std::this_thread::get_id() == state_->guiThread; }

void QtMainExecutor::shutdown() {
    QObject* receiver = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        receiver = std::exchange(state_->receiver, nullptr);
    }
    // Outside the lock: destroying the queued handlers may post again (a
    // coroutine frame's destructor), which must find the executor closed, not
    // deadlock on it.
    delete receiver;
}

} // namespace nimbra::gui
