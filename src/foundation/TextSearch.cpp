#include "foundation/TextSearch.hpp"

#include <algorithm>

#include "foundation/Text.hpp"
#include "foundation/TextClusters.hpp"

namespace nimbra::text {

LocalizedQuery::LocalizedQuery(std::string_view query, std::string_view localeIdentifier)
    : folded_(query.empty() ? std::string() : caseFolded(query, localeIdentifier)), locale_(localeIdentifier) {}

bool LocalizedQuery::isFoundIn(std::string_view text) const {
    if (folded_.empty() || text.empty()) return false;
    const std::string folded = caseFolded(text, locale_);
    std::vector<std::size_t> boundaries;
    bool boundariesKnown = false;
    for (std::size_t at = folded.find(folded_); at != std::string::npos; at = folded.find(folded_, at + 1)) {
        // Clusters are found only when a candidate needs them: most lines
        // searched hold no candidate at all.
        if (!boundariesKnown) {
            graphemeBoundaries(folded, boundaries);
            boundariesKnown = true;
        }
        const std::size_t end = at + folded_.size();
        if (std::binary_search(boundaries.begin(), boundaries.end(), at) &&
            std::binary_search(boundaries.begin(), boundaries.end(), end))
            return true;
    }
    return false;
}

bool localizedCaseInsensitiveContains(std::string_view text, std::string_view query,
                                      std::string_view localeIdentifier) {
    return LocalizedQuery(query, localeIdentifier).isFoundIn(text);
}

} // namespace nimbra::text
