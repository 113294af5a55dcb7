/*
 * Reads the usable segments as consecutive fixed-size blocks, lists the blocks completed since the
 * logged count, then picks one action in falling priority: block recap, local merge, AI merge,
 * timed wake. `decide` returns as soon as it finds work that can start; retry times met on the way
 * are gathered into one wake time, used when nothing can start. Nothing is kept between calls, so
 * the caller has to carry `loggedCount` and both attempt maps from step to step. Failed merges
 * must be filed under the string from `mergeKey`, or their count and retry time are not found.
 */
#include "appcore/app/MeetingRecapStepPolicy.hpp"

#include <algorithm>
#include <unordered_map>

#include "application/context/AssistantContextBuilder.hpp"

namespace nimbra::MeetingRecapStepPolicy {

namespace {

// Block `index` of the ordered usable segments, copied; none when incomplete.
std::optional<MeetingRecap::Block> copyBlock(const MeetingSnapshot& meeting, const std::vector<std::uint32_t>& order,
                                             std::int64_t index) {
    const auto usable = static_cast<std::int64_t>(order.size());
    // With blocks of 50, block 1 takes positions 50 to 99, so it needs 100 usable segments; with
    // 99 the result is none.
    if (index < 0 || (index + 1) * MeetingRecap::blockSize > usable) return std::nullopt;
    const std::vector<TranscriptSegment>& segments = meeting.segments.items();
    MeetingRecap::Block block;
    block.index = index;
    block.segments.reserve(static_cast<std::size_t>(MeetingRecap::blockSize));
    for (std::int64_t i = index * MeetingRecap::blockSize; i < (index + 1) * MeetingRecap::blockSize; ++i) {
        // `i` is a position in the usable order, not in the meeting's list, so it has to go
        // through `order` first.
        block.segments.push_back(segments[order[static_cast<std::size_t>(i)]]);
    }
    return block;
}

} // namespace

std::string mergeKey(const std::vector<MeetingRecap::Entry>& group) {
    if (group.empty()) return "0-0-0";
    std::int64_t level = 0;
    for (const MeetingRecap::Entry& entry : group) level = std::max(level, entry.level);
    // The entries are expected in block order, since the range comes from the two ends. Entries
    // for blocks 0-3 at level 1 and 4-7 at level 0 give "0-7-1".
    return std::to_string(group.front().firstBlock) + "-" + std::to_string(group.back().lastBlock) + "-" +
           std::to_string(level);
}

Step decide(const Input& input) {
    Step step;
    // The usable segments in the order an assistant context reads them.
    const std::vector<std::uint32_t> order =
        AssistantContextBuilder::orderedUsableSegmentIndexes(input.meeting, input.recentEndOrder);
    const std::vector<TranscriptSegment>& segments = input.meeting.segments.items();
    const auto usable = static_cast<std::int64_t>(order.size());
    step.usableCount = usable;

    // Each completed block is logged once per meeting.
    step.loggedCount = input.loggedCount;
    // The maximum keeps the logged count from falling when segments stop being usable: with 3
    // logged and 120 usable, 120 / 50 is 2, the target stays 3 and no block is reported twice.
    const std::int64_t target = std::max(usable / MeetingRecap::blockSize, input.loggedCount);
    for (std::int64_t b = input.loggedCount; b < target; ++b) {
        if ((b + 1) * MeetingRecap::blockSize > usable || b < 0) break;
        const TranscriptSegment& first = segments[order[static_cast<std::size_t>(b * MeetingRecap::blockSize)]];
        const TranscriptSegment& last =
            segments[order[static_cast<std::size_t>((b + 1) * MeetingRecap::blockSize - 1)]];
        // The span includes pauses between segments: a start at 5,000,000 and an end at 95,000,000
        // microseconds give 90.0 seconds.
        step.completedBlocks.push_back(CompletedBlock{
            .index = b,
            .passages = MeetingRecap::blockSize,
            .coveredSeconds =
                static_cast<double>(last.endOffsetMicroseconds - first.startOffsetMicroseconds) / 1'000'000.0,
            .usablePassages = usable,
        });
        step.loggedCount = b + 1;
    }

    // The first block that is neither covered nor given up.
    const std::unordered_map<std::int64_t, MeetingRecap::AttemptState> attempts(input.blockAttempts.begin(),
                                                                                 input.blockAttempts.end());
    const MeetingRecap::Next next =
        MeetingRecap::next(usable, MeetingRecap::covered(input.entries), attempts, input.now);
    std::optional<ContinuousInstant> wake;
    if (next.kind == MeetingRecap::Next::Kind::generate) {
        if (auto block = copyBlock(input.meeting, order, next.blockIndex)) {
            const auto found = input.blockAttempts.find(next.blockIndex);
            step.kind = Kind::recapBlock;
            // The map holds failures so far, so a block without a record starts at attempt 1 and
            // one with two failures at attempt 3.
            step.attemptNumber = (found == input.blockAttempts.end() ? 0 : found->second.attempts) + 1;
            step.block = std::move(block);
            return step;
        }
    } else if (next.kind == MeetingRecap::Next::Kind::wait) {
        wake = next.until;
    }

    // A group of recaps grown too large for a request's message.
    if (auto group = MeetingRecap::mergeCandidate(input.entries, MeetingRecap::droppedBlockCount(usable),
                                                  MeetingRecap::mergeThresholdBytes)) {
        const auto found = input.mergeAttempts.find(mergeKey(*group));
        const MeetingRecap::AttemptState state =
            found == input.mergeAttempts.end() ? MeetingRecap::AttemptState{} : found->second;
        const bool withoutText =
            std::none_of(group->begin(), group->end(), [](const MeetingRecap::Entry& entry) { return entry.text; });
        std::optional<MeetingRecap::Entry> local;
        // This comes before the attempt limit, so a group without text can still be merged locally
        // after the AI attempts are used up.
        if (withoutText) local = MeetingRecap::merged(*group, MeetingRecap::Reply::none());
        if (local) {
            step.kind = Kind::localMerge;
            step.group = std::move(*group);
            step.merged = std::move(local);
            return step;
        }
        if (state.attempts >= maximumMergeAttempts) {
            // Given up for this meeting.
        } else if (state.retryAt && *state.retryAt > input.now) {
            // A block may already be waiting for its own retry; the earlier of the two times wins.
            wake = wake ? std::min(*wake, *state.retryAt) : *state.retryAt;
        } else {
            step.kind = Kind::merge;
            step.attemptNumber = state.attempts + 1;
            step.group = std::move(*group);
            return step;
        }
    }

    // Wait for the earliest retry, never less than the shortest delay.
    if (wake) {
        step.kind = Kind::wake;
        // A retry time 30 ms ahead, or one already past, becomes 100 ms, which keeps the caller
        // from asking again in a tight loop.
        step.wakeAfter = std::max<std::chrono::nanoseconds>(*wake - input.now, shortestWake);
    }
    return step;
}

} // namespace nimbra::MeetingRecapStepPolicy
