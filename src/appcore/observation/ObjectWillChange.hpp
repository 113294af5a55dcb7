#pragma once

// The change signal of an observable model. A model owns one and hands it to
// each of its `Published<T>` properties; views subscribe and re-read the model
// when it fires:
//
//     auto subscription = model.objectWillChange().subscribe([&] { view.refresh(model); });
//
// Changes made during one turn of the main executor are announced once, by a
// notification posted to the main executor after them, so a handler always
// reads the model's new values and never runs inside the code that changed it.
//
// A model with areas gives each area a signal of its own that also announces
// on wider ones (the model's whole signal, the areas whose derived reads
// depend on it), so a view that reads one area wakes for that area only:
//
//     ObjectWillChange willChange_{main};
//     ObjectWillChange overlayWillChange_{main, {&willChange_}};
//
// A view does not pick signals itself: it runs its refresh as a read pass
// (`FollowedReads`), and every member it reads there names the signal that
// announces it through `noteRead()` (`Published` does so on every read), so
// the view follows exactly what it showed.
//
// Thread-safety: main executor only, except that a `Subscription` may be
// destroyed on any thread after the main executor has stopped delivering.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace nimbra {

class MainExecutor;

class ObjectWillChange {
    struct State;

public:
    // Ends its handler's calls when destroyed or `cancel`led; outliving the
    // signal is harmless.
    class [[nodiscard]] Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { cancel(); }

        void cancel() noexcept;
        // Still delivering: neither cancelled nor outlived by its signal.
        bool active() const noexcept { return !state_.expired(); }

    private:
        friend class ObjectWillChange;
        Subscription(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    explicit ObjectWillChange(const MainExecutor& main);
    // Every `send` also sends on each of `wider`, which must outlive this
    // signal and must not lead back to it.
    ObjectWillChange(const MainExecutor& main, std::vector<ObjectWillChange*> wider);
    ~ObjectWillChange();
    ObjectWillChange(const ObjectWillChange&) = delete;
    ObjectWillChange& operator=(const ObjectWillChange&) = delete;

    Subscription subscribe(std::function<void()> handler);
    // The same for a handler that only passes the change on to another
    // signal (a merged subscription's sources): its calls are no refreshes,
    // so `refreshCalls()` leaves them out.
    Subscription subscribeForwarding(std::function<void()> handler);

    // Announces a change: schedules one notification, unless one is already
    // scheduled for this turn.
    void send();

    const MainExecutor& mainExecutor() const noexcept { return main_; }

    // A member this signal announces was read: the read pass running on
    // this thread, if any, follows this signal from now on. Const, as the
    // members that read are; following a signal changes no model state.
    void noteRead() const noexcept;
    // A read pass is running on this thread (a view's refresh).
    static bool readPassRunning() noexcept;
    // Someone is subscribed: a view follows it, or a relay passes it on.
    bool hasSubscribers() const noexcept;

    // The reads of one pass: while it is the innermost pass on this thread,
    // every `noteRead()` lands in it, once per signal, in reading order.
    class [[nodiscard]] ReadPass {
    public:
        ReadPass() noexcept;
        ~ReadPass();
        ReadPass(const ReadPass&) = delete;
        ReadPass& operator=(const ReadPass&) = delete;

        const std::vector<ObjectWillChange*>& signals() const noexcept { return signals_; }

    private:
        friend class ObjectWillChange;
        ReadPass* outer_;
        std::vector<ObjectWillChange*> signals_;
    };

    // How many handler calls this signal has delivered so far.
    std::uint64_t deliveredCalls() const noexcept;
    // How many handler calls every signal of the process has delivered so
    // far, forwarding ones left out: what a benchmark counts as the
    // refreshes a change caused.
    static std::uint64_t refreshCalls() noexcept;

private:
    const MainExecutor& main_;
    std::shared_ptr<State> state_;
    std::vector<ObjectWillChange*> wider_;
};

} // namespace nimbra
