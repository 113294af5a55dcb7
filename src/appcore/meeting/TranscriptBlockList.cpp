#include "appcore/meeting/TranscriptBlockList.hpp"

#include <algorithm>

namespace nimbra {

TranscriptBlockList::Change TranscriptBlockList::update(const SharedList<TimelineEntry>& timeline) {
    regrouped_ = 0;
    // Lines read from the same storage are the same lines.
    const std::size_t unchanged = std::min({timeline.sharedPrefixLength(timeline_), timeline.size(), timeline_.size()});
    if (unchanged == timeline.size() && unchanged == timeline_.size()) {
        timeline_ = timeline;
        return {};
    }

    // The block holding the last unchanged line may take the first changed
    // one, so grouping starts again at that block; the blocks before it end
    // where they ended, because their ends depend only on unchanged lines.
    std::size_t fromBlock = 0;
    if (unchanged > 0 && !starts_.empty()) {
        const auto after = std::upper_bound(starts_.begin(), starts_.end(), unchanged - 1);
        fromBlock = static_cast<std::size_t>(after - starts_.begin()) - 1;
    }
    const std::size_t fromEntry = fromBlock < starts_.size() ? starts_[fromBlock] : 0;

    std::vector<TranscriptPresentationBlock> regrouped;
    std::vector<std::size_t> regroupedStarts;
    TranscriptPresentationBlock current;
    std::size_t currentStart = fromEntry;
    for (std::size_t index = fromEntry; index < timeline.size(); ++index) {
        const TimelineEntry& entry = timeline[index];
        if (!current.entries.empty() &&
            !TranscriptPresentation::joins(current.entries.front(), current.entries.back(), current.entries.size(),
                                           entry)) {
            regrouped.push_back(std::move(current));
            regroupedStarts.push_back(currentStart);
            current = TranscriptPresentationBlock{};
            currentStart = index;
        }
        current.entries.push_back(entry);
    }
    if (!current.entries.empty()) {
        regrouped.push_back(std::move(current));
        regroupedStarts.push_back(currentStart);
    }
    regrouped_ = timeline.size() - fromEntry;

    // Regrouped blocks equal to the old ones at their place stay.
    std::size_t same = 0;
    while (fromBlock + same < blocks_.size() && same < regrouped.size() &&
           starts_[fromBlock + same] == regroupedStarts[same] && blocks_[fromBlock + same] == regrouped[same]) {
        ++same;
    }
    Change change;
    change.first = fromBlock + same;
    change.removed = blocks_.size() - change.first;
    change.inserted = regrouped.size() - same;

    blocks_.resize(fromBlock + same);
    starts_.resize(fromBlock + same);
    for (std::size_t index = same; index < regrouped.size(); ++index) {
        blocks_.push_back(std::move(regrouped[index]));
        starts_.push_back(regroupedStarts[index]);
    }
    timeline_ = timeline;
    return change;
}

} // namespace nimbra
