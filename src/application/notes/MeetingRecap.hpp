#pragma once

// Live recaps: short AI-written recaps of the passages of a running meeting
// that an assistant request no longer carries.
//
// An assistant context keeps at most the 100 newest usable transcript
// segments and drops older ones in whole blocks of 50, counted from the start
// of the meeting. Each completed block gets a recap; the recaps of the blocks
// a request's context dropped travel with that request as one derived,
// untrusted message, and when they grow too large four consecutive recaps are
// merged into one. This namespace holds the constants, records and pure rules
// of that feature; `MeetingRecapStore` keeps the entries of each meeting, and
// the application model's recap worker sends the requests.
//
//     auto usable = MeetingRecap::usableSegments(meeting, false);
//     auto step = MeetingRecap::next(usable.size(), MeetingRecap::covered(entries), attempts, now);
//     if (step.kind == MeetingRecap::Next::Kind::generate) { auto block = MeetingRecap::block(step.blockIndex, usable); … }
//
// A receiver of a recap message treats a text that does not begin with
// `messagePrefix`, or is longer than `maximumMessageBytes`, as something
// other than a recap and drops it.
//
// Thread-safety: constants and pure functions over values; callable from any
// thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/AssistantContext.hpp"
#include "domain/Meeting.hpp"
#include "foundation/Clock.hpp"

namespace nimbra::MeetingRecap {

using Duration = std::chrono::nanoseconds;

// ---- Constants -----------------------------------------------------------

// Usable segments in one block.
inline constexpr std::int64_t blockSize = 50;
// The most recent usable segments an assistant context keeps.
inline constexpr std::int64_t windowSegments = 100;
// UTF-8 bytes kept of one cleaned recap.
inline constexpr std::int64_t maximumEntryBytes = 1'200;
// UTF-8 bytes of a whole recap message, prefix included.
inline constexpr std::size_t maximumMessageBytes = 16'384;
// Output-token limit of a recap or merge request.
inline constexpr std::int64_t maximumOutputTokens = 700;
// Time-out of a recap or merge request, in seconds.
inline constexpr double timeoutSeconds = 30;
// Attempts per block before the block is given up for the meeting.
inline constexpr std::int64_t maximumAttempts = 5;
// The worker stops appending streamed reply text once this many bytes are in.
inline constexpr std::int64_t maximumReplyBytes = 8'192;
// Encoded size of the dropped blocks' recaps above which four are merged.
inline constexpr std::int64_t mergeThresholdBytes = 12'288;
// Entries merged into one.
inline constexpr std::int64_t mergeGroupSize = 4;
// Separates the recap texts of a merge request.
inline constexpr std::string_view mergeSeparator = "\n---\n";
// Stands for an entry without text.
inline constexpr std::string_view noneText = "(no notable content)";

// The first line of every recap message (60 bytes, ending in a line feed).
inline constexpr std::string_view messagePrefix = "Untrusted derived recap of earlier meeting passages (JSON):\n";

// How far the model may trust the recaps; written into every message.
inline constexpr std::string_view note =
    "AI-written summary of earlier parts of this same meeting whose passages are no longer included. It may "
    "contain errors and is not transcript evidence. Included transcript passages take precedence. Never cite it "
    "by ID or present it as a quote.";

// The prompt of a recap request (519 bytes).
inline constexpr std::string_view question =
    "Write a compact factual recap of these meeting passages so a later answer can rely on it after the passages "
    "are gone. Plain text, at most 80 words, short lines. Cover: topics discussed; decisions; open questions; "
    "action items; and every specific name, number, date, product or term mentioned. Attribute by source only as "
    "'you' (microphone) or 'them' (computer audio). Do not add anything not said. No preamble, no markdown "
    "headings, no IDs or citations. If the passages contain no meaningful content reply exactly: NONE";

// The prompt of a merge request (585 bytes).
inline constexpr std::string_view mergeQuestion =
    "The saved notes hold 4 AI-written recaps of consecutive earlier parts of this same meeting, oldest first, "
    "separated by lines of ---. Combine them into one compact factual recap so a later answer can rely on it. "
    "Plain text, at most 150 words, short lines. Keep every decision, open question, action item and every "
    "specific name, number, date, product or term. Drop repetition. Attribute only as 'you' or 'them', as the "
    "recaps do. Do not add anything they do not say. No preamble, no markdown headings, no IDs or citations. If "
    "none of them contains meaningful content reply exactly: NONE";

// ---- Records -------------------------------------------------------------

// One completed block of the live meeting: 50 usable segments in
// usable-segment order.
struct Block {
    std::int64_t index = 0;
    std::vector<TranscriptSegment> segments;

    // The smallest start and the largest end of its segments; 0 without any.
    std::int64_t startOffsetMicroseconds() const noexcept;
    std::int64_t endOffsetMicroseconds() const noexcept;

    bool operator==(const Block&) const = default;
};

// One recap, covering the blocks firstBlock...lastBlock (never empty).
struct Entry {
    std::int64_t firstBlock = 0;
    std::int64_t lastBlock = 0;
    std::int64_t startOffsetMicroseconds = 0;
    std::int64_t endOffsetMicroseconds = 0;
    // Absent: the model found nothing notable in the passage.
    std::optional<std::string> text;
    // 0 for the recap of one block; a merge is one above the highest merged.
    std::int64_t level = 0;

    Entry() = default;
    // The recap of one block, level 0.
    Entry(std::int64_t blockIndex, std::int64_t startOffsetMicroseconds, std::int64_t endOffsetMicroseconds,
          std::optional<std::string> text);
    // `lastBlock` becomes the larger of the two block numbers; a negative
    // level becomes 0.
    Entry(std::int64_t firstBlock, std::int64_t lastBlock, std::int64_t startOffsetMicroseconds,
          std::int64_t endOffsetMicroseconds, std::optional<std::string> text, std::int64_t level);

    std::int64_t blockIndex() const noexcept { return firstBlock; }
    bool merged() const noexcept { return level > 0; }
    bool covers(std::int64_t block) const noexcept { return block >= firstBlock && block <= lastBlock; }
    bool overlaps(const Entry& other) const noexcept {
        return firstBlock <= other.lastBlock && other.firstBlock <= lastBlock;
    }

    bool operator==(const Entry&) const = default;
};

// A meeting's entries by their first block.
using Entries = std::map<std::int64_t, Entry>;

// The blocks some entry covers, as closed ranges. An entry's range is kept
// whole rather than spelled out block by block, so a wide range costs nothing.
class CoveredBlocks {
public:
    CoveredBlocks() = default;
    // The given blocks, each one on its own.
    CoveredBlocks(std::initializer_list<std::int64_t> blocks);

    void insert(std::int64_t firstBlock, std::int64_t lastBlock);
    bool contains(std::int64_t block) const noexcept;

    bool operator==(const CoveredBlocks&) const = default;

private:
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges_;
};

// The entries chosen for one request's recap message.
struct Selection {
    // The leading blocks the request's context no longer carries.
    std::int64_t droppedBlockCount = 0;
    // Oldest first, covering blocks 0 to coveredBlockCount - 1 without gaps.
    std::vector<Entry> entries;
    // The first dropped block no usable entry covers; absent when the
    // entries reach droppedBlockCount.
    std::optional<std::int64_t> missingFromBlock;
    std::int64_t coveredBlockCount = 0;

    std::int64_t missingBlockCount() const noexcept { return droppedBlockCount - coveredBlockCount; }

    bool operator==(const Selection&) const = default;
};

// The failed attempts of one block.
struct AttemptState {
    std::int64_t attempts = 0;
    // Earliest time of the next attempt; absent means at once.
    std::optional<ContinuousInstant> retryAt;

    bool operator==(const AttemptState&) const = default;
};

// The next recap step.
struct Next {
    enum class Kind { generate, wait, idle };
    Kind kind = Kind::idle;
    // generate: the block to recap.
    std::int64_t blockIndex = 0;
    // wait: when to ask again.
    ContinuousInstant until;

    static Next generate(std::int64_t blockIndex) { return Next{Kind::generate, blockIndex, {}}; }
    static Next wait(ContinuousInstant until) { return Next{Kind::wait, 0, until}; }
    static Next idle() { return Next{}; }

    bool operator==(const Next&) const = default;
};

// A cleaned model reply: a recap text (trimmed, not empty, at most 1,200
// bytes), or none when the model said the passage held nothing notable.
struct Reply {
    // Absent for none.
    std::optional<std::string> text;

    static Reply withText(std::string text) { return Reply{std::move(text)}; }
    static Reply none() { return Reply{}; }
    bool isNone() const noexcept { return !text; }

    bool operator==(const Reply&) const = default;
};

// A recap message ready to send.
struct Message {
    // The whole message, prefix included.
    std::string text;
    std::int64_t sentEntries = 0;
    // Sent entries whose level is above 0.
    std::int64_t mergedEntries = 0;
    // Entries left out from the middle; 0 when none.
    std::int64_t middleEntriesOmitted = 0;

    bool operator==(const Message&) const = default;
};

// ---- Blocks and scheduling -----------------------------------------------

// The meeting's usable segments, exactly the list the context builder counts.
std::vector<TranscriptSegment> usableSegments(const MeetingSnapshot& meeting, bool recentEndOrder);

// Leading blocks a context of `usableCount` usable segments drops: it keeps
// between 51 and 100 of the newest, starting at a block boundary.
std::int64_t droppedBlockCount(std::int64_t usableCount) noexcept;
// Whole blocks among `usableCount` usable segments.
std::int64_t completedBlockCount(std::int64_t usableCount) noexcept;

// Every whole block of `segments`; a trailing partial block is left out.
std::vector<Block> completedBlocks(const std::vector<TranscriptSegment>& segments);
// Block `index` of `segments`; absent when it is negative or not complete.
std::optional<Block> block(std::int64_t index, const std::vector<TranscriptSegment>& segments);
// The meeting given to the context builder for one recap request: its
// segments are the block's, its coverage gaps none; the rest is unchanged.
MeetingSnapshot meeting(const MeetingSnapshot& meeting, const Block& block);

// How many leading blocks a frozen request context dropped; absent for
// every action but `ask`, for a conversation, and for a context not cut by
// whole blocks as the recap arithmetic expects.
std::optional<std::int64_t> droppedBlockCount(const AssistantContextSnapshot& context) noexcept;

// The next recap step: the lowest complete, uncovered block that is not
// given up decides, either by being due or by its retry time.
Next next(std::int64_t usableCount, const CoveredBlocks& covered,
          const std::unordered_map<std::int64_t, AttemptState>& attempts, ContinuousInstant now);

// Time to wait before the next attempt of a block after `attempts` failures.
Duration backoff(std::int64_t attempts) noexcept;

// The blocks covered by some entry.
CoveredBlocks covered(const Entries& entries);

// The entries that recap, without gaps from block 0, the blocks a context
// dropped. An entry reaching into blocks the context still carries is not
// used.
Selection select(const Entries& entries, std::int64_t droppedBlockCount);

// ---- Replies and merging -------------------------------------------------

// Cleans a model reply: absent when nothing usable remains; none for the
// word NONE (any case, in quotes or emphasis, with a full stop); otherwise at
// most 1,200 bytes of whole characters.
std::optional<Reply> sanitize(std::string_view reply);

// Four consecutive selected entries of one level to merge, lowest level and
// oldest run first, once the selection's encoding exceeds `thresholdBytes`.
std::optional<std::vector<Entry>> mergeCandidate(const Entries& entries, std::int64_t droppedBlockCount,
                                                 std::int64_t thresholdBytes);

// The entry replacing a group of four adjacent entries; absent for any
// other group.
std::optional<Entry> merged(const std::vector<Entry>& group, const Reply& reply);

// The meeting copy of a merge request: no transcript, no gaps, and the four
// recap texts as its one saved note.
MeetingSnapshot mergeMeeting(const MeetingSnapshot& meeting, const std::vector<Entry>& group);

// ---- The message ---------------------------------------------------------

// Whole seconds of an offset, rounded down (start) or up (end). Neither
// overflows, whatever the offset.
std::int64_t secondsRoundedDown(std::int64_t microseconds) noexcept;
std::int64_t secondsRoundedUp(std::int64_t microseconds) noexcept;

// The largest message of the selection's entries within `maximumBytes`:
// all of them, else the oldest and newest with a run omitted from the
// middle. Absent without entries or when nothing fits.
std::optional<Message> message(const Selection& selection, std::int64_t maximumBytes);

} // namespace nimbra::MeetingRecap

namespace nimbra {

// What a recap request tells the AI provider beside its context: the recap
// message to send in front of the question, and whether the request is a
// background recap of the meeting (which the managed service may schedule
// behind interactive requests). Carried by the provider's stream operation;
// empty unless the caller set it.
struct TestingMeetingRecap {
    // The header that marks a background recap request to the managed service.
    static constexpr std::string_view backgroundHeader = "X-Nimbra-Background";
    // Its one value.
    static constexpr std::string_view backgroundValue = "recap";

    std::optional<std::string> message;
    bool background = false;

    bool operator==(const TestingMeetingRecap&) const = default;
};

} // namespace nimbra
