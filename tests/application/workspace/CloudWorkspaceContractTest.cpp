/*
 * Fixes the outward contract of the cloud workspace layer: the sentence behind each error code,
 * the raw names of collections, scope equality, and which JSON bytes the codec takes or refuses.
 * Two helpers carry most of the codec checks: one builds an object of a chosen byte length, the
 * other runs a call and turns a CloudWorkspaceError into its code for comparison. A small record
 * type travels through encode and decode, so key order and failure mapping are seen from a
 * caller's side. The tests share no mutable state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "application/workspace/CloudWorkspace.hpp"
#include "application/workspace/CloudWorkspaceCodec.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"

namespace nimbra::cloudworkspacecontracttest {
namespace {

using Code = CloudWorkspaceError::Code;

// A JSON object of exactly `size` bytes: {"k":"xxx…"}.
std::string objectOfSize(std::size_t size) {
    // The frame is 8 bytes, so a size of 16,384 gives 16,376 filler characters. The size must be
    // at least 8, because the subtraction is unsigned and would wrap to a huge length below that.
    const std::string frame = R"({"k":""})";
    return R"({"k":")" + std::string(size - frame.size(), 'x') + R"("})";
}

// Gives an empty optional when the call returns normally, so comparing the result with an expected
// code also fails if nothing was thrown. An exception of another type is not caught here and
// reaches the test framework, which reports it as a failure.
template <class F>
std::optional<Code> codeThrownBy(F&& f) {
    try {
        f();
    } catch (const CloudWorkspaceError& error) {
        return error.code();
    }
    return std::nullopt;
}

// ---- Error texts -------------------------------------------------------------

TEST(CloudWorkspaceErrorTest, EveryCaseHasItsExactSentence) {
    struct Row {
        Code code;
        const char* text;
    };
    // The order matters as well as the text: row i is compared with entry i of the code list, so a
    // new code goes in at the same position in both.
    const Row rows[] = {
        {Code::signedOut, "Sign in to access your sessions."},
        {Code::accountChanged, "The account changed. This operation was stopped."},
        {Code::conflict, "This item\u2019s cloud version changed. Reload it before saving again. Your unsaved changes "
                         "are preserved."},
        {Code::missing, "This item is no longer available."},
        {Code::busy, "This session is still active on another device."},
        {Code::invalid, "The cloud data could not be validated."},
        {Code::unavailable, "Cloud storage could not be reached. Check your connection and try again."},
        {Code::limit, "Cloud storage capacity or this item\u2019s size limit was reached. Existing sessions remain "
                      "available; delete unneeded data or contact support."},
        {Code::outcomeUnknown, "The cloud save could not be confirmed. Keep your draft and retry."},
        {Code::parentChanged, "This item\u2019s cloud version changed. Reload it before saving again. Your unsaved "
                              "changes are preserved."},
        {Code::temporarilyLimited, "Cloud sync is temporarily busy. Please try again shortly."},
    };
    // Has to be fatal, since the loop uses one counter for both arrays and would read past the end
    // of a shorter code list.
    ASSERT_EQ(std::size(rows), std::size(allCloudWorkspaceErrorCodes));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(caseName(rows[i].code));
        EXPECT_EQ(allCloudWorkspaceErrorCodes[i], rows[i].code) << "declaration order";
        const CloudWorkspaceError error(rows[i].code);
        EXPECT_EQ(error.description(), rows[i].text);
        EXPECT_STREQ(error.what(), rows[i].text);
    }
}

TEST(CloudWorkspaceErrorTest, ConflictAndParentChangedShareOneTextButStayDistinctCases) {
    const CloudWorkspaceError conflict(Code::conflict);
    const CloudWorkspaceError parentChanged(Code::parentChanged);
    EXPECT_EQ(conflict.description(), parentChanged.description());
    EXPECT_NE(conflict, parentChanged);
    // The apostrophe is the typographic one, never the ASCII one.
    EXPECT_NE(conflict.description().find("\u2019"), std::string::npos);
    EXPECT_EQ(conflict.description().find('\''), std::string::npos);
    EXPECT_EQ(CloudWorkspaceError(Code::limit).description().find('\''), std::string::npos);
}

TEST(CloudWorkspaceErrorTest, ComparesAndHashesByCase) {
    // Each code goes in twice from separately built objects. The second insert must find the
    // first, which needs equal hashes for equal errors; with 11 codes the set ends at 11.
    // Comparing by sentence would give 10, because conflict and parentChanged share theirs.
    std::unordered_set<CloudWorkspaceError> set;
    for (Code code : allCloudWorkspaceErrorCodes) {
        EXPECT_EQ(CloudWorkspaceError(code), CloudWorkspaceError(code));
        set.insert(CloudWorkspaceError(code));
        set.insert(CloudWorkspaceError(code));
    }
    EXPECT_EQ(set.size(), std::size(allCloudWorkspaceErrorCodes));
}

// ---- Collections and scopes ----------------------------------------------------

TEST(CloudWorkspaceCollectionTest, RawTextsRoundTripAndNothingElseParses) {
    const std::pair<CloudWorkspaceCollection, const char*> rows[] = {
        {CloudWorkspaceCollection::sessions, "sessions"},
        {CloudWorkspaceCollection::requests, "requests"},
        {CloudWorkspaceCollection::modes, "modes"},
        {CloudWorkspaceCollection::preferences, "preferences"},
    };
    for (const auto& [collection, raw] : rows) {
        EXPECT_EQ(rawValue(collection), raw);
        EXPECT_EQ(cloudWorkspaceCollectionFromRaw(raw), collection);
    }
    // Matching is exact: no case folding, trimming or singular form. An unknown name gives an
    // empty optional instead of an exception.
    for (const char* refused : {"Sessions", "SESSIONS", "session", " sessions", "sessions ", "", "mode"}) {
        EXPECT_EQ(cloudWorkspaceCollectionFromRaw(refused), std::nullopt) << refused;
    }
}

TEST(CloudWorkspaceScopeTest, EqualOnlyWhenEveryFieldIs) {
    const CloudWorkspaceScope scope{"subject-a", UUID::random(), UUID::random()};
    EXPECT_EQ(scope, scope);
    // Each copy differs from the original in one field, so an equality that skipped that field
    // would be caught by its own check.
    CloudWorkspaceScope otherWriter = scope;
    otherWriter.writerID = UUID::random();
    CloudWorkspaceScope otherEpoch = scope;
    otherEpoch.epoch = UUID::random();
    CloudWorkspaceScope otherSubject = scope;
    otherSubject.subject = "subject-b";
    EXPECT_NE(scope, otherWriter);
    EXPECT_NE(scope, otherEpoch);
    EXPECT_NE(scope, otherSubject);
}

// ---- validateObject ----------------------------------------------------------------

TEST(CloudWorkspaceCodecTest, ValidateObjectAcceptsObjectsUpToTheLimitInclusive) {
    using CloudWorkspaceCodec::maximumDocumentBytes;
    using CloudWorkspaceCodec::maximumSummaryBytes;
    // Pins the limits as numbers (4 × 1024 × 1024 and 16 × 1024 bytes), because the checks below
    // use the constants and would follow an accidental change of them.
    EXPECT_EQ(maximumDocumentBytes, 4'194'304u);
    EXPECT_EQ(maximumSummaryBytes, 16'384u);

    const std::string atDocumentLimit = objectOfSize(maximumDocumentBytes);
    ASSERT_EQ(atDocumentLimit.size(), maximumDocumentBytes);
    EXPECT_NO_THROW(CloudWorkspaceCodec::validateObject(atDocumentLimit, maximumDocumentBytes));
    EXPECT_EQ(codeThrownBy([&] { CloudWorkspaceCodec::validateObject(objectOfSize(maximumDocumentBytes + 1),
                                                                      maximumDocumentBytes); }),
              Code::invalid);

    EXPECT_NO_THROW(CloudWorkspaceCodec::validateObject(objectOfSize(maximumSummaryBytes), maximumSummaryBytes));
    EXPECT_EQ(codeThrownBy([&] {
                  CloudWorkspaceCodec::validateObject(objectOfSize(maximumSummaryBytes + 1), maximumSummaryBytes);
              }),
              Code::invalid);
}

TEST(CloudWorkspaceCodecTest, ValidateObjectRefusesEverythingButAJSONObject) {
    const struct {
        const char* name;
        std::string bytes;
    } rows[] = {
        {"empty", ""},
        {"array", "[1,2]"},
        {"empty array", "[]"},
        {"bare string", "\"text\""},
        {"bare number", "42"},
        {"null", "null"},
        {"true", "true"},
        {"not UTF-8", std::string("{\"k\":\"\xff\xfe\"}")},
        {"truncated UTF-8", std::string("{\"k\":\"\xc3\"}")},
        {"not JSON", "{k:1}"},
        {"trailing data", "{} {}"},
        {"trailing comma", "{\"a\":1,}"},
        {"unterminated", "{\"a\":"},
    };
    // The limit of 1000 is well above the length of each row, so the refusal comes from the
    // content and not from the size. Text after a complete object, as in the trailing data row,
    // counts as an error too.
    for (const auto& row : rows) {
        EXPECT_EQ(codeThrownBy([&] { CloudWorkspaceCodec::validateObject(row.bytes, 1000); }), Code::invalid)
            << row.name;
    }
    EXPECT_NO_THROW(CloudWorkspaceCodec::validateObject("{}", 2));
    EXPECT_NO_THROW(CloudWorkspaceCodec::validateObject("{\"nested\":[1,{\"a\":null}]}", 1000));
}

// ---- encode / decode ----------------------------------------------------------------

struct SampleRecord {
    std::string path;
    std::int64_t count = 0;

    // The keys are added in reverse alphabetical order, which lets the encode test tell sorted
    // output from insertion order.
    json::Value toJSON() const {
        json::Object o;
        o.add("path", path);
        o.add("count", count);
        return json::Value(std::move(o));
    }
    static SampleRecord fromJSON(const json::Value& value) {
        // Both fields are read as required, so a missing key or a value of the wrong type has to
        // surface as a failure that decode then turns into invalid.
        json::ObjectReader r(value);
        return SampleRecord{json::getString(r.required("path")), json::getInt64(r.required("count"))};
    }
    bool operator==(const SampleRecord&) const = default;
};

TEST(CloudWorkspaceCodecTest, EncodeSortsKeysAndLeavesSlashesUnescaped) {
    const SampleRecord record{"notes/2026/a.md", 3};
    const std::string bytes = CloudWorkspaceCodec::encode(record);
    EXPECT_EQ(bytes, R"({"count":3,"path":"notes/2026/a.md"})");
    EXPECT_EQ(CloudWorkspaceCodec::decode<SampleRecord>(bytes), record);
}

TEST(CloudWorkspaceCodecTest, EncodeRefusesNonObjectsAndOversizedObjects) {
    EXPECT_EQ(codeThrownBy([] { CloudWorkspaceCodec::encode(json::Value(json::Array{json::Value(1)})); }),
              Code::invalid);
    EXPECT_EQ(codeThrownBy([] { CloudWorkspaceCodec::encode(json::Value("text")); }), Code::invalid);

    json::Object large;
    // The value alone fills the limit, and the 8 bytes of braces, key, quotes and colon push the
    // whole text over it.
    large.add("k", std::string(CloudWorkspaceCodec::maximumDocumentBytes, 'x'));
    EXPECT_EQ(codeThrownBy([&] { CloudWorkspaceCodec::encode(json::Value(large)); }), Code::invalid);

    // Exactly at the limit still encodes.
    json::Object atLimit;
    // Leaving room for those 8 bytes, 4,194,296 + 8 lands on 4,194,304 exactly.
    atLimit.add("k", std::string(CloudWorkspaceCodec::maximumDocumentBytes - 8, 'x'));
    EXPECT_EQ(CloudWorkspaceCodec::encode(json::Value(atLimit)).size(), CloudWorkspaceCodec::maximumDocumentBytes);
}

// Whatever encode returns must read back: an object nested deeper than the
// reader accepts is refused by encode itself, not later by decode or put.
TEST(CloudWorkspaceCodecTest, EncodeOnlyReturnsBytesThatPassTheObjectTest) {
    // Builds objects from the inside out. The innermost empty object already counts as depth 1, so
    // the loop wraps it depth - 1 times: a depth of 3 gives {"k":{"k":{}}}.
    const auto nested = [](std::size_t depth) {
        json::Value value = json::Object{};
        for (std::size_t level = 1; level < depth; ++level) {
            json::Object outer;
            outer.add("k", std::move(value));
            value = json::Value(std::move(outer));
        }
        return value;
    };
    const std::string deepest = CloudWorkspaceCodec::encode(nested(json::maximumDepth));
    EXPECT_NO_THROW(CloudWorkspaceCodec::validateObject(deepest, CloudWorkspaceCodec::maximumDocumentBytes));
    EXPECT_EQ(codeThrownBy([&] { CloudWorkspaceCodec::encode(nested(json::maximumDepth + 1)); }), Code::invalid);
}

TEST(CloudWorkspaceCodecTest, EncoderFailurePassesThroughUnchanged) {
    json::Object o;
    // JSON has no notation for NaN, so the writer fails. That JsonError leaves encode as it is,
    // unlike the shape, size and depth failures, which arrive as CloudWorkspaceError; a caller has
    // to expect both types.
    o.add("value", std::numeric_limits<double>::quiet_NaN());
    EXPECT_THROW(CloudWorkspaceCodec::encode(json::Value(std::move(o))), json::JsonError);
}

TEST(CloudWorkspaceCodecTest, EveryDecodingFailureBecomesInvalid) {
    const struct {
        const char* name;
        std::string bytes;
    } rows[] = {
        {"missing required key", R"({"path":"a"})"},
        {"wrong type", R"({"path":"a","count":"3"})"},
        {"fraction for integer", R"({"path":"a","count":1.5})"},
        {"array", R"([{"path":"a","count":1}])"},
        {"empty", ""},
        {"duplicate key", R"({"path":"a","path":"b","count":1})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(codeThrownBy([&] { (void)CloudWorkspaceCodec::decode<SampleRecord>(row.bytes); }), Code::invalid)
            << row.name;
    }
}

TEST(CloudWorkspaceCodecTest, DecodeUsesTheDocumentLimitEvenForSummaries) {
    // A summary-sized limit does not apply to decode: a 20 KB object reads.
    json::Object o;
    o.add("path", std::string(20'000, 'p'));
    o.add("count", 1);
    const std::string bytes = json::write(json::Value(std::move(o)));
    ASSERT_GT(bytes.size(), CloudWorkspaceCodec::maximumSummaryBytes);
    // 20,000 characters exceed the 16,384 bytes of a summary but not the document limit, so a
    // caller that needs the smaller bound has to call validateObject with it.
    EXPECT_EQ(CloudWorkspaceCodec::decode<SampleRecord>(bytes).path.size(), 20'000u);

    json::Object tooLarge;
    tooLarge.add("path", std::string(CloudWorkspaceCodec::maximumDocumentBytes, 'p'));
    tooLarge.add("count", 1);
    // Written with json::write because encode would refuse this size itself, and then decode's own
    // check would not be reached.
    const std::string oversized = json::write(json::Value(std::move(tooLarge)));
    EXPECT_EQ(codeThrownBy([&] { (void)CloudWorkspaceCodec::decode<SampleRecord>(oversized); }), Code::invalid);
}

} // namespace
} // namespace nimbra::cloudworkspacecontracttest
