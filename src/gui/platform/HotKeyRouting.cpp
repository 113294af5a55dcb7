/*
 * Carries hot key events from `offer()` to the receiver registered for their id, through a bounded
 * queue and a posted `drain()`. The mutex guards the queue and the `scheduled_` flag, but not
 * `receivers_`, so `route()`, `unroute()` and `drain()` have to run on one thread.
 */
#include "gui/platform/HotKeyRouting.hpp"

#include <utility>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>

namespace nimbra::gui {

namespace {

void postToApplication(std::function<void()> task) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;
    QMetaObject::invokeMethod(application, std::move(task), Qt::QueuedConnection);
}

} // namespace

HotKeyRouting::HotKeyRouting(WhenFull whenFull, Post post, std::uint64_t firstID)
    : whenFull_(whenFull), post_(post ? std::move(post) : Post(postToApplication)), nextID_(firstID) {}

HotKeyRouting& HotKeyRouting::globalShortcuts() {
    static HotKeyRouting routing(WhenFull::dropNewest);
    return routing;
}

HotKeyRouting& HotKeyRouting::focusKey() {
    static HotKeyRouting routing(WhenFull::dropOldest);
    return routing;
}

// Ids are handed out in rising order and not taken back by `unroute()`; once the counter reaches
// `idLimit`, every further call gives none.
std::optional<std::uint32_t> HotKeyRouting::takeID() {
    if (nextID_ >= idLimit) return std::nullopt;
    return static_cast<std::uint32_t>(nextID_++);
}

void HotKeyRouting::route(std::uint32_t id, Receiver receiver) { receivers_[id] = std::move(receiver); }

void HotKeyRouting::unroute(std::uint32_t id) { receivers_.erase(id); }

void HotKeyRouting::offer(HotKeyEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (events_.size() >= mailboxCapacity) {
            if (whenFull_ == WhenFull::dropNewest) return;
            events_.pop_front();
        }
        events_.push_back(event);
        // A drain that is already pending will take this event along, so a burst of events posts
        // one task.
        if (scheduled_) return;
        scheduled_ = true;
    }
    // Posted after the lock is released: a `post_` that runs its task at once would otherwise lock
    // `mutex_` twice.
    post_([this] { drain(); });
}

void HotKeyRouting::drain() {
    std::deque<HotKeyEvent> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(events_);
        scheduled_ = false;
    }
    for (const HotKeyEvent& event : batch) {
        // Looked up per event: a receiver may unroute ids (its own included).
        const auto found = receivers_.find(event.registrationID);
        if (found == receivers_.end()) continue;
        Receiver receiver = found->second; // a copy: the receiver may replace its own route
        receiver(event);
    }
}

} // namespace nimbra::gui
