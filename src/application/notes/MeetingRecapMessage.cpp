// The recap message: a fixed prefix and one compact JSON object with sorted
// keys, cut down from the middle until it fits.

#include <algorithm>

#include "application/notes/MeetingRecap.hpp"
#include "application/notes/MeetingRecapInternal.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra::MeetingRecap {

namespace {

constexpr std::int64_t microsecondsPerSecond = 1'000'000;

json::Value entryObject(const Entry& entry) {
    json::Object object;
    object.add("fromSeconds", secondsRoundedDown(entry.startOffsetMicroseconds));
    if (entry.merged()) object.add("merged", true);
    object.add("text", entry.text ? std::string_view(*entry.text) : noneText);
    object.add("toSeconds", secondsRoundedUp(entry.endOffsetMicroseconds));
    return json::Value(std::move(object));
}

std::int64_t mergedCount(const std::vector<Entry>& entries) {
    return std::count_if(entries.begin(), entries.end(), [](const Entry& entry) { return entry.merged(); });
}

} // namespace

std::int64_t secondsRoundedDown(std::int64_t microseconds) noexcept { return microseconds / microsecondsPerSecond; }

std::int64_t secondsRoundedUp(std::int64_t microseconds) noexcept {
    // Adding 999,999 before dividing would overflow within a second of the
    // largest offset: the quotient plus one for a remainder gives the same
    // seconds without it. A negative offset (a damaged record) cannot
    // overflow that way and keeps the sum's truncating result.
    if (microseconds < 0) return (microseconds + (microsecondsPerSecond - 1)) / microsecondsPerSecond;
    const std::int64_t whole = microseconds / microsecondsPerSecond;
    return microseconds % microsecondsPerSecond == 0 ? whole : whole + 1;
}

namespace internal {

std::optional<std::string> encode(const std::vector<Entry>& sent, const Selection& selection,
                                  const std::vector<Entry>* middle) {
    json::Array entries;
    entries.reserve(sent.size());
    for (const Entry& entry : sent) entries.push_back(entryObject(entry));

    json::Object object;
    object.add("derived", true);
    object.add("entries", std::move(entries));
    if (middle && !middle->empty()) {
        object.add("middleEntriesOmitted", static_cast<std::int64_t>(middle->size()));
        object.add("omittedFromSeconds", secondsRoundedDown(middle->front().startOffsetMicroseconds));
        object.add("omittedToSeconds", secondsRoundedUp(middle->back().endOffsetMicroseconds));
    }
    if (selection.missingFromBlock) {
        object.add("missingBlocks", selection.missingBlockCount());
        // Always the selection's last entry, whether or not it is sent.
        object.add("missingFromSeconds",
                   selection.entries.empty() ? 0 : secondsRoundedUp(selection.entries.back().endOffsetMicroseconds));
    }
    object.add("note", note);

    try {
        // The canonical profile sorts keys, writes no white space and leaves
        // "/" unescaped.
        std::string text(messagePrefix);
        text += json::write(json::Value(std::move(object)), json::Profile::canonical);
        return text;
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

} // namespace internal

std::optional<Message> message(const Selection& selection, std::int64_t maximumBytes) {
    const std::vector<Entry>& all = selection.entries;
    const auto n = static_cast<std::int64_t>(all.size());
    if (n == 0) return std::nullopt;
    const auto fits = [&](const std::optional<std::string>& text) {
        return text && static_cast<std::int64_t>(text->size()) <= maximumBytes;
    };
    // Everything, when it fits.
    if (std::optional<std::string> text = internal::encode(all, selection, nullptr); fits(text)) {
        return Message{std::move(*text), n, mergedCount(all), 0};
    }
    // Leave out a growing run from the middle; the older half keeps the
    // extra entry, so the first and last entries stay longest.
    for (std::int64_t k = 1; k < n; ++k) {
        const std::int64_t kept = n - k;
        const std::int64_t head = (kept + 1) / 2;
        const auto headEnd = all.begin() + static_cast<std::ptrdiff_t>(head);
        const auto tailBegin = headEnd + static_cast<std::ptrdiff_t>(k);
        std::vector<Entry> sent(all.begin(), headEnd);
        sent.insert(sent.end(), tailBegin, all.end());
        const std::vector<Entry> middle(headEnd, tailBegin);
        if (std::optional<std::string> text = internal::encode(sent, selection, &middle); fits(text)) {
            return Message{std::move(*text), kept, mergedCount(sent), k};
        }
    }
    return std::nullopt;
}

} // namespace nimbra::MeetingRecap
