/*
 * Pins down how reply text with double-bracket tags is split into the words a reader sees and the
 * list of recorded tags. Most checks feed a reply through consume, close it with finish, and then
 * read the tags, the highest step number or the diagram from the same filter. The one-call strip
 * gives the whole-text result, which the streaming checks use as their yardstick: cutting a reply
 * at other places must not change text, tags or step numbers. Table rows carry input and expected
 * output together, with SCOPED_TRACE naming the row that failed.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/guidance/ScreenPointerTagFilter.hpp"
#include "foundation/TextClusters.hpp"

namespace nimbra::screenpointertagfiltertest {
namespace {

using Kind = ScreenPointerActionKind;
using Shape = ScreenDrawingShape;
using Direction = ScreenPointerScrollDirection;

// The filter is kept beside its output because tags, highest step and diagram are asked for after
// the run. visible has one entry for each consume call, empty strings included, so a test can see
// when text was released and not just what was released.
struct FilterRun {
    std::vector<std::string> visible;
    std::string finished;
    ScreenPointerTagFilter filter;
};

// Plays a complete reply. Diagram acceptance is set before the first piece, and finish comes after
// the last one, since it settles the text still held back and the last line's number.
FilterRun runPieces(const std::vector<std::string>& pieces, bool diagrams = false) {
    FilterRun run;
    run.filter.setAcceptsDiagrams(diagrams);
    for (const std::string& piece : pieces) run.visible.push_back(run.filter.consume(piece));
    run.finished = run.filter.finish();
    return run;
}

// Adds the text from finish to the released pieces. The result does not show where the pieces were
// cut, so runs with different cuts can be compared with each other and with strip.
std::string joined(const FilterRun& run) {
    std::string all;
    for (const std::string& v : run.visible) all += v;
    return all + run.finished;
}

// Compares piece by piece, so text released one call too early or too late fails even if the
// joined text is right. For example, "[[cli" and "ck:Sa" must each give an empty string, and "ve]]
// now" then gives "Save now".
TEST(ScreenPointerTagFilterTest, StreamedPiecesGiveTheVisibleTextPieceByPiece) {
    struct Row {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> visible;
        std::string finished;
        std::size_t tags;
    };
    // The end of the reply treats two kinds of leftover differently. "[[point:Sav" already has its
    // keyword and separator, so it is dropped; "[[cli" and a lone "[" could still be plain text,
    // so finish returns them. A line break inside the brackets turns the whole thing back into
    // text, even when it arrives in a later piece. With three brackets the first is text and the
    // last two open the tag.
    const Row rows[] = {
        {"tag in three pieces", {"[[cli", "ck:Sa", "ve]] now"}, {"", "", "Save now"}, "", 1},
        {"lone bracket then tag", {"Go [", "[click:OK]]!"}, {"Go ", "OK!"}, "", 1},
        {"lone bracket then text", {"a [", "b]"}, {"a ", "[b]"}, "", 0},
        {"three brackets", {"[[[click:OK]]"}, {"[OK"}, "", 1},
        {"not a keyword", {"[[foo:bar]]"}, {"[[foo:bar]]"}, "", 0},
        {"space before separator", {"[[click :x]]"}, {"[[click :x]]"}, "", 0},
        {"empty brackets", {"[[]]"}, {"[[]]"}, "", 0},
        {"line break inside", {"[[click:a\nb]] [[click:c]]"}, {"[[click:a\nb]] c"}, "", 1},
        {"unterminated at end", {"x [[point:Sav"}, {"x "}, "", 0},
        {"keyword start at end", {"x [[cli"}, {"x "}, "[[cli", 0},
        {"lone bracket at end", {"x ["}, {"x "}, "[", 0},
        {"tag between words", {"a [[click:b]] c"}, {"a b c"}, "", 1},
        {"capital keyword", {"[[CLICK:Save]]"}, {"Save"}, "", 1},
        {"line break after opener in later piece", {"[[click:ab", "c\nd]]"}, {"", "[[click:abc\nd]]"}, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const FilterRun run = runPieces(row.pieces);
        EXPECT_EQ(run.visible, row.visible);
        EXPECT_EQ(run.finished, row.finished);
        EXPECT_EQ(run.filter.tags().size(), row.tags);
        // After finish nothing may stay in the buffer, also in the row where the unterminated tag
        // was dropped and not returned.
        EXPECT_TRUE(run.filter.heldBackForTesting().empty());
    }
}

// The body is what follows the separator: 200 characters are accepted and 201 leave the whole
// markup in the text.
TEST(ScreenPointerTagFilterTest, BodyOfTwoHundredCharactersIsATagAndOneMoreStaysText) {
    const std::string two = std::string(200, 'x');
    const auto accepted = ScreenPointerTagFilter::strip("[[click:" + two + "]]");
    EXPECT_EQ(accepted.visible, two);
    ASSERT_EQ(accepted.tags.size(), 1u);
    // The valid tag behind the overlong one shows that scanning picks up again after a refusal,
    // and that the refused tag takes no place in the list.
    const std::string long201 = "[[click:" + two + "y]] [[click:OK]]";
    const auto refused = ScreenPointerTagFilter::strip(long201);
    EXPECT_EQ(refused.visible, "[[click:" + two + "y]] OK");
    ASSERT_EQ(refused.tags.size(), 1u);
    EXPECT_EQ(refused.tags[0].text, "OK");
    // The window counts characters, not bytes: 200 two-byte letters fit.
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "\u00e9";
    EXPECT_EQ(ScreenPointerTagFilter::strip("[[click:" + wide + "]]").tags.size(), 1u);
}

// Each text holds one candidate tag, and the whole recorded tag is compared, so a stray hint,
// point or direction fails the row as well. An empty optional means that nothing may be recorded;
// what stays visible in that case is not checked here.
TEST(ScreenPointerTagFilterTest, TagFormsByKeyword) {
    struct Row {
        std::string text;
        std::optional<ScreenPointerTag> tag;
    };
    using T = ScreenPointerTag;
    const ScreenPoint p{10, 20}, q{30, 40};
    const std::vector<Row> rows = {
        {"[[click:Save]]", T::make("Save", 1, {}, {}, Kind::click)},
        {"[[click:  Save \t]]", T::make("Save", 1, {}, {}, Kind::click)},
        {"[[click@10,20:Submit]]", T::make("Submit", 1, p, {}, Kind::click)},
        {"[[click@10,20:]]", T::make("Here", 1, p, {}, Kind::click)},
        {"[[click@10,20]]", std::nullopt},
        {"[[click@-1,20:x]]", std::nullopt},
        {"[[click@10001,20:x]]", std::nullopt},
        {"[[click@10000, +20:x]]", T::make("x", 1, ScreenPoint{10000, 20}, {}, Kind::click)},
        {"[[dclick:File]]", T::make("File", 1, {}, {}, Kind::doubleClick)},
        {"[[rclick:File]]", T::make("File", 1, {}, {}, Kind::rightClick)},
        {"[[type:Name|Type your name]]", T::make("Name", 1, {}, "Type your name", Kind::type)},
        {"[[point:Name|Type your name]]", T::make("Name", 1, {}, "Type your name", Kind::type)},
        {"[[point:Name]]", T::make("Name", 1, {}, {}, Kind::click)},
        {"[[point:up|Scroll the list]]",
         T::make("up", 1, {}, "Scroll the list", Kind::scroll, Direction::up)},
        {"[[scroll:sideways]]", T::make("down", 1, {}, {}, Kind::scroll, Direction::down)},
        {"[[scroll:]]", T::make("down", 1, {}, {}, Kind::scroll, Direction::down)},
        {"[[scroll@10,20:UP]]", T::make("up", 1, p, {}, Kind::scroll, Direction::up)},
        {"[[drag:a > b > c]]", T::make("a", 1, {}, {}, Kind::drag, {}, "b > c")},
        {"[[drag:>a]]", std::nullopt},
        {"[[drag:a>]]", std::nullopt},
        {"[[drag@10,20>30,40:]]", T::make("item", 1, p, {}, Kind::drag, {}, {}, q)},
        {"[[drag@10,20>30,40]]", std::nullopt},
        {"[[key:Ctrl+S]]", T::make("Ctrl+S", 1, {}, {}, Kind::key)},
        {"[[key:]]", std::nullopt},
        {"[[key@10,20:x]]", T::make("10,20:x", 1, {}, {}, Kind::key)},
        {"[[wait:]]", T::make("the page", 1, {}, {}, Kind::wait)},
        {"[[mark@10,20:]]", T::make("Here", 1, p, {}, Kind::mark)},
        {"[[arrow:A>B]]", T::make("A", 1, {}, {}, Kind::draw, {}, "B", {}, Shape::arrow)},
        {"[[curve@10,20>30,40:]]", T::make("curve", 1, p, {}, Kind::draw, {}, {}, q, Shape::curve)},
        {"[[box:Total]]", T::make("Total", 1, {}, {}, Kind::draw, {}, {}, {}, Shape::box)},
        {"[[ellipse@10,20:]]", T::make("ellipse", 1, p, {}, Kind::draw, {}, {}, {}, Shape::ellipse)},
        {"[[sketch:a;b]]", std::nullopt},
        {"[[sketch@10,20;30,40:]]", T::make("sketch", 1, p, {}, Kind::draw, {}, {}, {}, Shape::sketch, {p, q})},
        {"[[sketch@10,20:]]", std::nullopt},
        {"[[click:Go|  \"Press   the  button\"  ]]", T::make("Go", 1, {}, "Press the button", Kind::click)},
        {"[[diagram:Flow]]", std::nullopt},
        {"[[node:a=A]]", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto stripped = ScreenPointerTagFilter::strip(row.text);
        if (row.tag) {
            // The size must be asserted before tags[0] is read. ASSERT leaves the whole test, so
            // later rows do not run after a failure here.
            ASSERT_EQ(stripped.tags.size(), 1u);
            EXPECT_EQ(stripped.tags[0], *row.tag);
        } else {
            EXPECT_TRUE(stripped.tags.empty());
        }
    }
    // Builds "0,1;1,1;" and so on up to "24,1". Each point is valid by itself, so it is the number
    // of points, 25, that gets the sketch refused.
    std::string sketch25 = "[[sketch@";
    for (int i = 0; i < 25; ++i) sketch25 += (i ? ";" : "") + std::to_string(i) + ",1";
    EXPECT_TRUE(ScreenPointerTagFilter::strip(sketch25 + ":x]]").tags.empty());
}

TEST(ScreenPointerTagFilterTest, StepNumbersComeFromTheTagsLine) {
    struct Row {
        std::string text;
        std::vector<int> steps;
        int highest;
    };
    // Spaces, tabs, "*" and "_" may come before the number, and "." or ")" may follow it. "123."
    // and "0." do not count as step numbers, so those tags get 1 and 2 while the highest step
    // stays 0. The highest step also takes in numbered lines without tags: "7. c" gives 7 although
    // the only tag is step 1.
    const Row rows[] = {
        {"3. Open [[click:File]]", {3}, 3},
        {"x\n 3. Open [[click:File]] [[click:Edit]]", {3, 3}, 3},
        {"**12) Then [[click:A]] and [[click:B]]\n", {12, 12}, 12},
        {"123. x [[click:A]]\n0. y [[click:B]]\n", {1, 2}, 0},
        {"1. a\n2) b\n7. c\nplain [[click:A]]", {1}, 7},
        {"_\t*5.[[click:A]]", {5}, 5},
        {"\u0665. arabic digit [[click:A]]\n", {1}, 0}, // numeric, but not an ASCII digit
        {"[[click:A]] [[click:B]]\n4. [[click:C]] [[click:D]]", {1, 2, 4, 4}, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        ScreenPointerTagFilter filter;
        (void)filter.consume(row.text);
        (void)filter.finish();
        std::vector<int> steps;
        for (const auto& tag : filter.tags()) steps.push_back(tag.step);
        EXPECT_EQ(steps, row.steps);
        EXPECT_EQ(filter.highestStep(), row.highest);
    }
}

// The line number must be remembered from the start of the line, however much text follows before
// the tag.
TEST(ScreenPointerTagFilterTest, LongNumberedLineKeepsItsNumberHoweverTheReplyIsCut) {
    const std::string reply = "5. " + std::string(600, 'x') + " [[click:A]]\n";
    std::vector<std::string> pieces;
    // The reply is 616 bytes, which makes 39 pieces. The "5." is in the first one, while the tag
    // begins at byte 604 and is itself cut into "[[cl" and "ick:A]]". The text is ASCII, so byte
    // cuts cannot split a character.
    for (std::size_t at = 0; at < reply.size(); at += 16) pieces.push_back(reply.substr(at, 16));
    for (const auto& run : {runPieces({reply}), runPieces(pieces)}) {
        ASSERT_EQ(run.filter.tags().size(), 1u);
        EXPECT_EQ(run.filter.tags()[0].step, 5);
        EXPECT_EQ(run.filter.highestStep(), 5);
    }
}

TEST(ScreenPointerTagFilterTest, FailedReplyLeavesTheLastLineUncountedAndHeldTextUnshown) {
    ScreenPointerTagFilter filter;
    EXPECT_EQ(filter.consume("1. a\n9. last [[cli"), "1. a\n9. last ");
    EXPECT_EQ(filter.highestStep(), 1);
    EXPECT_EQ(filter.heldBackForTesting(), "[[cli");
}

// A hint holds at most 60 characters, the ellipsis included. Surrounding blanks and quotation
// marks, straight or curly, are removed, and a hint with nothing left becomes an empty optional,
// not an empty string.
TEST(ScreenPointerTagFilterTest, HintsAreCleanedAndCutAtAWordBoundary) {
    using ScreenPointerActionKinds::cleanHint;
    const std::string sixtyOne = "Open the settings window and choose the advanced tab please ok";
    ASSERT_GE(sixtyOne.size(), 61u);
    // The sentence is over the limit, so it is cut back to a space and ends after "tab". The 61
    // letters further down have no space to go back to, so 59 of them are kept and the ellipsis
    // makes 60.
    EXPECT_EQ(cleanHint(sixtyOne), "Open the settings window and choose the advanced tab\u2026");
    EXPECT_EQ(cleanHint(std::string(60, 'a')), std::string(60, 'a'));
    EXPECT_EQ(cleanHint(std::string(61, 'a')), std::string(59, 'a') + "\u2026");
    EXPECT_EQ(cleanHint("  \u201Cquoted\u201D "), "quoted");
    EXPECT_EQ(cleanHint("\"\"\" "), std::nullopt);
    EXPECT_EQ(cleanHint(std::nullopt), std::nullopt);
    EXPECT_EQ(cleanHint(" \n "), std::nullopt);
}

// The kind is read from words in the hint, ignoring case. Whole words count: "Type your name" is a
// type step, but "Typed" falls back to click, as do a missing and a blank hint.
TEST(ScreenPointerTagFilterTest, KindFromHintAndVocabulary) {
    using ScreenPointerActionKinds::kind;
    EXPECT_EQ(kind(std::nullopt), Kind::click);
    EXPECT_EQ(kind("   "), Kind::click);
    EXPECT_EQ(kind("Type your name"), Kind::type);
    EXPECT_EQ(kind("RENAME it"), Kind::type);
    EXPECT_EQ(kind("Double-click the icon"), Kind::doubleClick);
    EXPECT_EQ(kind("right-click it"), Kind::rightClick);
    EXPECT_EQ(kind("scroll down"), Kind::scroll);
    EXPECT_EQ(kind("Typed"), Kind::click);
    // The exact count makes any added or removed keyword show up here, so this number has to
    // change along with the vocabulary.
    EXPECT_EQ(ScreenPointerActionKinds::keywords().size(), 22u);
    EXPECT_EQ(ScreenPointerActionKinds::defaultHint(Kind::type, "Name"), "Type in Name");
    EXPECT_EQ(ScreenPointerActionKinds::defaultHint(Kind::mark, "Name"), "Name");
    // Each raw name must lead back to its own value. The kinds are listed by hand, so a new kind
    // is covered only once it is added here; the shapes come from allCases and follow by
    // themselves.
    for (Kind k : {Kind::click, Kind::doubleClick, Kind::rightClick, Kind::type, Kind::scroll, Kind::drag, Kind::key,
                   Kind::wait, Kind::mark, Kind::draw})
        EXPECT_EQ(screenPointerActionKindFromRaw(rawValue(k)), k);
    for (Shape s : ScreenDrawingShapes::allCases) EXPECT_EQ(screenDrawingShapeFromRaw(rawValue(s)), s);
    EXPECT_EQ(screenDrawingShapeFromRaw("circle"), std::nullopt);
}

// The answer the user keeps (shown, and stored with the request) still
// says what to look at once the marker is gone: a tag leaves the words it
// stands for in its sentence, never its markup, hint or coordinates.
TEST(ScreenPointerTagFilterTest, ATagLeavesItsTargetOrLabelInTheKeptText) {
    struct Row {
        std::string reply;
        std::string kept;
    };
    const std::vector<Row> rows = {
        {"Look here: [[box:backup-seven]] is the full volume", "Look here: backup-seven is the full volume"},
        {"Press [[click:Save|Click Save to keep it]] now.", "Press Save now."},
        {"Press [[click:  Save \t]] now.", "Press Save now."},
        {"Then [[click@120,40:Submit]] the form.", "Then Submit the form."},
        {"Then [[click@120,40:]] the form.", "Then  the form."},
        {"Tap [[point:Name|Type your name]] first.", "Tap Name first."},
        {"Scroll [[scroll:down]] to the end.", "Scroll down to the end."},
        {"Scroll [[scroll@10,20:UP]] a little.", "Scroll UP a little."},
        {"Drag [[drag:report.pdf > Archive]] over.", "Drag report.pdf > Archive over."},
        {"Drag [[drag@10,20>30,40:the file]] over.", "Drag the file over."},
        {"Press [[key:Ctrl+S]].", "Press Ctrl+S."},
        {"Wait for [[wait:the dialog]].", "Wait for the dialog."},
        {"See [[arrow:Inbox>Archive|from here to there]].", "See Inbox>Archive."},
        {"This [[sketch@10,20;30,40:loop]] shows it.", "This loop shows it."},
        {"[[mark:Total]] is the sum.", "Total is the sum."},
        // Not recorded (no point), yet the sentence keeps its label.
        {"Here [[click@-5,20:Cancel]] stops it.", "Here Cancel stops it."},
        // A diagram is drawn, never read: its parts leave nothing.
        {"Flow:[[diagram:Flow]][[node:a=API]][[edge:a->b]] done", "Flow: done"},
        // Not a tag: as written.
        {"[[foo:bar]] and [[click :x]]", "[[foo:bar]] and [[click :x]]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply);
        EXPECT_EQ(ScreenPointerTagFilter::strip(row.reply).visible, row.kept);
        // However the reply streams in, the same text is kept.
        std::vector<std::string> characters;
        // One byte a piece is the finest cut there is. The rows are plain ASCII, so each byte is a
        // whole character.
        for (char c : row.reply) characters.emplace_back(1, c);
        EXPECT_EQ(joined(runPieces(characters)), row.kept);
    }
}

// Thirty tags go past maximumTags. Recording stops at the limit, but the later tags still lose
// their markup and leave their words, so the sentence reads the same to its end.
TEST(ScreenPointerTagFilterTest, TwentyFifthTagVanishesUnrecorded) {
    std::string text;
    for (int i = 0; i < 30; ++i) text += "[[click:b" + std::to_string(i) + "]]x";
    const auto stripped = ScreenPointerTagFilter::strip(text);
    // Every tag's words stay, recorded or not.
    std::string words;
    for (int i = 0; i < 30; ++i) words += "b" + std::to_string(i) + "x";
    EXPECT_EQ(stripped.visible, words);
    EXPECT_EQ(stripped.tags.size(), ScreenPointerTagFilter::maximumTags);
}

// The markup disappears in both modes; the setting only decides whether a diagram is built from
// it. The parts arrive in two pieces, so the diagram has to be collected across consume calls.
TEST(ScreenPointerTagFilterTest, DiagramTagsAreIgnoredUnlessAccepted) {
    const std::vector<std::string> reply = {"[[diagram:Flow|left to right]][[node:api=API|service]]",
                                            "[[node:db=DB|db, Backend]][[edge:api->db|reads]] end"};
    const FilterRun off = runPieces(reply, false);
    EXPECT_EQ(joined(off), " end");
    EXPECT_FALSE(off.filter.diagram());
    const FilterRun on = runPieces(reply, true);
    EXPECT_EQ(joined(on), " end");
    // The optional must be checked before it is dereferenced below. The reference d points into
    // the filter held by on, which lives until the end of the test.
    ASSERT_TRUE(on.filter.diagram());
    const ScreenDiagramSpec& d = *on.filter.diagram();
    EXPECT_EQ(d.title, "Flow");
    EXPECT_EQ(d.direction, ScreenDiagramSpec::Direction::right);
    ASSERT_EQ(d.nodes.size(), 2u);
    // The text after the bar of a node is split at the comma: "db" picks the database kind and
    // "Backend" becomes the group.
    EXPECT_EQ(d.nodes[1].group, "Backend");
    EXPECT_EQ(d.nodes[1].kind, ScreenDiagramSpec::NodeKind::database);
    ASSERT_EQ(d.edges.size(), 1u);
    // Edges refer to nodes by index, so api->db becomes 0 to 1. The outer parentheses keep the
    // macro from taking the commas in the braces as argument separators.
    EXPECT_EQ(d.edges[0], (ScreenDiagramSpec::Edge{0, 1, "reads"}));
    EXPECT_TRUE(on.filter.tags().empty());
}

// A reply with tags, brackets, line breaks and emoji.
const std::string mixedReply =
    "1. Open [[click:File|Open the File menu]] \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD [not a tag] [[nope]]\n"
    "2) Then [[type@120,40:Name field|Type your name]] and [[drag:a > b]] \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"
    "\n[[box:Total]] [[scroll:UP]] [[ [[[wait:]] tail [[click:unterminated";

// Tries every two-piece split of the reply, so each tag, bracket run and line break gets cut at
// each of its inner positions once.
TEST(ScreenPointerTagFilterTest, SplitAtEveryCharacterBoundaryGivesTheWholeResult) {
    const auto whole = ScreenPointerTagFilter::strip(mixedReply);
    ScreenPointerTagFilter reference;
    (void)reference.consume(mixedReply);
    (void)reference.finish();
    // The six are click, type, drag, box, scroll and wait. "[[nope]]" and the bare "[[" are text,
    // and the unterminated click at the end is not recorded.
    ASSERT_EQ(whole.tags.size(), 6u);
    std::vector<std::size_t> b;
    text::graphemeBoundaries(mixedReply, b);
    // The first and last boundaries are the ends of the text, so they are skipped to keep both
    // pieces non-empty. Cutting at boundaries and not at any byte keeps the emoji whole.
    for (std::size_t cut = 1; cut + 1 < b.size(); ++cut) {
        const FilterRun run = runPieces({mixedReply.substr(0, b[cut]), mixedReply.substr(b[cut])});
        ASSERT_EQ(joined(run), whole.visible) << "cut at " << b[cut];
        ASSERT_EQ(run.filter.tags(), whole.tags) << "cut at " << b[cut];
        ASSERT_EQ(run.filter.highestStep(), reference.highestStep());
    }
    // One character a piece.
    std::vector<std::string> characters;
    for (std::size_t k = 0; k + 1 < b.size(); ++k) characters.push_back(mixedReply.substr(b[k], b[k + 1] - b[k]));
    const FilterRun single = runPieces(characters);
    EXPECT_EQ(joined(single), whole.visible);
    EXPECT_EQ(single.filter.tags(), whole.tags);
    // The last numbered line is "2)"; the tags on the unnumbered line after it do not raise the
    // highest step.
    EXPECT_EQ(single.filter.highestStep(), 2);
}

// Adds what the two-piece test cannot reach: tags cut several times and pieces of uneven size,
// from 1 to 12 characters.
TEST(ScreenPointerTagFilterTest, RandomPiecesGiveTheWholeResult) {
    const auto whole = ScreenPointerTagFilter::strip(mixedReply);
    std::vector<std::size_t> b;
    text::graphemeBoundaries(mixedReply, b);
    // The fixed seed repeats the same pieces on every run with the same standard library, so a
    // reported round can be replayed. The distribution's results may differ between libraries.
    std::mt19937 random(20261214);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> pieces;
        std::size_t k = 0;
        while (k + 1 < b.size()) {
            const std::size_t step = std::uniform_int_distribution<std::size_t>(1, 12)(random);
            // The last piece is shortened to end at the final boundary. As a step is at least 1, k
            // always moves on and the loop ends.
            const std::size_t next = std::min(k + step, b.size() - 1);
            pieces.push_back(mixedReply.substr(b[k], b[next] - b[k]));
            k = next;
        }
        const FilterRun run = runPieces(pieces);
        ASSERT_EQ(joined(run), whole.visible) << "round " << round;
        ASSERT_EQ(run.filter.tags(), whole.tags) << "round " << round;
    }
}

} // namespace
} // namespace nimbra::screenpointertagfiltertest
