#pragma once

// Freezes what an assistant request knows: the meeting's final transcript,
// coverage gaps, notes and provisional lines, or a conversation's earlier
// turns, within a byte budget measured exactly on the canonical JSON.
//
//     AssistantContextAssembly a = AssistantContextBuilder::assemble(meeting, RequestID::make(), question,
//         AssistantAction::ask, true, {98'304, 100, 20}, now, mode, live, profile);
//     co_await coordinator->submit(a);   // a.encodedPayload is what was measured
//
// Meeting assembly predicts the encoded size of every candidate selection by
// addition (each kept segment and gap is encoded once on its own), walks the
// candidates newest first keeping what fits, and refuses its own result
// unless the final encoding has exactly the predicted length. It works on
// the meeting in place: windows are indexes, and only kept segments are
// copied.
//
// Refusals are AssistantContextError; an error of the canonical encoder
// (json::JsonError) passes through, and conversation assembly also passes on
// the record policy's refusal of its final context.
//
// Thread-safety: pure functions of their arguments; call from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "application/context/AssistantContextAssembly.hpp"
#include "domain/Account.hpp"
#include "domain/AssistantContext.hpp"
#include "domain/Conversation.hpp"
#include "domain/Meeting.hpp"

namespace nimbra::AssistantContextBuilder {

// The step in which an anchored window's start moves.
inline constexpr std::int64_t anchoredTranscriptBlock = 50;
// The most provisional updates freezing looks at, and the most bytes one may hold.
inline constexpr std::size_t maximumLiveUpdates = 64;
inline constexpr std::size_t maximumLiveUpdateBytes = 16'384;

// A meeting request's context: at most `limits.maximumSegments` of the newest
// usable segments and `limits.maximumGaps` gaps, the latest notes when asked
// for, the live lines of an Assist press, and the title, within the budget
// `AssistantContextLimits::encodedBudget(mode, limits.maximumEncodedBytes)`.
AssistantContextAssembly assemble(const MeetingSnapshot& meeting, RequestID requestID,
                                  const AssistantQuestion& question, AssistantAction action, bool includeNotes,
                                  const AssistantContextLimits& limits, Date createdAt,
                                  const std::optional<AssistantModeContextSnapshot>& mode,
                                  const std::vector<AssistantLiveTranscriptContext>& liveTranscript,
                                  std::optional<ManagedNativeOptimizationProfile> productionOptimizationProfile);

// A conversation request's context: up to six earlier completed turns, each
// with an answer excerpt, newest kept first, within 16 KiB for the
// conversation part and the budget for the whole.
AssistantContextAssembly assemble(const ConversationSnapshot& conversation, RequestID requestID,
                                  const AssistantQuestion& question, bool includeHistory,
                                  const AssistantContextLimits& limits, Date createdAt,
                                  const std::optional<AssistantModeContextSnapshot>& mode);

// Indexes into `meeting.segments` of the segments whose effective text is not
// blank, ordered by end offset (only with `recentEndOrder`), then start
// offset, then id.
std::vector<std::uint32_t> orderedUsableSegmentIndexes(const MeetingSnapshot& meeting, bool recentEndOrder);

// The same segments as copies, for callers that keep them.
std::vector<TranscriptSegment> orderedUsableSegments(const MeetingSnapshot& meeting, bool recentEndOrder);

// Where an anchored window of `maximumSegments` starts among `usableCount`
// segments: 0 when the window is under one block or holds them all, else the
// excess rounded up to a whole block, so the start moves in block steps.
std::int64_t anchoredStart(std::int64_t usableCount, std::int64_t maximumSegments);

// The newest provisional line of each audio source, frozen at `capturedAt`
// for an Assist press: at most one per source, 8 KiB of text in all, none
// that the final transcript already covers. Never fails; anything unsuitable
// is left out.
std::vector<AssistantLiveTranscriptContext> freezeLiveTranscript(const MeetingSnapshot& meeting,
                                                                 const std::vector<TranscriptUpdate>& updates,
                                                                 Date capturedAt);

} // namespace nimbra::AssistantContextBuilder
