// What the local assistant relay teaches the model is what the app parses:
// every tag its markup instructions show is one the app's tag filter
// records, with the kind and drawing shape of its keyword, and the pointer
// markup ("v1") teaches no drawing while "v3" teaches every drawing shape the
// streamed reply may carry.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/guidance/ScreenPointerTagFilter.hpp"
#include "adapters/provider/ManagedAssistantConnection.hpp"
#include "adapters/screen/TesseractScreenOCR.hpp"
#include "services/assistant/EvidencePrefixes.hpp"
#include "services/assistant/ManagedRelayInstructions.hpp"

namespace nimbra::relaymarkupinstructionstest {
namespace {

using services::ScreenPointerMarkup;
namespace Instructions = services::ManagedRelayInstructions;

// Every "[[…]]" of `text`, in order.
std::vector<std::string> tagsIn(std::string_view text) {
    std::vector<std::string> found;
    for (std::size_t start = text.find("[["); start != std::string_view::npos; start = text.find("[[", start + 2)) {
        const std::size_t end = text.find("]]", start);
        if (end == std::string_view::npos) break;
        found.emplace_back(text.substr(start, end + 2 - start));
    }
    return found;
}

std::string keywordOf(const std::string& tag) {
    std::string word;
    for (std::size_t i = 2; i < tag.size() && std::isalpha(static_cast<unsigned char>(tag[i])); ++i) word += tag[i];
    return word;
}

TEST(RelayMarkupInstructionsTest, EveryTaughtTagIsOneTheAppRecordsWithItsKeywordsKind) {
    const std::set<std::string> pointerWords{"click", "dclick", "rclick", "type", "scroll",
                                             "drag",  "key",    "wait",   "mark"};
    const std::set<std::string> drawingWords{"arrow", "curve",   "connect", "underline", "strike",
                                             "box",   "ellipse", "bracket", "sketch"};
    struct Row {
        ScreenPointerMarkup markup;
        std::set<std::string> taught;
    };
    std::set<std::string> both = pointerWords;
    both.insert(drawingWords.begin(), drawingWords.end());
    for (const Row& row :
         {Row{ScreenPointerMarkup::pointer, pointerWords}, Row{ScreenPointerMarkup::pointerAndDrawing, both}}) {
        const std::string_view section = Instructions::markupSection(row.markup);
        SCOPED_TRACE(section.size());
        std::set<std::string> seen;
        for (const std::string& tag : tagsIn(section)) {
            SCOPED_TRACE(tag);
            const ScreenPointerTagFilter::Stripped stripped = ScreenPointerTagFilter::strip(tag);
            ASSERT_EQ(stripped.tags.size(), 1u) << "the app drops or misreads this example";
            // The reader keeps the words the tag stands for, taken from the tag
            // itself, never its markup.
            EXPECT_FALSE(stripped.visible.empty());
            EXPECT_NE(tag.find(stripped.visible), std::string::npos) << stripped.visible;
            EXPECT_EQ(stripped.visible.find("[["), std::string::npos) << stripped.visible;
            const std::string word = keywordOf(tag);
            const ScreenPointerActionKinds::Keyword* keyword = ScreenPointerActionKinds::keyword(word);
            ASSERT_NE(keyword, nullptr);
            ASSERT_TRUE(keyword->kind.has_value()) << "a point tag's kind depends on its hint";
            EXPECT_EQ(stripped.tags[0].kind, *keyword->kind);
            if (*keyword->kind == ScreenPointerActionKind::draw) {
                ASSERT_TRUE(stripped.tags[0].shape.has_value());
                EXPECT_EQ(rawValue(*stripped.tags[0].shape), word);
            }
            seen.insert(word);
        }
        // Exactly the keywords of the markup asked for; diagrams never (the
        // streamed reply's filter ignores them).
        EXPECT_EQ(seen, row.taught);
        // Nothing else in the text looks like markup to the app: stripped,
        // no opener is left.
        EXPECT_EQ(ScreenPointerTagFilter::strip(section).visible.find("[["), std::string::npos);
    }
}

TEST(RelayMarkupInstructionsTest, OnlyV1AndV3AskForMarkup) {
    EXPECT_EQ(Instructions::markupFor("v1"), ScreenPointerMarkup::pointer);
    EXPECT_EQ(Instructions::markupFor("v3"), ScreenPointerMarkup::pointerAndDrawing);
    for (const char* other : {"", "v2", "V1", "v1 ", "v4"})
        EXPECT_EQ(Instructions::markupFor(other), std::nullopt) << other;
    const std::string plain = Instructions::developerInstructions("meeting", "ask", true, std::nullopt);
    EXPECT_TRUE(tagsIn(plain).empty()) << plain;
    EXPECT_EQ(Instructions::developerInstructions("meeting", "ask", true, ScreenPointerMarkup::pointer),
              plain + std::string(Instructions::markupSection(ScreenPointerMarkup::pointer)));
}

// The limits the sections teach are the reader's: its own constants, and
// what it accepts at each edge.
TEST(RelayMarkupInstructionsTest, TheTaughtLimitsAreTheReadersOwn) {
    namespace Limits = Instructions::MarkupLimits;
    EXPECT_EQ(Limits::tagCharacters, ScreenPointerTagFilter::maximumTagCharacters);
    EXPECT_EQ(Limits::tags, ScreenPointerTagFilter::maximumTags);
    EXPECT_EQ(Limits::hintCharacters, ScreenPointerActionKinds::maximumHintCharacters);
    EXPECT_EQ(Limits::maximumSketchPoints, static_cast<std::size_t>(ScreenDrawingShapes::maximumSketchPoints));

    const auto sketch = [](std::size_t points) {
        std::string tag = "[[sketch@";
        for (std::size_t i = 0; i < points; ++i) tag += (i ? ";" : "") + std::to_string(10 + i) + ",20";
        return ScreenPointerTagFilter::strip(tag + ":path]]").tags.size();
    };
    EXPECT_EQ(sketch(Limits::minimumSketchPoints - 1), 0u);
    EXPECT_EQ(sketch(Limits::minimumSketchPoints), 1u);
    EXPECT_EQ(sketch(Limits::maximumSketchPoints), 1u);
    EXPECT_EQ(sketch(Limits::maximumSketchPoints + 1), 0u);
    std::string many;
    for (std::size_t i = 0; i <= Limits::tags; ++i) many += "[[mark:Total " + std::to_string(i) + "]]\n";
    EXPECT_EQ(ScreenPointerTagFilter::strip(many).tags.size(), Limits::tags);

    const std::string both(Instructions::markupSection(ScreenPointerMarkup::pointerAndDrawing));
    for (const std::string& stated :
         {"at most " + std::to_string(Limits::tagCharacters) + " characters",
          "at most " + std::to_string(Limits::tags) + " tags",
          "(at most " + std::to_string(Limits::hintCharacters) + " characters)",
          "through " + std::to_string(Limits::minimumSketchPoints) + " to " +
              std::to_string(Limits::maximumSketchPoints) + " points"})
        EXPECT_NE(both.find(stated), std::string::npos) << stated;
    EXPECT_EQ(both.find('{'), std::string::npos) << "a limit left unfilled";
}

// The relay names and maps evidence by the words the app writes before it.
TEST(RelayMarkupInstructionsTest, TheRelaysEvidencePrefixesAreTheAppsOwn) {
    namespace Prefixes = services::EvidencePrefixes;
    EXPECT_TRUE(TesseractScreenOCR::evidencePrefix.starts_with(Prefixes::screenText));
    EXPECT_TRUE(ManagedAssistantBudget::omittedHistoricalEvidence.starts_with(Prefixes::historicalScreenText));
    const std::string_view section = Instructions::screenTextSection();
    for (const std::string_view prefix : {Prefixes::screenText, Prefixes::historicalScreenText})
        EXPECT_NE(section.find("\"" + std::string(Prefixes::quoted(prefix)) + "\""), std::string_view::npos) << prefix;
}

} // namespace
} // namespace nimbra::relaymarkupinstructionstest
