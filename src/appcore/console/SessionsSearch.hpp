#pragma once

// The Sessions page's filter: which saved meetings a search keeps, in which
// order. A meeting is kept when its title contains the search, else when
// the text of its final speech lines, joined by line feeds, does; the
// containment is the one behind `MeetingPresentation::searchExcerpt`
// (`text::LocalizedQuery`: letter case folded for the locale, canonically
// equivalent spellings equal, diacritics and width significant). An empty
// search keeps every meeting; the search is used as typed. The kept
// meetings are ordered by creation date, newest or oldest first, by a
// stable sort, so equal dates keep the list's order.
//
// `SessionsSearch` is the page's instance: from the first non-empty search
// on, it keeps per meeting the folded title and the folded joined text,
// valid while the title and the timeline (the same shared storage and
// length) stay as they were, so a keystroke folds only the query and scans
// the folded texts. The page drops it, and its cache, when it goes.
//
//     SessionsSearch search(dates.localeIdentifier());
//     for (std::size_t index : search.matches(model.sessions(), typed, newestFirst))
//         show(model.sessions()[index]);
//
// Thread-safety: one instance belongs to one thread (the page's);
// `SessionsSearchPolicy` functions are pure.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "appcore/app/MeetingPresentation.hpp"
#include "appcore/app/MeetingPresentationProjection.hpp"
#include "foundation/TextSearch.hpp"

namespace nimbra {

namespace SessionsSearchPolicy {

// The final speech lines' texts, in timeline order, joined by "\n".
std::string joinedFinalText(const MeetingPresentation& meeting);
// Orders `indices` (into `sessions`) by creation date, keeping the order of
// equal dates.
void sortByCreation(std::vector<std::size_t>& indices, const MeetingPresentationList& sessions, bool newestFirst);
// The filter without any cache: every call folds every title and the
// joined text of every meeting whose title does not match.
std::vector<std::size_t> uncachedMatches(const MeetingPresentationList& sessions, std::string_view search,
                                         bool newestFirst, std::string_view localeIdentifier);

} // namespace SessionsSearchPolicy

class SessionsSearch {
public:
    explicit SessionsSearch(std::string localeIdentifier);

    // The indices into `sessions` of the meetings to list, in order.
    std::vector<std::size_t> matches(const MeetingPresentationList& sessions, std::string_view search,
                                     bool newestFirst);
    // The same with the query folded by the caller (once per keystroke).
    std::vector<std::size_t> matches(const MeetingPresentationList& sessions, const text::LocalizedQuery& query,
                                     bool newestFirst);

    const std::string& localeIdentifier() const noexcept { return locale_; }
    // How many meetings have folded texts kept, and how many of those hold
    // the joined text (built only once a title failed to match).
    std::size_t cachedMeetingCount() const noexcept { return cache_.size(); }
    std::size_t cachedTextCount() const noexcept;

    // The folded texts of one listed meeting as the cache holds them, made
    // when missing or stale (the benchmark's baseline scans them).
    const text::FoldedText& foldedTitle(const MeetingPresentation& meeting);
    const text::FoldedText& foldedText(const MeetingPresentation& meeting);

private:
    struct Entry {
        std::string title;
        SharedList<TimelineEntry> timeline;
        text::FoldedText foldedTitle;
        text::FoldedText foldedText;
        bool hasText = false;
    };

    Entry& entryFor(const MeetingPresentation& meeting);
    const text::FoldedText& textOf(Entry& entry, const MeetingPresentation& meeting);

    std::string locale_;
    std::unordered_map<SessionID, Entry> cache_;
};

} // namespace nimbra
