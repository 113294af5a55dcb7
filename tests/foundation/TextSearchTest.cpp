#include "foundation/TextSearch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

} // namespace
} // namespace nimbra::text
