#include "foundation/TextSearch.hpp"

#include <algorithm>
#include <cstring>

#include "foundation/Text.hpp"
#include "foundation/TextClusters.hpp"

namespace nimbra::text {

namespace {

// An ASCII byte that folds to itself or its lower case under every locale
// and is a grapheme cluster of its own when its neighbours are such bytes
// too. "I" folds differently under Turkish rules, and "\r" joins a following
// "\n": both take the cluster-by-cluster road.
bool foldsAlone(unsigned char c) {
    return c < 0x80 && c != 'I' && c != '\r';
}

bool startsCodePoint(unsigned char c) {
    return (c & 0xC0) != 0x80;
}

} // namespace

FoldedText::FoldedText(std::string_view text, std::string_view localeIdentifier) {
    folded_.reserve(text.size());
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
        // A stretch that may hold clusters of several code points: it
        // starts with the ASCII letter a combining mark may attach to, and
        // ends with one byte past the other characters (a prepended mark
        // joins the letter after it).
        std::size_t end = i + 1;
        while (end < n && (!foldsAlone(static_cast<unsigned char>(text[end])) ||
                           (end + 1 < n && !foldsAlone(static_cast<unsigned char>(text[end + 1])))))
            ++end;
        if (end < n) ++end;
        const std::string_view stretch = text.substr(i, end - i);
        graphemeBoundaries(stretch, clusters);
        for (std::size_t k = 1; k < clusters.size(); ++k) {
            const std::string piece =
                caseFolded(stretch.substr(clusters[k - 1], clusters[k] - clusters[k - 1]), localeIdentifier);
            for (std::size_t at = 1; at < piece.size(); ++at) {
                if (startsCodePoint(static_cast<unsigned char>(piece[at])))
                    inner_.push_back(static_cast<std::uint32_t>(folded_.size() + at));
            }
            folded_ += piece;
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
