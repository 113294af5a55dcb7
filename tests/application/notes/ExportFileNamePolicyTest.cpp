/*
 * Checks how export file names are built from meeting titles: unsuitable characters are replaced,
 * an empty title falls back to a fixed word, and a long title is shortened to leave room for the
 * suffix and extension. The tests are tables of titles and expected names run through
 * meetingFileName and generatedNotesFileName. Lengths are counted in UTF-8 bytes, while cuts fall
 * between whole characters as the user sees them.
 */
#include "application/notes/ExportFileNamePolicy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "foundation/Text.hpp"

namespace nimbra::exportfilenamepolicytest {
namespace {

using namespace ExportFileNamePolicy;

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

const std::string eWithAcute = "e\xCC\x81"; // e + U+0301: one character, 3 bytes
// man ZWJ woman ZWJ girl: one character, 18 bytes
const std::string familyEmoji = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";

TEST(ExportFileNamePolicyTest, MeetingNames) {
    // The title with C0 controls is built with an explicit length of 15 because it contains a NUL,
    // where a plain C string would end. Literals such as "\x7F" "e" are split so that the letter
    // is not read as another hex digit.
    const struct {
        const char* why;
        std::string title;
        bool markdown;
        std::string expected;
    } cases[] = {
        {"slash and colon become hyphens, the space stays", "Board: Q3/Q4", true, "Board- Q3-Q4.md"},
        {"plain text", "Weekly sync", false, "Weekly sync.txt"},
        {"empty title", "", true, "Meeting.md"},
        {"every slash and colon", "a//b::c/:", false, "a--b--c--.txt"},
        {"C0 controls and DEL", std::string("a\tb\nc\rd\x1B[0m\x7F" "e\0f", 15), true, "a-b-c-d-[0m-e-f.md"},
        {"C1 controls (NEL, CSI, APC)", "a\xC2\x85" "b\xC2\x9B" "c\xC2\x9F", true, "a-b-c-.md"},
        {"no-break space and other letters stay", "Caf\xC3\xA9\xC2\xA0\xE2\x80\x94 \xC3\xBC", true,
         "Caf\xC3\xA9\xC2\xA0\xE2\x80\x94 \xC3\xBC.md"},
        {"other punctuation stays", "Q3 <review> \"final\" * ? | \\ .", false, "Q3 <review> \"final\" * ? | \\ ..txt"},
        {"ill-formed bytes read as U+FFFD", "a\xFF" "b", true, "a\xEF\xBF\xBD" "b.md"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(meetingFileName(c.title, c.markdown), c.expected) << c.why;
    }
}

TEST(ExportFileNamePolicyTest, GeneratedNotesNames) {
    EXPECT_EQ(generatedNotesFileName(std::nullopt, false), "Meeting - AI notes.txt");
    EXPECT_EQ(generatedNotesFileName(std::string(), true), "Meeting - AI notes.md");
    EXPECT_EQ(generatedNotesFileName(std::string("Board: Q3/Q4"), true), "Board- Q3-Q4 - AI notes.md");
}

// A title too long for one file name is cut between characters so that the
// whole name fits 255 bytes; the suffix and extension are never cut.
TEST(ExportFileNamePolicyTest, LongTitlesAreCutAtCharacterBoundaries) {
    const std::string combining300 = repeated(eWithAcute, 100); // 300 bytes, 100 characters
    const std::string mixed = repeated("ab", 100) + repeated(familyEmoji, 5); // 200 + 90 bytes
    // Room for the title is 255 bytes minus the ending: 252 with .md, 251 with .txt and 241 with
    // the notes suffix and .md. So 83 three-byte characters (249) fit before .txt, and two emoji
    // families (200 + 36) before .md. Control characters shrink to one byte before measuring,
    // which leaves room for the y after 250 x's. When not even the first character fits, the name
    // falls back as for an empty title.
    const struct {
        const char* why;
        std::string title;
        bool notes;
        bool markdown;
        std::string expected;
    } cases[] = {
        {"fits exactly with .md", repeated(eWithAcute, 84), false, true, repeated(eWithAcute, 84) + ".md"},
        {"a byte cut would split a character", combining300, false, false, repeated(eWithAcute, 83) + ".txt"},
        {"the suffix is kept whole", combining300, true, true, repeated(eWithAcute, 80) + " - AI notes.md"},
        {"an emoji family is kept whole or dropped", mixed, false, true,
         repeated("ab", 100) + repeated(familyEmoji, 2) + ".md"},
        {"ASCII is cut at the byte limit", std::string(300, 'x'), false, false, std::string(251, 'x') + ".txt"},
        {"a control character replaced before the cut", std::string(250, 'x') + "\xC2\x85" "yz", false, true,
         std::string(250, 'x') + "-y.md"},
        {"one character longer than the whole budget", "a" + repeated("\xCC\x81", 150), false, true, "Meeting.md"},
    };
    for (const auto& c : cases) {
        const std::string name = c.notes ? generatedNotesFileName(c.title, c.markdown) : meetingFileName(c.title, c.markdown);
        EXPECT_EQ(name, c.expected) << c.why;
        EXPECT_LE(name.size(), maximumFileNameBytes) << c.why;
        // Tested apart from the expected string, so a table entry cut inside a character would not
        // pass unnoticed.
        EXPECT_TRUE(text::isValidUTF8(name)) << c.why;
    }
}

} // namespace
} // namespace nimbra::exportfilenamepolicytest
