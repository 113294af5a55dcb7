/*
 * Checks three steps of screen pointing: decoding a JPEG within memory limits, attaching a
 * screenshot to a JSON request body, and filtering the streamed reply. The helpers build pictures
 * and bodies of a chosen size, then parse the result back to compare captions and image sizes with
 * the budgets. For replies, one session and one sequence counter are carried through a whole list
 * of events, because a tag may be split between two deltas and the numbering continues across
 * calls.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/provider/OpenAIPointerPath.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
#include "foundation/Crypto.hpp"
#include "foundation/json/Json.hpp"
#include "support/AllocationCounter.hpp"

namespace nimbra::openaipointerpathtest {
namespace {

namespace P = OpenAIPointerPath;
using Event = AssistantProviderEvent;

// A screen-like picture: coloured blocks on white, and a band of noise so
// that the JPEG is large enough for the budgets to matter.
ScreenBitmap screenLike(int width, int height) {
    // The fixed seed makes the engine yield the same number sequence in each run.
    ScreenBitmap bitmap = ScreenBitmap::filled(width, height, 0xffffff);
    std::mt19937 random(3);
    // Blocks start at most at 799, 499 and measure at most 99 by 39, so they end by 898, 538 and
    // fit the 900 by 600 picture used below.
    for (int i = 0; i < 60; ++i)
        bitmap.fillRect(static_cast<int>(random() % 800), static_cast<int>(random() % 500), 20 + static_cast<int>(random() % 80),
                        10 + static_cast<int>(random() % 30), static_cast<std::uint32_t>(random() & 0xffffff));
    // Random pixels compress poorly. At 900 by 600 the band covers the top 60 rows.
    for (int y = 0; y < height / 10; ++y)
        for (int x = 0; x < width; ++x) bitmap.setRGB(x, y, static_cast<std::uint32_t>(random() & 0xffffff));
    return bitmap;
}

// The encoder result is dereferenced unchecked, so encoding this plain picture has to succeed.
std::vector<std::uint8_t> smallJPEG() { return *ScreenImageCodec::encodeJPEG(ScreenBitmap::filled(64, 48, 0x336699), 80); }

TEST(OpenAIPointerPathTest, DecodedBitmapRefusesHugeHeadersAndCutScansWithoutLargeAllocations) {
    const std::vector<std::uint8_t> jpeg = smallJPEG();
    const auto good = P::decodedBitmap(jpeg);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->width, 64);

    // The same image whose frame header claims 60000 × 60000 pixels.
    std::vector<std::uint8_t> huge = jpeg;
    bool patched = false;
    for (std::size_t i = 0; i + 8 < huge.size(); ++i) {
        // FF C0 and FF C2 mark baseline and progressive frame headers. Two length bytes and one
        // precision byte follow the marker, so height sits at offsets 5 and 6 and width at 7 and
        // 8, high byte first: 0xEA60 is 60,000.
        if (huge[i] == 0xFF && (huge[i + 1] == 0xC0 || huge[i + 1] == 0xC2)) {
            huge[i + 5] = 0xEA; // height 60000
            huge[i + 6] = 0x60;
            huge[i + 7] = 0xEA; // width 60000
            huge[i + 8] = 0x60;
            patched = true;
            break;
        }
    }
    // Without a patched header the loop below would test an ordinary image.
    ASSERT_TRUE(patched);
    const std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2));
    for (const auto& bytes : {huge, cut}) {
        // Counting starts after the loop has made its copies, so only the decoding is measured.
        // The claimed size is 3.6 billion pixels, so a decoder that reserved its bitmap from the
        // header would far exceed 4 MiB.
        testing::AllocationCounting counting;
        EXPECT_FALSE(P::decodedBitmap(bytes));
        EXPECT_LT(counting.largest(), std::size_t{4} << 20);
    }
}

// Builds a body of exactly the given length, or of its natural length if that is already greater.
// The body is written once with an empty pad to measure it, then the difference is filled with
// letters that need no escaping and so take one byte each.
std::string requestBody(std::size_t bytes, int messages = 1) {
    json::Array input;
    for (int i = 0; i < messages; ++i) {
        json::Object m;
        m.add("content", "question").add("role", "user");
        input.push_back(json::Value(std::move(m)));
    }
    json::Object body;
    body.add("input", std::move(input)).add("model", "m").add("pad", "");
    std::string text = json::write(json::Value(body));
    const std::size_t pad = bytes > text.size() ? bytes - text.size() : 0;
    body.find("pad")->asString() = std::string(pad, 'p');
    return json::write(json::Value(std::move(body)));
}

// The same index in both vectors refers to the same attached message.
struct Attached {
    std::vector<std::string> captions;
    std::vector<std::size_t> jpegBytes;
};

// Reads back the messages that follow the first `before` entries, which are the ones the request
// already had.
Attached attachedMessages(const std::string& body, std::size_t before) {
    Attached out;
    const json::Value root = json::parse(body);
    const json::Array& input = root.asObject().find("input")->asArray();
    for (std::size_t i = before; i < input.size(); ++i) {
        const json::Object& m = input[i].asObject();
        EXPECT_EQ(m.find("role")->asString(), "user");
        const json::Array& content = m.find("content")->asArray();
        EXPECT_EQ(content.size(), 2u);
        EXPECT_EQ(content[0].asObject().find("type")->asString(), "input_text");
        out.captions.push_back(content[0].asObject().find("text")->asString());
        const json::Object& image = content[1].asObject();
        EXPECT_EQ(image.find("type")->asString(), "input_image");
        EXPECT_EQ(image.find("detail")->asString(), "auto");
        const std::string& url = image.find("image_url")->asString();
        const std::string prefix = "data:image/jpeg;base64,";
        EXPECT_EQ(url.substr(0, prefix.size()), prefix);
        const auto jpeg = crypto::base64Decode(url.substr(prefix.size()));
        EXPECT_TRUE(jpeg);
        // A failed decode still adds an entry, which keeps the sizes aligned with the captions.
        out.jpegBytes.push_back(jpeg ? jpeg->size() : 0);
    }
    // Canonical: the body is its own canonical writing (keys sorted, "/" unescaped).
    EXPECT_EQ(json::write(root), body);
    return out;
}

TEST(OpenAIPointerPathTest, BudgetsFollowTheRoomLeftInTheBody) {
    const ScreenBitmap shot = screenLike(900, 600);
    struct Row {
        const char* name;
        std::size_t bodyBytes;
        int messages;
        ScreenPointerImage::Options options;
        std::optional<ScreenPoint> centre;
        std::size_t attached;      // messages appended
        std::size_t mainAtMost;    // bytes of the main JPEG
    };
    // Base64 turns 3 bytes into 4 characters, so the JPEG may use three quarters of the room left:
    // (241,664 - 200,000) * 3 / 4 = 31,248. A small body leaves 180,498, so the main image's own
    // limit of 153,600 applies. When a crop is attached too, the main image gets 55 percent,
    // 99,273 bytes. Six existing messages still allow an attachment, seven do not.
    const Row rows[] = {
        {"no room", 240'000, 1, {true, false}, {}, 0, 0},
        {"room for c", 200'000, 1, {true, false}, {}, 1, 31'248},
        {"seven messages", 1'000, 7, {true, false}, {}, 0, 0},
        {"six messages", 1'000, 6, {false, false}, {}, 1, 153'600},
        {"crop with centre", 1'000, 1, {true, true}, ScreenPoint{0.5, 0.5}, 2, (241'664 - 1'000) * 3 / 4 * 55 / 100},
        {"crop without centre", 1'000, 1, {true, true}, {}, 1, 153'600},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string body = requestBody(row.bodyBytes, row.messages);
        // The call edits the body in place, so this copy shows that a refusal leaves it untouched.
        const std::string before = body;
        const auto size = P::attachingPointerImage(body, &shot, row.options, row.centre);
        if (row.attached == 0) {
            EXPECT_FALSE(size);
            EXPECT_EQ(body, before);
            continue;
        }
        ASSERT_TRUE(size);
        EXPECT_LE(body.size(), P::maximumBodyBytes);
        const Attached a = attachedMessages(body, static_cast<std::size_t>(row.messages));
        // This must stop the test on a mismatch, as the captions are indexed below.
        ASSERT_EQ(a.captions.size(), row.attached);
        EXPECT_LE(a.jpegBytes[0], row.mainAtMost);
        EXPECT_EQ(a.captions[0], ScreenPointerImage::label(static_cast<int>(size->width), static_cast<int>(size->height),
                                                           row.options.grid));
        // The crop comes after the main image, and only when a centre is given.
        if (row.attached == 2) {
            EXPECT_EQ(a.captions[1].rfind("Zoomed crop for screen pointing: shows", 0), 0u);
        }
    }
    // Valid JSON whose root is an array is refused, as is a missing picture.
    std::string notJSON = "[1]";
    EXPECT_FALSE(P::attachingPointerImage(notJSON, &shot, {}, {}));
    std::string body = requestBody(1'000);
    EXPECT_FALSE(P::attachingPointerImage(body, nullptr, {}, {}));
}

struct FilterResult {
    std::vector<Event> events;
    std::vector<ScreenPointerUpdate> updates;
};

// Runs the events through one session in order and collects both outputs: the rewritten events and
// the updates published on the channel.
FilterResult filterReply(const std::vector<Event>& input, bool withChannel = true) {
    FilterResult run;
    ScreenPointerChannel channel(true, [&run](const ScreenPointerUpdate& u) { run.updates.push_back(u); });
    ScreenPointerSession session(RequestID{}, 1, {{"Save", ScreenRect{0.1, 0.1, 0.1, 0.02}}}, {}, ScreenSize{100, 100});
    // Shared by all calls, so numbers continue even when one input yields several events or none.
    std::int64_t sequence = 0;
    for (const Event& e : input)
        for (Event& out : P::filtered(e, session, sequence, withChannel ? &channel : nullptr))
            run.events.push_back(std::move(out));
    return run;
}

// The 99 is a dummy that must not survive renumbering.
Event delta(std::string text) { return Event{Event::Delta{std::move(text), 99}}; }

TEST(OpenAIPointerPathTest, FilteredRenumbersAndPublishes) {
    const Event started{Event::Started{"r", 7}};
    const Event completed{Event::Completed{std::nullopt, 99}};
    // The second tag is split, so "Press " goes out at once and "[[cli" is held until the next
    // delta completes it. The unfinished "[[ty" never becomes a tag and is released as plain text
    // just before the completion, which moves that to number 5.
    const FilterResult run = filterReply({started, delta("[[click:Save]]"), delta("Press [[cli"), delta("ck:Save]] now "),
                                 delta("[[ty"), completed});
    const std::vector<Event> expected = {
        Event{Event::Started{"r", 0}},    Event{Event::Delta{"Save", 1}},  Event{Event::Delta{"Press ", 2}},
        Event{Event::Delta{"Save now ", 3}}, Event{Event::Delta{"[[ty", 4}}, Event{Event::Completed{std::nullopt, 5}},
    };
    EXPECT_EQ(run.events, expected);
    ASSERT_EQ(run.updates.size(), 3u); // two tags, then the final update
    EXPECT_EQ(run.updates[0].targets.size(), 1u);
    EXPECT_FALSE(run.updates[1].finished);
    // Targets accumulate, and pointing at Save twice gives two entries.
    EXPECT_EQ(run.updates[1].targets.size(), 2u);
    EXPECT_TRUE(run.updates[2].finished);

    // Completion publishes a final update even when the reply had no tags.
    const FilterResult plain = filterReply({delta("no tags"), completed});
    ASSERT_EQ(plain.updates.size(), 1u);
    EXPECT_TRUE(plain.updates[0].finished);

    // On failure the held "[[click:Sa" is dropped rather than released, and no final update is
    // published.
    const FilterResult failed = filterReply({delta("Go [[click:Sa"), Event{Event::Failed{AssistantFailureCode::invalidResponse, 9}}});
    EXPECT_TRUE(failed.updates.empty());
    EXPECT_EQ(failed.events, (std::vector<Event>{Event{Event::Delta{"Go ", 0}},
                                                 Event{Event::Failed{AssistantFailureCode::invalidResponse, 1}}}));

    // Without a channel nothing is published, yet tags are still replaced by their label.
    const FilterResult noChannel = filterReply({delta("[[click:Save]]"), completed}, false);
    EXPECT_EQ(noChannel.events,
              (std::vector<Event>{Event{Event::Delta{"Save", 0}}, Event{Event::Completed{std::nullopt, 1}}}));
}

} // namespace
} // namespace nimbra::openaipointerpathtest
