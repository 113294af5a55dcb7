#include "appcore/observation/ObjectWillChange.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "foundation/async/MainExecutor.hpp"

namespace nimbra {

namespace {
// Counted from every main executor a process runs (tests run several).
std::atomic<std::uint64_t> refreshCallCount{0};
// The innermost read pass of this thread; none outside a view's refresh.
thread_local ObjectWillChange::ReadPass* currentReadPass = nullptr;
} // namespace

// Shared with the posted notification, so a model destroyed while its
// notification is queued is never touched by it.
struct ObjectWillChange::State {
    struct Entry {
        std::uint64_t id;
        std::shared_ptr<std::function<void()>> handler;
        bool forwarding = false;
    };
    std::vector<Entry> entries; // main executor only
    std::uint64_t nextId = 1;   // main executor only
    bool scheduled = false;     // main executor only
    std::uint64_t delivered = 0; // main executor only
};

ObjectWillChange::Subscription& ObjectWillChange::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void ObjectWillChange::Subscription::cancel() noexcept {
    if (auto state = state_.lock()) {
        std::erase_if(state->entries, [this](const State::Entry& entry) { return entry.id == id_; });
    }
    state_.reset();
    id_ = 0;
}

ObjectWillChange::ObjectWillChange(const MainExecutor& main) : main_(main), state_(std::make_shared<State>()) {}

ObjectWillChange::ObjectWillChange(const MainExecutor& main, std::vector<ObjectWillChange*> wider)
    : main_(main), state_(std::make_shared<State>()), wider_(std::move(wider)) {}

ObjectWillChange::~ObjectWillChange() = default;

ObjectWillChange::Subscription ObjectWillChange::subscribe(std::function<void()> handler) {
    assert(main_.isCurrent());
    const auto id = state_->nextId++;
    state_->entries.push_back({id, std::make_shared<std::function<void()>>(std::move(handler))});
    return Subscription(state_, id);
}

ObjectWillChange::Subscription ObjectWillChange::subscribeForwarding(std::function<void()> handler) {
    assert(main_.isCurrent());
    const auto id = state_->nextId++;
    state_->entries.push_back({id, std::make_shared<std::function<void()>>(std::move(handler)), true});
    return Subscription(state_, id);
}

std::uint64_t ObjectWillChange::deliveredCalls() const noexcept { return state_->delivered; }

std::uint64_t ObjectWillChange::refreshCalls() noexcept { return refreshCallCount.load(std::memory_order_relaxed); }

ObjectWillChange::ReadPass::ReadPass() noexcept : outer_(currentReadPass) { currentReadPass = this; }

ObjectWillChange::ReadPass::~ReadPass() { currentReadPass = outer_; }

bool ObjectWillChange::readPassRunning() noexcept { return currentReadPass != nullptr; }

bool ObjectWillChange::hasSubscribers() const noexcept { return !state_->entries.empty(); }

void ObjectWillChange::noteRead() const noexcept {
    ReadPass* pass = currentReadPass;
    if (!pass) return;
    // Following is no change of the signal's model: the pass only subscribes.
    auto* signal = const_cast<ObjectWillChange*>(this);
    if (std::find(pass->signals_.begin(), pass->signals_.end(), signal) != pass->signals_.end()) return;
    try {
        pass->signals_.push_back(signal);
    } catch (...) {
        // Out of memory: the pass follows less; nothing else can be done here.
    }
}

void ObjectWillChange::send() {
    assert(main_.isCurrent());
    for (ObjectWillChange* wider : wider_) wider->send();
    if (state_->scheduled) {
        return;
    }
    state_->scheduled = true;
    boost::asio::post(main_.executor(), [weak = std::weak_ptr<State>(state_)] {
        auto state = weak.lock();
        if (!state) {
            return;
        }
        state->scheduled = false;
        // Handlers may subscribe or cancel while they run: deliver to the
        // subscribers of this moment that are still subscribed when reached.
        const auto snapshot = state->entries;
        for (const auto& entry : snapshot) {
            const bool stillSubscribed = std::any_of(state->entries.begin(), state->entries.end(),
                                                     [&](const State::Entry& e) { return e.id == entry.id; });
            if (stillSubscribed) {
                ++state->delivered;
                if (!entry.forwarding) refreshCallCount.fetch_add(1, std::memory_order_relaxed);
                (*entry.handler)();
            }
        }
    });
}

} // namespace nimbra
