/*
 * Builds styled text out of shared chunks held in a list linked from the last chunk back to the
 * first. Appending adds one link in front of the old ones, so copies made earlier keep their own
 * view of the list. Reading in text order goes through chunks(), which turns the links around, and
 * flattened() and text() join its result. size_ and count_ must match the links, because they size
 * the buffers used there.
 */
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

// Zeroes the source's counts along with its list, so a moved-from value is a valid empty text.
ChunkedStyledText::ChunkedStyledText(ChunkedStyledText&& other) noexcept
    : last_(std::move(other.last_)), size_(std::exchange(other.size_, 0)), count_(std::exchange(other.count_, 0)) {}

ChunkedStyledText& ChunkedStyledText::operator=(ChunkedStyledText other) noexcept {
    std::swap(last_, other.last_);
    std::swap(size_, other.size_);
    std::swap(count_, other.count_);
    return *this; // `other` takes the old list down iteratively
}

ChunkedStyledText::~ChunkedStyledText() {
    // Release the links one by one: the default, recursive release of a long
    // list (a code block of many lines) could run out of stack.
    while (last_ && last_.use_count() == 1) {
        // Emptying the link's previous pointer before the link is freed keeps its destructor from
        // recursing. The loop ends at the first link someone else also holds, which then keeps the
        // rest alive.
        std::shared_ptr<Link> previous = std::move(last_->previous);
        last_ = std::move(previous);
    }
}

std::vector<ChunkedStyledText::Chunk> ChunkedStyledText::chunks() const {
    std::vector<Chunk> ordered(count_);
    std::size_t k = count_;
    // Links run from last to first, so the slots are filled from the back; count_ equals the
    // number of links, and k ends at 0.
    for (const Link* link = last_.get(); link != nullptr; link = link->previous.get()) ordered[--k] = link->chunk;
    return ordered;
}

void ChunkedStyledText::append(Chunk chunk) {
    if (!chunk || chunk->text.empty()) return;
    size_ += chunk->text.size();
    ++count_;
    last_ = std::make_shared<Link>(Link{std::move(chunk), std::move(last_)});
}

void ChunkedStyledText::append(const ChunkedStyledText& other) {
    if (count_ == 0) {
        *this = other; // shares the whole list
        return;
    }
    // chunks() is a separate list taken before the first append, so appending a text to itself
    // doubles it and ends.
    for (Chunk& chunk : other.chunks()) append(std::move(chunk));
}

StyledText ChunkedStyledText::flattened() const {
    if (count_ == 1) return *last_->chunk;
    StyledText whole;
    whole.text.reserve(size_);
    for (const Chunk& chunk : chunks()) {
        // Runs count bytes within their own chunk. After a chunk "ab", a run 0 to 1 in the next
        // chunk becomes 2 to 3.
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
    for (const Chunk& chunk : chunks()) whole += chunk->text;
    return whole;
}

bool ChunkedStyledText::operator==(const ChunkedStyledText& other) const {
    if (size_ != other.size_) return false;
    if (last_ == other.last_) return true; // the very same list
    // Chunk borders may differ between two equal texts (a resumed colouring
    // against a fresh one), so compare the concatenations.
    return flattened() == other.flattened();
}

} // namespace nimbra
