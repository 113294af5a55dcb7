#pragma once

// The change signals of state a model keeps per key (per meeting, per
// conversation): one signal for each key a view read, each also announcing
// on the model's wider signals, so a view that shows one key's state wakes
// for that key alone and a streamed reply of another key wakes nothing.
//
//     KeyedWillChange<AssistantOwner> ownerWillChange_{main, {&willChange_}};
//     …
//     history(owner):   ownerWillChange_.noteRead(owner);      // the read pass follows this owner
//     applyRecord(…):   ownerWillChange_.send(record->owner()); // its followers, and the whole model's
//
// A key's signal exists only while something may follow it: it is made by
// the first read of that key inside a read pass (a read outside one follows
// nothing), and signals nobody subscribes to any more are dropped once there
// are many, never during a read pass (whose reads the pass holds until it
// ends). A send for a key nobody follows only announces on the wider signals.
//
// Thread-safety: main executor only, as the signals.

#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "appcore/observation/ObjectWillChange.hpp"

namespace nimbra {

template <class Key, class Hash = std::hash<Key>>
class KeyedWillChange {
public:
    // Past this many signals a send outside a read pass drops the ones
    // nobody follows.
    static constexpr std::size_t keptUnfollowed = 64;

    // Every send also sends on each of `wider`, which must outlive this.
    KeyedWillChange(const MainExecutor& main, std::vector<ObjectWillChange*> wider)
        : main_(main), wider_(std::move(wider)) {}
    KeyedWillChange(const KeyedWillChange&) = delete;
    KeyedWillChange& operator=(const KeyedWillChange&) = delete;

    // A member announced per key was read: the running read pass follows
    // `key`'s signal. Const, as the members that read are.
    void noteRead(const Key& key) const {
        if (!ObjectWillChange::readPassRunning()) return;
        signalOf(key).noteRead();
    }

    // Announces a change of `key`'s state.
    void send(const Key& key) {
        if (const auto found = signals_.find(key); found != signals_.end()) {
            found->second->send();
        } else {
            for (ObjectWillChange* wider : wider_) wider->send();
        }
        if (signals_.size() > keptUnfollowed) dropUnfollowed();
    }

    // Announces a change of every key's state at once.
    void sendAll() {
        for (const auto& entry : signals_) entry.second->send();
        for (ObjectWillChange* wider : wider_) wider->send();
    }

    // The signal of `key`, made when none is yet (tests ask what a view follows).
    ObjectWillChange& signalOf(const Key& key) const {
        auto found = signals_.find(key);
        if (found == signals_.end()) {
            found = signals_.emplace(key, std::make_unique<ObjectWillChange>(main_, wider_)).first;
        }
        return *found->second;
    }

    std::size_t signalCount() const noexcept { return signals_.size(); }

private:
    void dropUnfollowed() {
        // A running pass may hold a signal it read and has not subscribed to yet.
        if (ObjectWillChange::readPassRunning()) return;
        std::erase_if(signals_, [](const auto& entry) { return !entry.second->hasSubscribers(); });
    }

    const MainExecutor& main_;
    const std::vector<ObjectWillChange*> wider_;
    mutable std::unordered_map<Key, std::unique_ptr<ObjectWillChange>, Hash> signals_;
};

} // namespace nimbra
