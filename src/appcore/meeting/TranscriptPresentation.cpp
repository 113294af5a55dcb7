/*
 * Groups entries in one forward pass: each one joins the open block or closes it and starts the
 * next. The join rule sees only the block's first and last entries and its size, so grouping can
 * restart at any block's start.
 */
#include "appcore/meeting/TranscriptPresentation.hpp"

#include <cmath>

namespace nimbra {

std::optional<std::string> TranscriptPresentationBlock::id() const {
    if (entries.empty()) return std::nullopt;
    return entries.front().id;
}

namespace TranscriptPresentation {

namespace {

bool isFinalSpeech(const TimelineEntry& entry) { return entry.kind.isSpeech() && !entry.kind.isProvisional(); }

} // namespace

bool joins(const TimelineEntry& first, const TimelineEntry& last, std::size_t count, const TimelineEntry& next) {
    if (count >= maximumBlockEntries) return false;
    // Checking both sides keeps an entry that is not final speech alone in its block.
    if (!isFinalSpeech(next) || !isFinalSpeech(last)) return false;
    if (next.kind.source() != last.kind.source()) return false;
    // A NaN in last would slip through the order check below, since comparisons with NaN are
    // false.
    if (!std::isfinite(first.offset) || !std::isfinite(last.offset) || !std::isfinite(next.offset)) return false;
    if (last.offset > next.offset) return false;
    // Measured from the first entry, not the last, so a chain of short gaps cannot stretch a block
    // beyond the window.
    return next.offset - first.offset <= blockWindowSeconds;
}

std::vector<TranscriptPresentationBlock> blocks(const std::vector<TimelineEntry>& entries) {
    std::vector<TranscriptPresentationBlock> result;
    TranscriptPresentationBlock current;
    for (const TimelineEntry& entry : entries) {
        if (!current.entries.empty() &&
            !joins(current.entries.front(), current.entries.back(), current.entries.size(), entry)) {
            result.push_back(std::move(current));
            current = TranscriptPresentationBlock{};
        }
        current.entries.push_back(entry);
    }
    // The last block is still open when the loop ends; empty input adds none.
    if (!current.entries.empty()) result.push_back(std::move(current));
    return result;
}

} // namespace TranscriptPresentation

} // namespace nimbra
