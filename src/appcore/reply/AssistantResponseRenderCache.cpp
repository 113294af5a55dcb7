#include "appcore/reply/AssistantResponseRenderCache.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "appcore/reply/AssistantResponseParser.hpp"

namespace nimbra {

namespace {

// CR LF → LF; a lone CR stays. Copies only a text that holds a CR.
std::string_view normalized(std::string_view text, std::string& storage) {
    if (std::memchr(text.data(), '\r', text.size()) == nullptr) return text;
    storage.clear();
    storage.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') continue;
        storage += text[k];
    }
    return storage;
}

} // namespace

void AssistantResponseRenderCache::startOver() {
    previousSource_.clear();
    previousHasCR_ = false;
    committedUTF8Bytes_ = 0;
    committedBlockCount_ = 0;
    committedTableCells_ = 0;
    rendered_.clear();
    codeCheckpoint_.reset();
}

AssistantResponseRenderCache::Update AssistantResponseRenderCache::blocks(std::string_view input) {
    // While the stored text holds no CR, a text that begins with it and
    // adds no CR is its own normal form and extends it: one memcmp over the
    // prefix and a scan of the new bytes, and nothing is copied.
    std::string storage;
    std::string_view text;
    bool knownExtension = false;
    if (!previousHasCR_ && input.size() >= previousSource_.size() &&
        std::memcmp(input.data(), previousSource_.data(), previousSource_.size()) == 0 &&
        std::memchr(input.data() + previousSource_.size(), '\r', input.size() - previousSource_.size()) == nullptr) {
        text = input;
        knownExtension = true;
    } else {
        text = normalized(input, storage);
    }
    const bool cacheable = text.size() <= maxCachedUTF8Bytes;
    const bool previousWasUncached = returnedUncached_;
    returnedUncached_ = false;
    const auto startsWithPrevious = [&] {
        return knownExtension || (text.size() >= previousSource_.size() &&
                                  std::memcmp(text.data(), previousSource_.data(), previousSource_.size()) == 0);
    };

    // The very same text: nothing to do.
    if (cacheable && text.size() == previousSource_.size() && startsWithPrevious()) {
        return Update{rendered_, previousWasUncached ? 0 : rendered_.size()};
    }

    // Keep the state only for an extension of the stored text.
    if (!(cacheable && startsWithPrevious())) startOver();

    // The committed offset always follows a line feed, after which a
    // character always begins; anything else means the state is not what it
    // should be, and the whole text is evaluated afresh.
    if (committedUTF8Bytes_ > text.size() || (committedUTF8Bytes_ > 0 && text[committedUTF8Bytes_ - 1] != '\n'))
        startOver();

    // Parse the tail.
    const std::string_view tail = text.substr(committedUTF8Bytes_);
    AssistantResponseParser::ParseResult parse = AssistantResponseParser::parseNormalized(tail, committedTableCells_);
    parsedUTF8Bytes_ += tail.size();
    ++parsePasses_;

    // Committed entries are kept as they are; each entry of the tail is
    // kept when its block is unchanged, else rendered anew.
    std::vector<AssistantResponseRenderedBlockPtr>& list = cacheable ? rendered_ : uncached_;
    if (!cacheable) list.clear();
    const std::size_t previousSize = previousWasUncached ? 0 : list.size();
    std::size_t firstChanged = committedBlockCount_ + parse.blocks.size();
    for (std::size_t j = 0; j < parse.blocks.size(); ++j) {
        const std::size_t i = committedBlockCount_ + j;
        if (i < list.size() && list[i]->source == parse.blocks[j]) continue;
        auto entry = render(i, std::move(parse.blocks[j]), cacheable);
        if (i < list.size()) list[i] = std::move(entry);
        else list.push_back(std::move(entry));
        firstChanged = std::min(firstChanged, i);
    }
    const std::size_t size = committedBlockCount_ + parse.blocks.size();
    if (list.size() > size) list.resize(size);
    if (size < previousSize) firstChanged = std::min(firstChanged, size);
    if (previousWasUncached) firstChanged = 0;

    // A text too long to cache leaves the cache started over.
    if (!cacheable) {
        returnedUncached_ = true;
        return Update{uncached_, 0};
    }

    // Store: the source grows by its new suffix.
    const std::string_view suffix = text.substr(previousSource_.size());
    previousHasCR_ = previousHasCR_ || std::memchr(suffix.data(), '\r', suffix.size()) != nullptr;
    previousSource_.append(suffix);
    committedUTF8Bytes_ += parse.committedUTF8Bytes;
    committedBlockCount_ += parse.committedBlockCount;
    committedTableCells_ = parse.committedTableCells;
    return Update{rendered_, firstChanged};
}

AssistantResponseRenderedBlockPtr AssistantResponseRenderCache::render(std::size_t index, AssistantResponseBlock block,
                                                                        bool cacheable) {
    auto entry = std::make_shared<AssistantResponseRenderedBlock>();
    switch (block.kind) {
    case AssistantResponseBlock::Kind::text:
    case AssistantResponseBlock::Kind::heading:
        entry->styled = ChunkedStyledText(AssistantResponseParser::inlineText(block.text));
        formattedUTF8Bytes_ += block.text.size();
        break;
    case AssistantResponseBlock::Kind::table:
        break;
    case AssistantResponseBlock::Kind::code: {
        std::optional<CodeSyntaxHighlighter::Checkpoint> resume;
        if (codeCheckpoint_ && codeCheckpoint_->block == index) resume = codeCheckpoint_->checkpoint;
        if (auto coloured = CodeSyntaxHighlighter::highlighted(block.text, block.language, resume)) {
            highlightedUTF8Bytes_ += block.text.size() - coloured->reusedUTF8Bytes;
            if (cacheable) codeCheckpoint_ = CodeCheckpoint{index, std::move(coloured->checkpoint)};
            entry->styled = std::move(coloured->text);
        }
        break;
    }
    }
    entry->source = std::move(block);
    return entry;
}

} // namespace nimbra
