#pragma once

// The grouping of a meeting's timeline into display blocks: consecutive final
// lines of one source that started within 30 seconds of the block's first
// line share one time stamp and one source label; a live line and a gap
// always stand alone, and a block never holds more than eight lines.
//
//     for (const TranscriptPresentationBlock& block : TranscriptPresentation::blocks(meeting.timeline)) …
//
// `TranscriptBlockList` keeps the same grouping up to date as the timeline
// grows, regrouping only from the block the first changed line belongs to.
//
// Thread-safety: plain values and pure functions; callable from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "appcore/presentation/MeetingPresentation.hpp"

namespace nimbra {

// One display block: its entries in timeline order, never empty when made by
// the grouping.
struct TranscriptPresentationBlock {
    std::vector<TimelineEntry> entries;

    // The id of the first entry; none for an empty block.
    std::optional<std::string> id() const;
    bool isGap() const { return !entries.empty() && entries.front().kind.isGap(); }
    bool isProvisional() const { return !entries.empty() && entries.front().kind.isProvisional(); }

    bool operator==(const TranscriptPresentationBlock&) const = default;
};

namespace TranscriptPresentation {

inline constexpr std::size_t maximumBlockEntries = 8;
inline constexpr double blockWindowSeconds = 30.0;

// Whether `next` joins a block that starts with `first`, ends with `last`
// and holds `count` entries.
bool joins(const TimelineEntry& first, const TimelineEntry& last, std::size_t count, const TimelineEntry& next);

// One pass over `entries` in the given order; every entry lands in exactly
// one block, none is dropped or reordered.
std::vector<TranscriptPresentationBlock> blocks(const std::vector<TimelineEntry>& entries);

} // namespace TranscriptPresentation

} // namespace nimbra
