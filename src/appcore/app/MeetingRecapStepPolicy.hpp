#pragma once

// What one live-recap step does once the model has found a live meeting and
// the store's hold-off is over: which completed blocks to log, and then the
// one thing to do next: recap a block, merge a group of recaps (with the AI
// or, when none of them has text, locally), wait until a retry time, or
// nothing. The model gathers the inputs, asks once and carries the answer
// out:
//
//     const auto step = MeetingRecapStepPolicy::decide({.meeting = live, .entries = store->entries(id), …});
//     for (const auto& block : step.completedBlocks) log(block);
//     if (step.kind == MeetingRecapStepPolicy::Kind::recapBlock) launch(*step.block, step.attemptNumber);
//
// The step orders indexes of the usable segments rather than copying the
// segments, and copies only the 50 segments of a block it launches: during a
// long meeting it runs on every new segment.
//
// Thread-safety: pure functions over values; callable from any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "application/notes/MeetingRecap.hpp"
#include "domain/Meeting.hpp"
#include "foundation/Clock.hpp"

namespace nimbra::MeetingRecapStepPolicy {

// Attempts allowed per merge group (the per-block limit lives in `MeetingRecap::next`).
inline constexpr std::int64_t maximumMergeAttempts = 5;
// The shortest delay of a scheduled step.
inline constexpr std::chrono::milliseconds shortestWake{100};

// A block that became complete since the last step: one coverage line.
struct CompletedBlock {
    std::int64_t index = 0;
    std::int64_t passages = 0;
    // From the first segment's start to the last segment's end.
    double coveredSeconds = 0;
    std::int64_t usablePassages = 0;

    bool operator==(const CompletedBlock&) const = default;
};

enum class Kind {
    idle,       // nothing to do until a new segment or a handler
    wake,       // ask again after `wakeAfter`
    recapBlock, // ask the AI for a recap of `block`
    merge,      // ask the AI to merge `group`
    localMerge, // replace `group` by `merged` without the AI
};

struct Input {
    const MeetingSnapshot& meeting;
    bool recentEndOrder = false;
    const MeetingRecap::Entries& entries;
    const std::map<std::int64_t, MeetingRecap::AttemptState>& blockAttempts;
    const std::map<std::string, MeetingRecap::AttemptState>& mergeAttempts;
    // Completed blocks already logged for the meeting.
    std::int64_t loggedCount = 0;
    ContinuousInstant now{};
};

struct Step {
    std::int64_t usableCount = 0;
    std::vector<CompletedBlock> completedBlocks;
    // The meeting's logged count after `completedBlocks`.
    std::int64_t loggedCount = 0;
    Kind kind = Kind::idle;
    std::optional<MeetingRecap::Block> block;     // recapBlock
    std::vector<MeetingRecap::Entry> group;       // merge, localMerge
    std::optional<MeetingRecap::Entry> merged;    // localMerge
    std::int64_t attemptNumber = 0;               // recapBlock, merge: failed attempts + 1
    std::chrono::nanoseconds wakeAfter{0};        // wake

    bool operator==(const Step&) const = default;
};

// The name of a merge group among the failed merge attempts:
// "<first block>-<last block>-<highest level>"; "0-0-0" for an empty group.
std::string mergeKey(const std::vector<MeetingRecap::Entry>& group);

Step decide(const Input& input);

} // namespace nimbra::MeetingRecapStepPolicy
