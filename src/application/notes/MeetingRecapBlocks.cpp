// Recap blocks, the arithmetic that matches the context builder's window,
// the choice of the next block to recap, and the selection of entries for a
// request.

#include <algorithm>
#include <iterator>
#include <limits>

#include "application/context/AssistantContextBuilder.hpp"
#include "application/notes/MeetingRecap.hpp"

namespace nimbra::MeetingRecap {

namespace {

std::int64_t clampedLevel(std::int64_t level) noexcept { return std::max<std::int64_t>(level, 0); }

} // namespace

// ---- Records -------------------------------------------------------------

std::int64_t Block::startOffsetMicroseconds() const noexcept {
    if (segments.empty()) return 0;
    std::int64_t smallest = segments.front().startOffsetMicroseconds;
    for (const TranscriptSegment& segment : segments) smallest = std::min(smallest, segment.startOffsetMicroseconds);
    return smallest;
}

std::int64_t Block::endOffsetMicroseconds() const noexcept {
    if (segments.empty()) return 0;
    std::int64_t largest = segments.front().endOffsetMicroseconds;
    for (const TranscriptSegment& segment : segments) largest = std::max(largest, segment.endOffsetMicroseconds);
    return largest;
}

Entry::Entry(std::int64_t blockIndex, std::int64_t startOffset, std::int64_t endOffset,
             std::optional<std::string> recap)
    : firstBlock(blockIndex), lastBlock(blockIndex), startOffsetMicroseconds(startOffset),
      endOffsetMicroseconds(endOffset), text(std::move(recap)), level(0) {}

Entry::Entry(std::int64_t first, std::int64_t last, std::int64_t startOffset, std::int64_t endOffset,
             std::optional<std::string> recap, std::int64_t entryLevel)
    : firstBlock(first), lastBlock(std::max(first, last)), startOffsetMicroseconds(startOffset),
      endOffsetMicroseconds(endOffset), text(std::move(recap)), level(clampedLevel(entryLevel)) {}

CoveredBlocks::CoveredBlocks(std::initializer_list<std::int64_t> blocks) {
    for (std::int64_t b : blocks) insert(b, b);
}

void CoveredBlocks::insert(std::int64_t firstBlock, std::int64_t lastBlock) {
    if (lastBlock < firstBlock) std::swap(firstBlock, lastBlock);
    ranges_.emplace_back(firstBlock, lastBlock);
    std::sort(ranges_.begin(), ranges_.end());
    // Join ranges that overlap or touch, so equal coverage compares equal
    // however it was built. `next.first - 1` cannot wrap: it is above `last`.
    std::vector<std::pair<std::int64_t, std::int64_t>> joined;
    for (const auto& range : ranges_) {
        if (!joined.empty() && (range.first <= joined.back().second || range.first - 1 == joined.back().second)) {
            joined.back().second = std::max(joined.back().second, range.second);
        } else {
            joined.push_back(range);
        }
    }
    ranges_ = std::move(joined);
}

bool CoveredBlocks::contains(std::int64_t block) const noexcept {
    // The first range starting after `block`; the one before it may hold it.
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), block,
                                  [](std::int64_t b, const auto& range) { return b < range.first; });
    if (after == ranges_.begin()) return false;
    return block <= std::prev(after)->second;
}

// ---- Blocks --------------------------------------------------------------

std::vector<TranscriptSegment> usableSegments(const MeetingSnapshot& meeting, bool recentEndOrder) {
    return AssistantContextBuilder::orderedUsableSegments(meeting, recentEndOrder);
}

std::int64_t droppedBlockCount(std::int64_t usableCount) noexcept {
    if (usableCount <= windowSegments) return 0;
    return (usableCount - (blockSize + 1)) / blockSize;
}

std::int64_t completedBlockCount(std::int64_t usableCount) noexcept {
    return std::max<std::int64_t>(usableCount, 0) / blockSize;
}

std::vector<Block> completedBlocks(const std::vector<TranscriptSegment>& segments) {
    std::vector<Block> blocks;
    const auto count = static_cast<std::int64_t>(segments.size()) / blockSize;
    blocks.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) blocks.push_back(*block(i, segments));
    return blocks;
}

std::optional<Block> block(std::int64_t index, const std::vector<TranscriptSegment>& segments) {
    if (index < 0 || index >= static_cast<std::int64_t>(segments.size()) / blockSize) return std::nullopt;
    const auto first = segments.begin() + static_cast<std::ptrdiff_t>(index * blockSize);
    return Block{index, std::vector<TranscriptSegment>(first, first + blockSize)};
}

MeetingSnapshot meeting(const MeetingSnapshot& snapshot, const Block& block) {
    MeetingSnapshot copy = snapshot;
    copy.segments = block.segments;
    copy.gaps = {};
    return copy;
}

std::optional<std::int64_t> droppedBlockCount(const AssistantContextSnapshot& context) noexcept {
    // Only a typed question about a meeting carries recaps.
    const AssistantMeetingContext* meetingContext = context.meeting();
    if (!meetingContext || context.action != AssistantAction::ask) return std::nullopt;
    const AssistantContextOmissions& omissions = meetingContext->omissions;
    // The counts come from a stored record: a difference that does not fit
    // is an inconsistent context, not a number.
    std::int64_t usable = 0;
    if (__builtin_sub_overflow(omissions.totalSegmentCount, omissions.omittedEmptySegmentCount, &usable)) {
        return std::nullopt;
    }
    const std::int64_t limited = omissions.omittedForSegmentLimitCount;
    if (usable <= windowSegments) {
        if (usable >= 0 && limited == 0) return 0;
        return std::nullopt;
    }
    const std::int64_t dropped = droppedBlockCount(usable);
    if (limited == dropped * blockSize) return limited / blockSize;
    return std::nullopt;
}

// ---- Scheduling ----------------------------------------------------------

Next next(std::int64_t usableCount, const CoveredBlocks& covered,
          const std::unordered_map<std::int64_t, AttemptState>& attempts, ContinuousInstant now) {
    if (usableCount < blockSize) return Next::idle();
    const std::int64_t completed = completedBlockCount(usableCount);
    for (std::int64_t i = 0; i < completed; ++i) {
        if (covered.contains(i)) continue;
        const auto found = attempts.find(i);
        const AttemptState state = found == attempts.end() ? AttemptState{} : found->second;
        // A block given up stays given up for the rest of the meeting.
        if (state.attempts >= maximumAttempts) continue;
        // The lowest eligible block decides: one in back-off holds back every
        // later block, and a retry time equal to `now` is due.
        if (!state.retryAt || *state.retryAt <= now) return Next::generate(i);
        return Next::wait(*state.retryAt);
    }
    return Next::idle();
}

Duration backoff(std::int64_t attempts) noexcept {
    using namespace std::chrono_literals;
    if (attempts < 2) return 20s;
    if (attempts == 2) return 60s;
    return 120s;
}

CoveredBlocks covered(const Entries& entries) {
    CoveredBlocks blocks;
    for (const auto& [first, entry] : entries) blocks.insert(entry.firstBlock, entry.lastBlock);
    return blocks;
}

Selection select(const Entries& entries, std::int64_t dropped) {
    Selection selection;
    const std::int64_t d = std::max<std::int64_t>(dropped, 0);
    std::int64_t b = 0;
    while (b < d) {
        const auto found = entries.find(b);
        // An entry reaching into blocks the context still carries would
        // repeat what the request already sends. (An entry ending before it
        // starts is malformed and would never let the walk advance.)
        if (found == entries.end() || found->second.lastBlock >= d || found->second.lastBlock < b) {
            selection.missingFromBlock = b;
            break;
        }
        selection.entries.push_back(found->second);
        // lastBlock < d, so the step cannot wrap.
        b = found->second.lastBlock + 1;
    }
    selection.coveredBlockCount = b;
    selection.droppedBlockCount = d;
    return selection;
}

} // namespace nimbra::MeetingRecap
