#pragma once

// Turns the application model's cached meetings and the live capture into
// the console's list of `MeetingPresentation`s, newest meeting first.
//
// One meeting projects as: a speech line per transcript segment (its
// effective text, its source's name), a gap line per coverage gap
// ("Capture paused · Microphone"), and a provisional line per unfinished
// recogniser result of that meeting whose segment is not stored yet; all
// sorted by offset, equal offsets by id text. Its phase is its state's
// namesake; its elapsed time is the live `elapsedSeconds` while it is the
// meeting being captured, else the largest end offset of its closed
// generations, its segments and its closed gaps (0 without any).
//
// `projectMeetingPresentations` computes all of that from scratch.
// `MeetingPresentationProjection` gives exactly the same list but keeps,
// per meeting, what it projected last and projects a meeting again only
// when its snapshot, its provisional lines or (for the meeting being
// captured) the elapsed time changed. For a growing meeting it reads only
// the segments and gaps appended since (a snapshot's lists share storage
// with the previous snapshot's) and merges them into the lines it kept. A
// call in which nothing changed returns the very list it returned before,
// so a published property that compares the list stops at one pointer.
//
// The application model holds one projection and calls it from
// `rebuildPresentations()`:
//
//     MeetingPresentationProjection projection_;
//
//     void AppModel::rebuildPresentations() {
//         assistantWorkspace_->setCachedMeetings(snapshots_);
//         sessions_.set(projection_.project({
//             .snapshots = *snapshots_,
//             .locallyDeletedSessions = locallyDeletedSessions_.get(),
//             .currentProvisional = currentProvisional_,
//             .activeSessionID = activeSessionID_.get(),
//             .elapsedSeconds = elapsedSeconds_.get(),
//             .cache = snapshots_,
//         }));
//     }
//
// reports each meeting it stores into that cache object in place through
// `noteChanged`, and `reset()`s it when the signed-in workspace is torn
// down. Given the cache's owner, a call over the same cache object as the
// previous call reads only the meetings reported changed, the meetings
// with provisional lines then or now, the meeting captured then or now and
// the meetings whose local deletion changed; everything else keeps its
// presentation object and its place in the list without being looked at.
//
// Meetings created at the same instant are listed by id (byte order, which
// is the order of their upper-case texts), so the order never depends on
// how the cache happens to iterate.
//
// Thread-safety: a projection is used from one thread at a time (the main
// executor). The lists it returns are immutable and may be read anywhere.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "appcore/presentation/MeetingPresentation.hpp"
#include "domain/Identity.hpp"
#include "domain/Meeting.hpp"

namespace nimbra {

// The application model's meeting cache, keyed by each meeting's own id.
using MeetingSnapshots = std::unordered_map<SessionID, MeetingSnapshot>;

// Everything a projection reads, borrowed for the duration of one call.
struct PresentationInputs {
    const MeetingSnapshots& snapshots;
    // Meetings deleted in this run: left out of the list.
    const std::unordered_set<SessionID>& locallyDeletedSessions;
    // The provisional updates of the last applied coordinator snapshot.
    const std::vector<TranscriptUpdate>& currentProvisional;
    // The meeting being captured, and its elapsed seconds.
    std::optional<SessionID> activeSessionID{};
    double elapsedSeconds = 0;
    // The owner of `snapshots`, when the caller reports every change made to
    // that object in place through `MeetingPresentationProjection::noteChanged`:
    // a call over the same object as the previous one then reads only the
    // meetings that may have changed. Without it every meeting is read.
    std::shared_ptr<const MeetingSnapshots> cache{};
};

// The console's meeting list: immutable, shared by every copy.
class MeetingPresentationList {
public:
    using Items = std::vector<std::shared_ptr<const MeetingPresentation>>;

    MeetingPresentationList() = default; // empty
    explicit MeetingPresentationList(Items items)
        : items_(std::make_shared<const Items>(std::move(items))) {}

    std::size_t size() const noexcept { return items_ ? items_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    const MeetingPresentation& operator[](std::size_t i) const { return *(*items_)[i]; }
    // The shared presentation object at `i`, for views that keep rows by identity.
    const std::shared_ptr<const MeetingPresentation>& shared(std::size_t i) const { return (*items_)[i]; }
    // Iteration yields `const MeetingPresentation&`, newest meeting first.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = MeetingPresentation;
        using difference_type = std::ptrdiff_t;
        using pointer = const MeetingPresentation*;
        using reference = const MeetingPresentation&;

        const_iterator() = default;
        explicit const_iterator(Items::const_iterator at) : at_(at) {}
        reference operator*() const { return **at_; }
        pointer operator->() const { return at_->get(); }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const const_iterator&) const = default;

    private:
        Items::const_iterator at_{};
    };
    const_iterator begin() const noexcept { return const_iterator(items().begin()); }
    const_iterator end() const noexcept { return const_iterator(items().end()); }

    // The presentation with that id, or null.
    const MeetingPresentation* find(SessionID id) const noexcept;

    // The same list object (a copy, or what an unchanged projection returns).
    bool sharesStorageWith(const MeetingPresentationList& other) const noexcept { return items_ == other.items_; }
    // The same presentation objects in the same order. Presentations are
    // never read: a projection hands out a meeting's previous presentation
    // object whenever nothing it shows changed, so this is what a published
    // property needs, at the cost of a pointer per meeting.
    bool operator==(const MeetingPresentationList& other) const noexcept;

private:
    const Items& items() const noexcept {
        static const Items none;
        return items_ ? *items_ : none;
    }

    std::shared_ptr<const Items> items_;
};

// One meeting's presentation, computed from scratch. `provisional` may hold
// updates of any meeting; only this meeting's unfinished ones count.
MeetingPresentation projectMeeting(const MeetingSnapshot& meeting, const std::vector<TranscriptUpdate>& provisional,
                                   std::optional<SessionID> activeSessionID, double elapsedSeconds);

// The whole list computed from scratch: every cached meeting not deleted in
// this run, newest first.
MeetingPresentationList projectMeetingPresentations(const PresentationInputs& inputs);

class MeetingPresentationProjection {
public:
    MeetingPresentationProjection();
    ~MeetingPresentationProjection();
    MeetingPresentationProjection(const MeetingPresentationProjection&) = delete;
    MeetingPresentationProjection& operator=(const MeetingPresentationProjection&) = delete;

    // The same list as `projectMeetingPresentations(inputs)`, projecting
    // again only what changed since the previous call.
    MeetingPresentationList project(const PresentationInputs& inputs);

    // Forgets every meeting: the next call projects all of them.
    void reset();

    // Reports that the snapshot of `meeting` in `cache` was inserted,
    // replaced or erased in place. Changes to the cache object the previous
    // call projected must all be reported for `PresentationInputs::cache`
    // to be given; changes to any other object are ignored.
    void noteChanged(const MeetingSnapshots& cache, SessionID meeting);

#if defined(NIMBRA_TESTING_SEAMS)
    // How many meetings the last call projected (fully or by their new
    // lines) rather than reused.
    std::size_t projectedInLastCallForTesting() const noexcept { return projectedInLastCall_; }
    // How many meetings the last call looked at: every cached one, or only
    // those that may have changed.
    std::size_t examinedInLastCallForTesting() const noexcept { return examinedInLastCall_; }
#endif

private:
    struct CachedMeeting;
    // A meeting's presentation in the list before and after a call (null:
    // not listed).
    struct Replacement {
        std::shared_ptr<const MeetingPresentation> before;
        std::shared_ptr<const MeetingPresentation> after;
    };

    bool followsChangesOf(const PresentationInputs& inputs) const noexcept;
    std::shared_ptr<const MeetingPresentation> projectOne(SessionID id, const MeetingSnapshot& meeting,
                                                         const std::vector<const TranscriptUpdate*>& pending,
                                                         const PresentationInputs& inputs);
    void reorder(const std::vector<Replacement>& replaced);

    std::unordered_map<SessionID, CachedMeeting> cache_;
    // The listed presentations, newest meeting first.
    MeetingPresentationList::Items order_;
    MeetingPresentationList published_;
    // The cache object the previous call projected, when its changes are
    // reported, and the meetings reported changed in it since.
    std::weak_ptr<const MeetingSnapshots> projectedCache_;
    const MeetingSnapshots* projectedCacheAddress_ = nullptr;
    std::unordered_set<SessionID> noted_;
    // What the previous call was given besides the cache.
    std::unordered_set<SessionID> deleted_;
    std::unordered_set<SessionID> withProvisional_;
    std::optional<SessionID> active_;
    std::uint64_t call_ = 0;
    std::size_t projectedInLastCall_ = 0;
    std::size_t examinedInLastCall_ = 0;
};

} // namespace nimbra
