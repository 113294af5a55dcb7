#pragma once

// The application model's count of running work that reads or writes the
// signed-in account's cloud data. Sign-out, software-update settlement and
// quit do not cancel such work; they wait until it has ended. Each unit of
// work registers while it runs, in the account set, and, when quit must let
// it finish too, in the quit set as well (so the quit set is always part of
// the account set). A drain waits until the set it cares about is empty.
//
//     auto work = tracking.begin("saveNotes", AccountMutationTracking::Scope::accountAndQuit);
//     co_await save(...);                 // the registration ends when `work` goes, on every path
//     ...
//     co_await tracking.waitForAccountMutations();   // sign-out: every registration above has ended
//
// A registration is a move-only guard: it ends its work when it is destroyed
// (a return, an exception, a coroutine frame destroyed while parked) or by
// `end()`, whichever comes first, and only once. Work whose end is decided
// elsewhere (an edit that is later executed or revoked) keeps the guard
// where it is decided, or ends by id with `endAccountMutation`.
//
// The waits have no time-out and no cancellation: a unit of work that never
// ends keeps its drains waiting (the sign-out's stall watch says so). When
// the set that ends a wait empties, every waiter of that set is resumed,
// oldest first, account waiters before quit waiters; resuming only posts,
// so the waiters run after the call that emptied the set has returned. A
// resumed waiter does not look again: work registered after the set emptied
// is not waited for. Waiters still parked when the tracking is destroyed are
// resumed then, since nothing could end their wait afterwards.
//
// Thread-safety: main executor only, like the model that owns it; no lock.
// The waiting coroutines run on the main executor too. A registration may
// outlive the tracking; its end then does nothing.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "foundation/UUID.hpp"

namespace nimbra {

class AccountMutationTracking {
    struct State; // the sets and waiters, shared with the registrations

public:
    // Which drains a unit of work holds up.
    enum class Scope {
        account,        // sign-out and software update (capture commands)
        accountAndQuit, // those and the ordinary quit (refreshes, edits, saves, exports)
    };

    // One running unit of work, as the drains see it.
    struct OpenWork {
        UUID id;
        std::string operation; // what registered it: "refreshHistory", "saveNotes", …
        Scope scope = Scope::account;

        bool operator==(const OpenWork&) const = default;
    };

    class Registration {
    public:
        // An empty registration: holds nothing, ends nothing.
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() { end(); }

        const UUID& id() const noexcept { return id_; }
        const std::string& operation() const noexcept { return operation_; }
        // True until the registration ends (here or by id).
        bool isOpen() const;

        // Ends the work now; later calls and the destructor do nothing.
        void end();

    private:
        friend class AccountMutationTracking;
        Registration(std::weak_ptr<State> tracking, UUID id, std::string operation)
            : tracking_(std::move(tracking)), id_(id), operation_(std::move(operation)) {}

        std::weak_ptr<State> tracking_;
        UUID id_{};
        std::string operation_;
    };

    AccountMutationTracking();
    ~AccountMutationTracking();
    AccountMutationTracking(const AccountMutationTracking&) = delete;
    AccountMutationTracking& operator=(const AccountMutationTracking&) = delete;

    // Registers a fresh random identifier for `operation` in the account
    // set, and in the quit set too for `Scope::accountAndQuit`.
    [[nodiscard]] Registration begin(std::string_view operation, Scope scope);

    // Removes `id` from both sets (nothing for an id that is in neither),
    // then resumes the account waiters if the account set is empty and the
    // quit waiters if the quit set is empty. Never fails.
    void endAccountMutation(const UUID& id);

    // Returns at once, without suspending, when the account set is empty;
    // otherwise once a later end empties it. Never fails.
    boost::asio::awaitable<void> waitForAccountMutations();
    // The same over the quit set.
    boost::asio::awaitable<void> waitForOrdinaryQuitMutations();

    bool hasAccountWork() const;
    bool hasQuitWork() const;
    // What is open, in registration order: every unit of work, or only
    // those the ordinary quit waits for.
    std::vector<OpenWork> openAccountWork() const;
    std::vector<OpenWork> openQuitWork() const;
    // Waiters parked now, for tests and diagnostics.
    std::size_t accountWaiterCount() const;
    std::size_t quitWaiterCount() const;

    // The operations of `work`, in order, joined by commas, for a log line
    // ("refreshHistory,saveNotes"); "none" when empty.
    static std::string describe(const std::vector<OpenWork>& work);

private:
    std::shared_ptr<State> state_;
};

} // namespace nimbra
