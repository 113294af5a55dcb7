/*
 * Checks the path a screen picture takes: choosing a display, fitting its size, bounding its
 * label, then encoding it to JPEG and validating it again before use. Most tests walk a table of
 * rows, each holding an input and either the expected value or the expected failure code. The
 * codec tests build on one another's steps: a bitmap is encoded, wrapped with its metadata,
 * validated against an owner and a time, and the validated result is asked again about later
 * copies. Times are offsets from the shared `capturedAt`, so no test depends on the clock.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include "ScreenTestSupport.hpp"
#include "adapters/screen/ScreenCapturePolicy.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
#include "application/context/ScreenContextFailure.hpp"

namespace nimbra::screenimagecodectest {
namespace {

using namespace screentest;
using Code = ScreenContextFailure::Code;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Gives an empty optional when the call succeeds, so a row with an empty failure can be compared
// directly and one table can hold passing and failing cases.
template <class F>
std::optional<Code> failureOf(F&& call) {
    return failureCode<ScreenContextFailure>(std::forward<F>(call));
}

TEST(ScreenCapturePolicyTest, FittedSizeKeepsBothBoundsAndRefusesWhatCannotBeFitted) {
    struct Row {
        double width, height;
        std::optional<ScreenImageSize> fitted;
        std::optional<Code> failure;
    };
    // Two limits apply, a longest side of 1920 and an area of 1920 × 1080 = 2,073,600 pixels. For
    // 2560 × 1600 the side limit alone would give 1920 × 1200, which is too large an area; scaling
    // by the root of 2,073,600 / 4,096,000, about 0.7115, gives 1821.5 × 1138.4, floored to 1821 ×
    // 1138. Smaller sources are not enlarged: 1000 × 500 stays as it is.
    const Row rows[] = {
        {3840, 2160, ScreenImageSize{1920, 1080}, {}},
        {2560, 1600, ScreenImageSize{1821, 1138}, {}}, // the area bound is the tighter one
        {1000, 500, ScreenImageSize{1000, 500}, {}},
        {5000, 10, ScreenImageSize{1920, 3}, {}},
        {1920, 1080, ScreenImageSize{1920, 1080}, {}},
        {1e6, 0.5, ScreenImageSize{1920, 1}, {}}, // a side floored below 1 becomes 1
        {0, 100, {}, Code::invalidImage},
        {100, -1, {}, Code::invalidImage},
        {inf, 100, {}, Code::invalidImage},
        {100, nan, {}, Code::invalidImage},
        {1e200, 1e200, {}, Code::invalidImage}, // the area overflows
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + " x " + std::to_string(row.height));
        if (row.fitted) {
            EXPECT_EQ(ScreenCapturePolicy::fittedSize(row.width, row.height), *row.fitted);
        } else {
            EXPECT_EQ(failureOf([&] { ScreenCapturePolicy::fittedSize(row.width, row.height); }), row.failure);
        }
    }
}

TEST(ScreenCapturePolicyTest, CurrentDisplayIsTheLowestNumberUnderThePointerElseTheMainDisplay) {
    const ScreenDisplaySelection left{1, {0, 0, 1920, 1080}};
    const ScreenDisplaySelection right{2, {1920, 0, 1280, 1024}};
    const ScreenDisplaySelection five{5, {0, 0, 800, 600}};
    const ScreenDisplaySelection three{3, {0, 0, 800, 600}};
    const ScreenDisplaySelection unnumbered{0, {0, 0, 4000, 4000}};
    const ScreenDisplaySelection empty{4, {0, 0, 0, 600}};
    struct Row {
        const char* name;
        ScreenPoint pointer;
        std::vector<ScreenDisplaySelection> displays;
        std::uint32_t main;
        std::optional<std::uint32_t> chosen;
    };
    // Frames are half open: x = 1920 lies outside the left display (0 to 1920) and inside the
    // right one, while x = 3200 = 1920 + 1280 is outside both. The order of the list does not
    // matter, as 3 wins although 5 comes first. The main display is returned even when it is not
    // in the list, and a main number of 0 means there is none, which is a failure.
    const Row rows[] = {
        {"overlapping frames: lowest number", {10, 10}, {five, three}, 9, 3},
        {"shared edge belongs to the right display", {1920, 500}, {left, right}, 1, 2},
        {"just left of the edge", {1919.5, 500}, {left, right}, 2, 1},
        {"maximum edge is outside", {3200, 500}, {left, right}, 7, 7},
        {"off every display: main", {-5, -5}, {left, right}, 2, 2},
        {"not finite: main", {nan, 3}, {left, right}, 1, 1},
        {"display 0 and empty frames never chosen", {10, 10}, {unnumbered, empty}, 6, 6},
        {"no display and no main", {-5, -5}, {left, right}, 0, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.chosen) {
            EXPECT_EQ(ScreenCapturePolicy::currentDisplayID(row.pointer, row.displays, row.main), *row.chosen);
        } else {
            EXPECT_EQ(failureOf([&] { ScreenCapturePolicy::currentDisplayID(row.pointer, row.displays, row.main); }),
                      Code::sourceUnavailable);
        }
    }
}

TEST(ScreenCapturePolicyTest, BoundedLabelKeepsWholeCharactersWithin512Bytes) {
    std::string threeByte;
    for (int i = 0; i < 200; ++i) threeByte += "\u20ac"; // euro sign, three bytes
    std::string cluster = std::string(510, 'a') + "e\u0301"; // the accent would pass 512 bytes
    struct Row {
        std::string label;
        std::string expected;
    };
    // 512 / 3 leaves room for 170 whole euro signs, 510 bytes, with two bytes unused. In the
    // cluster, 510 + 1 + 2 makes 513 bytes; the bare "e" would fit at 511, but it is dropped
    // together with its accent. Blank labels get the fallback text, yet leading spaces before real
    // text are kept.
    const Row rows[] = {
        {std::string(600, 'x'), std::string(512, 'x')},
        {threeByte, threeByte.substr(0, 170 * 3)},
        {cluster, std::string(510, 'a')},
        {"", "Selected screen source"},
        {" \n\t ", "Selected screen source"},
        {"  a", "  a"},
    };
    for (const Row& row : rows) EXPECT_EQ(ScreenCapturePolicy::boundedLabel(row.label), row.expected);
}

TEST(ScreenImageCodecTest, EncodingFitsRedrawsAndRoundTripsCloseToTheSource) {
    const ScreenBitmap source = desktopBitmap(3840, 2160);
    EncodedScreenImage encoded = ScreenImageCodec::encode(source);
    EXPECT_EQ(encoded.size, (ScreenImageSize{1920, 1080}));
    ASSERT_LE(encoded.data.size(), 1'048'576u);

    const ScreenContextImage image = imageOf(encoded.data, 1920, 1080);
    const ValidatedScreenImage valid = ScreenImageCodec::validated(image, meetingOwner, capturedAt.addingSeconds(1));
    EXPECT_EQ(valid.image(), image);
    const std::optional<ScreenBitmap> halved = fittedBitmap(source, 1920, 1080);
    ASSERT_TRUE(halved);
    // A missing ratio counts as 0 and so fails the 30 dB bound instead of passing unnoticed.
    EXPECT_GE(peakSignalToNoise(valid.bitmap(), *halved).value_or(0), 30.0);
    // Red stays red: the byte order survives scaling and coding.
    const std::uint32_t corner = valid.bitmap().rgbAt(1900, 10);
    // The packed value has red in the top byte and green in the next, so swapped red and blue
    // channels would show up here as a low red.
    EXPECT_GT(corner >> 16, 200u);
    EXPECT_LT((corner >> 8) & 0xff, 40u);
}

TEST(ScreenImageCodecTest, NoiseTooLargeAtEveryQualityFailsAfterExactlyFourEncodings) {
    std::vector<int> tried;
    const ScreenBitmap noise = noiseBitmap(1920, 1080);
    // Noise hardly compresses, so each quality step overshoots the byte limit. The callback
    // records the quality of each attempt, which checks both the order and that nothing is tried
    // after 35.
    EXPECT_EQ(failureOf([&] { ScreenImageCodec::encode(noise, {}, [&](int q) { tried.push_back(q); }); }),
              Code::limitExceeded);
    EXPECT_EQ(tried, (std::vector<int>{82, 65, 50, 35}));
}

TEST(ScreenImageCodecTest, EncodingStopsAtACancelledToken) {
    CancellationToken token;
    token.cancel();
    int attempts = 0;
    EXPECT_THROW(ScreenImageCodec::encode(desktopBitmap(64, 64), token, [&](int) { ++attempts; }), CancellationError);
    // The token is looked at before the first attempt, so the callback never runs.
    EXPECT_EQ(attempts, 0);
}

TEST(ScreenImageCodecTest, MetadataValidationOrdersOwnerLimitsAndAge) {
    const ScreenContextImage image = encodedImage(desktopBitmap(320, 200));
    struct Row {
        const char* name;
        double age;
        AssistantOwner owner;
        std::optional<Code> failure;
    };
    // Ages from -5 to 300 seconds are accepted, both ends included. The last row breaks two rules
    // at once, and its code shows that the owner is checked before the age.
    const Row rows[] = {
        {"300 s old passes", 300, meetingOwner, {}},
        {"301 s old expires", 301, meetingOwner, Code::expired},
        {"5 s ahead passes", -5, meetingOwner, {}},
        {"6 s ahead expires", -6, meetingOwner, Code::expired},
        {"another owner even when old", 400, conversationOwner, Code::invalidImage},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(failureOf([&] { ScreenImageCodec::validated(image, row.owner, capturedAt.addingSeconds(row.age)); }),
                  row.failure);
    }
    // Comparisons with NaN are false, so a plain "older than 300" test would let this date
    // through; it has to count as expired.
    EXPECT_EQ(failureOf([&] { ScreenImageCodec::validateMetadata(image, meetingOwner, Date{nan}); }), Code::expired);
}

std::vector<std::uint8_t> pngBytes() {
    PIX* pix = pixCreate(16, 16, 32);
    l_uint8* data = nullptr;
    size_t size = 0;
    pixWriteMem(&data, &size, pix, IFF_PNG);
    pixDestroy(&pix);
    // The bytes are copied before `lept_free`, because the buffer was allocated by Leptonica and
    // must be released by it.
    std::vector<std::uint8_t> bytes(data, data + size);
    lept_free(data);
    return bytes;
}

// Sets the frame size in the first SOF0/SOF2 segment.
std::vector<std::uint8_t> withStatedSize(std::vector<std::uint8_t> jpeg, int width, int height) {
    // The search starts after the two-byte start marker. From the 0xFF of the segment, two bytes
    // of marker, two of length and one of precision come before the height at +5 and the width at
    // +7, both high byte first: 60000 is written as 0xEA, 0x60. The loop bound keeps these writes
    // inside the vector.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            return jpeg;
        }
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

TEST(ScreenImageCodecTest, HostileImagesAreRefusedAsInvalid) {
    const std::vector<std::uint8_t> jpeg = ScreenImageCodec::encode(desktopBitmap(640, 480)).data;
    // Drops the two-byte end marker and nothing else.
    std::vector<std::uint8_t> noEnd(jpeg.begin(), jpeg.end() - 2);
    // Keeps 60 % of the bytes and puts an end marker back, so a look at the last two bytes finds
    // nothing wrong and only decoding can notice the missing rows.
    std::vector<std::uint8_t> cutScan(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 6 / 10));
    cutScan.push_back(0xFF);
    cutScan.push_back(0xD9);
    std::vector<std::uint8_t> oversized = jpeg;
    // Pads with zeros before the end marker up to one byte over the limit of 1,048,576. The
    // subtraction is unsigned and relies on the encoded picture being smaller than that total.
    oversized.insert(oversized.end() - 2, 1'048'577 - jpeg.size(), 0);

    ScreenContextImage upperDigest = imageOf(jpeg, 640, 480);
    for (char& c : upperDigest.metadata.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ScreenContextImage wrongDigest = imageOf(jpeg, 640, 480);
    // Picks a digit that differs from the present one, so the digest is wrong whatever it held
    // before.
    wrongDigest.metadata.sha256[10] = wrongDigest.metadata.sha256[10] == 'a' ? 'b' : 'a';
    ScreenContextImage longerBytes = imageOf(jpeg, 640, 480);
    // Added after the metadata was made, so the count and digest still describe the shorter data.
    longerBytes.jpegData.push_back(0);

    struct Row {
        const char* name;
        ScreenContextImage image;
    };
    // Apart from the rows about metadata, `imageOf` is given the altered bytes themselves, so the
    // refusal must come from the content and not from a stale digest. The two false headers come
    // with metadata inside the size limits, which leaves the header's own claim to be caught.
    const Row rows[] = {
        {"3 bytes", imageOf({0xFF, 0xD8, 0xD9}, 640, 480)},
        {"no end of image", imageOf(noEnd, 640, 480)},
        {"PNG with a correct digest", imageOf(pngBytes(), 16, 16)},
        {"stated width one short", imageOf(jpeg, 639, 480)},
        {"upper-case digest", upperDigest},
        {"one digit of the digest", wrongDigest},
        {"a byte more than the count", longerBytes},
        {"1,048,577 bytes", imageOf(oversized, 640, 480)},
        {"header claiming 60000 x 60000", imageOf(withStatedSize(jpeg, 60000, 60000), 1920, 1080)},
        {"header claiming 1921 x 1", imageOf(withStatedSize(jpeg, 1921, 1), 1920, 1)},
        {"cut scan", imageOf(cutScan, 640, 480)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(failureOf([&] { ScreenImageCodec::validated(row.image, meetingOwner, capturedAt); }),
                  Code::invalidImage);
    }
    // Called directly, the decoder reports refusal through its result and does not throw. The
    // untouched picture decodes, which shows that the alterations cause the refusals.
    EXPECT_FALSE(ScreenImageCodec::decodeBounded(withStatedSize(jpeg, 60000, 60000)));
    EXPECT_FALSE(ScreenImageCodec::decodeBounded(cutScan));
    EXPECT_TRUE(ScreenImageCodec::decodeBounded(jpeg));
}

TEST(ScreenImageCodecTest, RevalidationAcceptsOnlyTheValidatedImage) {
    const ScreenContextImage image = encodedImage(desktopBitmap(320, 200));
    const ValidatedScreenImage valid = ScreenImageCodec::validated(image, meetingOwner, capturedAt);
    // The age is measured again on each call: the image validated at 0 s still passes at 10 s and
    // has expired at 301 s.
    EXPECT_NO_THROW(valid.validate(image, meetingOwner, capturedAt.addingSeconds(10)));
    EXPECT_EQ(failureOf([&] { valid.validate(image, meetingOwner, capturedAt.addingSeconds(301)); }), Code::expired);
    EXPECT_EQ(failureOf([&] { valid.validate(image, conversationOwner, capturedAt); }), Code::invalidImage);
    ScreenContextImage other = image;
    // Same bytes under another id: equal content is not enough to count as the validated image.
    other.metadata.id = idNumber(0x999);
    EXPECT_EQ(failureOf([&] { valid.validate(other, meetingOwner, capturedAt); }), Code::invalidImage);
    other = image;
    // Starting again from the original, one flipped bit leaves the length and all metadata equal,
    // so only a check of the bytes can tell the two apart.
    other.jpegData[100] ^= 1;
    EXPECT_EQ(failureOf([&] { valid.validate(other, meetingOwner, capturedAt); }), Code::invalidImage);
}

} // namespace
} // namespace nimbra::screenimagecodectest
