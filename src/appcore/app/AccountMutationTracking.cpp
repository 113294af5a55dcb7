#include "appcore/app/AccountMutationTracking.hpp"

#include <algorithm>
#include <utility>

#include "foundation/async/OneShot.hpp"

namespace nimbra {

struct AccountMutationTracking::State {
    // The account set in registration order; an entry of scope
    // accountAndQuit is in the quit set as well, so the quit set can never
    // hold an identifier the account set lacks.
    std::vector<OpenWork> work;
    std::vector<OneShot<>> accountWaiters; // oldest first
    std::vector<OneShot<>> quitWaiters;    // oldest first

    bool hasQuitWork() const {
        return std::any_of(work.begin(), work.end(), [](const OpenWork& w) { return w.scope == Scope::accountAndQuit; });
    }

    void end(const UUID& id) {
        // Out of both sets; the caller need not know where it registered.
        std::erase_if(work, [&](const OpenWork& w) { return w.id == id; });
        // Each list is taken whole and replaced before anyone is
        // resumed, so a waiter is resumed exactly once; resuming only posts.
        std::vector<OneShot<>> account;
        std::vector<OneShot<>> quit;
        if (work.empty()) account = std::exchange(accountWaiters, {});
        if (!hasQuitWork()) quit = std::exchange(quitWaiters, {});
        for (const auto& waiter : account) waiter.resume();
        for (const auto& waiter : quit) waiter.resume();
    }
};

// ---- Registration --------------------------------------------------------------------

AccountMutationTracking::Registration::Registration(Registration&& other) noexcept
    : tracking_(std::exchange(other.tracking_, {})), id_(other.id_), operation_(std::move(other.operation_)) {}

AccountMutationTracking::Registration& AccountMutationTracking::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        end();
        tracking_ = std::exchange(other.tracking_, {});
        id_ = other.id_;
        operation_ = std::move(other.operation_);
    }
    return *this;
}

bool AccountMutationTracking::Registration::isOpen() const {
    const auto state = tracking_.lock();
    return state && std::any_of(state->work.begin(), state->work.end(), [&](const OpenWork& w) { return w.id == id_; });
}

void AccountMutationTracking::Registration::end() {
    if (const auto state = std::exchange(tracking_, {}).lock()) state->end(id_);
}

// ---- Tracking ------------------------------------------------------------------------

AccountMutationTracking::AccountMutationTracking() : state_(std::make_shared<State>()) {}

AccountMutationTracking::~AccountMutationTracking() {
    // Nothing can end these waits any more: let the drains go on, and find
    // for themselves that their owner is gone.
    for (const auto& waiter : std::exchange(state_->accountWaiters, {})) waiter.resume();
    for (const auto& waiter : std::exchange(state_->quitWaiters, {})) waiter.resume();
}

AccountMutationTracking::Registration AccountMutationTracking::begin(std::string_view operation, Scope scope) {
    OpenWork work{UUID::random(), std::string(operation), scope};
    state_->work.push_back(work);
    return Registration(state_, work.id, std::move(work.operation));
}

void AccountMutationTracking::endAccountMutation(const UUID& id) { state_->end(id); }

boost::asio::awaitable<void> AccountMutationTracking::waitForAccountMutations() {
    if (state_->work.empty()) co_return;
    OneShot<> waiter;
    state_->accountWaiters.push_back(waiter);
    // No look after the resumption: work registered since the set emptied is
    // not waited for.
    co_await waiter.wait();
}

boost::asio::awaitable<void> AccountMutationTracking::waitForOrdinaryQuitMutations() {
    if (!state_->hasQuitWork()) co_return;
    OneShot<> waiter;
    state_->quitWaiters.push_back(waiter);
    co_await waiter.wait();
}

bool AccountMutationTracking::hasAccountWork() const { return !state_->work.empty(); }

bool AccountMutationTracking::hasQuitWork() const { return state_->hasQuitWork(); }

std::vector<AccountMutationTracking::OpenWork> AccountMutationTracking::openAccountWork() const { return state_->work; }

std::vector<AccountMutationTracking::OpenWork> AccountMutationTracking::openQuitWork() const {
    std::vector<OpenWork> quit;
    std::copy_if(state_->work.begin(), state_->work.end(), std::back_inserter(quit),
                 [](const OpenWork& w) { return w.scope == Scope::accountAndQuit; });
    return quit;
}

std::size_t AccountMutationTracking::accountWaiterCount() const { return state_->accountWaiters.size(); }

std::size_t AccountMutationTracking::quitWaiterCount() const { return state_->quitWaiters.size(); }

std::string AccountMutationTracking::describe(const std::vector<OpenWork>& work) {
    if (work.empty()) return "none";
    std::string text;
    for (const auto& w : work) {
        if (!text.empty()) text += ',';
        text += w.operation;
    }
    return text;
}

} // namespace nimbra
