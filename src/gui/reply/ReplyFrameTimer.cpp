#include "gui/reply/ReplyFrameTimer.hpp"

#include <algorithm>

#include <QtCore/QCoreApplication>

namespace nimbra::gui {

ReplyFrameTimer::ReplyFrameTimer(Mode mode, QObject* parent) : QObject(parent), mode_(mode) {
    timer_.setInterval(intervalMilliseconds);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &ReplyFrameTimer::tick);
}

ReplyFrameTimer& ReplyFrameTimer::shared() {
    // Owned by the application, so it goes before the event loop does.
    static ReplyFrameTimer* timer = new ReplyFrameTimer(Mode::automatic, QCoreApplication::instance());
    return *timer;
}

void ReplyFrameTimer::request(ReplyFrameWaiter* waiter) {
    if (std::find(waiters_.begin(), waiters_.end(), waiter) == waiters_.end()) waiters_.push_back(waiter);
    if (mode_ == Mode::automatic && !timer_.isActive()) timer_.start();
}

void ReplyFrameTimer::withdraw(ReplyFrameWaiter* waiter) {
    std::erase(waiters_, waiter);
    // A waiter may go away while a tick calls the others.
    std::replace(ticking_.begin(), ticking_.end(), waiter, static_cast<ReplyFrameWaiter*>(nullptr));
    if (waiters_.empty()) timer_.stop();
}

void ReplyFrameTimer::tick() {
    // A waiter called now may ask again (for the next tick) or withdraw
    // another; take the list first.
    ticking_.clear();
    ticking_.swap(waiters_);
    for (std::size_t i = 0; i < ticking_.size(); ++i) {
        ReplyFrameWaiter* waiter = ticking_[i];
        if (waiter != nullptr) waiter->frameTick();
    }
    ticking_.clear();
    if (waiters_.empty()) timer_.stop();
}

} // namespace nimbra::gui
