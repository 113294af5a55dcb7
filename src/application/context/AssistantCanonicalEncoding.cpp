// The canonical JSON and the whole-character byte prefix on which every byte
// limit of the assistant's contexts and records is measured.

#include <cstddef>
#include <string>
#include <string_view>

#include "application/context/AssistantRecordPolicy.hpp"
#include "foundation/Text.hpp"

namespace nimbra::AssistantRecordPolicy {

std::string encode(const json::Value& value) { return json::write(value, json::Profile::canonical); }

std::string graphemePrefix(std::string_view text, std::int64_t maximumBytes) {
    if (maximumBytes <= 0) return {};
    const auto limit = static_cast<std::size_t>(maximumBytes);
    if (text.size() <= limit) return std::string(text);
    // Whether a cluster ends at a given byte depends on the text before it and
    // on the one scalar after it, so a window reaching one scalar past the
    // limit decides every boundary at or below the limit, however long the
    // text is. Ill-formed text has no scalar boundaries to cut at, so it is
    // walked whole (the cluster walk treats bad bytes as replacement
    // characters).
    const std::string_view window =
        text::isValidUTF8(text) ? text::prefixWithinBytes(text, limit + 4) : text;
    // The longest run of whole clusters within the limit: cluster prefixes
    // only grow with their count, so a binary search over the count finds it.
    std::size_t low = 0;
    std::size_t high = text::graphemeClusterCount(window);
    while (low < high) {
        const std::size_t mid = low + (high - low + 1) / 2;
        if (text::prefixGraphemeClusters(window, mid).size() <= limit) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return std::string(text.substr(0, text::prefixGraphemeClusters(window, low).size()));
}

} // namespace nimbra::AssistantRecordPolicy
