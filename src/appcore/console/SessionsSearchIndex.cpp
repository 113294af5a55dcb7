/*
 * Keeps a folded, searchable entry for each listed meeting, made either by one worker thread or on
 * the caller's thread when asked for. `update` replaces the list, keeps the entries that still fit
 * and queues the rest; `work` takes them one at a time, folds without the lock and stores the
 * result if it is still wanted. `mutex_` guards the entries, queue, list and flags, and `changed_`
 * wakes both the worker and those waiting for it. The listener has its own mutex, so it can be
 * called while `mutex_` is free.
 */
#include "appcore/console/SessionsSearchIndex.hpp"

#include <utility>

#include "appcore/console/SessionsSearch.hpp"

namespace nimbra {

namespace {

// The listener hears from the worker at least this often while it folds.
constexpr std::size_t batchSize = 32;

void addSequences(std::vector<std::uint64_t>& map, std::string_view folded) {
    // Texts under three bytes add nothing. The hash must be the one mayHold uses, or present text
    // would be reported missing.
    for (std::size_t i = 0; i + 3 <= folded.size(); ++i) {
        const std::size_t bit = SessionsSearchEntry::sequenceHash(static_cast<unsigned char>(folded[i]),
                                                                  static_cast<unsigned char>(folded[i + 1]),
                                                                  static_cast<unsigned char>(folded[i + 2]));
        // Bit 130, for example, is bit 2 of word 2.
        map[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
}

} // namespace

std::size_t SessionsSearchEntry::sequenceHash(unsigned char a, unsigned char b, unsigned char c) noexcept {
    const std::uint32_t packed = std::uint32_t{a} | std::uint32_t{b} << 8 | std::uint32_t{c} << 16;
    // The unsigned product wraps at 32 bits and the shift keeps its upper 16, so the value is
    // below 65536 before the remainder. Bytes 1, 0, 0 pack to 1, and 2654435761 >> 16 is 40503.
    // Byte order counts: "abc" and "cab" pack differently.
    return static_cast<std::size_t>((packed * 2'654'435'761u) >> 16) % mapBits;
}

bool SessionsSearchEntry::describes(const MeetingPresentation& meeting) const {
    // Shared storage stands in for comparing every line; the size is checked too, so a timeline of
    // another length counts as changed.
    return title == meeting.title && timeline.sharesStorageWith(meeting.timeline) &&
           timeline.size() == meeting.timeline.size();
}

bool SessionsSearchEntry::mayHold(std::string_view folded) const {
    // False is certain, true is only a maybe: sequences can share a bit, or lie apart in title and
    // text. "cart" checks "car" and "art"; a query under three bytes always passes.
    for (std::size_t i = 0; i + 3 <= folded.size(); ++i) {
        const std::size_t bit = sequenceHash(static_cast<unsigned char>(folded[i]),
                                             static_cast<unsigned char>(folded[i + 1]),
                                             static_cast<unsigned char>(folded[i + 2]));
        if ((sequences[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0) return false;
    }
    return true;
}

std::shared_ptr<const SessionsSearchEntry> SessionsSearchEntry::make(const MeetingPresentation& meeting,
                                                                     std::string_view localeIdentifier) {
    auto made = std::make_shared<SessionsSearchEntry>();
    made->title = meeting.title;
    made->timeline = meeting.timeline;
    made->foldedTitle = text::FoldedText(meeting.title, localeIdentifier);
    made->foldedText = text::FoldedText(SessionsSearchPolicy::joinedFinalText(meeting), localeIdentifier);
    // The map needs its full size before addSequences, which writes by index and never grows it.
    made->sequences.assign(mapBits / 64, 0);
    addSequences(made->sequences, made->foldedTitle.folded());
    addSequences(made->sequences, made->foldedText.folded());
    return made;
}

SessionsSearchIndex::SessionsSearchIndex(std::string localeIdentifier, Build build)
    : locale_(std::move(localeIdentifier)), build_(build) {}

SessionsSearchIndex::~SessionsSearchIndex() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex so the worker cannot miss it between testing its condition and going
        // to sleep. The lock must be gone before the join, as the worker needs it to finish.
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void SessionsSearchIndex::update(const MeetingPresentationList& sessions) {
    {
        const std::lock_guard lock(mutex_);
        std::unordered_map<SessionID, std::shared_ptr<const SessionsSearchEntry>> kept;
        kept.reserve(sessions.size());
        std::unordered_map<SessionID, std::shared_ptr<const MeetingPresentation>> queued;
        listed_.clear();
        listed_.reserve(sessions.size());
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            const std::shared_ptr<const MeetingPresentation>& meeting = sessions.shared(i);
            // `emplace` keeps the first of two meetings with the same id, here and in the queue.
            listed_.emplace(meeting->id, meeting);
            if (const auto found = entries_.find(meeting->id);
                found != entries_.end() && found->second->describes(*meeting)) {
                kept.emplace(meeting->id, found->second);
            } else if (build_ == Build::background) {
                queued.emplace(meeting->id, meeting);
            }
        }
        entries_ = std::move(kept);
        // The whole queue is replaced, so older versions still waiting are never folded.
        queued_ = std::move(queued);
        // The thread stays joinable until the destructor, so at most one is started. It waits for
        // `mutex_` until this block ends.
        if (!queued_.empty() && !worker_.joinable()) worker_ = std::thread([this] { work(); });
    }
    changed_.notify_all();
}

std::shared_ptr<const SessionsSearchEntry> SessionsSearchIndex::entry(const MeetingPresentation& meeting) {
    {
        const std::lock_guard lock(mutex_);
        const auto found = entries_.find(meeting.id);
        if (found != entries_.end() && found->second->describes(meeting)) return found->second;
        // Nothing is queued here; only `update` gives the worker meetings.
        if (build_ == Build::background) return nullptr;
    }
    // Folding happens outside the lock, so other callers are not held up by a long text.
    auto made = SessionsSearchEntry::make(meeting, locale_);
    const std::lock_guard lock(mutex_);
    entries_[meeting.id] = made;
    return made;
}

void SessionsSearchIndex::setListener(const void* owner, std::function<void()> listener) {
    const std::lock_guard lock(listenerMutex_);
    listenerOwner_ = owner;
    listener_ = std::move(listener);
}

void SessionsSearchIndex::removeListener(const void* owner) {
    const std::lock_guard lock(listenerMutex_);
    // A former owner that leaves late must not remove the listener of its successor.
    if (listenerOwner_ != owner) return;
    listenerOwner_ = nullptr;
    listener_ = nullptr;
}

bool SessionsSearchIndex::building() const {
    const std::lock_guard lock(mutex_);
    // `folding_` covers the meeting already taken off the queue but not yet stored.
    return folding_ || !queued_.empty();
}

void SessionsSearchIndex::waitUntilBuilt() const {
    std::unique_lock lock(mutex_);
    // Also returns when the index is stopping, even with meetings still queued.
    changed_.wait(lock, [this] { return stopping_ || (!folding_ && queued_.empty()); });
}

std::size_t SessionsSearchIndex::entryCount() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

void SessionsSearchIndex::work() {
    std::size_t sinceHeard = 0;
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        if (stopping_) return;
        auto next = queued_.begin();
        // This copy keeps the meeting alive after the queue entry is erased, even if `update`
        // drops it from the list meanwhile.
        const std::shared_ptr<const MeetingPresentation> meeting = next->second;
        queued_.erase(next);
        folding_ = true;
        lock.unlock();
        auto made = SessionsSearchEntry::make(*meeting, locale_);
        lock.lock();
        folding_ = false;
        // Kept only while the list still holds this version of the meeting
        // (an update meanwhile may have dropped it or queued a newer one).
        const auto listed = listed_.find(meeting->id);
        if (listed != listed_.end() && made->describes(*listed->second) && !stopping_) {
            entries_[meeting->id] = std::move(made);
        }
        // Discarded results count too. With 70 meetings queued at once the listener is called
        // after 32, 64 and 70.
        ++sinceHeard;
        const bool done = queued_.empty();
        if (done || sinceHeard >= batchSize) {
            sinceHeard = 0;
            // `mutex_` is released so the listener may call `entry`. It runs on this thread under
            // `listenerMutex_`, so it must not set or remove a listener itself; removeListener in
            // turn waits for a running call to end.
            lock.unlock();
            changed_.notify_all();
            {
                const std::lock_guard heard(listenerMutex_);
                if (listener_) listener_();
            }
            lock.lock();
        }
    }
}

} // namespace nimbra
