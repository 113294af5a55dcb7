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
// `SessionsSearch` is the page's instance. It reads each meeting's folded
// texts from a `SessionsSearchIndex` (built off the GUI thread and kept
// across visits of the page, or built in place by an index of its own), so
// a keystroke folds only the query and never a meeting. While the user
// types on, a query that extends the previous one is looked for only from
// where the previous one was first found in each meeting: no occurrence of
// the longer query can come earlier, so typing a word reads each meeting's
// text about once, and a meeting the shorter query was not in is skipped.
// A meeting whose entry is still being built is left out of that call's
// result (`incomplete()`); the page filters again when the index reports.
//
//     SessionsSearch search(index);
//     for (std::size_t index : search.matches(model.sessions(), typed, newestFirst))
//         show(model.sessions()[index]);
//
// Thread-safety: one instance belongs to one thread (the page's);
// `SessionsSearchPolicy` functions are pure.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "appcore/console/SessionsSearchIndex.hpp"
#include "appcore/presentation/MeetingPresentation.hpp"
#include "appcore/presentation/MeetingPresentationProjection.hpp"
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
    // With an index of its own, built in place as meetings are searched.
    explicit SessionsSearch(std::string localeIdentifier);
    explicit SessionsSearch(std::shared_ptr<SessionsSearchIndex> index);

    // The indices into `sessions` of the meetings to list, in order.
    std::vector<std::size_t> matches(const MeetingPresentationList& sessions, std::string_view search,
                                     bool newestFirst);
    // The same with the query folded by the caller (once per keystroke).
    std::vector<std::size_t> matches(const MeetingPresentationList& sessions, const text::LocalizedQuery& query,
                                     bool newestFirst);
    // Whether the last search left out meetings whose entry was being built.
    bool incomplete() const noexcept { return incomplete_; }

    // The same search a meeting at a time, for a caller that spreads it
    // over several turns of its event loop: `begin` once per query (hands a
    // new list to the index and keeps or drops the chain of extending
    // queries), then `test` for each meeting, in any order. A meeting whose
    // entry is being built is `pending` and counts towards `incomplete()`.
    enum class Verdict { kept, dropped, pending };
    // Hands `sessions` to the index when they are not the list it was last
    // handed; a page calls it as its list changes, so that a keystroke finds
    // the list handed over.
    void listChanged(const MeetingPresentationList& sessions);
    void begin(const MeetingPresentationList& sessions, const text::LocalizedQuery& query);
    Verdict test(const MeetingPresentation& meeting);

    const std::string& localeIdentifier() const noexcept { return index_->localeIdentifier(); }
    const SessionsSearchIndex& index() const noexcept { return *index_; }
    // How many meetings the index holds folded texts for.
    std::size_t cachedMeetingCount() const { return index_->entryCount(); }

    // The folded texts of one listed meeting as the index holds them, made
    // when missing or stale (the benchmark's baseline scans them).
    const text::FoldedText& foldedTitle(const MeetingPresentation& meeting);
    const text::FoldedText& foldedText(const MeetingPresentation& meeting);

private:
    // Where the current chain of extending queries stands in one meeting.
    struct Progress {
        std::shared_ptr<const SessionsSearchEntry> entry;
        // No match of the query starts before these offsets.
        std::size_t titleFrom = 0;
        std::size_t textFrom = 0;
        // No match of the query can start anywhere.
        bool titleAbsent = false;
        bool textAbsent = false;
    };

    const SessionsSearchEntry& entryOf(const MeetingPresentation& meeting);

    std::shared_ptr<SessionsSearchIndex> index_;
    MeetingPresentationList updated_; // the list last handed to the index
    std::string chainQuery_;          // the folded query the progress belongs to
    bool emptyQuery_ = true;          // the query of the last `begin`
    std::unordered_map<SessionID, Progress> progress_;
    // Entries made on demand for the benchmark's baseline.
    std::unordered_map<SessionID, std::shared_ptr<const SessionsSearchEntry>> held_;
    bool incomplete_ = false;
};

} // namespace nimbra
