#include "appcore/console/SessionsSearch.hpp"

#include <algorithm>

namespace nimbra {

namespace SessionsSearchPolicy {

std::string joinedFinalText(const MeetingPresentation& meeting) {
    std::string joined;
    bool first = true;
    // By index: a grown timeline is read in place.
    for (std::size_t i = 0; i < meeting.timeline.size(); ++i) {
        const TimelineEntry& entry = meeting.timeline[i];
        if (entry.kind.isGap() || entry.kind.isProvisional()) continue;
        if (!first) joined.push_back('\n');
        joined += entry.text;
        first = false;
    }
    return joined;
}

void sortByCreation(std::vector<std::size_t>& indices, const MeetingPresentationList& sessions, bool newestFirst) {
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

SessionsSearch::SessionsSearch(std::string localeIdentifier) : locale_(std::move(localeIdentifier)) {}

std::size_t SessionsSearch::cachedTextCount() const noexcept {
    return static_cast<std::size_t>(
        std::count_if(cache_.begin(), cache_.end(), [](const auto& item) { return item.second.hasText; }));
}

SessionsSearch::Entry& SessionsSearch::entryFor(const MeetingPresentation& meeting) {
    auto [at, inserted] = cache_.try_emplace(meeting.id);
    Entry& entry = at->second;
    // Valid while the title is the same text and the timeline the same
    // storage at the same length: a new line, a correction or a deletion
    // gives the timeline new storage or a new length.
    const bool fresh = !inserted && entry.title == meeting.title &&
                       entry.timeline.sharesStorageWith(meeting.timeline) &&
                       entry.timeline.size() == meeting.timeline.size();
    if (!fresh) {
        if (inserted || entry.title != meeting.title) {
            entry.title = meeting.title;
            entry.foldedTitle = text::FoldedText(meeting.title, locale_);
        }
        if (inserted || !entry.timeline.sharesStorageWith(meeting.timeline) ||
            entry.timeline.size() != meeting.timeline.size()) {
            entry.timeline = meeting.timeline;
            entry.foldedText = text::FoldedText();
            entry.hasText = false;
        }
    }
    return entry;
}

const text::FoldedText& SessionsSearch::foldedTitle(const MeetingPresentation& meeting) {
    return entryFor(meeting).foldedTitle;
}

const text::FoldedText& SessionsSearch::foldedText(const MeetingPresentation& meeting) {
    return textOf(entryFor(meeting), meeting);
}

const text::FoldedText& SessionsSearch::textOf(Entry& entry, const MeetingPresentation& meeting) {
    if (!entry.hasText) {
        entry.foldedText = text::FoldedText(SessionsSearchPolicy::joinedFinalText(meeting), locale_);
        entry.hasText = true;
    }
    return entry.foldedText;
}

std::vector<std::size_t> SessionsSearch::matches(const MeetingPresentationList& sessions, std::string_view search,
                                                 bool newestFirst) {
    return matches(sessions, text::LocalizedQuery(search, locale_), newestFirst);
}

std::vector<std::size_t> SessionsSearch::matches(const MeetingPresentationList& sessions,
                                                 const text::LocalizedQuery& query, bool newestFirst) {
    std::vector<std::size_t> kept;
    kept.reserve(sessions.size());
    if (query.empty()) {
        // No search: every meeting, and no cache is made for it.
        for (std::size_t i = 0; i < sessions.size(); ++i) kept.push_back(i);
    } else {
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            const MeetingPresentation& meeting = sessions[i];
            Entry& entry = entryFor(meeting);
            // The joined text is looked at only when the title fails.
            if (query.isFoundIn(entry.foldedTitle) || query.isFoundIn(textOf(entry, meeting))) kept.push_back(i);
        }
        // Every listed meeting now has its entry: any further one belongs to
        // a meeting no longer listed.
        if (cache_.size() > sessions.size()) {
            std::unordered_map<SessionID, Entry> listed;
            listed.reserve(sessions.size());
            for (std::size_t i = 0; i < sessions.size(); ++i) {
                if (auto node = cache_.extract(sessions[i].id)) listed.insert(std::move(node));
            }
            cache_ = std::move(listed);
        }
    }
    SessionsSearchPolicy::sortByCreation(kept, sessions, newestFirst);
    return kept;
}

} // namespace nimbra
