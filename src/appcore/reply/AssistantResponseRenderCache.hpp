#pragma once

// Keeps what the previous evaluation of a reply produced, so that a streaming
// update costs work in proportion to its uncommitted tail, not to the reply:
// the committed prefix is not parsed again, committed blocks and the entries
// rendered from them are shared and reused by identity, unchanged blocks keep
// their styled text, and an open code block is coloured from its checkpoint.
//
//     AssistantResponseRenderCache cache;
//     auto update = cache.blocks(text);            // on every change of the text
//     for (std::size_t i = update.firstChanged; i < update.blocks.size(); ++i) refresh(i, *update.blocks[i]);
//
// A text over `maxCachedUTF8Bytes` (after CR LF → LF) is parsed, styled and
// coloured in full on every call and leaves the cache empty. The four work
// counters only grow; no behaviour depends on them.
//
// Thread-safety: none; one cache belongs to one reply view on the main thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/reply/AssistantResponseBlock.hpp"
#include "appcore/reply/CodeSyntaxHighlighter.hpp"
#include "appcore/reply/StyledText.hpp"

namespace nimbra {

// One block ready for display. `styled` is the inline styling of a text or
// heading block, the highlighter's colours of a code block (absent when the
// highlighter gave nothing), and always absent for a table.
struct AssistantResponseRenderedBlock {
    AssistantResponseBlock source;
    std::optional<ChunkedStyledText> styled;

    bool operator==(const AssistantResponseRenderedBlock&) const = default;
};

using AssistantResponseRenderedBlockPtr = std::shared_ptr<const AssistantResponseRenderedBlock>;

class AssistantResponseRenderCache {
public:
    static constexpr std::size_t maxCachedUTF8Bytes = 65536;

    struct CodeCheckpoint {
        std::size_t block = 0;
        CodeSyntaxHighlighter::Checkpoint checkpoint;
    };

    struct Update {
        // The rendered blocks of the whole text, in order. An entry that is
        // the same object as in the previous call's list did not change.
        const std::vector<AssistantResponseRenderedBlockPtr>& blocks;
        // Index of the first entry that is not the same object as the one at
        // that index in the previous call's list (the list's size when none).
        std::size_t firstChanged;
    };

    AssistantResponseRenderCache() = default;
    AssistantResponseRenderCache(const AssistantResponseRenderCache&) = delete;
    AssistantResponseRenderCache& operator=(const AssistantResponseRenderCache&) = delete;

    // `text` is the reply as stored (CR LF allowed). The reference stays valid
    // until the next call.
    Update blocks(std::string_view text);

    // Work counters, cumulative over the cache's life.
    std::size_t parsedUTF8Bytes() const noexcept { return parsedUTF8Bytes_; }
    std::size_t formattedUTF8Bytes() const noexcept { return formattedUTF8Bytes_; }
    std::size_t highlightedUTF8Bytes() const noexcept { return highlightedUTF8Bytes_; }
    std::size_t parsePasses() const noexcept { return parsePasses_; }

#if defined(NIMBRA_TESTING_SEAMS)
    // The stored state, for tests.
    const std::string& previousSourceForTesting() const noexcept { return previousSource_; }
    std::size_t committedUTF8BytesForTesting() const noexcept { return committedUTF8Bytes_; }
    std::size_t committedBlockCountForTesting() const noexcept { return committedBlockCount_; }
    std::size_t committedTableCellsForTesting() const noexcept { return committedTableCells_; }
    const std::optional<CodeCheckpoint>& codeCheckpointForTesting() const noexcept { return codeCheckpoint_; }
#endif

private:
    void startOver();
    AssistantResponseRenderedBlockPtr render(std::size_t index, AssistantResponseBlock block, bool cacheable);

    std::string previousSource_;
    bool previousHasCR_ = false; // whether `previousSource_` holds a CR
    std::size_t committedUTF8Bytes_ = 0;
    // The committed blocks are the first `committedBlockCount_` entries of
    // `rendered_`: shared with it, never copied or compared again.
    std::size_t committedBlockCount_ = 0;
    std::size_t committedTableCells_ = 0;
    std::vector<AssistantResponseRenderedBlockPtr> rendered_;
    std::size_t parsedUTF8Bytes_ = 0;
    std::size_t formattedUTF8Bytes_ = 0;
    std::size_t highlightedUTF8Bytes_ = 0;
    std::optional<CodeCheckpoint> codeCheckpoint_;
    std::size_t parsePasses_ = 0;
    // The list returned for a text too long to cache (`rendered_` stays empty).
    std::vector<AssistantResponseRenderedBlockPtr> uncached_;
    bool returnedUncached_ = false;
};

} // namespace nimbra
