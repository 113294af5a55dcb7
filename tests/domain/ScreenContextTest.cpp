/*
 * Pins down how screen-capture metadata is written to JSON, read back and checked against limits,
 * for both the older stored shape and the current one. Small builders supply one well-formed value
 * of each shape, with matching literal JSON beside them. The reading tests edit one spot of that
 * JSON, parse and decode it, and compare the error raised; the limit tests change a built value in
 * memory instead. Decoding and limits are separate gates: a source id of 0 decodes without error
 * but is refused by the limits.
 */
#include "domain/ScreenContext.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace nimbra {
namespace {

using json::JsonError;

// Expected wordings, compared in full. The first two also serve as a negative check, since rows
// without a sentence of their own must produce neither of them.
constexpr std::string_view strictSentence = "Unsupported or mixed assistant ownership fields.";
constexpr std::string_view versionSentence = "Unsupported image metadata version.";
constexpr std::string_view writeSentence = "Unsupported image metadata ownership/version.";

// The parse results are dereferenced unchecked during static initialisation, so these literals
// must stay well-formed.
const UUID imageID = *UUID::parse("00000000-0000-4000-8000-0000000000A1");
// The session and the conversation share the same UUID text on purpose: an owner comparison that
// looked at the id alone would then treat them as equal and fail the tests below.
const SessionID session{*UUID::parse("6F1C2E1A-5B3D-4C2E-9A7B-0D1E2F3A4B5C")};
const ConversationID conversation{*UUID::parse("6F1C2E1A-5B3D-4C2E-9A7B-0D1E2F3A4B5C")};
// 64 lower-case hex digits. The limit rows rely on positions in it: index 10 is a letter, so
// upper-casing it changes only its case.
const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

ScreenContextSource display() { return {ScreenContextSourceKind::display, 1, "Built-in Display"}; }

// The leading 2 is the schema version. The owner is a parameter so that one builder covers both
// meetings and conversations.
ScreenContextImageMetadata current(AssistantOwner owner = AssistantOwner::meeting(session)) {
    return {2, imageID, owner, Date{12.5}, display(), 1280, 720, 54'321, digest};
}

// This constructor takes a session in place of a version and an owner; the resulting value reports
// version 1 and a meeting owner.
ScreenContextImageMetadata legacy() { return {imageID, session, Date{12.5}, display(), 1280, 720, 54'321, digest}; }

// The expected texts have their keys in alphabetical order and no whitespace, because they are
// compared byte for byte with the writer's output. They are also built from one another at
// start-up, so digest and this string must stay defined above the two texts that use them.
const std::string sourceJSON = R"({"kind":"display","label":"Built-in Display","sourceID":1})";
const std::string currentJSON = R"({"byteCount":54321,"capturedAt":12.5,"id":"00000000-0000-4000-8000-0000000000A1",)"
                                R"("owner":{"id":"6F1C2E1A-5B3D-4C2E-9A7B-0D1E2F3A4B5C","kind":"meeting"},)"
                                R"("pixelHeight":720,"pixelWidth":1280,"schemaVersion":2,"sha256":")" +
                                digest + R"(","source":)" + sourceJSON + "}";
const std::string legacyJSON = R"({"byteCount":54321,"capturedAt":12.5,"id":"00000000-0000-4000-8000-0000000000A1",)"
                               R"("pixelHeight":720,"pixelWidth":1280,"sessionID":"6F1C2E1A-5B3D-4C2E-9A7B-0D1E2F3A4B5C",)"
                               R"("sha256":")" +
                               digest + R"(","source":)" + sourceJSON + "}";

// Parsing and decoding run in one call, so a rejection from either stage, such as a duplicate key,
// reaches the caller in the same way.
ScreenContextImageMetadata read(const std::string& text) { return ScreenContextImageMetadata::fromJSON(json::parse(text)); }

// The error `f` throws; fails the test when it throws nothing.
JsonError errorOf(const std::function<void()>& f) {
    try {
        // Only JsonError is caught; an exception of another type leaves this helper and fails the
        // test by itself.
        f();
    } catch (const JsonError& e) {
        return e;
    }
    // ADD_FAILURE does not stop the function, so a value must still be returned. Its syntax code
    // is one no caller expects, which makes the caller's code comparison fail too.
    ADD_FAILURE() << "no JsonError thrown";
    return JsonError(JsonError::Code::syntax, "none");
}

// `text` with `from` replaced by `to` once.
std::string edited(std::string text, std::string_view from, std::string_view to) {
    // Only the first match is replaced. If nothing matches, the failure names the missing fragment
    // and the text comes back unedited, so a row cannot pass on an edit that never happened.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(ScreenContextTest, BothShapesEncodeByteExactAndReadBackEqual) {
    EXPECT_EQ(json::write(current().toJSON()), currentJSON);
    EXPECT_EQ(read(currentJSON), current());
    EXPECT_EQ(json::write(legacy().toJSON()), legacyJSON);
    EXPECT_EQ(read(legacyJSON), legacy());
    // The older text has no version key and no owner key; both values are derived while reading,
    // the owner from sessionID.
    EXPECT_EQ(read(legacyJSON).schemaVersion, 1);
    EXPECT_EQ(read(legacyJSON).owner, AssistantOwner::meeting(session));

    // No literal text exists for this owner, so it is checked by a round trip.
    const ScreenContextImageMetadata ofConversation = current(AssistantOwner::conversation(conversation));
    EXPECT_EQ(read(json::write(ofConversation.toJSON())), ofConversation);
    EXPECT_EQ(ofConversation.conversationID(), conversation);
    EXPECT_EQ(ofConversation.sessionID(), std::nullopt);
    EXPECT_EQ(current().sessionID(), session);
    EXPECT_EQ(current().conversationID(), std::nullopt);
    // The two differ only in the owner's kind, as their ids are equal.
    EXPECT_NE(ofConversation, current());
}

TEST(ScreenContextTest, ReadingDispatchesOnTheVersionKeyAndChecksKeysStrictly) {
    struct Row {
        const char* name;
        std::string text;
        JsonError::Code code;
        std::string_view sentence; // empty: the coder's ordinary error
    };
    // The presence of schemaVersion selects the current shape, and its value is checked before the
    // key set: the older text with version 1 added also has the wrong keys, yet the version
    // sentence is expected. Without that key the older shape applies, so an added owner is a key
    // error. For the numbers, 1e19 lies above the signed 64-bit maximum of about 9.22e18, and
    // 4294967296 is 2^32, one more than 32 bits can hold.
    const Row rows[] = {
        {"version 1 written out", edited(currentJSON, R"("schemaVersion":2)", R"("schemaVersion":1)"),
         JsonError::Code::invalidValue, versionSentence},
        {"version 3", edited(currentJSON, R"("schemaVersion":2)", R"("schemaVersion":3)"), JsonError::Code::invalidValue,
         versionSentence},
        {"version 1 in the older shape", edited(legacyJSON, R"("byteCount")", R"("schemaVersion":1,"byteCount")"),
         JsonError::Code::invalidValue, versionSentence},
        {"current shape with sessionID",
         edited(currentJSON, R"("byteCount")", R"("sessionID":"6F1C2E1A-5B3D-4C2E-9A7B-0D1E2F3A4B5C","byteCount")"),
         JsonError::Code::unsupportedKeys, strictSentence},
        {"older shape with owner", edited(legacyJSON, R"("byteCount")",
                                          R"("owner":{"id":"6F1C2E1A-5B3D-4C2E-9A7B-0D1E2F3A4B5C","kind":"meeting"},"byteCount")"),
         JsonError::Code::unsupportedKeys, strictSentence},
        {"current shape without owner",
         edited(currentJSON, R"("owner":{"id":"6F1C2E1A-5B3D-4C2E-9A7B-0D1E2F3A4B5C","kind":"meeting"},)", ""),
         JsonError::Code::unsupportedKeys, strictSentence},
        {"current shape without digest", edited(currentJSON, R"(,"sha256":")" + digest + "\"", ""),
         JsonError::Code::unsupportedKeys, strictSentence},
        {"older shape with an unknown key", edited(legacyJSON, R"("byteCount")", R"("note":"x","byteCount")"),
         JsonError::Code::unsupportedKeys, strictSentence},
        {"version as text", edited(currentJSON, R"("schemaVersion":2)", R"("schemaVersion":"2")"),
         JsonError::Code::typeMismatch, ""},
        {"owner with a mixed key", edited(currentJSON, R"("kind":"meeting")", R"("kind":"meeting","sessionID":"x")"),
         JsonError::Code::unsupportedKeys, strictSentence},
        {"owner kind in another case", edited(currentJSON, R"("kind":"meeting")", R"("kind":"Meeting")"),
         JsonError::Code::invalidValue, ""},
        {"fractional width", edited(currentJSON, R"("pixelWidth":1280)", R"("pixelWidth":1280.5)"),
         JsonError::Code::invalidValue, ""},
        {"width beyond 64 bits", edited(currentJSON, R"("pixelWidth":1280)", R"("pixelWidth":1e19)"),
         JsonError::Code::numberOutOfRange, ""},
        {"unknown source kind", edited(currentJSON, R"("kind":"display")", R"("kind":"screen")"),
         JsonError::Code::invalidValue, ""},
        {"source id beyond 32 bits", edited(currentJSON, R"("sourceID":1)", R"("sourceID":4294967296)"),
         JsonError::Code::numberOutOfRange, ""},
        {"duplicate key", edited(legacyJSON, R"("byteCount":54321)", R"("byteCount":54321,"byteCount":1)"),
         JsonError::Code::duplicateKey, ""},
        {"date as text", edited(legacyJSON, R"("capturedAt":12.5)", R"("capturedAt":"2001-01-01")"),
         JsonError::Code::typeMismatch, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const JsonError e = errorOf([&] { read(row.text); });
        EXPECT_EQ(e.code(), row.code) << e.detail();
        if (!row.sentence.empty()) {
            EXPECT_EQ(e.description(), row.sentence);
        } else {
            // Ordinary errors are pinned by code only; their wording may change as long as it is
            // not one of the two special sentences.
            EXPECT_NE(e.description(), strictSentence);
            EXPECT_NE(e.description(), versionSentence);
        }
    }
}

TEST(ScreenContextTest, SourceIsLenientButRequiresItsThreeKeys) {
    // The dash in the label is outside ASCII, so the round trip also covers multi-byte text.
    const ScreenContextSource window{ScreenContextSourceKind::window, 42, "Notes \u2014 Draft"};
    EXPECT_EQ(window.id(), "window:42");
    EXPECT_EQ(display().id(), "display:1");
    EXPECT_EQ(ScreenContextSource::fromJSON(json::parse(json::write(window.toJSON()))), window);
    // Key order does not matter, the extra key is ignored, and a zero id and an empty label are
    // both read as they are.
    EXPECT_EQ(ScreenContextSource::fromJSON(json::parse(R"({"kind":"window","sourceID":0,"label":"","extra":1})")),
              (ScreenContextSource{ScreenContextSourceKind::window, 0, ""}));
    // The label is missing here, and the next case has a negative id; both must throw rather than
    // fall back to a default.
    EXPECT_THROW(ScreenContextSource::fromJSON(json::parse(R"({"kind":"window","sourceID":3})")), JsonError);
    EXPECT_THROW(ScreenContextSource::fromJSON(json::parse(R"({"kind":"window","sourceID":-3,"label":"x"})")), JsonError);
}

TEST(ScreenContextTest, WritingRefusesVersionsWithoutAStoredShape) {
    // Version 1 stores just a sessionID, so a conversation owner has nowhere to go; versions 0 and
    // 3 have no shape at all. All three must fail instead of losing data.
    const ScreenContextImageMetadata unsupported[] = {
        ScreenContextImageMetadata(1, imageID, AssistantOwner::conversation(conversation), Date{1.5}, display(), 10, 10,
                                   10, digest),
        ScreenContextImageMetadata(3, imageID, AssistantOwner::meeting(session), Date{1.5}, display(), 10, 10, 10, digest),
        ScreenContextImageMetadata(0, imageID, AssistantOwner::meeting(session), Date{1.5}, display(), 10, 10, 10, digest),
    };
    for (const auto& metadata : unsupported) {
        SCOPED_TRACE(metadata.schemaVersion);
        const JsonError e = errorOf([&] { (void)metadata.toJSON(); });
        EXPECT_EQ(e.code(), JsonError::Code::invalidValue);
        EXPECT_EQ(e.description(), writeSentence);
    }
    // Version and owner are valid here, so the infinite date is the sole cause, and it is toJSON
    // that must throw, before any text is written.
    ScreenContextImageMetadata infinite = current();
    infinite.capturedAt = Date{std::numeric_limits<double>::infinity()};
    EXPECT_EQ(errorOf([&] { (void)infinite.toJSON(); }).code(), JsonError::Code::nonFinite);
}

TEST(ScreenContextTest, LimitsAcceptOnlyUsableImages) {
    struct Row {
        const char* name;
        std::function<void(ScreenContextImageMetadata&)> change;
        bool accepted;
    };
    // Most limits are tested on both sides. 1920 x 1080 is 2,073,600 pixels and passes, 1920 x
    // 1081 is refused, and 1921 x 1 is refused despite its tiny area, so side length is bounded
    // too. The huge sides would overflow a signed 64-bit product. Label length counts bytes before
    // trimming: a space, 511 letters and a space make 513 and fail, though 511 would remain. The
    // byte count stops at 1,048,576, which is 1024 x 1024.
    const Row rows[] = {
        {"as captured", [](auto&) {}, true},
        {"older shape of a meeting", [](auto& m) { m = legacy(); }, true},
        {"older shape of a conversation", [](auto& m) { m.schemaVersion = 1; m.owner = AssistantOwner::conversation(conversation); }, false},
        {"version 3", [](auto& m) { m.schemaVersion = 3; }, false},
        {"capture time not a number", [](auto& m) { m.capturedAt = Date{std::numeric_limits<double>::quiet_NaN()}; }, false},
        {"capture time infinite", [](auto& m) { m.capturedAt = Date{-std::numeric_limits<double>::infinity()}; }, false},
        {"source id 0", [](auto& m) { m.source.sourceID = 0; }, false},
        {"label of spaces", [](auto& m) { m.source.label = "   "; }, false},
        {"label of line breaks", [](auto& m) { m.source.label = "\n\r\n"; }, false},
        {"label of 512 bytes", [](auto& m) { m.source.label = std::string(512, 'x'); }, true},
        {"label of 513 bytes, trimmed shorter", [](auto& m) { m.source.label = " " + std::string(511, 'x') + " "; }, false},
        {"1920 x 1080", [](auto& m) { m.pixelWidth = 1920; m.pixelHeight = 1080; }, true},
        {"1920 x 1081", [](auto& m) { m.pixelWidth = 1920; m.pixelHeight = 1081; }, false},
        {"1080 x 1920", [](auto& m) { m.pixelWidth = 1080; m.pixelHeight = 1920; }, true},
        {"width 1921", [](auto& m) { m.pixelWidth = 1921; m.pixelHeight = 1; }, false},
        {"width 0", [](auto& m) { m.pixelWidth = 0; }, false},
        {"negative height", [](auto& m) { m.pixelHeight = -720; }, false},
        {"huge sides", [](auto& m) { m.pixelWidth = std::numeric_limits<std::int64_t>::max(); m.pixelHeight = 2; }, false},
        {"byte count 0", [](auto& m) { m.byteCount = 0; }, false},
        {"byte count 1", [](auto& m) { m.byteCount = 1; }, true},
        {"byte count 1048576", [](auto& m) { m.byteCount = 1'048'576; }, true},
        {"byte count 1048577", [](auto& m) { m.byteCount = 1'048'577; }, false},
        {"digest with upper-case A", [](auto& m) { m.sha256[10] = 'A'; }, false},
        {"digest of 63 digits", [](auto& m) { m.sha256.pop_back(); }, false},
        {"digest of 65 digits", [](auto& m) { m.sha256 += "0"; }, false},
        {"digest with g", [](auto& m) { m.sha256[0] = 'g'; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh valid value for each row keeps changes from piling up, so a refusal comes from
        // that row's change alone.
        ScreenContextImageMetadata m = current();
        row.change(m);
        EXPECT_EQ(ScreenContextLimits::accepts(m), row.accepted);
    }
}

TEST(ScreenContextTest, ImageEqualityComparesMetadataAndBytes) {
    const ScreenContextImage a{current(), {0xFF, 0xD8, 0xFF}};
    ScreenContextImage b = a;
    EXPECT_EQ(a, b);
    // The length stays the same, so equality has to compare the bytes themselves; the copy below
    // keeps the bytes and changes the metadata instead.
    b.jpegData.back() = 0xD9;
    EXPECT_NE(a, b);
    ScreenContextImage c = a;
    c.metadata.pixelWidth = 1;
    EXPECT_NE(a, c);
}

} // namespace
} // namespace nimbra
