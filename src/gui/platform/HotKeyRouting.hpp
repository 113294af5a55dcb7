#pragma once

// Carries hot-key presses from the X connection that reads them to the
// receiver registered for their id, on the GUI thread. Each hot-key user (the
// global shortcuts, the overlay focus key) has one process-wide routing: its
// own registration-id counter, route table and mailbox.
//
//     auto id = HotKeyRouting::globalShortcuts().takeID();     // none once ids run out
//     routing.route(*id, [](HotKeyEvent event) { … });
//     routing.offer({*id, true, time});                         // any thread
//
// The mailbox holds at most 64 waiting events; when it is full the global
// shortcuts' routing drops the new event, the focus key's drops the oldest.
// One posted task drains each batch, so a burst of presses costs one task and
// a receiver never runs inside the code that read the event.
//
// Thread-safety: `offer` may be called from any thread; the mailbox is
// guarded by its mutex, which is never held while a receiver runs. Every
// other member is GUI-thread only, and receivers run there.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace nimbra::gui {

// One press or release of a hot key.
struct HotKeyEvent {
    std::uint32_t registrationID = 0;
    bool pressed = false;
    std::uint32_t time = 0; // the X server's timestamp of the key event

    bool operator==(const HotKeyEvent&) const = default;
};

class HotKeyRouting {
public:
    enum class WhenFull { dropNewest, dropOldest };
    using Receiver = std::function<void(HotKeyEvent)>;
    // Runs a task later on the GUI thread; callable from any thread.
    using Post = std::function<void(std::function<void()>)>;

    static constexpr std::size_t mailboxCapacity = 64;
    static constexpr std::uint64_t idLimit = std::uint64_t{1} << 32;

    // `post` empty: posted to the Qt application's event loop.
    HotKeyRouting(WhenFull whenFull, Post post = {}, std::uint64_t firstID = 1);

    // The process-wide routings.
    static HotKeyRouting& globalShortcuts();
    static HotKeyRouting& focusKey();

    // The next registration id, never reused; none once 2^32 is reached.
    std::optional<std::uint32_t> takeID();

    void route(std::uint32_t id, Receiver receiver);
    void unroute(std::uint32_t id);
    bool hasRoute(std::uint32_t id) const { return receivers_.contains(id); }

    void offer(HotKeyEvent event);

private:
    void drain();

    const WhenFull whenFull_;
    const Post post_;
    std::uint64_t nextID_;                             // GUI thread only
    std::map<std::uint32_t, Receiver> receivers_;      // GUI thread only

    std::mutex mutex_;
    std::deque<HotKeyEvent> events_;                   // guarded by mutex_
    bool scheduled_ = false;                           // guarded by mutex_
};

} // namespace nimbra::gui
