#include "foundation/async/CancellationToken.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace nimbra {
namespace detail {

// One token's shared state. A child holds its parent's state (so the whole
// line of ancestors lives as long as the youngest descendant) and is linked
// into the parent by a handler that reaches the child only weakly, so there is
// no cycle and the child can go at any time.
struct CancellationState {
    std::mutex mutex;
    std::condition_variable handlerDone;
    bool cancelled = false;                                // guarded by mutex
    std::uint64_t nextID = 1;                              // guarded by mutex
    std::map<std::uint64_t, std::function<void()>> handlers; // guarded by mutex; registration order
    std::uint64_t runningID = 0;                           // guarded by mutex; the handler cancel() runs now
    std::thread::id runningThread;                         // guarded by mutex

    std::shared_ptr<CancellationState> parent; // set once, before the state is shared
    std::uint64_t linkID = 0;                  // this child's handler in parent

    ~CancellationState() {
        // Unlinks without waiting: a parent's cancel() running the link on
        // another thread holds its own strong reference, or finds none.
        if (parent) parent->forget(linkID);
    }

    void cancel() noexcept {
        std::unique_lock lock(mutex);
        if (cancelled) return;
        cancelled = true;
        // Handlers run one at a time, each with the lock released, in
        // registration order; one removed meanwhile is simply not found.
        while (!handlers.empty()) {
            auto first = handlers.begin();
            const std::uint64_t id = first->first;
            std::function<void()> handler = std::move(first->second);
            handlers.erase(first);
            runningID = id;
            runningThread = std::this_thread::get_id();
            lock.unlock();
            handler();
            handler = nullptr; // its captures go before the remover is told
            lock.lock();
            runningID = 0;
            handlerDone.notify_all();
        }
    }

    // Returns 0 when the handler should run at once (already cancelled).
    std::uint64_t add(std::function<void()>& handler) {
        std::lock_guard lock(mutex);
        if (cancelled) return 0;
        const std::uint64_t id = nextID++;
        handlers.emplace(id, std::move(handler));
        return id;
    }

    // Removes a handler; waits if another thread is running it right now.
    void remove(std::uint64_t id) noexcept {
        std::function<void()> removed; // destroyed after the lock
        std::unique_lock lock(mutex);
        if (auto it = handlers.find(id); it != handlers.end()) {
            removed = std::move(it->second);
            handlers.erase(it);
            lock.unlock();
            return;
        }
        if (runningThread == std::this_thread::get_id()) return; // removed from inside a handler
        handlerDone.wait(lock, [&] { return runningID != id; });
    }

    // Removes a handler and never waits.
    void forget(std::uint64_t id) noexcept {
        std::function<void()> removed;
        std::lock_guard lock(mutex);
        if (auto it = handlers.find(id); it != handlers.end()) {
            removed = std::move(it->second);
            handlers.erase(it);
        }
        // `removed` is destroyed after the lock (declared first, so last).
        // Destroying it only drops a weak reference.
    }
};

} // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancellationState>()) {}

void CancellationToken::cancel() const noexcept {
    // Held for the whole call: a handler may drop the last other copy.
    auto state = state_;
    state->cancel();
}

bool CancellationToken::isCancelled() const noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

void CancellationToken::throwIfCancelled() const {
    if (isCancelled()) throw CancellationError();
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> handler) const {
    const std::uint64_t id = state_->add(handler);
    if (id == 0) {
        handler();
        return CancellationRegistration();
    }
    return CancellationRegistration(state_, id);
}

CancellationToken CancellationToken::child() const {
    auto child = std::make_shared<detail::CancellationState>();
    child->parent = state_;
    std::weak_ptr<detail::CancellationState> weak = child;
    std::function<void()> link = [weak] {
        if (auto reached = weak.lock()) reached->cancel();
    };
    child->linkID = state_->add(link);
    if (child->linkID == 0) child->cancel(); // the parent already is
    return CancellationToken(std::move(child));
}

bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept { return a.state_ == b.state_; }

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
    if (this != &other) {
        remove();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CancellationRegistration::~CancellationRegistration() { remove(); }

void CancellationRegistration::remove() noexcept {
    if (auto state = std::exchange(state_, nullptr)) state->remove(std::exchange(id_, 0));
}

std::string CancellationError::description() const { return "The operation was cancelled."; }

} // namespace nimbra
