#include "appcore/reply/StyledText.hpp"

#include <algorithm>
#include <utility>

namespace nimbra {

std::string_view rawValue(CodeTokenKind kind) noexcept {
    switch (kind) {
    case CodeTokenKind::plain: return "plain";
    case CodeTokenKind::comment: return "comment";
    case CodeTokenKind::string: return "string";
    case CodeTokenKind::number: return "number";
    case CodeTokenKind::keyword: return "keyword";
    case CodeTokenKind::type: return "type";
    case CodeTokenKind::builtin: return "builtin";
    case CodeTokenKind::function: return "function";
    case CodeTokenKind::decorator: return "decorator";
    case CodeTokenKind::property: return "property";
    }
    return "plain";
}

StyledText StyledText::plain(std::string text) { return StyledText{std::move(text), {}}; }

ChunkedStyledText::ChunkedStyledText(StyledText whole) {
    append(std::make_shared<const StyledText>(std::move(whole)));
}

void ChunkedStyledText::append(Chunk chunk) {
    if (!chunk || chunk->text.empty()) return;
    size_ += chunk->text.size();
    chunks_.push_back(std::move(chunk));
}

void ChunkedStyledText::append(const ChunkedStyledText& other) {
    for (const Chunk& chunk : other.chunks_) append(chunk);
}

StyledText ChunkedStyledText::flattened() const {
    if (chunks_.size() == 1) return *chunks_.front();
    StyledText whole;
    whole.text.reserve(size_);
    for (const Chunk& chunk : chunks_) {
        const std::size_t shift = whole.text.size();
        whole.text += chunk->text;
        for (StyledRun run : chunk->runs) {
            run.begin += shift;
            run.end += shift;
            whole.runs.push_back(run);
        }
    }
    return whole;
}

std::string ChunkedStyledText::text() const {
    std::string whole;
    whole.reserve(size_);
    for (const Chunk& chunk : chunks_) whole += chunk->text;
    return whole;
}

bool ChunkedStyledText::operator==(const ChunkedStyledText& other) const {
    if (size_ != other.size_) return false;
    if (chunks_ == other.chunks_) return true; // the very same chunks
    // Chunk borders may differ between two equal texts (a resumed colouring
    // against a fresh one), so compare the concatenations.
    return flattened() == other.flattened();
}

} // namespace nimbra
