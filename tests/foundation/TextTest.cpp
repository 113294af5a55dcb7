#include "foundation/Text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace nimbra::text {
namespace {

// Named characters keep the tables readable.
const std::string eAcute = "\xC3\xA9";                  // U+00E9
const std::string eCombining = "e\xCC\x81";             // e + U+0301
const std::string euro = "\xE2\x82\xAC";                // U+20AC, 3 bytes
const std::string grinning = "\xF0\x9F\x98\x80";        // U+1F600, 4 bytes
// man ZWJ woman ZWJ girl
const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
const std::string flagFR = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
const std::string flagDE = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
const std::string thumbsMedium = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"; // thumbs up + skin tone
const std::string hangulGa = "\xEA\xB0\x80";             // U+AC00
const std::string hangulGaJamo = "\xE1\x84\x80\xE1\x85\xA1"; // U+1100 U+1161
const std::string hangulGakJamo = "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8"; // L V T

TEST(TextValidity, AcceptsWellFormedUTF8) {
    for (const std::string& s : {std::string(""), std::string("plain ASCII"), eAcute, euro, grinning, family,
                                 std::string("a\0b", 3), std::string("\xED\x9F\xBF"),  // U+D7FF, just below surrogates
                                 std::string("\xEE\x80\x80"),                          // U+E000, just above
                                 std::string("\xF4\x8F\xBF\xBF"),                      // U+10FFFF
                                 std::string("\xEF\xBF\xBD")}) {                       // U+FFFD itself
        EXPECT_TRUE(isValidUTF8(s)) << testing::PrintToString(s);
    }
}

TEST(TextValidity, RefusesIllFormedUTF8) {
    const struct {
        const char* why;
        std::string bytes;
    } cases[] = {
        {"overlong '/' in 2 bytes", "\xC0\xAF"},
        {"overlong in 2 bytes, C1", "\xC1\xBF"},
        {"overlong '/' in 3 bytes", "\xE0\x80\xAF"},
        {"overlong U+07FF in 3 bytes", "\xE0\x9F\xBF"},
        {"overlong in 4 bytes", "\xF0\x80\x80\xAF"},
        {"overlong U+FFFF in 4 bytes", "\xF0\x8F\xBF\xBF"},
        {"high surrogate U+D800", "\xED\xA0\x80"},
        {"low surrogate U+DFFF", "\xED\xBF\xBF"},
        {"surrogate pair encoded separately", "\xED\xA0\xBD\xED\xB8\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"lead byte F5", "\xF5\x80\x80\x80"},
        {"lead bytes FE, FF", "\xFE\xFF"},
        {"lone continuation", "a\x80z"},
        {"truncated 2-byte at end", "ab\xC3"},
        {"truncated 3-byte", "\xE2\x82z"},
        {"truncated 4-byte at end", "a\xF0\x9F\x98"},
        {"5-byte form", "\xF8\x88\x80\x80\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(isValidUTF8(c.bytes)) << c.why;
        EXPECT_FALSE(fitsInBytes(c.bytes, 100)) << c.why;
        // ASCII is skipped in words of eight bytes: the ill-formed sequence
        // is found wherever it falls against them.
        for (std::size_t ascii : {1u, 7u, 8u, 9u, 15u, 16u, 23u}) {
            EXPECT_FALSE(isValidUTF8(std::string(ascii, 'a') + c.bytes + std::string(ascii, 'z')))
                << c.why << " after " << ascii << " ASCII bytes";
        }
    }
}

TEST(TextValidity, AcceptsScalarsStraddlingTheEightByteWords) {
    for (std::size_t ascii = 0; ascii < 17; ++ascii) {
        for (const std::string& scalar : {eAcute, std::string("\xE2\x82\xAC"), std::string("\xF0\x9F\x98\x80")}) {
            const std::string text = std::string(ascii, 'a') + scalar + std::string(20, 'b') + scalar;
            EXPECT_TRUE(isValidUTF8(text)) << ascii;
            // A scalar cut short at the very end, after a long ASCII run.
            EXPECT_FALSE(isValidUTF8(text.substr(0, text.size() - 1))) << ascii;
        }
    }
}

TEST(TextBytes, FitsInBytesCountsUTF8Bytes) {
    EXPECT_TRUE(fitsInBytes("h" + eAcute + "llo", 6));
    EXPECT_FALSE(fitsInBytes("h" + eAcute + "llo", 5));
    EXPECT_TRUE(fitsInBytes("", 0));
}

TEST(TextBytes, PrefixCutsOnlyAtScalarBoundaries) {
    const struct {
        std::string s;
        std::size_t max;
        std::string expected;
    } cases[] = {
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 10, "abc"},
        {"a" + eAcute, 2, "a"},           // 2-byte scalar straddles the cut
        {"a" + eAcute, 3, "a" + eAcute},
        {"a" + euro, 2, "a"},
        {"a" + euro, 3, "a"},
        {"a" + euro, 4, "a" + euro},
        {"a" + grinning, 4, "a"},
        {"a" + grinning, 5, "a" + grinning},
        {eAcute, 1, ""},
        {eCombining, 2, "e"},             // a scalar cut may split a character; that is the rule
        {"ab\xFF" "cd", 10, "ab"},         // stops before ill-formed bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prefixWithinBytes(c.s, c.max), c.expected) << testing::PrintToString(c.s) << " max " << c.max;
    }
}

// For every limit, the prefix is valid, within the limit, and the longest
// such: the next scalar would not fit.
TEST(TextBytes, PrefixIsTheLongestValidFitAtEveryLimit) {
    const std::string mixed = "a" + eAcute + euro + grinning + "b" + family + hangulGa;
    for (std::size_t max = 0; max <= mixed.size() + 1; ++max) {
        const std::string_view p = prefixWithinBytes(mixed, max);
        ASSERT_TRUE(isValidUTF8(p)) << max;
        ASSERT_LE(p.size(), max);
        ASSERT_EQ(mixed.substr(0, p.size()), p);
        if (p.size() < mixed.size()) {
            // The scalar after the prefix is 1–4 bytes; it must not have fitted.
            std::size_t next = p.size() + 1;
            while (next < mixed.size() && (static_cast<unsigned char>(mixed[next]) & 0xC0) == 0x80) ++next;
            ASSERT_GT(next, max) << max;
        }
    }
}

TEST(TextGraphemes, PrefixKeepsWholeUserPerceivedCharacters) {
    const struct {
        const char* why;
        std::string s;
        std::size_t max;
        std::string expected;
    } cases[] = {
        {"zero", "abc", 0, ""},
        {"more than there are", "ab", 5, "ab"},
        {"empty", "", 3, ""},
        {"combining acute stays with its base", eCombining + "a", 1, eCombining},
        {"two combining marks", "a\xCC\x81\xCC\xA3" "b", 1, "a\xCC\x81\xCC\xA3"},
        {"ZWJ family is one character", family + "x", 1, family},
        {"flags pair up", flagFR + flagDE, 1, flagFR},
        {"three regional indicators", flagFR + "\xF0\x9F\x87\xA9", 2, flagFR + "\xF0\x9F\x87\xA9"},
        {"skin tone modifier", thumbsMedium + "!", 1, thumbsMedium},
        {"Hangul jamo syllable", hangulGakJamo + "x", 1, hangulGakJamo},
        {"CR LF is one character", "\r\nx", 1, "\r\n"},
        {"ASCII", "hello", 3, "hel"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prefixGraphemeClusters(c.s, c.max), c.expected) << c.why;
    }
}

// A byte budget ends at the last whole character that fits, never inside a
// cluster whose scalars alone would still fit.
TEST(TextGraphemes, BytePrefixKeepsWholeUserPerceivedCharacters) {
    const struct {
        const char* why;
        std::string s;
        std::size_t maxBytes;
        std::string expected;
    } cases[] = {
        {"fits whole", "abc", 3, "abc"},
        {"empty", "", 0, ""},
        {"zero budget", "abc", 0, ""},
        {"ASCII cut", "hello", 3, "hel"},
        {"combining mark not split from its base", "ab" + eCombining, 3, "ab"},
        {"combining sequence fits exactly", "ab" + eCombining, 5, "ab" + eCombining},
        {"family kept whole or not at all", "x" + family, 17, "x"},
        {"flag not halved", flagFR + flagDE, 12, flagFR},
        {"skin tone stays with its hand", "a" + thumbsMedium, 5, "a"},
        {"CR LF not split", "a\r\n", 2, "a"},
        {"first cluster alone too long", eCombining + "a", 2, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prefixGraphemeClustersWithinBytes(c.s, c.maxBytes), c.expected) << c.why;
    }
}

TEST(TextValidity, RepairedUTF8ReplacesOnlyIllFormedSequences) {
    EXPECT_EQ(repairedUTF8("plain " + family), "plain " + family);
    EXPECT_EQ(repairedUTF8("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(repairedUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // a surrogate, byte by byte
}

TEST(TextGraphemes, CountsExtendedGraphemeClusters) {
    const struct {
        std::string s;
        std::size_t count;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {eCombining, 1},
        {eAcute + eCombining, 2},
        {family, 1},
        {flagFR + flagDE, 2},
        {thumbsMedium + grinning, 2},
        {hangulGakJamo + hangulGa, 2},
        {"a\r\nb", 3},
        {"a\xFF" "b", 3},  // an ill-formed byte counts as one U+FFFD
    };
    for (const auto& c : cases) {
        EXPECT_EQ(graphemeClusterCount(c.s), c.count) << testing::PrintToString(c.s);
    }
}

TEST(TextEquivalence, ComparesByCanonicalEquivalence) {
    const struct {
        const char* why;
        std::string a, b;
        bool equivalent;
    } cases[] = {
        {"identical", "abc", "abc", true},
        {"different ASCII", "abc", "abd", false},
        {"precomposed vs decomposed e-acute", eAcute, eCombining, true},
        {"accent matters", "e", eAcute, false},
        {"Hangul syllable vs jamo", hangulGa, hangulGaJamo, true},
        {"Kelvin sign is K (one side ASCII)", "K", "\xE2\x84\xAA", true},
        {"Greek question mark is ;", ";", "\xCD\xBE", true},
        {"Angstrom sign vs A-ring", "\xE2\x84\xAB", "\xC3\x85", true},
        {"marks of different classes reorder", "a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81", true},
        {"marks of the same class do not", "a\xCC\x81\xCC\x80", "a\xCC\x80\xCC\x81", false},
        {"compatibility is not canonical (fi ligature)", "fi", "\xEF\xAC\x81", false},
        {"case matters", "Straße", "STRASSE", false},
        {"ill-formed bytes equal only themselves", "a\xFF", "a\xFF", true},
        {"different ill-formed bytes differ", "a\xFF", "a\xFE", false},
        {"ill-formed is not U+FFFD", "a\xFF", "a\xEF\xBF\xBD", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonicallyEquivalent(c.a, c.b), c.equivalent) << c.why;
        EXPECT_EQ(canonicallyEquivalent(c.b, c.a), c.equivalent) << c.why << " (swapped)";
    }
}

TEST(TextNormalization, NFCComposes) {
    EXPECT_EQ(nfc(eCombining), eAcute);
    EXPECT_EQ(nfc(hangulGaJamo), hangulGa);
    EXPECT_EQ(nfc("\xE2\x84\xAA"), "K");
    EXPECT_EQ(nfc("plain"), "plain");
    EXPECT_EQ(nfc("a\xFF"), "a\xEF\xBF\xBD"); // output is always valid UTF-8
}

// Full default case folding: no Turkic special case, so dotted capital I
// folds to "i" + combining dot above, and plain "I" to "i" (not dotless).
TEST(TextNormalization, KnowsWellFormedNFC) {
    for (const auto& [text, expected] : std::vector<std::pair<std::string, bool>>{
             {"", true},
             {"plain ASCII", true},
             {eAcute + euro, true},
             {eCombining, false},
             {hangulGaJamo, false},
             {"x\xCC\x81\xCC\xA3", false}, // marks out of canonical order
             {"x\xCC\xA3\xCC\x81", true},
             {"\xC3", false}}) {
        EXPECT_EQ(isWellFormedNFC(text), expected) << testing::PrintToString(text);
    }
}

// An edit keeps a text in NFC exactly when the whole edited text is in NFC,
// also where the changed characters compose or reorder with their
// neighbours on either side.
TEST(TextNormalization, AnEditIsJudgedFromTheCharactersItTouches) {
    const std::string acute = "\xCC\x81";    // U+0301, above
    const std::string dotBelow = "\xCC\xA3"; // U+0323, below
    struct Case {
        std::string original;
        std::string edited;
        bool keeps;
    };
    for (const Case& c : std::vector<Case>{
             {"abc", "abcd", true},
             {"abc", "ab", true},
             {"caf", "caf" + eAcute, true},
             {"cafe", "cafe" + acute, false},                    // composes with the "e" before it
             {"x" + acute + " end", "e" + acute + " end", false}, // with the mark after it
             {"x" + acute, "x" + acute + dotBelow, false},        // out of order with the mark before
             {"x" + dotBelow, "x" + dotBelow + acute, true},
             {"\xE1\x84\x80 and", hangulGaJamo + " and", false}, // a Hangul vowel after its consonant
             {"one \xE2\x80\x94 two", "one \xE2\x80\x94\xE2\x80\x94 two", true},
             {"abc", "ab\xC3" "c", false}, // ill-formed bytes
             {"same", "same", true}}) {
        ASSERT_TRUE(isWellFormedNFC(c.original)) << testing::PrintToString(c.original);
        EXPECT_EQ(editKeepsWellFormedNFC(c.original, c.edited), c.keeps)
            << testing::PrintToString(c.original) << " to " << testing::PrintToString(c.edited);
    }
    // Random edits over characters that compose, reorder or stand alone.
    const std::vector<std::string> pieces{"a", "e", "x", " ", acute, dotBelow, eAcute, "\xE1\x84\x80",
                                          "\xE1\x85\xA1", hangulGa, "\xE2\x80\x94"};
    std::mt19937 random(60);
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> chars;
        const std::size_t length = random() % 12;
        for (std::size_t i = 0; i < length; ++i) chars.push_back(pieces[random() % pieces.size()]);
        std::string joined;
        for (const auto& piece : chars) joined += piece;
        const std::string original = nfc(joined);
        // Replace a run of whole characters of the original with 0 to 3 pieces.
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i <= original.size(); ++i) {
            if (i == original.size() || (static_cast<unsigned char>(original[i]) & 0xC0) != 0x80) starts.push_back(i);
        }
        std::size_t from = starts[random() % starts.size()];
        std::size_t to = starts[random() % starts.size()];
        if (from > to) std::swap(from, to);
        std::string inserted;
        for (std::size_t n = random() % 4; n > 0; --n) inserted += pieces[random() % pieces.size()];
        const std::string edited = original.substr(0, from) + inserted + original.substr(to);
        ASSERT_EQ(editKeepsWellFormedNFC(original, edited), isWellFormedNFC(edited))
            << testing::PrintToString(original) << " to " << testing::PrintToString(edited);
    }
}

TEST(TextCaseFolding, FoldsFullyThenComposes) {
    const struct {
        const char* why;
        std::string s, folded;
    } cases[] = {
        {"ASCII", "General", "general"},
        {"sharp s expands", "Stra\xC3\x9F" "e", "strasse"},
        {"capital sharp s", "\xE1\xBA\x9E", "ss"},
        {"final sigma folds to sigma", "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},
        {"dotted capital I", "\xC4\xB0stanbul", "i\xCC\x87stanbul"},
        {"capital I is not dotless", "I", "i"},
        {"fi ligature expands", "\xEF\xAC\x81", "fi"},
        {"title-case digraph", "\xC7\x85", "\xC7\x86"},
        {"decomposed capital E-acute comes out composed", "E\xCC\x81", eAcute},
        {"Greek with ypogegrammeni", "\xE1\xBE\x88", "\xE1\xBC\x80\xCE\xB9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(caseFolded(c.s), c.folded) << c.why;
    }
    // Canonically equivalent inputs fold to the same text.
    EXPECT_EQ(caseFolded("\xE1\xBE\x80"), caseFolded("\xCE\xB1\xCC\x93\xCD\x85"));
    // U+0345 folds to a base letter, so folding before reordering the marks
    // would attach U+0313 to the wrong letter.
    EXPECT_EQ(caseFolded("\xCE\xB1\xCD\x85\xCC\x93"), caseFolded("\xCE\xB1\xCC\x93\xCD\x85"));
    EXPECT_EQ(caseFolded(eAcute), caseFolded("E\xCC\x81"));
}

TEST(TextTrimming, RemovesUnicodeWhiteSpaceAtBothEnds) {
    const struct {
        std::string s, trimmed;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"  a b  ", "a b"},
        {"\t\n\r\v\fx\n", "x"},
        {"\xC2\xA0x\xC2\xA0", "x"},              // no-break space
        {"\xE3\x80\x80x\xE3\x80\x80", "x"},      // ideographic space
        {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},      // line and paragraph separators
        {"\xC2\x85x", "x"},                      // next line
        {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},      // zero-width space is not white space
        {" " + eAcute + " ", eAcute},
        {"\xFF ", "\xFF"},                       // ill-formed bytes stop the trim
        {" \xE3\x80", "\xE3\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimmedWhitespace(c.s), c.trimmed) << testing::PrintToString(c.s);
    }
}

TEST(TextCategories, FindsControlAndFormatCharacters) {
    const struct {
        std::string s;
        bool control, controlOutsideTabAndLineFeed, format;
    } cases[] = {
        {"", false, false, false},
        {"plain " + eAcute, false, false, false},
        {"a\tb", true, false, false},
        {"a\nb", true, false, false},
        {"a\rb", true, true, false},
        {std::string("a\0b", 3), true, true, false},
        {"\x7F", true, true, false},                        // DEL
        {"\xC2\x85", true, true, false},                    // C1 next line
        {"a\xE2\x80\x8D" "b", false, false, true},          // zero-width joiner
        {"\xE2\x80\xAE", false, false, true},               // right-to-left override
        {"\xE2\x81\xA6", false, false, true},               // left-to-right isolate
        {"\xEF\xBB\xBF", false, false, true},               // byte order mark
        {"\xC2\xAD", false, false, true},                   // soft hyphen
        {"\xE2\x80\x8B", false, false, true},               // zero-width space
        {"\xFF", false, false, false},                      // U+FFFD is neither
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.s));
        EXPECT_EQ(containsControlCharacter(c.s), c.control);
        EXPECT_EQ(containsControlCharacter(c.s, U"\t\n"), c.controlOutsideTabAndLineFeed);
        EXPECT_EQ(containsFormatCharacter(c.s), c.format);
    }
}

} // namespace
} // namespace nimbra::text
