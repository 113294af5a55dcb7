// libFuzzer target: arbitrary text as an AI reply carrying pointer markup.
//
// Input: one flag byte (bit 0: diagrams accepted), one byte that seeds the
// piece sizes, then the reply.
//
// - No crash and no sanitizer report, whatever the bytes.
// - At most 24 tags; the held-back text never exceeds one opener and its
//   202-character look-ahead.
// - The reply fed in pieces cut at character boundaries gives exactly what
//   it gives fed whole: the joined visible text, the tags, the diagram and
//   the highest step.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/guidance/ScreenPointerTagFilter.hpp"
#include "foundation/Text.hpp"
#include "foundation/TextClusters.hpp"

namespace {

using nimbra::ScreenPointerTagFilter;

// The longest opener ("[[underline:") and the closer's look-ahead.
constexpr std::size_t maximumHeldBackCharacters = 12 + 202;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void checkHeldBack(const ScreenPointerTagFilter& filter) {
    if (filter.tags().size() > ScreenPointerTagFilter::maximumTags) fail("more than 24 tags");
    if (nimbra::text::graphemeClusterCount(filter.heldBackForTesting()) > maximumHeldBackCharacters)
        fail("held back more than one tag");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool diagrams = (data[0] & 1) != 0;
    std::uint32_t seed = data[1] + 1u;
    const std::string reply(reinterpret_cast<const char*>(data + 2), size - 2);

    ScreenPointerTagFilter whole;
    whole.setAcceptsDiagrams(diagrams);
    std::string wholeVisible = whole.consume(reply);
    checkHeldBack(whole);
    wholeVisible += whole.finish();

    std::vector<std::size_t> boundaries;
    nimbra::text::graphemeBoundaries(reply, boundaries);
    ScreenPointerTagFilter split;
    split.setAcceptsDiagrams(diagrams);
    std::string splitVisible;
    std::size_t k = 0;
    while (k + 1 < boundaries.size()) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t step = 1 + (seed >> 16) % 24;
        const std::size_t next = std::min(k + step, boundaries.size() - 1);
        splitVisible += split.consume(std::string_view(reply).substr(boundaries[k], boundaries[next] - boundaries[k]));
        checkHeldBack(split);
        k = next;
    }
    splitVisible += split.finish();

    if (splitVisible != wholeVisible) fail("split visible text differs");
    if (split.tags() != whole.tags()) fail("split tags differ");
    if (split.diagram() != whole.diagram()) fail("split diagram differs");
    if (split.highestStep() != whole.highestStep()) fail("split highest step differs");
    if (!split.heldBackForTesting().empty()) fail("held back after finish");
    return 0;
}
