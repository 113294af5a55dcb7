// Cleaning a model's recap reply, and merging four recaps into one.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>

#include "application/context/AssistantRecordPolicy.hpp"
#include "application/notes/MeetingRecap.hpp"
#include "application/notes/MeetingRecapInternal.hpp"
#include "foundation/Text.hpp"

namespace nimbra::MeetingRecap {

namespace {

// What the NONE test looks through at either end: the blank characters
// (tab and the Unicode space separators, not line breaks) and the quote and
// emphasis marks a model wraps a one-word answer in.
bool wrapsNoneWord(UChar32 c) noexcept {
    constexpr std::string_view marks = "\"'`*_.!";
    if (c >= 0 && c < 0x80 && marks.find(static_cast<char>(c)) != std::string_view::npos) return true;
    return u_isblank(c) != 0;
}

std::string_view trimmedNoneWrapping(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (!wrapsNoneWord(c)) break;
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, start, previous, c);
        if (!wrapsNoneWord(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// Upper-casing leaves "NONE" only for the four ASCII letters in any case: no
// other character's upper-case form is one of N, O or E.
bool isNoneWord(std::string_view text) noexcept {
    constexpr std::string_view word = "NONE";
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = text[i];
        const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        if (upper != word[i]) return false;
    }
    return true;
}

} // namespace

std::optional<Reply> sanitize(std::string_view reply) {
    // Nothing but white space is no reply.
    const std::string_view trimmed = text::trimmedWhitespace(reply);
    if (trimmed.empty()) return std::nullopt;
    // Only the NONE test looks through quotes and emphasis; the kept text
    // keeps them.
    if (isNoneWord(trimmedNoneWrapping(trimmed))) return Reply::none();
    // Whole characters within the entry limit.
    const std::string cut = AssistantRecordPolicy::graphemePrefix(trimmed, maximumEntryBytes);
    // The cut may leave white space at its end, or nothing at all.
    const std::string_view kept = text::trimmedWhitespace(cut);
    if (kept.empty()) return std::nullopt;
    return Reply::withText(std::string(kept));
}

std::optional<std::vector<Entry>> mergeCandidate(const Entries& entries, std::int64_t dropped,
                                                 std::int64_t thresholdBytes) {
    // Only recaps of blocks the live context drops count.
    const Selection selection = select(entries, dropped);
    const std::vector<Entry>& chosen = selection.entries;
    const auto groupSize = static_cast<std::size_t>(mergeGroupSize);
    if (chosen.size() < groupSize) return std::nullopt;
    // Merge only once they no longer fit comfortably.
    const std::optional<std::string> encoded = internal::encode(chosen, selection, nullptr);
    if (!encoded || static_cast<std::int64_t>(encoded->size()) <= thresholdBytes) return std::nullopt;
    // Lower levels first; within a level the oldest run of four.
    std::set<std::int64_t> levels;
    for (const Entry& entry : chosen) levels.insert(entry.level);
    for (std::int64_t level : levels) {
        for (std::size_t start = 0; start + groupSize <= chosen.size(); ++start) {
            const auto first = chosen.begin() + static_cast<std::ptrdiff_t>(start);
            const auto last = first + static_cast<std::ptrdiff_t>(groupSize);
            if (std::all_of(first, last, [&](const Entry& entry) { return entry.level == level; })) {
                return std::vector<Entry>(first, last);
            }
        }
    }
    return std::nullopt;
}

std::optional<Entry> merged(const std::vector<Entry>& group, const Reply& reply) {
    // Four entries, each ending just before the next one starts. The
    // comparison comes first so that `firstBlock - 1` cannot wrap.
    if (group.size() != static_cast<std::size_t>(mergeGroupSize)) return std::nullopt;
    for (std::size_t i = 0; i + 1 < group.size(); ++i) {
        const Entry& entry = group[i];
        const Entry& following = group[i + 1];
        if (following.firstBlock <= entry.lastBlock || following.firstBlock - 1 != entry.lastBlock) {
            return std::nullopt;
        }
    }
    // The merged entry spans its group, at the group's deepest level.
    std::int64_t start = group.front().startOffsetMicroseconds;
    std::int64_t end = group.front().endOffsetMicroseconds;
    std::int64_t level = group.front().level;
    for (const Entry& entry : group) {
        start = std::min(start, entry.startOffsetMicroseconds);
        end = std::max(end, entry.endOffsetMicroseconds);
        level = std::max(level, entry.level);
    }
    // A group already at the highest level cannot be raised above it.
    if (level == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    return Entry(group.front().firstBlock, std::max(group.front().firstBlock, group.back().lastBlock), start, end,
                 reply.text, level + 1);
}

MeetingSnapshot mergeMeeting(const MeetingSnapshot& meeting, const std::vector<Entry>& group) {
    // A notes revision of 0 means "no notes"; the recaps travel as notes.
    MeetingSnapshot copy = meeting;
    copy.session.notesRevision = std::max<std::uint64_t>(meeting.session.notesRevision, 1);
    // The transcript itself is left out of the saved copy.
    copy.segments = {};
    copy.gaps = {};
    // The four recaps, oldest first, as the one saved note.
    std::string joined;
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (i > 0) joined += mergeSeparator;
        joined += group[i].text ? std::string_view(*group[i].text) : noneText;
    }
    copy.notes = std::vector<NoteRevision>{NoteRevision{UUID::random(), meeting.session.id,
                                                        copy.session.notesRevision, std::move(joined),
                                                        meeting.session.createdAt}};
    return copy;
}

} // namespace nimbra::MeetingRecap
