#include "foundation/TextSearch.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Text.hpp"
#include "foundation/TextClusters.hpp"

namespace nimbra::text {
namespace {

struct ContainmentRow {
    const char* name;
    std::string text;
    std::string query;
    const char* locale;
    bool found;
};

TEST(LocalizedQueryTest, FindsWhatAPersonSearchingExpects) {
    const std::vector<ContainmentRow> rows{
        // Letter case is ignored, under the locale's rules.
        {"other case", "Weekly planning notes", "NOTES", "en_US", true},
        {"full folding", "STRASSE", "straße", "en_US", true},
        {"Turkish dotted capital", "İstanbul office", "istanbul", "tr", true},
        {"dotted capital elsewhere", "İstanbul office", "istanbul", "en_US", false},
        {"Turkish dotless capital", "ILIK su", "ılık", "tr_TR", true},
        {"dotless capital elsewhere", "ILIK su", "ılık", "en_US", false},
        {"Turkish I is not i", "Istanbul", "istanbul", "tr", false},
        {"I is i elsewhere", "Istanbul", "istanbul", "en", true},
        {"Azerbaijani folds like Turkish", "İLHAM", "ilham", "az_AZ", true},
        // Diacritics count; canonically equivalent spellings are equal.
        {"missing accent", "Lunch at the café", "cafe", "en_US", false},
        {"extra accent", "Lunch at the cafe", "café", "en_US", false},
        {"decomposed text", "Lunch at the cafe\u0301", "café", "en_US", true},
        {"decomposed query", "Lunch at the café", "cafe\u0301", "en_US", true},
        {"accent in another case", "CAFÉ", "café", "en_US", true},
        // A match never ends inside a character.
        {"combining mark after the match", "cafe\u0301s", "cafe", "en_US", false},
        {"mark without a composed form", "q\u0307x", "q", "en_US", false},
        {"mark itself", "e\u0301", "\u0301", "en_US", false},
        {"inside an emoji sequence", "\U0001F468\u200D\U0001F469\u200D\U0001F467 family", "\U0001F468", "en_US",
         false},
        {"whole emoji sequence", "the \U0001F468\u200D\U0001F469\u200D\U0001F467 family",
         "\U0001F468\u200D\U0001F469\u200D\U0001F467", "en_US", true},
        // Width counts.
        {"full-width against ASCII", "ＡＢＣ report", "abc", "en_US", false},
        {"full-width against full-width", "ＡＢＣ report", "ａｂｃ", "en_US", true},
        // The query is used as typed.
        {"spaces kept", "the notes here", " notes ", "en_US", true},
        {"spaces need spaces", "notes", " notes", "en_US", false},
        {"single space", "a b", " ", "en_US", true},
        {"no space", "ab", " ", "en_US", false},
        {"empty query", "anything", "", "en_US", false},
        {"empty text", "", "a", "en_US", false},
        {"later occurrence", "q\u0307 and q", "q", "en_US", true},
        // Nor inside a character that folds to several.
        {"part of a sharp s", "Gro\u00df", "GROS", "en_US", false},
        {"the whole sharp s", "Gro\u00df", "GROSS", "en_US", true},
        {"part of a ligature", "\uFB01le", "f", "en_US", false},
        {"the whole ligature", "\uFB01le", "FILE", "en_US", true},
        {"ill-formed text", "\xff notes", "NOTES", "en_US", true},
    };
    for (const ContainmentRow& row : rows) {
        EXPECT_EQ(LocalizedQuery(row.query, row.locale).isFoundIn(row.text), row.found) << row.name;
        EXPECT_EQ(localizedCaseInsensitiveContains(row.text, row.query, row.locale), row.found) << row.name;
    }
}

TEST(LocalizedQueryTest, OneQueryServesManyTexts) {
    const LocalizedQuery query("Ilık", "tr");
    EXPECT_FALSE(query.empty());
    EXPECT_TRUE(query.isFoundIn("ILIK"));
    EXPECT_TRUE(query.isFoundIn("bugün ılık"));
    EXPECT_FALSE(query.isFoundIn("ilik"));
    EXPECT_TRUE(LocalizedQuery("", "tr").empty());
}

// Folding a text is defined a grapheme cluster at a time: the whole text's
// clusters, each folded alone, and a match may begin and end only between
// them. The folded text must agree with that at every code point.
void expectFoldedClusterByCluster(const std::string& text, const char* locale) {
    std::vector<std::size_t> clusters;
    graphemeBoundaries(text, clusters);
    std::string expected;
    std::vector<std::size_t> boundaries{0};
    for (std::size_t i = 1; i < clusters.size(); ++i) {
        expected += caseFolded(std::string_view(text).substr(clusters[i - 1], clusters[i] - clusters[i - 1]), locale);
        boundaries.push_back(expected.size());
    }
    const FoldedText folded(text, locale);
    ASSERT_EQ(folded.folded(), expected) << "\"" << text << "\" under " << locale;
    for (std::size_t at = 0; at <= expected.size(); ++at) {
        if (at < expected.size() && (static_cast<unsigned char>(expected[at]) & 0xC0) == 0x80) continue;
        EXPECT_EQ(folded.isBoundary(at), std::binary_search(boundaries.begin(), boundaries.end(), at))
            << "offset " << at << " of \"" << text << "\" under " << locale;
    }
}

TEST(FoldedTextTest, FoldsEveryClusterAsItWouldBeFoldedAlone) {
    const std::vector<std::string> texts{
        "Weekly planning notes", "Zoë, naïve café, déjà vu à Zürich", "Straße ẞ ﬁle ﬃ ŉ", "",
        // Marks, joiners and spacing marks that extend the character before them.
        "cafe\u0301s e\u0301", "a\u0301\u0302\u0323b", "\u0301 leading mark", "ｶﾞ ｶﾞｰ",
        "\u0915\u093E \u0E01\u0E33", "\u0915\u094D\u0937\u0924\u094D\u0930 \u0938\u094D\u0924\u094D\u0930\u0940",
        // Emoji: modifiers, joined sequences, flags in pairs, a lone flag letter.
        "\U0001F44D\U0001F3FD ok", "the \U0001F468\u200D\U0001F469\u200D\U0001F467 family", "\U0001F468\u200D",
        "\u200Dx", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA\U0001F1EE", "a\U0001F1EB\U0001F1F7b", "\u26C4\uFE0F",
        "\u845B\U000E0100",
        // Hangul jamo and syllables, prepended marks, line ends and controls.
        "\u1100\u1161\u11A8 \u1100\u1100 \uAC01\u11A8 \uD55C\uAD6D\uC5B4", "a\u0600\u0661b \u0600",
        "x\r\ny \r\r\n \n\r", "\t\x01\x7f\u0085\u00AD-", "ＡＢＣ ａｂｃ 日本語テキスト",
        // Greek and Turkish folding, iota subscripts, dotted and dotless i.
        "ΣΊΣΥΦΟΣ \u0390 \u1F80 \u1FB3 \u0345 \u03B1\u0345 \u03A9\u0345", "İIıi İstanbul ILIK i\u0307 I\u0307",
        "Привет, Мир", "\U0001D400\U0001D41A",
        // Ill-formed bytes: each read as U+FFFD.
        "\xff\xfe a\xc3", "\xe2\x82", "a\xcc", "\xcc\x81", "e\xcc\x81\xff",
    };
    for (const char* locale : {"en_US", "tr_TR", "az"}) {
        for (const std::string& text : texts) expectFoldedClusterByCluster(text, locale);
    }
}

TEST(FoldedTextTest, AgreesWithClusterByClusterFoldingOverRandomMixtures) {
    // Characters of every cluster rule, mixed at random.
    const std::vector<std::string> pieces{
        "a", "I", "i", " ", "\r", "\n", "\t", "\x01", "é", "e", "\u0301", "\u0323", "ß", "ﬁ", "İ", "ı", "Σ", "\u0345",
        "\u0390", "\u1F80", "\u0915", "\u094D", "\u093E", "\u0E33", "\u1100", "\u1161", "\u11A8", "\uAC00",
        "\u0600", "\U0001F1EB", "\U0001F468", "\u200D", "\U0001F3FD", "\uFE0F", "\u00AD", "ﾞ", "Ａ", "日", "Ж", "\xff",
        "\xc3", "\xcc\x81", "\U0001D400"};
    std::mt19937 random(20261216);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int length = 1 + static_cast<int>(random() % 10);
        for (int k = 0; k < length; ++k) text += pieces[random() % pieces.size()];
        expectFoldedClusterByCluster(text, round % 2 == 0 ? "en_US" : "tr_TR");
        if (HasFatalFailure()) return;
    }
}

} // namespace
} // namespace nimbra::text
