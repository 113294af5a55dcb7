/*
 * Pins the exact JSON that the CloudWorkspaceWire functions build for requests and the error case
 * they raise for each kind of bad token, status or reply. Request tests pass a builder's object
 * through encodeRequestBody and compare whole texts. Reply tests call readReply with raw status
 * and body, or hand an already parsed envelope straight to the reader of one action. Outcome turns
 * a thrown error into a value, which lets tables of good and bad input share one loop. The JSON
 * helpers and sampleWrite draw on the same constants, and that is why an acknowledgement can match
 * the write it answers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/workspace/CloudWorkspaceWireProtocol.hpp"
#include "foundation/Crypto.hpp"

namespace nimbra::cloudworkspacewireprotocoltest {
namespace {

namespace Wire = CloudWorkspaceWire;
using Code = CloudWorkspaceError::Code;
using Action = Wire::Action;

// What a call ended with: a CloudWorkspaceError's case, the throttle signal,
// or nothing thrown.
struct Outcome {
    // Stays empty after a throttle signal as well as after success, so a check on this field alone
    // cannot tell the two apart; succeeded() and describe() look at both fields.
    std::optional<Code> error;
    bool throttled = false;

    // Runs the call once and records how it ended. Just the two protocol exception types are
    // caught: anything else leaves this function and fails the running test, instead of being
    // counted as one of the expected outcomes.
    static Outcome of(const std::function<void()>& f) {
        Outcome outcome;
        try {
            f();
        } catch (const CloudWorkspaceError& e) {
            outcome.error = e.code();
        } catch (const Wire::ThrottledReadSignal&) {
            outcome.throttled = true;
        }
        return outcome;
    }
    bool succeeded() const { return !error && !throttled; }
};

// Gives the text that the envelope table compares with and that failure messages print. The words
// "throttled" and "success" stand beside the error case names, so one string column can express
// each ending.
std::string describe(const Outcome& o) {
    if (o.throttled) return "throttled";
    if (o.error) return std::string(caseName(*o.error));
    return "success";
}

// Feeds the readers of single actions directly, without going through readReply. A test built on
// this therefore exercises the reader's own key and field rules, not the status and version rules.
json::Object object(std::string_view text) { return json::parse(text).asObject(); }

std::string b64(std::string_view bytes) { return crypto::base64Encode(bytes); }

// The account that envelope() writes into replies, and the one that the token and readReply tests
// expect. A test for a foreign account has to spell out another value, such as account-2.
const std::string kSubject = "account-1";
// Both IDs are written here in upper case, while the expected request bodies spell them in lower
// case, so an encoder that printed upper case would fail. The parse result is dereferenced at
// once, so the text must be a valid UUID.
const UUID kWriteID = *UUID::parse("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
const UUID kWriterID = *UUID::parse("ABCDEFAB-CDEF-4ABC-8DEF-ABCDEFABCDEF");
const std::string kRevision = "7d4c2a1e-0b9f-4e8d-a7c6-5b4a39281706";
// Data and summary both have to be JSON objects, because the field tests below show that an
// encoded array or malformed JSON is refused after the base64 has been decoded.
const std::string kData = R"({"meeting":{"title":"a/b"},"schemaVersion":1})";
const std::string kSummary = R"({"title":"a/b"})";

// A document object as the service writes it; `extra` is spliced in before
// the closing brace.
std::string documentJSON(std::string_view id = "doc-1", std::string_view extra = "") {
    // The id and extra go in unescaped, so they must already be valid JSON text, and a non-empty
    // extra has to start with its own comma. The object says active is true, which a test must
    // match in the write it pretends to have sent.
    return std::string(R"({"id":")") + std::string(id) + R"(","revision":")" + kRevision + R"(","writeID":")" +
           kWriteID.lowercaseString() + R"(","data":")" + b64(kData) + R"(","summary":")" + b64(kSummary) +
           R"(","active":true)" + std::string(extra) + "}";
}

std::string envelope(std::string_view members) {
    // The members come without a leading comma; the separator is added only when there are some.
    // Empty members thus still give valid JSON, {"version":1,"accountID":"account-1"}, which the
    // tests use for replies that lack their payload key.
    return std::string(R"({"version":1,"accountID":")") + kSubject + "\"" + (members.empty() ? "" : ",") +
           std::string(members) + "}";
}

// ---- Requests ------------------------------------------------------------------

TEST(CloudWorkspaceWireRequestTest, BodiesAreCanonicalWithVersionOne) {
    // Comparing the full text fixes three things at once: the keys are in alphabetical order, the
    // slash in the id is not escaped, and the version is added by the encoder, since the builder
    // was not given one.
    EXPECT_EQ(Wire::encodeRequestBody(Wire::getRequest(CloudWorkspaceCollection::sessions, "a/b")),
              R"({"action":"get","collection":"sessions","id":"a/b","version":1})");
    // A caller's own "version" is overwritten, not duplicated.
    json::Object withVersion = Wire::getRequest(CloudWorkspaceCollection::modes, "main");
    withVersion.add("version", 7);
    EXPECT_EQ(Wire::encodeRequestBody(std::move(withVersion)),
              R"({"action":"get","collection":"modes","id":"main","version":1})");
}

TEST(CloudWorkspaceWireRequestTest, ListCarriesParentAndCursorOnlyWhenGiven) {
    // An absent parent or cursor leaves no key at all, unlike expectedRevision in a put, which is
    // sent as null. When both are given, the cursor comes before parentID because of the key
    // order, not the argument order.
    EXPECT_EQ(
        Wire::encodeRequestBody(Wire::listRequest(CloudWorkspaceCollection::sessions, std::nullopt, std::nullopt)),
        R"({"action":"list","collection":"sessions","version":1})");
    EXPECT_EQ(Wire::encodeRequestBody(Wire::listRequest(CloudWorkspaceCollection::requests, "m-1", "c/2")),
              R"({"action":"list","collection":"requests","cursor":"c/2","parentID":"m-1","version":1})");
}

// Builds a plain create: expectedRevision, parentRevision, parentWriteIDs and leanResponse keep
// their defaults. Active is false here but true in documentJSON and receiptJSON, so a test that
// pairs this write with such a reply must set active first, unless the write is an admission.
Wire::WriteRequest sampleWrite(CloudWorkspaceCollection collection) {
    Wire::WriteRequest write;
    write.collection = collection;
    write.id = "doc-1";
    write.writeID = kWriteID;
    write.data = kData;
    write.summary = kSummary;
    write.active = false;
    write.writerID = kWriterID;
    return write;
}

TEST(CloudWorkspaceWireRequestTest, PutSendsNullExpectedRevisionAndWriterIDOnlyForMeetingCollections) {
    const struct {
        CloudWorkspaceCollection collection;
        bool sendsWriterID;
    } rows[] = {
        {CloudWorkspaceCollection::sessions, true},
        {CloudWorkspaceCollection::requests, true},
        {CloudWorkspaceCollection::modes, false},
        {CloudWorkspaceCollection::preferences, false},
    };
    // The sample sets a writerID for each collection, so a body without the key shows that the
    // builder dropped it on account of the collection, not that the caller left it out.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.collection)));
        const json::Object put = Wire::writeRequest(sampleWrite(row.collection));
        ASSERT_NE(put.find("expectedRevision"), nullptr) << "a create sends null, never omits the key";
        EXPECT_TRUE(put.find("expectedRevision")->isNull());
        EXPECT_EQ(put.find("writerID") != nullptr, row.sendsWriterID);
        // A switched-off lean response and an unset parent revision are left out of the body
        // instead of being sent as false or null.
        EXPECT_EQ(put.find("leanResponse"), nullptr);
        EXPECT_EQ(put.find("parentRevision"), nullptr);
    }
}

TEST(CloudWorkspaceWireRequestTest, PutEncodesEveryValue) {
    Wire::WriteRequest write = sampleWrite(CloudWorkspaceCollection::sessions);
    write.expectedRevision = kRevision;
    write.active = true;
    write.leanResponse = true;
    // The expected text follows the sorted key order. Data and summary travel as base64 of their
    // exact bytes, the revision is copied as it stands, and both UUIDs are printed in lower case.
    const std::string expected = std::string(R"({"action":"put","active":true,"collection":"sessions","data":")") +
                                 b64(kData) + R"(","expectedRevision":")" + kRevision +
                                 R"(","id":"doc-1","leanResponse":true,"summary":")" + b64(kSummary) +
                                 R"(","version":1,"writeID":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",)"
                                 R"("writerID":"abcdefab-cdef-4abc-8def-abcdefabcdef"})";
    EXPECT_EQ(Wire::encodeRequestBody(Wire::writeRequest(write)), expected);
}

TEST(CloudWorkspaceWireRequestTest, AdmitForcesRequestsNullRevisionAndActive) {
    Wire::WriteRequest write = sampleWrite(CloudWorkspaceCollection::sessions); // overridden by the admission
    write.expectedRevision = "ignored";
    write.active = false;
    // Setting a parent revision is what turns the put into an admission. The builder then replaces
    // the collection, expected revision and active flag chosen above, so sessions, "ignored" and
    // false come out as requests, null and true.
    write.parentRevision = kRevision;
    const json::Object admit = Wire::writeRequest(write);
    EXPECT_EQ(admit.find("action")->asString(), "admit");
    EXPECT_EQ(admit.find("collection")->asString(), "requests");
    EXPECT_TRUE(admit.find("expectedRevision")->isNull());
    EXPECT_EQ(*admit.find("active"), json::Value(true));
    EXPECT_EQ(admit.find("parentRevision")->asString(), kRevision);
    EXPECT_EQ(admit.find("writerID")->asString(), kWriterID.lowercaseString());
    // An empty list of parent write IDs omits the key; it does not send an empty array.
    EXPECT_EQ(admit.find("parentWriteIDs"), nullptr);

    const UUID first = *UUID::parse("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");
    const UUID second = *UUID::parse("11111111-BBBB-4BBB-8BBB-BBBBBBBBBBBB");
    // Filling the list adds the key to the same admission. The IDs are expected as lower-case
    // strings, with the one starting 1111 ahead of the one starting aaaa, as they stand in the
    // vector.
    write.parentWriteIDs = {second, first};
    const json::Object fenced = Wire::writeRequest(write);
    ASSERT_NE(fenced.find("parentWriteIDs"), nullptr);
    EXPECT_EQ(*fenced.find("parentWriteIDs"),
              json::Value(json::Array{json::Value("11111111-bbbb-4bbb-8bbb-bbbbbbbbbbbb"),
                                      json::Value("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa")}));
}

TEST(CloudWorkspaceWireRequestTest, DeleteLeaseAndReleaseCarryTheirKeys) {
    // The delete builder takes a writerID for any collection but, like the put, leaves it out of
    // the body for modes. The check that follows shows it present for requests.
    EXPECT_EQ(Wire::encodeRequestBody(
                  Wire::deleteRequest(CloudWorkspaceCollection::modes, "main", kRevision, kWriteID, kWriterID)),
              std::string(R"({"action":"delete","collection":"modes","expectedRevision":")") + kRevision +
                  R"(","id":"main","version":1,"writeID":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"})");
    EXPECT_NE(
        Wire::deleteRequest(CloudWorkspaceCollection::requests, "r", kRevision, kWriteID, kWriterID).find("writerID"),
        nullptr);
    // Lease and release follow a different rule from put and delete: they carry the writerID for
    // modes too, as the release body below shows, because the writer is the party that takes or
    // gives up the lease.
    EXPECT_EQ(Wire::encodeRequestBody(Wire::leaseRequest(CloudWorkspaceCollection::sessions, "m", kWriterID)),
              R"({"action":"lease","collection":"sessions","id":"m","version":1,)"
              R"("writerID":"abcdefab-cdef-4abc-8def-abcdefabcdef"})");
    EXPECT_EQ(Wire::encodeRequestBody(Wire::releaseRequest(CloudWorkspaceCollection::modes, "m", kWriterID)),
              R"({"action":"release","collection":"modes","id":"m","version":1,)"
              R"("writerID":"abcdefab-cdef-4abc-8def-abcdefabcdef"})");
}

TEST(CloudWorkspaceWireRequestTest, BodyOverTheLimitIsRefusedAsLimit) {
    Wire::WriteRequest write = sampleWrite(CloudWorkspaceCollection::sessions);
    // 4.8 MB of data becomes 6.4 MB of base64: over the 6,291,456-byte body.
    write.data = "{\"k\":\"" + std::string(4'800'000, 'x') + "\"}";
    // The 8 characters around the filler make 4,800,008 bytes, which base64 turns into 1,600,003
    // groups of four, or 6,400,012 characters. Building and encoding both run inside the lambda,
    // so the check holds whichever of the two raises the limit error.
    EXPECT_EQ(Outcome::of([&] { (void)Wire::encodeRequestBody(Wire::writeRequest(write)); }).error, Code::limit);
}

TEST(CloudWorkspaceWireRequestTest, EndpointAppendsTheWorkspacePath) {
    // A base path is kept and a trailing slash does not double: "/base/" gives
    // "/base/v1/workspace", not "/base//v1/workspace".
    EXPECT_EQ(Wire::endpoint(*URL::parse("https://api.example.test")).string(),
              "https://api.example.test/v1/workspace");
    EXPECT_EQ(Wire::endpoint(*URL::parse("https://api.example.test/base/")).string(),
              "https://api.example.test/base/v1/workspace");
}

// ---- Access token ----------------------------------------------------------------

TEST(CloudWorkspaceWireTokenTest, TokenCheckRefusesUnusableTokensAsAccountChanged) {
    // Only the subject is fixed. The two UUIDs differ on each run, so the expected results below
    // cannot depend on them.
    const CloudWorkspaceScope scope{kSubject, UUID::random(), UUID::random()};
    // An empty expected value means that the token is accepted. The 8,192 and 8,193 byte rows sit
    // on either side of the length limit. The byte 0xff cannot occur in UTF-8, and its literal is
    // split in two because a hex escape would otherwise take the following "e" as another digit.
    const struct {
        const char* name;
        std::string value;
        std::optional<std::string> subject;
        std::optional<Code> expected;
    } rows[] = {
        {"usable", "token", kSubject, std::nullopt},
        {"largest", std::string(8'192, 't'), kSubject, std::nullopt},
        {"no subject", "token", std::nullopt, Code::accountChanged},
        {"other subject", "token", "account-2", Code::accountChanged},
        {"empty", "", kSubject, Code::accountChanged},
        {"8193 bytes", std::string(8'193, 't'), kSubject, Code::accountChanged},
        {"carriage return", "tok\ren", kSubject, Code::accountChanged},
        {"line feed", "tok\nen", kSubject, Code::accountChanged},
        {"not UTF-8",
         "tok\xff"
         "en",
         kSubject, Code::accountChanged},
    };
    for (const auto& row : rows) {
        const AccountAccessToken token(row.value, row.subject);
        EXPECT_EQ(Outcome::of([&] { Wire::checkAccessToken(token, scope); }).error, row.expected) << row.name;
    }
}

TEST(CloudWorkspaceWireTokenTest, AuthorizationOverTheHeaderLimitIsAnAuthenticationFailureBeforeSending) {
    // "Bearer " is 7 bytes, so 8,185 is the longest token whose header value
    // fits in 8,192 bytes; 8,186 to 8,192 pass the token check but could
    // never be sent.
    const struct {
        std::size_t tokenBytes;
        std::optional<Code> expected;
    } rows[] = {
        {1, std::nullopt},        {8'185, std::nullopt},     {8'186, Code::signedOut},
        {8'192, Code::signedOut}, {0, Code::accountChanged}, {8'193, Code::accountChanged},
    };
    const CloudWorkspaceScope scope{kSubject, UUID::random(), UUID::random()};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tokenBytes);
        const AccountAccessToken token(std::string(row.tokenBytes, 'a'), kSubject);
        std::string header;
        // The header builder gets no scope, yet it applies the token's own length rules first. A
        // token of 8,193 bytes is too long for the header as well, but it reports accountChanged;
        // only lengths that pass the token rules and still overflow the header report signedOut.
        const Outcome outcome = Outcome::of([&] { header = Wire::authorizationHeaderValue(token); });
        EXPECT_EQ(outcome.error, row.expected) << describe(outcome);
        if (!row.expected) {
            EXPECT_EQ(header, "Bearer " + token.value());
            EXPECT_LE(header.size(), Wire::maximumHeaderValueBytes);
            EXPECT_NO_THROW(Wire::checkAccessToken(token, scope));
        }
        // The same token passes the plain check, so that check alone does not prove that a request
        // can be sent; the header has to be built as well.
        if (row.expected == Code::signedOut) {
            EXPECT_NO_THROW(Wire::checkAccessToken(token, scope));
        }
    }
    // A carriage return and line feed inside the value would end the Authorization line and start
    // a second header, here "X: 1". Such a token is refused, and no header value is returned.
    EXPECT_EQ(
        Outcome::of([] { (void)Wire::authorizationHeaderValue(AccountAccessToken("a\r\nX: 1", kSubject)); }).error,
        Code::accountChanged);
}

// ---- Reply envelope --------------------------------------------------------------

struct EnvelopeRow {
    const char* name;
    Action action;
    int status;
    std::string body;
    // Passed on as the last argument of readReply. When it is on, status 429 and the 5xx range get
    // rules of their own; when it is off, those statuses must match a status and code pair like
    // the rest.
    bool reliability;
    std::string expected; // "success", "throttled" or a case name
};

// A reply that cannot be understood is reported by what the action may have done. For get, list,
// lease and release it is invalid; for put, admit and delete it is outcomeUnknown, because the
// service may have changed the document before the reply went bad. A wrong or absent account is
// accountChanged for reads and writes alike.
TEST(CloudWorkspaceWireReplyTest, EnvelopeRules) {
    const std::string ok = envelope(R"("document":null)");
    const std::string errorReply = R"({"version":1,"error":{"code":"conflict"}})";
    // The version is compared as a number, so 1.0 passes while true, "1" and 1.5 do not. Error
    // replies need no accountID, but they may hold nothing besides the version and an error object
    // with its code. With the reliability switch, an empty 429 throttles get and list but gives
    // temporarilyLimited for put and lease; a 500 on a put stays unknown even though its body says
    // unavailable, while a 503 with that code is taken at its word.
    const EnvelopeRow rows[] = {
        {"2xx", Action::get, 200, ok, false, "success"},
        {"204 is still 2xx", Action::get, 204, ok, false, "success"},
        {"version 1.0", Action::get, 200, R"({"version":1.0,"accountID":"account-1","document":null})", false,
         "success"},
        {"version true (read)", Action::get, 200, R"({"version":true,"accountID":"account-1"})", false, "invalid"},
        {"version \"1\" (read)", Action::list, 200, R"({"version":"1","accountID":"account-1"})", false, "invalid"},
        {"version 2 (delete)", Action::remove, 200, R"({"version":2,"accountID":"account-1"})", false,
         "outcomeUnknown"},
        {"version missing (put)", Action::put, 200, R"({"accountID":"account-1"})", false, "outcomeUnknown"},
        {"version 1.5 (admit)", Action::admit, 200, R"({"version":1.5,"accountID":"account-1"})", false,
         "outcomeUnknown"},
        {"not JSON (lease)", Action::lease, 200, "<html>", false, "invalid"},
        {"not JSON (put)", Action::put, 200, "<html>", false, "outcomeUnknown"},
        {"empty body (release)", Action::release, 200, "", false, "invalid"},
        {"array body (delete)", Action::remove, 200, "[1]", false, "outcomeUnknown"},
        {"duplicate key (get)", Action::get, 200, R"({"version":1,"version":1,"accountID":"account-1"})", false,
         "invalid"},
        {"accountID missing (get)", Action::get, 200, R"({"version":1,"document":null})", false, "accountChanged"},
        {"accountID other (put)", Action::put, 200, R"({"version":1,"accountID":"account-2"})", false,
         "accountChanged"},
        {"accountID number", Action::get, 200, R"({"version":1,"accountID":1})", false, "accountChanged"},
        {"error extra top key (get)", Action::get, 409, R"({"version":1,"error":{"code":"conflict"},"detail":"x"})",
         false, "invalid"},
        {"error extra top key (delete)", Action::remove, 409,
         R"({"version":1,"error":{"code":"conflict"},"detail":"x"})", false, "outcomeUnknown"},
        {"error extra inner key (get)", Action::get, 409, R"({"version":1,"error":{"code":"conflict","why":1}})", false,
         "invalid"},
        {"error extra inner key (delete)", Action::remove, 409, R"({"version":1,"error":{"code":"conflict","why":1}})",
         false, "outcomeUnknown"},
        {"error code not string", Action::get, 409, R"({"version":1,"error":{"code":409}})", false, "invalid"},
        {"error not object", Action::put, 409, R"({"version":1,"error":"conflict"})", false, "outcomeUnknown"},
        {"error without version", Action::put, 409, R"({"error":{"code":"conflict"}})", false, "outcomeUnknown"},
        {"error well formed", Action::put, 409, errorReply, false, "conflict"},
        // Throttling and server errors with the recording-reliability rules.
        {"429 get, reliability", Action::get, 429, "", true, "throttled"},
        {"429 list, reliability", Action::list, 429, "", true, "throttled"},
        {"429 put, reliability", Action::put, 429, "", true, "temporarilyLimited"},
        {"429 lease, reliability", Action::lease, 429, "", true, "temporarilyLimited"},
        {"500 get, reliability", Action::get, 500, "", true, "unavailable"},
        {"599 list, reliability", Action::list, 599, "", true, "unavailable"},
        {"500 put, reliability", Action::put, 500, R"({"version":1,"error":{"code":"unavailable"}})", true,
         "outcomeUnknown"},
        {"503 put, reliability", Action::put, 503, R"({"version":1,"error":{"code":"unavailable"}})", true,
         "unavailable"},
        // Without the switch 429 and 5xx have no row of their own.
        {"429 get", Action::get, 429, R"({"version":1,"error":{"code":"busy"}})", false, "invalid"},
        {"429 put", Action::put, 429, R"({"version":1,"error":{"code":"busy"}})", false, "outcomeUnknown"},
        {"500 get", Action::get, 500, R"({"version":1,"error":{"code":"unavailable"}})", false, "invalid"},
        {"503 get", Action::get, 503, R"({"version":1,"error":{"code":"unavailable"}})", false, "unavailable"},
        {"oversized 2xx body (get)", Action::get, 200, std::string(Wire::maximumBodyBytes + 1, ' '), false, "invalid"},
        {"oversized 2xx body (put)", Action::put, 200, std::string(Wire::maximumBodyBytes + 1, ' '), false,
         "outcomeUnknown"},
    };
    for (const EnvelopeRow& row : rows) {
        // The subject passed here is the account that the reply has to name. The returned value is
        // dropped because this table is about how the call ends; the payload readers have tests of
        // their own.
        const Outcome outcome =
            Outcome::of([&] { (void)Wire::readReply(row.action, row.status, row.body, kSubject, row.reliability); });
        EXPECT_EQ(describe(outcome), row.expected) << row.name;
    }
}

TEST(CloudWorkspaceWireReplyTest, EveryStatusAndCodeMapsOnlyWhenBothMatchOneRow) {
    struct Mapped {
        int status;
        const char* code;
        Code error;
    };
    // Each row joins one status to one code; neither is enough alone. For example, 409 with "busy"
    // matches nothing, although both values appear in the table.
    const Mapped mapped[] = {
        {400, "invalid", Code::invalid},   {401, "authentication", Code::signedOut},    {404, "missing", Code::missing},
        {409, "conflict", Code::conflict}, {412, "parentChanged", Code::parentChanged}, {413, "limit", Code::limit},
        {423, "busy", Code::busy},         {503, "unavailable", Code::unavailable},
    };
    // The first eight statuses have a row in the table and the last four have none. Among the
    // codes, "Conflict" and the empty text have none either, which shows that codes are compared
    // with their letter case. The loops try 12 x 10 x 7 = 840 combinations, of which 50 match a
    // row.
    const int statuses[] = {400, 401, 404, 409, 412, 413, 423, 503, 500, 403, 418, 302};
    const char* codes[] = {"invalid", "authentication", "missing",     "conflict", "parentChanged",
                           "limit",   "busy",           "unavailable", "Conflict", ""};
    const Action actions[] = {Action::get,    Action::list,  Action::put,    Action::admit,
                              Action::remove, Action::lease, Action::release};
    for (int status : statuses) {
        for (const char* code : codes) {
            for (Action action : actions) {
                std::optional<Code> expected;
                for (const Mapped& m : mapped) {
                    // The 412 row counts for an admission alone, since no other action sends a
                    // parent revision. The same reply to a put is expected as outcomeUnknown, and
                    // to a get as invalid.
                    const bool parentRowApplies = m.error != Code::parentChanged || action == Action::admit;
                    if (m.status == status && std::string_view(m.code) == code && parentRowApplies) {
                        expected = m.error;
                    }
                }
                // Without a matching row, the result depends on whether the action can change a
                // document. That split is asked of changesDocument itself, while the literal rows
                // in the envelope table pin it for single actions.
                if (!expected) expected = Wire::changesDocument(action) ? Code::outcomeUnknown : Code::invalid;
                const std::string body = std::string(R"({"version":1,"error":{"code":")") + code + "\"}}";
                // The reliability switch is off here, so 500 and 503 are judged by the pair table
                // alone: 503 with "unavailable" matches, and 500 with the same code does not.
                const Outcome outcome =
                    Outcome::of([&] { (void)Wire::readReply(action, status, body, kSubject, false); });
                EXPECT_EQ(outcome.error, expected)
                    << status << " " << code << " " << Wire::rawValue(action) << " gave " << describe(outcome);
            }
        }
    }
}

TEST(CloudWorkspaceWireReplyTest, DefiniteRefusalsOfAWriteAreNeverUnknownOutcomes) {
    // Each of these statuses and codes says the service did not write; a
    // write that meets one must be able to tell the user so.
    const std::pair<int, const char*> refusals[] = {
        {400, "invalid"}, {401, "authentication"}, {404, "missing"}, {409, "conflict"}, {413, "limit"}, {423, "busy"},
    };
    for (const auto& [status, code] : refusals) {
        for (Action action : {Action::put, Action::admit, Action::remove}) {
            const std::string body = std::string(R"({"version":1,"error":{"code":")") + code + "\"}}";
            const Outcome outcome = Outcome::of([&] { (void)Wire::readReply(action, status, body, kSubject, true); });
            // Stops the test before the next line reads the optional, which is empty both when
            // nothing was thrown and when the call ended in a throttle signal.
            ASSERT_TRUE(outcome.error) << status;
            EXPECT_NE(*outcome.error, Code::outcomeUnknown) << status << " " << Wire::rawValue(action);
        }
    }
}

// ---- Action replies --------------------------------------------------------------

TEST(CloudWorkspaceWireReplyTest, GetReadsADocumentOrNone) {
    // An explicit null is how the service says that there is no such document. Leaving the key out
    // is not the same thing and is refused in the table below.
    EXPECT_EQ(Wire::readGetReply(object(envelope(R"("document":null)")), "doc-1"), std::nullopt);

    // The reader gets the requested id as well, since the document has to carry that same id. Data
    // and summary come back as the decoded bytes, and without lease keys both lease fields stay
    // empty.
    const auto document = Wire::readGetReply(object(envelope("\"document\":" + documentJSON())), "doc-1");
    ASSERT_TRUE(document);
    EXPECT_EQ(document->id, "doc-1");
    EXPECT_EQ(document->revision, kRevision);
    EXPECT_EQ(document->writeID, kWriteID);
    EXPECT_EQ(document->data, kData);
    EXPECT_EQ(document->summary, kSummary);
    EXPECT_TRUE(document->active);
    EXPECT_EQ(document->leaseOwner, std::nullopt);
    EXPECT_EQ(document->leaseExpiresAt, std::nullopt);

    // These shapes give invalid and not outcomeUnknown, because a get changes nothing and can
    // simply be called unreadable.
    const struct {
        const char* name;
        std::string reply;
    } refused[] = {
        {"document empty string", envelope(R"("document":"")")},
        {"document array", envelope(R"("document":[])")},
        {"document missing", envelope("")},
        {"extra key", envelope(R"("document":null,"cursor":"x")")},
        {"another id", envelope("\"document\":" + documentJSON("doc-2"))},
    };
    for (const auto& row : refused) {
        EXPECT_EQ(Outcome::of([&] { (void)Wire::readGetReply(object(row.reply), "doc-1"); }).error, Code::invalid)
            << row.name;
    }
}

std::string rowJSON(std::string_view id, std::string_view extra = "") {
    // A list row is smaller than a document: it has neither writeID nor data, and adding data
    // through extra makes the reader refuse it. As in documentJSON, extra brings its own leading
    // comma.
    return std::string(R"({"id":")") + std::string(id) + R"(","revision":")" + kRevision + R"(","summary":")" +
           b64(kSummary) + R"(","active":false)" + std::string(extra) + "}";
}

// Numbers the ids so that they differ. Repeated ids are refused on their own account, and equal
// ones would hide whether a 101-row page failed because of its length.
std::string rows(std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ",";
        text += rowJSON("id-" + std::to_string(i));
    }
    return text + "]";
}

TEST(CloudWorkspaceWireReplyTest, ListReadsRowsInOrderWithTheCursor) {
    // The ids arrive as b, then a, and must stay that way: the page keeps the order of the reply
    // and does not sort.
    const CloudWorkspacePage page = Wire::readListReply(
        object(envelope("\"documents\":[" + rowJSON("b") + "," + rowJSON("a") + R"(],"cursor":"next/1")")));
    ASSERT_EQ(page.documents.size(), 2u);
    EXPECT_EQ(page.documents[0].id, "b");
    EXPECT_EQ(page.documents[1].id, "a");
    EXPECT_EQ(page.documents[0].summary, kSummary);
    EXPECT_EQ(page.cursor, "next/1");

    // One hundred rows is the largest page accepted; the next test refuses 101.
    const CloudWorkspacePage last = Wire::readListReply(object(envelope("\"documents\":" + rows(100))));
    EXPECT_EQ(last.documents.size(), 100u);
    EXPECT_EQ(last.cursor, std::nullopt) << "no cursor: the last page";

    // An empty cursor is kept as an empty string, distinct from no cursor at all. Code that looks
    // for the last page has to test whether the cursor is present, not whether it has any text.
    const CloudWorkspacePage emptyCursor = Wire::readListReply(object(envelope(R"("documents":[],"cursor":"")")));
    EXPECT_EQ(emptyCursor.cursor, "");
    EXPECT_EQ(Wire::readListReply(object(envelope("\"documents\":[],\"cursor\":\"" + std::string(8'192, 'c') + "\"")))
                  .cursor->size(),
              8'192u);
}

TEST(CloudWorkspaceWireReplyTest, ListRefusesBrokenPages) {
    // One bad row refuses the whole page; no shorter list is returned. A null cursor is an error
    // too, so the last page has to omit the key. The summary row holds valid base64 of "[]", and
    // fails because the decoded JSON is not an object.
    const struct {
        const char* name;
        std::string reply;
    } refused[] = {
        {"101 rows", envelope("\"documents\":" + rows(101))},
        {"repeated id", envelope("\"documents\":[" + rowJSON("a") + "," + rowJSON("a") + "]")},
        {"cursor 8193 bytes", envelope("\"documents\":[],\"cursor\":\"" + std::string(8'193, 'c') + "\"")},
        {"null cursor", envelope(R"("documents":[],"cursor":null)")},
        {"numeric cursor", envelope(R"("documents":[],"cursor":3)")},
        {"documents missing", envelope("")},
        {"documents object", envelope(R"("documents":{})")},
        {"foreign key", envelope(R"("documents":[],"next":"x")")},
        {"row not object", envelope(R"("documents":[1])")},
        {"row extra key", envelope("\"documents\":[" + rowJSON("a", R"(,"data":"e30=")") + "]")},
        {"row empty id", envelope("\"documents\":[" + rowJSON("") + "]")},
        {"row summary array", envelope(R"("documents":[{"id":"a","revision":")" + kRevision + R"(","summary":")" +
                                       b64("[]") + R"(","active":false}])")},
        {"row lease half", envelope("\"documents\":[" + rowJSON("a", R"(,"leaseExpiresAt":5)") + "]")},
    };
    for (const auto& row : refused) {
        EXPECT_EQ(Outcome::of([&] { (void)Wire::readListReply(object(row.reply)); }).error, Code::invalid) << row.name;
    }
}

// A document object with one field replaced by raw JSON text.
std::string documentWith(std::string_view key, std::string_view rawValue) {
    // An empty raw value removes the key. Otherwise the value is replaced where it stands, which
    // needs a key that documentJSON already has, because the found member is dereferenced. The raw
    // value is JSON text, so a string must bring its own quotes.
    json::Object o = json::parse(documentJSON()).asObject();
    if (rawValue.empty()) {
        auto& members = o.members();
        std::erase_if(members, [&](const auto& m) { return m.first == key; });
    } else {
        *o.find(key) = json::parse(rawValue);
    }
    return json::write(json::Value(std::move(o)));
}

TEST(CloudWorkspaceWireFieldTest, DocumentFieldRules) {
    const std::string owner = kWriterID.lowercaseString();
    // The two lease keys have to come together or not at all. The expiry must be a whole number of
    // zero or more, whatever its spelling: 5.0 is accepted, while 1.5, -1 and the string "5" are
    // not.
    const struct {
        const char* name;
        std::string document;
        bool accepted;
    } rows[] = {
        {"plain", documentJSON(), true},
        {"lease both keys", documentJSON("doc-1", R"(,"leaseOwner":")" + owner + R"(","leaseExpiresAt":1700000000)"),
         true},
        {"lease whole float", documentJSON("doc-1", R"(,"leaseOwner":")" + owner + R"(","leaseExpiresAt":5.0)"), true},
        {"lease zero", documentJSON("doc-1", R"(,"leaseOwner":")" + owner + R"(","leaseExpiresAt":0)"), true},
        {"lease fraction", documentJSON("doc-1", R"(,"leaseOwner":")" + owner + R"(","leaseExpiresAt":1.5)"), false},
        {"lease negative", documentJSON("doc-1", R"(,"leaseOwner":")" + owner + R"(","leaseExpiresAt":-1)"), false},
        {"lease string time", documentJSON("doc-1", R"(,"leaseOwner":")" + owner + R"(","leaseExpiresAt":"5")"), false},
        {"lease owner only", documentJSON("doc-1", R"(,"leaseOwner":")" + owner + "\""), false},
        {"lease expiry only", documentJSON("doc-1", R"(,"leaseExpiresAt":5)"), false},
        {"lease owner not UUID", documentJSON("doc-1", R"(,"leaseOwner":"me","leaseExpiresAt":5)"), false},
        {"lease owner null", documentJSON("doc-1", R"(,"leaseOwner":null,"leaseExpiresAt":5)"), false},
        {"foreign key", documentJSON("doc-1", R"(,"owner":"x")"), false},
    };
    for (const auto& row : rows) {
        const Outcome outcome = Outcome::of([&] { (void)Wire::decodeDocument(json::parse(row.document), "doc-1"); });
        // Checks success through both fields of the outcome, so a throttle signal would not pass
        // for an accepted document.
        EXPECT_EQ(outcome.succeeded(), row.accepted) << row.name << ": " << describe(outcome);
        if (!row.accepted) {
            EXPECT_EQ(outcome.error, Code::invalid) << row.name;
        }
    }

    // The revision is opaque: kept exactly as received, letter case included.
    std::string upperRevision = kRevision;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and plain char may be signed. Digits and hyphens pass through unchanged.
    for (char& c : upperRevision)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(
        Wire::decodeDocument(json::parse(documentWith("revision", "\"" + upperRevision + "\"")), "doc-1").revision,
        upperRevision);

    // Unlike the revision, the lease owner is parsed as a UUID, so an upper-case spelling equals
    // kWriterID. The expiry counts seconds since the Unix epoch.
    const CloudWorkspaceDocument leased =
        Wire::decodeDocument(json::parse(documentJSON("doc-1", R"(,"leaseOwner":")" + kWriterID.uppercaseString() +
                                                                   R"(","leaseExpiresAt":1700000000)")),
                             "doc-1");
    EXPECT_EQ(leased.leaseOwner, kWriterID);
    ASSERT_TRUE(leased.leaseExpiresAt);
    EXPECT_EQ(leased.leaseExpiresAt->unixSeconds(), 1'700'000'000.0);
}

TEST(CloudWorkspaceWireFieldTest, EachRequiredFieldIsCheckedStrictly) {
    // Kept apart so that one row can cut it after 8 characters and insert a JSON "\n" escape.
    // Parsing turns that into a real line break within the base64 text, which a lenient decoder
    // would skip.
    const std::string data64 = b64(kData);
    // Each row breaks a single field of an otherwise good document, so the refusal comes from that
    // field. The 7 bytes of {"a":1} encode to 12 characters ending in "==", and cutting at the
    // first "=" leaves 10. The long summary is 16,384 + 8 = 16,392 bytes, just over its limit of
    // 16,384.
    const struct {
        const char* name;
        const char* key;
        std::string raw; // empty: remove the key
    } refused[] = {
        {"id missing", "id", ""},
        {"id number", "id", "1"},
        {"revision missing", "revision", ""},
        {"revision not UUID", "revision", R"("r-1")"},
        {"revision braces", "revision", "\"{" + kRevision + "}\""},
        {"writeID not UUID", "writeID", R"("w")"},
        {"writeID missing", "writeID", ""},
        {"data missing", "data", ""},
        {"data with line break", "data", "\"" + data64.substr(0, 8) + "\\n" + data64.substr(8) + "\""},
        {"data without padding", "data", "\"" + b64("{\"a\":1}").substr(0, b64("{\"a\":1}").find('=')) + "\""},
        {"data of an array", "data", "\"" + b64("[1]") + "\""},
        {"data of invalid JSON", "data", "\"" + b64("{a}") + "\""},
        {"data empty", "data", R"("")"},
        {"summary over its limit", "summary", "\"" + b64("{\"k\":\"" + std::string(16'384, 's') + "\"}") + "\""},
        {"summary missing", "summary", ""},
        {"active number", "active", "1"},
        {"active string", "active", R"("true")"},
        {"active null", "active", "null"},
        {"active missing", "active", ""},
    };
    for (const auto& row : refused) {
        const std::string text = documentWith(row.key, row.raw);
        const Outcome outcome = Outcome::of([&] { (void)Wire::decodeDocument(json::parse(text), "doc-1"); });
        EXPECT_EQ(outcome.error, Code::invalid) << row.name << ": " << describe(outcome);
    }
}

TEST(CloudWorkspaceWireFieldTest, Base64MustBeCanonicalAndWithinItsLength) {
    // "e30=" is {}; "e31=" decodes to the same bytes only with non-zero unused bits.
    EXPECT_EQ(Wire::base64(json::Value("e30="), 16'384), "{}");
    // Three base64 characters hold 18 bits, but two bytes fill only 16, so the last two bits of
    // the third character must be zero. "0" stands for 52 (110100) and passes; "1" stands for 53
    // (110101) and is refused, so that one value has one spelling.
    EXPECT_EQ(Outcome::of([] { (void)Wire::base64(json::Value("e31="), 16'384); }).error, Code::invalid);
    EXPECT_EQ(Outcome::of([] { (void)Wire::base64(json::Value(" e30="), 16'384); }).error, Code::invalid);
    EXPECT_EQ(Outcome::of([] { (void)Wire::base64(json::Value(1), 16'384); }).error, Code::invalid);

    // The wrapper {"k":""} takes 8 bytes, so the filler brings the text to exactly 16,384. The
    // limit counts decoded bytes and includes its end value.
    const std::string atLimit = "{\"k\":\"" + std::string(16'384 - 8, 'x') + "\"}";
    ASSERT_EQ(atLimit.size(), 16'384u);
    EXPECT_EQ(Wire::base64(json::Value(b64(atLimit)), 16'384), atLimit);
    // The length is the byte count divided by three, rounded up, times four. For 16,384 bytes that
    // is 5,462 groups, or 21,848 characters; for 4,194,304 bytes it is 1,398,102 groups, or
    // 5,592,408.
    EXPECT_EQ(Wire::maximumBase64Length(16'384), 21'848u);
    EXPECT_EQ(Wire::maximumBase64Length(4'194'304), 5'592'408u);
}

TEST(CloudWorkspaceWireFieldTest, BooleansAreOnlyJSONBooleans) {
    // Returns an empty optional for a value of another type and does not throw, so the caller
    // picks the error to raise. A JSON false is a present value and must not be confused with that
    // empty result.
    EXPECT_EQ(Wire::boolean(json::Value(true)), true);
    EXPECT_EQ(Wire::boolean(json::Value(false)), false);
    EXPECT_EQ(Wire::boolean(json::Value(1)), std::nullopt);
    EXPECT_EQ(Wire::boolean(json::Value(0)), std::nullopt);
    EXPECT_EQ(Wire::boolean(json::Value("true")), std::nullopt);
    EXPECT_EQ(Wire::boolean(json::Value()), std::nullopt);
}

// ---- Write, delete, lease and release replies --------------------------------------

std::string receiptJSON(std::string_view digest, std::string_view extra = "") {
    // A receipt stands in for the document when a lean response was asked for: it has the digest
    // of the data where documentJSON has the data itself. Its other fields are the same, active
    // being true here too.
    return std::string(R"({"id":"doc-1","revision":")") + kRevision + R"(","writeID":")" + kWriteID.lowercaseString() +
           R"(","dataSHA256":")" + std::string(digest) + R"(","summary":")" + b64(kSummary) + R"(","active":true)" +
           std::string(extra) + "}";
}

TEST(CloudWorkspaceWireWriteTest, AcknowledgedDocumentMustShowTheWriteSent) {
    Wire::WriteRequest sent = sampleWrite(CloudWorkspaceCollection::sessions);
    // The sample write is inactive, whereas documentJSON reports an active document. Without this
    // line the good reply would count as a mismatch.
    sent.active = true;
    const CloudWorkspaceDocument stored =
        Wire::readWriteReply(object(envelope("\"document\":" + documentJSON())), sent);
    EXPECT_EQ(stored.revision, kRevision);
    EXPECT_EQ(stored.data, kData);

    // Each copy differs from the sent write in one field, so the loop shows that active, writeID,
    // data and summary are each compared. A well-formed document that differs does not show that
    // this write was stored, hence outcomeUnknown and not conflict.
    Wire::WriteRequest otherActive = sent;
    otherActive.active = false;
    Wire::WriteRequest otherWrite = sent;
    otherWrite.writeID = UUID::random();
    Wire::WriteRequest otherData = sent;
    otherData.data = R"({"meeting":{}})";
    Wire::WriteRequest otherSummary = sent;
    otherSummary.summary = "{}";
    for (const Wire::WriteRequest* mismatch : {&otherActive, &otherWrite, &otherData, &otherSummary}) {
        EXPECT_EQ(Outcome::of([&] {
                      (void)Wire::readWriteReply(object(envelope("\"document\":" + documentJSON())), *mismatch);
                  }).error,
                  Code::outcomeUnknown);
    }
}

TEST(CloudWorkspaceWireWriteTest, ABrokenAcknowledgementIsAnUnknownOutcomeNeverInvalid) {
    Wire::WriteRequest sent = sampleWrite(CloudWorkspaceCollection::sessions);
    sent.active = true;
    // Several of these faults would be invalid in a get reply. Here the write may already have
    // been stored, so calling it invalid would wrongly suggest that nothing happened. The last row
    // has the right digest, yet it is refused because this write did not ask for a lean response.
    const struct {
        const char* name;
        std::string reply;
    } rows[] = {
        {"document null", envelope(R"("document":null)")},
        {"document missing", envelope("")},
        {"extra key", envelope("\"document\":" + documentJSON() + R"(,"cursor":"x")")},
        {"document foreign key", envelope("\"document\":" + documentJSON("doc-1", R"(,"x":1)"))},
        {"another id", envelope("\"document\":" + documentJSON("doc-2"))},
        {"bad lease", envelope("\"document\":" + documentJSON("doc-1", R"(,"leaseExpiresAt":1)"))},
        {"receipt instead of document", envelope("\"document\":" + receiptJSON(crypto::sha256Hex(kData)))},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Outcome::of([&] { (void)Wire::readWriteReply(object(row.reply), sent); }).error, Code::outcomeUnknown)
            << row.name;
    }
}

TEST(CloudWorkspaceWireWriteTest, LeanReceiptCarriesTheLowercaseDigestOfTheSentData) {
    Wire::WriteRequest sent = sampleWrite(CloudWorkspaceCollection::requests);
    sent.leanResponse = true;
    // The sample's active stays false, yet the receipt's true is accepted: the comparison uses the
    // value that an admission really sends, not the one in the request struct.
    sent.parentRevision = kRevision; // an admission: active is true whatever was asked
    const std::string digest = crypto::sha256Hex(kData);

    const CloudWorkspaceDocument stored =
        Wire::readWriteReply(object(envelope("\"document\":" + receiptJSON(digest))), sent);
    EXPECT_EQ(stored.data, kData) << "rebuilt from the bytes sent";
    EXPECT_TRUE(stored.active);

    std::string upper = digest;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The digest is compared as text, so the right hash in upper case fails just like the hash of
    // other data. A receipt that also carries data is refused for its extra key.
    const std::string refused[] = {
        envelope("\"document\":" + receiptJSON(upper)),
        envelope("\"document\":" + receiptJSON(crypto::sha256Hex(std::string_view("{}")))),
        envelope("\"document\":" + documentJSON()), // a whole document where a receipt was asked for
        envelope("\"document\":" + receiptJSON(digest, R"(,"data":"e30=")")),
    };
    for (const std::string& reply : refused) {
        EXPECT_EQ(Outcome::of([&] { (void)Wire::readWriteReply(object(reply), sent); }).error, Code::outcomeUnknown)
            << reply.substr(0, 120);
    }
}

TEST(CloudWorkspaceWireWriteTest, DeleteReplyRules) {
    const std::string good = std::string(R"("id":"doc-1","revision":")") + kRevision + R"(","writeID":")" +
                             kWriteID.lowercaseString() + R"(","deleted":true)";
    EXPECT_NO_THROW(Wire::readDeleteReply(object(envelope(good)), "doc-1", kWriteID));

    // Swaps one piece of the good members and leaves the original untouched for the next row. The
    // searched text must occur in it: when nothing is found, replace gets a position past the end
    // and throws.
    auto with = [&](std::string_view from, std::string_view to) {
        std::string members = good;
        members.replace(members.find(from), from.size(), to);
        return envelope(members);
    };
    // Each reply breaks one rule: deleted must be a JSON true, the id and writeID must echo the
    // request, the revision must be a UUID, and no key may be added or left out. The result is
    // outcomeUnknown, since the document may be gone all the same.
    const std::string refused[] = {
        with(R"("deleted":true)", R"("deleted":false)"),
        with(R"("deleted":true)", R"("deleted":1)"),
        with(R"("id":"doc-1")", R"("id":"doc-2")"),
        with(kRevision, "r-1"),
        with(kWriteID.lowercaseString(), UUID::random().lowercaseString()),
        envelope(good + R"(,"extra":1)"),
        with(R"(,"deleted":true)", ""),
    };
    for (const std::string& reply : refused) {
        EXPECT_EQ(Outcome::of([&] { Wire::readDeleteReply(object(reply), "doc-1", kWriteID); }).error,
                  Code::outcomeUnknown)
            << reply;
    }
}

TEST(CloudWorkspaceWireWriteTest, LeaseAndReleaseReplyRules) {
    const std::string mine = kWriterID.lowercaseString();
    // The reader is given the id and the writer that asked, because a lease reply counts only when
    // it names both.
    EXPECT_NO_THROW(Wire::readLeaseReply(
        object(envelope(R"("id":"m","leaseOwner":")" + mine + R"(","leaseExpiresAt":1700000030)")), "m", kWriterID));
    // A lease held by somebody else is refused even though the reply is well formed. These
    // failures are invalid and not outcomeUnknown, in line with the envelope rules: a lease does
    // not change the document.
    const std::string refusedLeases[] = {
        envelope(R"("id":"m","leaseOwner":")" + UUID::random().lowercaseString() + R"(","leaseExpiresAt":1)"),
        envelope(R"("id":"x","leaseOwner":")" + mine + R"(","leaseExpiresAt":1)"),
        envelope(R"("id":"m","leaseOwner":")" + mine + "\""),
        envelope(R"("id":"m","leaseOwner":")" + mine + R"(","leaseExpiresAt":1.5)"),
        envelope(R"("id":"m","leaseOwner":")" + mine + R"(","leaseExpiresAt":1,"held":true)"),
        envelope(R"("id":"m")"),
    };
    for (const std::string& reply : refusedLeases) {
        EXPECT_EQ(Outcome::of([&] { Wire::readLeaseReply(object(reply), "m", kWriterID); }).error, Code::invalid)
            << reply;
    }

    EXPECT_NO_THROW(Wire::readReleaseReply(object(envelope(R"("id":"m","released":true)")), "m"));
    // The same strictness applies to a release: released must be a JSON true, not false or the
    // string "true", the id must match, and even a null leaseOwner counts as a foreign key.
    const std::string refusedReleases[] = {
        envelope(R"("id":"m","released":false)"),
        envelope(R"("id":"m","released":"true")"),
        envelope(R"("id":"n","released":true)"),
        envelope(R"("id":"m","released":true,"leaseOwner":null)"),
        envelope(R"("id":"m")"),
    };
    for (const std::string& reply : refusedReleases) {
        EXPECT_EQ(Outcome::of([&] { Wire::readReleaseReply(object(reply), "m"); }).error, Code::invalid) << reply;
    }
}

TEST(CloudWorkspaceWireActionTest, RawActionsRoundTrip) {
    for (Action action :
         {Action::get, Action::list, Action::put, Action::admit, Action::remove, Action::lease, Action::release}) {
        EXPECT_EQ(Wire::actionFromRaw(Wire::rawValue(action)), action);
    }
    // The enumerator cannot be called delete, which is a C++ keyword, so its wire name differs
    // from its C++ name. Parsing knows just the wire name and minds letter case, so "remove" and
    // "GET" give an empty result.
    EXPECT_EQ(Wire::rawValue(Action::remove), "delete");
    EXPECT_EQ(Wire::actionFromRaw("remove"), std::nullopt);
    EXPECT_EQ(Wire::actionFromRaw("GET"), std::nullopt);
}

} // namespace
} // namespace nimbra::cloudworkspacewireprotocoltest
