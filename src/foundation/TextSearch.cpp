#include "foundation/TextSearch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "foundation/Text.hpp"
#include "foundation/TextClusters.hpp"

namespace nimbra::text {

namespace {

// An ASCII byte that folds to itself or its lower case under every locale
// and is a grapheme cluster of its own when its neighbours are such bytes
// too. "I" folds differently under Turkish rules, and "\r" joins a following
// "\n": both take the slower roads below.
bool foldsAlone(unsigned char c) {
    return c < 0x80 && c != 'I' && c != '\r';
}

bool startsCodePoint(unsigned char c) {
    return (c & 0xC0) != 0x80;
}

// The scalar at `i`, moving `i` past it; negative for an ill-formed sequence.
UChar32 readScalar(std::string_view s, std::size_t& i) noexcept {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, s.size(), c);
    return c;
}

// Whether `c` joins the cluster before it (a combining mark, a joiner, a
// spacing mark), whatever that cluster is. Nothing below U+0300 does.
bool extendsCluster(UChar32 c) noexcept {
    if (c < 0x300) return false;
    const auto kind = static_cast<UGraphemeClusterBreak>(u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK));
    return kind == U_GCB_EXTEND || kind == U_GCB_ZWJ || kind == U_GCB_SPACING_MARK;
}

// Whether a cluster surely ends after the scalar `c`, which ends at `next`
// in `s`: after a control or a line feed always; after a character with no
// cluster rule of its own ("Other": letters, digits, punctuation, symbols,
// emoji) unless what follows extends it. Every other case (a carriage
// return, prepended marks, Hangul jamo, regional indicators, marks,
// joiners, ill-formed bytes) is left to the cluster rules in full.
bool clusterEndsAfter(UChar32 c, std::string_view s, std::size_t next) noexcept {
    if (c < 0) return false;
    switch (static_cast<UGraphemeClusterBreak>(u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK))) {
    case U_GCB_CONTROL:
    case U_GCB_LF:
        return true;
    case U_GCB_OTHER: {
        if (next == s.size()) return true;
        // An ill-formed sequence reads as U+FFFD, which extends nothing.
        const UChar32 following = readScalar(s, next);
        return following < 0 || !extendsCluster(following);
    }
    default:
        return false;
    }
}

// What a character that is a cluster of its own folds to, made once per
// block of 256 characters the first time a text holds one of them: the very
// bytes folding that character alone gives.
struct FoldedScalar {
    std::array<char, 15> bytes{};
    std::uint8_t size = 0;
    bool fits = true; // false: longer than `bytes`, folded each time instead
};

struct FoldedBlock {
    std::array<FoldedScalar, 256> scalars;
};

constexpr std::size_t foldedBlockCount = 0x110000 / 256;
// By Turkish rules or not, then by block; a block once made stays for the
// life of the process.
std::atomic<const FoldedBlock*> foldedBlocks[2][foldedBlockCount];

const FoldedScalar& foldedScalar(UChar32 c, bool turkic) {
    std::atomic<const FoldedBlock*>& slot = foldedBlocks[turkic ? 1 : 0][static_cast<std::size_t>(c) >> 8];
    const FoldedBlock* block = slot.load(std::memory_order_acquire);
    if (block == nullptr) {
        auto made = std::make_unique<FoldedBlock>();
        for (UChar32 k = 0; k < 256; ++k) {
            const UChar32 scalar = (c & ~0xFF) | k;
            if (U_IS_SURROGATE(scalar)) continue; // never read from well-formed text
            char utf8[U8_MAX_LENGTH];
            std::int32_t length = 0;
            U8_APPEND_UNSAFE(utf8, length, scalar);
            const std::string folded = caseFoldedAs(std::string_view(utf8, static_cast<std::size_t>(length)), turkic);
            FoldedScalar& entry = made->scalars[static_cast<std::size_t>(k)];
            if (folded.size() > entry.bytes.size()) {
                entry.fits = false;
                continue;
            }
            std::memcpy(entry.bytes.data(), folded.data(), folded.size());
            entry.size = static_cast<std::uint8_t>(folded.size());
        }
        // Another thread may have made the same block meanwhile: the first one stays.
        const FoldedBlock* expected = nullptr;
        if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
            block = made.release();
        } else {
            block = expected;
        }
    }
    return block->scalars[static_cast<std::size_t>(c) & 0xFF];
}

} // namespace

// Folding is defined a grapheme cluster at a time (so that a match can be
// held to cluster boundaries), but nearly every cluster is one character:
// those are told apart by the character and the one after it, and folded
// from a table; only the few clusters of several characters go through the
// cluster rules and the folding in full.
FoldedText::FoldedText(std::string_view text, std::string_view localeIdentifier) {
    folded_.reserve(text.size());
    const bool turkic = foldsTurkic(localeIdentifier);
    auto append = [this](std::string_view piece) {
        for (std::size_t at = 1; at < piece.size(); ++at) {
            if (startsCodePoint(static_cast<unsigned char>(piece[at])))
                inner_.push_back(static_cast<std::uint32_t>(folded_.size() + at));
        }
        folded_ += piece;
    };
    std::vector<std::size_t> clusters;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (foldsAlone(c) && (i + 1 == n || foldsAlone(static_cast<unsigned char>(text[i + 1])))) {
            folded_.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
            ++i;
            continue;
        }
        std::size_t next = i;
        const UChar32 scalar = readScalar(text, next);
        if (clusterEndsAfter(scalar, text, next)) {
            const FoldedScalar& fold = foldedScalar(scalar, turkic);
            if (fold.fits) {
                append(std::string_view(fold.bytes.data(), fold.size));
                i = next;
                continue;
            }
        }
        // A stretch of clusters up to the first place where one surely ends.
        // Cluster rules look back only over characters that never end a
        // cluster, so the stretch splits as it would inside the whole text.
        std::size_t end = i;
        while (end < n) {
            const UChar32 at = readScalar(text, end);
            if (clusterEndsAfter(at, text, end)) break;
        }
        const std::string_view stretch = text.substr(i, end - i);
        graphemeBoundaries(stretch, clusters);
        for (std::size_t k = 1; k < clusters.size(); ++k) {
            append(caseFoldedAs(stretch.substr(clusters[k - 1], clusters[k] - clusters[k - 1]), turkic));
        }
        i = end;
    }
}

bool FoldedText::isBoundary(std::size_t offset) const {
    if (offset == 0 || offset >= folded_.size()) return true;
    return !std::binary_search(inner_.begin(), inner_.end(), static_cast<std::uint32_t>(offset));
}

LocalizedQuery::LocalizedQuery(std::string_view query, std::string_view localeIdentifier)
    : folded_(query.empty() ? std::string() : caseFolded(query, localeIdentifier)), locale_(localeIdentifier) {}

bool LocalizedQuery::isFoundIn(std::string_view text) const {
    if (folded_.empty() || text.empty()) return false;
    // Most lines searched hold no candidate at all: one fold of the whole
    // text rules them out.
    if (caseFolded(text, locale_).find(folded_) == std::string::npos) return false;
    // A candidate. Folding may turn one character into several ("ß" into
    // "ss", "ﬁ" into "fi"), so boundaries found in the folded text are not
    // the text's own: fold it one grapheme cluster at a time and accept only
    // matches that begin and end between the folded clusters.
    return isFoundIn(FoldedText(text, locale_));
}

bool LocalizedQuery::isFoundIn(const FoldedText& text) const {
    if (folded_.empty() || text.empty()) return false;
    // A match of a well-formed query begins and ends on code point starts,
    // so only the cluster boundaries remain to be checked.
    const std::string& haystack = text.folded();
    const char* begin = haystack.data();
    const char* end = begin + haystack.size();
    for (const char* at = begin; at < end;) {
        const void* found = ::memmem(at, static_cast<std::size_t>(end - at), folded_.data(), folded_.size());
        if (!found) return false;
        const auto offset = static_cast<std::size_t>(static_cast<const char*>(found) - begin);
        if (text.isBoundary(offset) && text.isBoundary(offset + folded_.size())) return true;
        at = static_cast<const char*>(found) + 1;
    }
    return false;
}

bool localizedCaseInsensitiveContains(std::string_view text, std::string_view query,
                                      std::string_view localeIdentifier) {
    return LocalizedQuery(query, localeIdentifier).isFoundIn(text);
}

} // namespace nimbra::text
