/*
 * Filters the saved meetings by a search text and orders the survivors by date. `matches` folds
 * the query, calls `begin` once and `test` for each meeting, then sorts the kept indices. `begin`
 * hands a changed list to the index and decides whether the offsets in `progress_` still hold for
 * the new query; `test` relies on that, so it must follow a `begin` for the same list. Offsets
 * belong to one index entry and to the chain of queries ending in `chainQuery_`.
 */
#include "appcore/console/SessionsSearch.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace nimbra {

namespace SessionsSearchPolicy {

std::string joinedFinalText(const MeetingPresentation& meeting) {
    std::string joined;
    bool first = true;
    // By index: a grown timeline is read in place.
    for (std::size_t i = 0; i < meeting.timeline.size(); ++i) {
        const TimelineEntry& entry = meeting.timeline[i];
        if (entry.kind.isGap() || entry.kind.isProvisional()) continue;
        // A flag rather than a check for empty text, so an empty first line still counts: the
        // lines "" and "a" join to "\na".
        if (!first) joined.push_back('\n');
        joined += entry.text;
        first = false;
    }
    return joined;
}

void sortByCreation(std::vector<std::size_t>& indices, const MeetingPresentationList& sessions, bool newestFirst) {
    // Both directions use a strict comparison, which std::stable_sort requires. Sorting oldest
    // first and reversing would also reverse meetings of equal date.
    std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
        return newestFirst ? sessions[a].createdAt > sessions[b].createdAt
                           : sessions[a].createdAt < sessions[b].createdAt;
    });
}

std::vector<std::size_t> uncachedMatches(const MeetingPresentationList& sessions, std::string_view search,
                                         bool newestFirst, std::string_view localeIdentifier) {
    std::vector<std::size_t> kept;
    const text::LocalizedQuery query(search, localeIdentifier);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const MeetingPresentation& meeting = sessions[i];
        if (search.empty() || query.isFoundIn(meeting.title) || query.isFoundIn(joinedFinalText(meeting)))
            kept.push_back(i);
    }
    sortByCreation(kept, sessions, newestFirst);
    return kept;
}

} // namespace SessionsSearchPolicy

SessionsSearch::SessionsSearch(std::string localeIdentifier)
    : index_(std::make_shared<SessionsSearchIndex>(std::move(localeIdentifier), SessionsSearchIndex::Build::inPlace)) {}

SessionsSearch::SessionsSearch(std::shared_ptr<SessionsSearchIndex> index) : index_(std::move(index)) {}

// The returned reference lives in `held_`: it ends when listChanged takes a new list or when a
// changed version of the same meeting is asked for. A background index may have no entry yet, so
// one is folded here on the calling thread and is not stored in the index.
const SessionsSearchEntry& SessionsSearch::entryOf(const MeetingPresentation& meeting) {
    auto& held = held_[meeting.id];
    if (!held || !held->describes(meeting)) {
        held = index_->entry(meeting);
        if (!held) held = SessionsSearchEntry::make(meeting, index_->localeIdentifier());
    }
    return *held;
}

const text::FoldedText& SessionsSearch::foldedTitle(const MeetingPresentation& meeting) {
    return entryOf(meeting).foldedTitle;
}

const text::FoldedText& SessionsSearch::foldedText(const MeetingPresentation& meeting) {
    return entryOf(meeting).foldedText;
}

namespace {

// Whether `query` has a match in `text` at or after `from`. Moves `from` to
// the first occurrence that starts on a boundary (no match of a query that
// extends this one can start before it), or sets `absent` when there is none.
bool foundFrom(const text::FoldedText& text, const std::string& query, std::size_t& from, bool& absent) {
    if (absent || text.empty()) {
        absent = true;
        return false;
    }
    const std::string& haystack = text.folded();
    const char* begin = haystack.data();
    const char* end = begin + haystack.size();
    bool moved = false;
    // Each step moves one byte past the last hit, so overlapping occurrences are tried too. With
    // every offset a boundary, "ca" in "cat car" leaves `from` at 0, and "car" then moves it to 4.
    for (const char* at = begin + std::min(from, haystack.size()); at < end;) {
        const void* found = ::memmem(at, static_cast<std::size_t>(end - at), query.data(), query.size());
        if (!found) break;
        const auto offset = static_cast<std::size_t>(static_cast<const char*>(found) - begin);
        at = static_cast<const char*>(found) + 1;
        if (!text.isBoundary(offset)) continue;
        // `from` is set even if this occurrence ends off a boundary and so is no match: a longer
        // query starting here may end on one.
        if (!moved) {
            from = offset;
            moved = true;
        }
        if (text.isBoundary(offset + query.size())) return true;
    }
    // Hits that all start off a boundary also count as absent, since a longer query could only
    // start at those same places.
    if (!moved) absent = true;
    return false;
}

} // namespace

std::vector<std::size_t> SessionsSearch::matches(const MeetingPresentationList& sessions, std::string_view search,
                                                 bool newestFirst) {
    return matches(sessions, text::LocalizedQuery(search, localeIdentifier()), newestFirst);
}

std::vector<std::size_t> SessionsSearch::matches(const MeetingPresentationList& sessions,
                                                 const text::LocalizedQuery& query, bool newestFirst) {
    std::vector<std::size_t> kept;
    kept.reserve(sessions.size());
    begin(sessions, query);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        // Pending meetings are left out just like dropped ones; only `incomplete_` tells the two
        // apart.
        if (test(sessions[i]) == Verdict::kept) kept.push_back(i);
    }
    SessionsSearchPolicy::sortByCreation(kept, sessions, newestFirst);
    return kept;
}

void SessionsSearch::begin(const MeetingPresentationList& sessions, const text::LocalizedQuery& query) {
    incomplete_ = false;
    emptyQuery_ = query.empty();
    if (emptyQuery_) {
        // No search: every meeting, and nothing is folded for it.
        chainQuery_.clear();
        progress_.clear();
        return;
    }
    listChanged(sessions);
    const std::string& folded = query.folded();
    // A query that does not extend the previous one starts afresh.
    if (chainQuery_.empty() || !folded.starts_with(chainQuery_) || progress_.size() > sessions.size()) {
        progress_.clear();
    }
    // Going from "ca" to "car" keeps the progress; going back to "ca" clears it, because offsets
    // found for the longer query may lie past earlier matches of the shorter one. The size check
    // above keeps progress of meetings no longer listed from piling up.
    chainQuery_ = folded;
}

void SessionsSearch::listChanged(const MeetingPresentationList& sessions) {
    if (sessions.sharesStorageWith(updated_)) return;
    index_->update(sessions);
    updated_ = sessions;
    // The held entries may describe meetings of the former list, so references from foldedTitle
    // and foldedText end here.
    held_.clear();
}

SessionsSearch::Verdict SessionsSearch::test(const MeetingPresentation& meeting) {
    if (emptyQuery_) return Verdict::kept;
    std::shared_ptr<const SessionsSearchEntry> entry = index_->entry(meeting);
    if (!entry) {
        incomplete_ = true;
        return Verdict::pending;
    }
    Progress& progress = progress_[meeting.id];
    // Offsets and absent flags refer to the folded texts of one entry, so a rebuilt entry starts
    // again from zero.
    if (progress.entry != entry) progress = Progress{std::move(entry)};
    const SessionsSearchEntry& indexed = *progress.entry;
    if (!indexed.mayHold(chainQuery_)) {
        // A query that extends this one contains the same missing sequence, so both texts can be
        // marked absent for the rest of the chain.
        progress.titleAbsent = progress.textAbsent = true;
        return Verdict::dropped;
    }
    // The joined text is looked at only when the title fails.
    if (foundFrom(indexed.foldedTitle, chainQuery_, progress.titleFrom, progress.titleAbsent) ||
        foundFrom(indexed.foldedText, chainQuery_, progress.textFrom, progress.textAbsent))
        return Verdict::kept;
    return Verdict::dropped;
}

} // namespace nimbra
