#include "foundation/TextSearch.hpp"

#include <algorithm>

#include "foundation/Text.hpp"
#include "foundation/TextClusters.hpp"

namespace nimbra::text {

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
    std::vector<std::size_t> clusters;
    graphemeBoundaries(text, clusters);
    std::string folded;
    std::vector<std::size_t> boundaries{0};
    boundaries.reserve(clusters.size());
    for (std::size_t i = 1; i < clusters.size(); ++i) {
        folded += caseFolded(text.substr(clusters[i - 1], clusters[i] - clusters[i - 1]), locale_);
        boundaries.push_back(folded.size());
    }
    for (std::size_t at = folded.find(folded_); at != std::string::npos; at = folded.find(folded_, at + 1)) {
        if (std::binary_search(boundaries.begin(), boundaries.end(), at) &&
            std::binary_search(boundaries.begin(), boundaries.end(), at + folded_.size()))
            return true;
    }
    return false;
}

bool localizedCaseInsensitiveContains(std::string_view text, std::string_view query,
                                      std::string_view localeIdentifier) {
    return LocalizedQuery(query, localeIdentifier).isFoundIn(text);
}

} // namespace nimbra::text
