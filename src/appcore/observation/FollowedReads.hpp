#pragma once

// What a view shows, followed by what it read. The view hands its refresh
// to one of these and runs it through `run()`; every model member read
// during that pass names the signal that announces it (`Published` reads do
// so themselves, other members call `noteRead()` on their area's signal), so
// afterwards the view follows exactly those signals: the next change of
// anything it read runs the refresh again, once per turn however many of
// them announced it, and a change of anything it did not read wakes nothing.
//
//     FollowedReads reads_{[this] { refresh(); }};
//     …
//     reads_.run(); // the first refresh; later ones run when a read changes
//
// A view never lists signals: what it reads is what it follows, so it cannot
// read one area and follow another. Each pass replaces what the previous one
// followed, so a page that stops showing something (a console page behind
// Settings) stops waking for it.
//
// Reads outside `run()` (a click handler deciding what to do) follow
// nothing. Passes nest: a child view's own pass inside a parent's counts
// for the child alone.
//
// Thread-safety: main executor only, as the signals. Not movable: the
// handler refers to it. It may be destroyed on any thread once the main
// executor has stopped delivering.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "appcore/observation/ObjectWillChange.hpp"

namespace nimbra {

class FollowedReads {
public:
    FollowedReads() = default;
    explicit FollowedReads(std::function<void()> refresh) : refresh_(std::move(refresh)) {}
    FollowedReads(const FollowedReads&) = delete;
    FollowedReads& operator=(const FollowedReads&) = delete;
    ~FollowedReads() { cancel(); }

    // Sets the refresh of a view made before it knew it (once).
    void setRefresh(std::function<void()> refresh) { refresh_ = std::move(refresh); }

    // Runs the refresh now as a read pass and follows what it read.
    void run();

    // Follows nothing more; a later `run()` follows again.
    void cancel() noexcept;

    // The signals the last pass read, in reading order.
    const std::vector<ObjectWillChange*>& followed() const noexcept { return followed_; }
    bool follows(const ObjectWillChange& signal) const noexcept;
#if defined(NIMBRA_TESTING_SEAMS)
    // How many passes have run: the first, and one per wake since.
    std::uint64_t passesForTesting() const noexcept { return passes_; }
#endif

private:
    void follow(const std::vector<ObjectWillChange*>& signals);

    std::function<void()> refresh_;
    std::vector<ObjectWillChange*> followed_;
    std::vector<ObjectWillChange::Subscription> sources_;
    ObjectWillChange::Subscription handler_;
    std::unique_ptr<ObjectWillChange> merged_;
    bool running_ = false;
    bool again_ = false;
#if defined(NIMBRA_TESTING_SEAMS)
    std::uint64_t passes_ = 0;
#endif
};

} // namespace nimbra
