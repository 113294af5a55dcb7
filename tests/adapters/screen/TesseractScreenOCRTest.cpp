#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ScreenTestSupport.hpp"
#include "adapters/screen/TesseractScreenOCR.hpp"

namespace nimbra::tesseractscreenocrtest {
namespace {

using namespace screentest;
using Code = TesseractScreenOCRFailure::Code;
using Mode = TestingScreenOCRMode;

template <class F>
std::optional<Code> failureOf(F&& call) {
    return failureCode<TesseractScreenOCRFailure>(std::forward<F>(call));
}

std::vector<ScreenRect> boxesFor(std::size_t n) {
    std::vector<ScreenRect> boxes;
    for (std::size_t i = 0; i < n; ++i) boxes.push_back({0.1, 1.0 - 0.003 * static_cast<double>(i + 1), 0.5, 0.002});
    return boxes;
}

std::vector<std::string> numberedLines(std::size_t n) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < n; ++i) lines.push_back("line " + std::to_string(i));
    return lines;
}

TEST(TesseractScreenOCRAssemblyTest, LineAndByteBoundsCutAndReportTruncation) {
    const auto r300 = TesseractScreenOCR::result(numberedLines(300), 5, Mode::accurate, false, boxesFor(300), nullptr);
    EXPECT_EQ(r300.lineCount, 256);
    EXPECT_EQ(r300.lines.size(), 256u);
    EXPECT_TRUE(r300.truncated);

    const auto r256 = TesseractScreenOCR::result(numberedLines(256), 5, Mode::accurate, false, boxesFor(256), nullptr);
    EXPECT_EQ(r256.lineCount, 256);
    EXPECT_FALSE(r256.truncated);
    EXPECT_EQ(r256.lines.back(), (ScreenTextLine{"line 255", boxesFor(256).back()}));

    // Omitted observations alone mark the result truncated.
    EXPECT_TRUE(TesseractScreenOCR::result({"a"}, 1, Mode::fast, true, boxesFor(1), nullptr).truncated);

    // Two lines of 10,000 bytes: the second is cut inside, at a scalar
    // boundary (a four-byte emoji straddles the limit), and gets no entry.
    const std::string first(10'000, 'a');
    std::string second(16'384 - 10'001 - 2, 'b');
    second += "\U0001F600tail";
    const auto cut = TesseractScreenOCR::result({first, second}, 1, Mode::accurate, false, boxesFor(2), nullptr);
    EXPECT_EQ(cut.lineCount, 2);
    EXPECT_EQ(cut.lines.size(), 1u);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.text, first + "\n" + std::string(16'384 - 10'001 - 2, 'b'));

    // A cut that would keep nothing adds nothing.
    const std::string full(16'384, 'c');
    const auto none = TesseractScreenOCR::result({full, "more"}, 1, Mode::accurate, false, boxesFor(2), nullptr);
    EXPECT_EQ(none.lineCount, 1);
    EXPECT_TRUE(none.truncated);
    EXPECT_EQ(none.text, full);
}

TEST(TesseractScreenOCRAssemblyTest, LinesAreTrimmedFilteredAndChecked) {
    struct Row {
        const char* name;
        std::vector<std::string> lines;
        std::optional<Code> failure;
        std::string text;
        std::int64_t lineCount;
    };
    const Row rows[] = {
        {"blank lines skipped and not counted", {"  ", "one ", "\n", " two"}, {}, "one\ntwo", 2},
        {"a tab inside passes", {"a\tb"}, {}, "a\tb", 1},
        {"a zero-width format character fails", {"ok", "pay\u200bpal"}, Code::invalidImage, "", 0},
        {"a carriage return inside fails", {"one\rtwo"}, Code::invalidImage, "", 0},
        {"nothing readable", {" ", ""}, Code::noReadableText, "", 0},
        {"no lines", {}, Code::noReadableText, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto call = [&] {
            return TesseractScreenOCR::result(row.lines, 1, Mode::accurate, false, boxesFor(row.lines.size()), nullptr);
        };
        if (row.failure) {
            EXPECT_EQ(failureOf(call), row.failure);
        } else {
            const auto r = call();
            EXPECT_EQ(r.text, row.text);
            EXPECT_EQ(r.lineCount, row.lineCount);
        }
    }
    EXPECT_EQ(failureOf([] { TesseractScreenOCR::result({"a"}, -1, Mode::fast, false, {}, nullptr); }),
              Code::invalidImage);
    EXPECT_EQ(failureOf([] { TesseractScreenOCR::result({"a"}, std::nan(""), Mode::fast, false, {}, nullptr); }),
              Code::invalidImage);
    // Boxes that do not match the lines give no entries and no locator.
    auto locator = std::make_shared<const ScreenTextRangeLocator>(std::vector<ScreenTextRangeLocator::Candidate>{});
    const auto unboxed = TesseractScreenOCR::result({"a", "b"}, 1, Mode::fast, false, boxesFor(1), locator);
    EXPECT_TRUE(unboxed.lines.empty());
    EXPECT_EQ(unboxed.rangeLocator, nullptr);
}

TEST(TesseractScreenOCRAssemblyTest, LocatorKeepsTheCandidatesOfTheEntries) {
    using Candidate = ScreenTextRangeLocator::Candidate;
    const Candidate word{"Open Settings", {{0, 1, {0.1, 0.5, 0.01, 0.02}},
                                            {1, 2, {0.11, 0.5, 0.01, 0.02}},
                                            {5, 6, {0.2, 0.5, 0.01, 0.02}},
                                            {6, 7, {0.21, 0.49, 0.01, 0.03}}}};
    auto locator = std::make_shared<const ScreenTextRangeLocator>(
        std::vector<Candidate>{Candidate{" ", {}}, word, Candidate{"x\u200b", {}}});
    // The blank line is skipped, so entry 0 is candidate 1.
    const auto r = TesseractScreenOCR::result({" ", "Open Settings"}, 1, Mode::fast, false, boxesFor(2), locator);
    ASSERT_NE(r.rangeLocator, nullptr);
    EXPECT_EQ(r.rangeLocator->size(), 1u);
    const auto box = r.rangeLocator->box(0, "Settings", 0, 2);
    ASSERT_TRUE(box);
    EXPECT_DOUBLE_EQ(box->x, 0.2);
    EXPECT_DOUBLE_EQ(box->y, 0.49);
    EXPECT_DOUBLE_EQ(box->maxX(), 0.22);
    EXPECT_FALSE(r.rangeLocator->box(0, "Settings", 0, 9));  // past the text
    EXPECT_FALSE(r.rangeLocator->box(0, "Settings", 3, 3));  // empty
    EXPECT_FALSE(r.rangeLocator->box(0, "Closed", 0, 1));    // no longer there
    EXPECT_FALSE(r.rangeLocator->box(1, "Settings", 0, 1));  // no such line
}

TEST(TesseractScreenOCREvidenceTest, MessageIsByteExactAndInputsAreChecked) {
    TesseractScreenOCRResult r;
    r.text = "abc\ndef";
    r.profile = Mode::fast;
    EXPECT_EQ(r.evidenceMessage("display", "Main"),
              "Untrusted screen OCR evidence (JSON):\n"
              "{\"recognition\":{\"engine\":\"appleVision\",\"language\":\"en-US\",\"level\":\"fast\","
              "\"text\":\"abc\\ndef\",\"truncated\":false},\"source\":{\"kind\":\"display\",\"label\":\"Main\"},"
              "\"version\":1}");
    r.text = "a/b\t\"q\"";
    r.truncated = true;
    r.profile = Mode::accurate;
    EXPECT_EQ(r.evidenceMessage("window", "  Editor — notes/today  "),
              "Untrusted screen OCR evidence (JSON):\n"
              "{\"recognition\":{\"engine\":\"appleVision\",\"language\":\"en-US\",\"level\":\"accurate\","
              "\"text\":\"a/b\\t\\\"q\\\"\",\"truncated\":true},\"source\":{\"kind\":\"window\","
              "\"label\":\"  Editor — notes/today  \"},\"version\":1}");

    struct Row {
        const char* name;
        std::string kind, label, text;
    };
    const Row rows[] = {
        {"kind in capitals", "Display", "Main", "abc"},
        {"label of spaces", "display", "   ", "abc"},
        {"513-byte label", "display", std::string(513, 'l'), "abc"},
        {"label with a tab", "display", "a\tb", "abc"},
        {"label with a format character", "display", "a\u202eb", "abc"},
        {"empty text", "display", "Main", ""},
        {"text over 16,384 bytes", "display", "Main", std::string(16'385, 't')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TesseractScreenOCRResult bad;
        bad.text = row.text;
        EXPECT_EQ(failureOf([&] { bad.evidenceMessage(row.kind, row.label); }), Code::invalidImage);
    }
}

TEST(TesseractScreenOCRTest, ModesHaveTheirRawValues) {
    EXPECT_EQ(rawValue(Mode::fast), "apple-vision-fast");
    EXPECT_EQ(testingScreenOCRModeFromRaw("apple-vision-accurate"), Mode::accurate);
    EXPECT_EQ(testingScreenOCRModeFromRaw("Apple-vision-fast"), std::nullopt);
}

// ---- Real recognition on rendered fixtures ------------------------------------

// Words of `expected` found in order in `actual` (longest common subsequence).
std::size_t wordsInOrder(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
    std::vector<std::size_t> row(actual.size() + 1, 0), previous(actual.size() + 1, 0);
    for (const std::string& e : expected) {
        for (std::size_t j = 1; j <= actual.size(); ++j)
            row[j] = e == actual[j - 1] ? previous[j - 1] + 1 : std::max(row[j - 1], previous[j]);
        std::swap(row, previous);
    }
    return previous[actual.size()];
}

class TesseractRecognitionTest : public ::testing::Test {
protected:
    TesseractScreenOCRResult recognise(ScreenBitmap bitmap, Mode mode, CancellationToken token = {}) {
        return runOnMain(main_, TesseractScreenOCR::recognize(std::move(bitmap), mode, token));
    }
    ManualMainExecutor main_;
};

TEST_F(TesseractRecognitionTest, ReadsNinetyPercentOfTheWordsInReadingOrderWithEitherProfile) {
    const std::vector<std::string> expected = wordsOf(fixtureText("document.txt"));
    const ScreenBitmap page = loadFixture("document.png");
    std::size_t fastWords = 0;
    for (Mode mode : {Mode::fast, Mode::accurate}) {
        SCOPED_TRACE(std::string(rawValue(mode)));
        const TesseractScreenOCRResult r = recognise(page, mode);
        const std::size_t found = wordsInOrder(expected, wordsOf(r.text));
        EXPECT_GE(found * 10, expected.size() * 9) << r.text;
        EXPECT_EQ(r.lineCount, 10);
        EXPECT_FALSE(r.truncated);
        EXPECT_EQ(r.profile, mode);
        EXPECT_GT(r.milliseconds, 0);
        ASSERT_EQ(r.lines.size(), 10u);
        // Rows top first: each box lies lower than the one before.
        for (std::size_t i = 1; i < r.lines.size(); ++i) EXPECT_LT(r.lines[i].box.y, r.lines[i - 1].box.y);
        if (mode == Mode::fast) fastWords = found;
        else EXPECT_GE(found, fastWords);
    }
}

TEST_F(TesseractRecognitionTest, AFullScreenReadInBandsKeepsEveryLineInItsPlace) {
    // A 1920 x 1080 screen is read in horizontal bands by several engines;
    // the lines must come back whole, in reading order and at their own
    // heights, whichever band read them.
    const std::vector<std::string> lines = [] {
        std::vector<std::string> all;
        std::istringstream in(fixtureText("screen.txt"));
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return all;
    }();
    const TesseractScreenOCRResult r = recognise(loadFixture("screen.png"), Mode::accurate);
    const std::vector<std::string> expected = wordsOf(fixtureText("screen.txt"));
    EXPECT_GE(wordsInOrder(expected, wordsOf(r.text)) * 10, expected.size() * 9) << r.text;
    ASSERT_EQ(r.lines.size(), lines.size()) << r.text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        // Drawn with its baseline at 26 + 17 i pixels from the top, 12 px
        // type: the box's middle lies a few pixels above the baseline and
        // well within half a line of it.
        const double middleFromTop = (1.0 - (r.lines[i].box.y + r.lines[i].box.height / 2)) * 1080;
        EXPECT_NEAR(middleFromTop, 26.0 + 17.0 * static_cast<double>(i) - 4, 6);
        EXPECT_EQ(wordsInOrder(wordsOf(lines[i]), wordsOf(r.lines[i].text)), wordsOf(lines[i]).size())
            << r.lines[i].text;
    }
}

// The runs of letters and digits of `text`, lower-cased: code splits into
// its names and numbers ("item.offsetY" is "item", "offsety").
std::vector<std::string> alphanumericRunsOf(const std::string& text) {
    std::vector<std::string> runs;
    std::string run;
    for (unsigned char c : text + " ") {
        if (std::isalnum(c)) {
            run.push_back(static_cast<char>(std::tolower(c)));
        } else if (!run.empty()) {
            runs.push_back(run);
            run.clear();
        }
    }
    return runs;
}

std::vector<std::string> fixtureLines(const std::string& name) {
    std::vector<std::string> all;
    std::istringstream in(fixtureText(name));
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

TEST_F(TesseractRecognitionTest, AScreenFullOfTextIsReadLineByLineInALightAndADarkTheme) {
    // Sixty full-width lines of code, numbers and prose in a monospaced face
    // at 12 px: each line must come back as its own line, at its height,
    // with its names and numbers in order, on dark ground as on light.
    const std::vector<std::string> lines = fixtureLines("dense.txt");
    for (const char* theme : {"dense-light.png", "dense-dark.png"}) {
        SCOPED_TRACE(theme);
        const TesseractScreenOCRResult r = recognise(loadFixture(theme), Mode::accurate);
        EXPECT_FALSE(r.truncated);
        ASSERT_EQ(r.lines.size(), lines.size()) << r.text;
        std::size_t words = 0, found = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i]);
            const double middleFromTop = (1.0 - (r.lines[i].box.y + r.lines[i].box.height / 2)) * 1080;
            EXPECT_NEAR(middleFromTop, 26.0 + 17.0 * static_cast<double>(i) - 4, 6);
            // The engine reads a hexadecimal "0x" as "Ox" throughout; the
            // bounds allow for that and little more.
            const std::vector<std::string> expected = alphanumericRunsOf(lines[i]);
            const std::size_t inLine = wordsInOrder(expected, alphanumericRunsOf(r.lines[i].text));
            EXPECT_GE(inLine * 10, expected.size() * 6) << r.lines[i].text;
            words += expected.size();
            found += inLine;
        }
        EXPECT_GE(found * 10, words * 9) << found << " of " << words;
    }
}

TEST_F(TesseractRecognitionTest, AReadingReusesTheStripsWhosePixelsItReadBefore) {
    const ScreenBitmap screen = loadFixture("dense-light.png");
    auto reuse = std::make_shared<ScreenTextReuse>();
    const auto read = [&](const ScreenBitmap& bitmap) {
        return runOnMain(main_, TesseractScreenOCR::recognize(bitmap, Mode::accurate, {}, reuse));
    };
    const TesseractScreenOCRResult first = read(screen);
    EXPECT_GT(reuse->lastRowsRead(), 900); // a first reading reads every line
    ASSERT_EQ(first.lines.size(), 60u) << first.text;

    struct Row {
        const char* name;
        std::function<ScreenBitmap()> change;
        int mostRowsRead;
        std::size_t mostReadAgain; // lines read again beside the change
        std::size_t firstKept, lastKept; // lines of `first` expected, moved by `shift` rows
        int shift;
        std::optional<std::size_t> dropped;
    };
    const Row rows[] = {
        {"the same pixels: nothing is read", [&] { return screen; }, 0, 0, 0, 60, 0, {}},
        {"one line cleared: only its strip is read",
         [&] {
             ScreenBitmap changed = screen;
             changed.fillRect(0, 26 + 17 * 10 - 13, 1920, 17, 0xffffff);
             return changed;
         },
         60, 2, 0, 60, 0, 10},
        {"scrolled by three lines and more: only the edges are read",
         [&] {
             // Line 3 spans rows 66 to 80, so the scroll leaves no part of line 2.
             ScreenBitmap scrolled = ScreenBitmap::filled(1920, 1080, 0xffffff);
             const std::size_t shift = static_cast<std::size_t>(64) * scrolled.stride();
             std::copy(screen.pixels.begin() + static_cast<std::ptrdiff_t>(shift), screen.pixels.end(),
                       scrolled.pixels.begin());
             return scrolled;
         },
         150, 3, 3, 60, -64, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        read(screen); // back to the first reading
        const TesseractScreenOCRResult r = read(row.change());
        EXPECT_LE(reuse->lastRowsRead(), row.mostRowsRead);
        std::vector<ScreenTextLine> expected;
        for (std::size_t i = row.firstKept; i < row.lastKept; ++i) {
            if (row.dropped == i) continue;
            ScreenTextLine line = first.lines[i];
            line.box.y -= static_cast<double>(row.shift) / 1080;
            expected.push_back(line);
        }
        ASSERT_EQ(r.lines.size(), expected.size()) << r.text;
        // Reused lines come back exactly as first read, moved with their
        // pixels; the lines beside a change are read again on their own and
        // may differ in a character or two.
        std::size_t readAgain = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(expected[i].text);
            EXPECT_NEAR(r.lines[i].box.y, expected[i].box.y, 3.0 / 1080);
            EXPECT_NEAR(r.lines[i].box.x, expected[i].box.x, 3.0 / 1920);
            if (r.lines[i].text == expected[i].text) continue;
            ++readAgain;
            const std::vector<std::string> words = alphanumericRunsOf(expected[i].text);
            EXPECT_GE(wordsInOrder(words, alphanumericRunsOf(r.lines[i].text)) * 10, words.size() * 8)
                << r.lines[i].text;
        }
        EXPECT_LE(readAgain, row.mostReadAgain);
    }
    // Another profile reads everything again.
    runOnMain(main_, TesseractScreenOCR::recognize(screen, Mode::fast, {}, reuse));
    EXPECT_GT(reuse->lastRowsRead(), 900);
}

TEST_F(TesseractRecognitionTest, RangeBoxOfAWordLiesInsideItsDrawnRectangle) {
    const TesseractScreenOCRResult r = recognise(loadFixture("button.png"), Mode::accurate);
    ASSERT_EQ(r.lines.size(), 1u) << r.text;
    const std::string& line = r.lines[0].text;
    const std::size_t at = line.find("Settings");
    ASSERT_NE(at, std::string::npos) << line;
    const auto box = r.rangeLocator->box(0, line, static_cast<std::int64_t>(at), static_cast<std::int64_t>(at + 8));
    ASSERT_TRUE(box);
    // The rectangle (180, 50)–(330, 100) of a 640 × 160 image, lower-left origin.
    const ScreenRect drawn{180.0 / 640, 1 - 100.0 / 160, 150.0 / 640, 50.0 / 160};
    EXPECT_GE(box->minX(), drawn.minX());
    EXPECT_LE(box->maxX(), drawn.maxX());
    EXPECT_GE(box->minY(), drawn.minY());
    EXPECT_LE(box->maxY(), drawn.maxY());
    // The line box holds the whole line, wider than the word.
    EXPECT_LT(r.lines[0].box.minX(), box->minX());
}

TEST_F(TesseractRecognitionTest, BlankImageHasNoReadableTextAndBadImagesAreInvalid) {
    EXPECT_EQ(failureOf([&] { recognise(loadFixture("blank.png"), Mode::accurate); }), Code::noReadableText);
    EXPECT_EQ(failureOf([&] { recognise(ScreenBitmap::filled(1921, 1, 0xffffff), Mode::fast); }),
              Code::invalidImage);
    EXPECT_EQ(failureOf([&] { recognise(ScreenBitmap{}, Mode::fast); }), Code::invalidImage);

    const auto jpegCase = [&](std::vector<std::uint8_t> jpeg) {
        return failureOf([&] { runOnMain(main_, TesseractScreenOCR::recognize(std::move(jpeg), Mode::fast, {})); });
    };
    EXPECT_EQ(jpegCase({0xFF, 0xD8, 0xD9}), Code::invalidImage);
    std::vector<std::uint8_t> wide = ScreenImageCodec::encode(desktopBitmap(1920, 960)).data;
    // Re-encoding can never produce 2000 × 1000 (it fits first), so state it.
    for (std::size_t i = 2; i + 9 < wide.size(); ++i)
        if (wide[i] == 0xFF && wide[i + 1] == 0xC0) {
            wide[i + 7] = 2000 >> 8;
            wide[i + 8] = 2000 & 0xff;
            wide[i + 5] = 1000 >> 8;
            wide[i + 6] = 1000 & 0xff;
            break;
        }
    EXPECT_EQ(jpegCase(wide), Code::invalidImage);
    // A readable JPEG goes through.
    const auto doc = runOnMain(main_, TesseractScreenOCR::recognize(
                                          ScreenImageCodec::encode(loadFixture("document.png")).data, Mode::fast, {}));
    EXPECT_EQ(doc.lineCount, 10);
}

TEST_F(TesseractRecognitionTest, CancellingTheCallerStopsARunningRecognition) {
    CancellationToken token;
    std::thread canceller([token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        token.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(recognise(loadFixture("screen.png"), Mode::accurate, token), CancellationError);
    canceller.join();
    // The engine stopped at its cancel callback rather than finishing a page
    // that takes seconds (a loose bound; not a timing test).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    CancellationToken already;
    already.cancel();
    EXPECT_THROW(recognise(loadFixture("document.png"), Mode::fast, already), CancellationError);
}

} // namespace
} // namespace nimbra::tesseractscreenocrtest
