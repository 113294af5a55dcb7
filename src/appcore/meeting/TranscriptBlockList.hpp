#pragma once

// The transcript's blocks, kept in step with a growing timeline. Each new
// timeline is compared with the last one through their shared storage (no
// line is compared): the lines both read from the same storage are
// unchanged, so only the block holding the line before the first changed
// one, and everything after it, are grouped again. The answer says which
// blocks went and which came, so that a view replaces only those.
//
//     TranscriptBlockList list;
//     const auto change = list.update(meeting.timeline);
//     view.replace(change.first, change.removed, change.inserted);   // blocks()[first, first + inserted)
//
// After every update `blocks()` equals `TranscriptPresentation::blocks`
// of the whole timeline.
//
// Thread-safety: a plain value; one thread at a time.

#include <cstddef>
#include <vector>

#include "appcore/meeting/TranscriptPresentation.hpp"
#include "appcore/presentation/MeetingPresentation.hpp"
#include "domain/SharedList.hpp"

namespace nimbra {

class TranscriptBlockList {
public:
    // Blocks [first, first + removed) of the old list went; blocks
    // [first, first + inserted) of the new list came in their place.
    struct Change {
        std::size_t first = 0;
        std::size_t removed = 0;
        std::size_t inserted = 0;

        bool empty() const { return removed == 0 && inserted == 0; }
        bool operator==(const Change&) const = default;
    };

    Change update(const SharedList<TimelineEntry>& timeline);

    const std::vector<TranscriptPresentationBlock>& blocks() const { return blocks_; }
    const SharedList<TimelineEntry>& timeline() const { return timeline_; }
    // How many lines were grouped again by the last update.
    std::size_t regroupedInLastUpdate() const { return regrouped_; }

private:
    SharedList<TimelineEntry> timeline_;
    std::vector<TranscriptPresentationBlock> blocks_;
    // The timeline index of each block's first entry.
    std::vector<std::size_t> starts_;
    std::size_t regrouped_ = 0;
};

} // namespace nimbra
