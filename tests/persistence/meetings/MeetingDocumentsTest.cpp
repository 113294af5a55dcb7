/*
 * Checks how meetings and assistant requests become workspace documents and how the readers take
 * them back. Tests encode a fixture, wrap it with documentOf, change one thing, and compare the
 * name failureOf gives the result. A reader has to match the body against what surrounds it: the
 * document id, the active flag and the schema version. The last test covers the parse a document
 * may carry beside its bytes, which counts only while it belongs to those bytes.
 */
#include "persistence/meetings/MeetingDocuments.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/context/AssistantPolicyFixtures.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "application/session/SessionPorts.hpp"
#include "application/workspace/CloudWorkspaceCodec.hpp"
#include "domain/MeetingFixtures.hpp"
#include "persistence/meetings/CloudMeetingPolicy.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"

namespace nimbra {
namespace {

using testing::sessionA;
using Code = CloudWorkspaceError::Code;

// The segments are put in the wrong order on purpose, so a test can tell a sorted meeting from one
// passed through untouched. The recording state makes the encoded document active.
MeetingSnapshot recordingMeeting() {
    MeetingSnapshot meeting;
    meeting.session = testing::newSession();
    meeting.session.state = SessionState::recording;
    meeting.generations = {CaptureGenerationRecord(testing::generationA, sessionA, 0, 0)};
    meeting.segments = {testing::segment(1), testing::segment(0)}; // out of canonical order
    return meeting;
}

// Revision and write id are fresh on each call, so two documents built from the same encoding
// differ. The id comes from the caller, which lets a test pair a body with a matching or a foreign
// id.
CloudWorkspaceDocument documentOf(const EncodedDocument& encoded, std::string id) {
    CloudWorkspaceDocument document;
    document.id = std::move(id);
    document.revision = UUID::random().lowercaseString();
    document.writeID = UUID::random();
    document.data = encoded.data;
    document.summary = encoded.summary;
    document.active = encoded.active;
    return document;
}

// "success", "invalid", "invalidRecord", "invalidCheckpoint" or "other".
std::string failureOf(const std::function<void()>& read) {
    // Handlers are tried in order, so the general std::exception one has to stay last or it could
    // take errors that have a name of their own. Anything not derived from it and not named here
    // passes through to the test.
    try {
        read();
    } catch (const CloudWorkspaceError& error) {
        return std::string(caseName(error.code()));
    } catch (const AssistantRepositoryError& error) {
        return error.code() == AssistantRepositoryError::Code::invalidRecord ? "invalidRecord" : "otherRequestError";
    } catch (const RepositoryError& error) {
        return error.code() == RepositoryError::Code::invalidCheckpoint ? "invalidCheckpoint" : "otherRepository";
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "success";
}

TEST(MeetingDocumentsTest, KeysUseLowercaseIdsWhileTheDataKeepsUppercase) {
    const std::string id = MeetingDocuments::meetingDocumentID(sessionA);
    EXPECT_EQ(id, "6f1c2e1a-5b3d-4c2e-9a7b-0d1e2f3a4b5c");
    EXPECT_EQ(MeetingDocuments::meetingKey(sessionA), "sessions/" + id);
    // The id in the key is lowercase, but the same id inside the JSON is written in uppercase. A
    // search of the data for the document id would therefore find nothing.
    EncodedDocument encoded = MeetingDocuments::encodeMeeting(CloudMeetingPolicy::sorted(recordingMeeting()));
    EXPECT_NE(encoded.data.find("6F1C2E1A-5B3D-4C2E-9A7B-0D1E2F3A4B5C"), std::string::npos);
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test.
    EXPECT_EQ(encoded.data.rfind("{\"meeting\":", 0), 0u);
    EXPECT_NE(encoded.data.find(",\"schemaVersion\":1}"), std::string::npos);
    EXPECT_TRUE(encoded.active);

    AssistantRequestIdentity request(AssistantOwner::meeting(sessionA), RequestID(testing::numberedUUID(0xAB)));
    const std::string requestID = MeetingDocuments::requestDocumentID(request);
    // Two ids of 36 characters and the dot between them: 36 + 1 + 36 = 73.
    EXPECT_EQ(requestID.size(), 73u);
    EXPECT_EQ(requestID, id + ".00000000-0000-4000-8000-0000000000ab");
    EXPECT_EQ(MeetingDocuments::requestKey(request), "requests/" + requestID);

    // A conversation owner has no meeting id to form the first half of the document id, so the
    // call refuses instead of making up a key.
    AssistantRequestIdentity conversation(AssistantOwner::conversation(ConversationID(testing::numberedUUID(1))),
                                          request.requestID);
    EXPECT_EQ(failureOf([&] { (void)MeetingDocuments::requestDocumentID(conversation); }), "invalidRecord");
}

// One change to a valid document and the name failureOf should give for reading the result.
struct MeetingReadCase {
    std::string name;
    std::function<void(CloudWorkspaceDocument&)> edit;
    std::string expected;
};

TEST(MeetingDocumentsTest, MeetingReaderTable) {
    const EncodedDocument encoded = MeetingDocuments::encodeMeeting(CloudMeetingPolicy::sorted(recordingMeeting()));
    // Replaces the data only. The summary and the active flag stay as encoded, so a refusal comes
    // from the new bytes.
    auto withData = [](std::string data) { return [data](CloudWorkspaceDocument& d) { d.data = data; }; };
    // The meeting alone, without its envelope, so that rows can build the envelope by hand with a
    // key added, changed or left out.
    std::string meetingJSON = json::write(recordingMeeting().toJSON());
    const std::vector<MeetingReadCase> cases = {
        {"as written", [](auto&) {}, "success"},
        {"extra top-level key ignored", withData(R"({"extra":true,"meeting":)" + meetingJSON + R"(,"schemaVersion":1})"),
         "success"},
        {"schema version 2", withData(R"({"meeting":)" + meetingJSON + R"(,"schemaVersion":2})"), "invalid"},
        {"schema version missing", withData(R"({"meeting":)" + meetingJSON + "}"), "invalid"},
        {"active flag false while recording", [](auto& d) { d.active = false; }, "invalid"},
        {"empty data", withData(""), "invalid"},
        {"array data", withData("[]"), "invalid"},
        {"one byte over the limit",
         withData(std::string(CloudWorkspaceCodec::maximumDocumentBytes + 1, ' ')), "invalid"},
        {"meeting breaks an invariant",
         withData(R"({"meeting":)" + json::write([] {
             // The envelope is sound and the JSON readable; only the meeting's own rules are
             // broken. That is why this row expects invalidCheckpoint where the rows with a bad
             // envelope expect invalid.
             MeetingSnapshot m = recordingMeeting();
             m.session.notesRevision = 2;
             return m.toJSON();
         }()) + R"(,"schemaVersion":1})"),
         "invalidCheckpoint"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A new document for each row, so one row's edit cannot leak into the next.
        CloudWorkspaceDocument document = documentOf(encoded, MeetingDocuments::meetingDocumentID(sessionA));
        row.edit(document);
        EXPECT_EQ(failureOf([&] { (void)CloudMeetingRepository::decodedMeeting(document, sessionA); }), row.expected);
    }
    // Another meeting's id is refused; the one read is in canonical order.
    CloudWorkspaceDocument document = documentOf(encoded, MeetingDocuments::meetingDocumentID(sessionA));
    EXPECT_EQ(failureOf([&] {
                  (void)CloudMeetingRepository::decodedMeeting(document, SessionID(testing::numberedUUID(5)));
              }),
              "invalid");
    // The same document that was refused for another meeting is read here under its own id, so the
    // refusal came from the id alone.
    MeetingSnapshot read = CloudMeetingRepository::decodedMeeting(document, sessionA);
    EXPECT_EQ(read, CloudMeetingPolicy::sorted(recordingMeeting()));
    // The fixture lists segment 1 first; finding segment 0 at the front shows the canonical order
    // survived the round trip.
    EXPECT_EQ(read.segments[0].id, testing::segment(0).id);
}

TEST(MeetingDocumentsTest, ListingRowReaderRefusesTheRow) {
    // A listing row carries only the session summary, so the id and the active flag are all the
    // reader can hold against it.
    const std::string summary = CloudWorkspaceCodec::encode(testing::newSession());
    const std::string id = MeetingDocuments::meetingDocumentID(sessionA);
    struct Row {
        std::string name;
        CloudWorkspaceEntry entry;
        std::string expected;
    };
    // Each refused row departs from the first in one field. The uppercase row names the same UUID
    // and is still refused, so ids are compared as lowercase text, not as parsed values.
    const std::vector<Row> rows = {
        {"preparing and active", {id, "r", summary, true, {}, {}}, "success"},
        {"preparing but inactive", {id, "r", summary, false, {}, {}}, "invalid"},
        {"another id", {UUID::random().lowercaseString(), "r", summary, true, {}, {}}, "invalid"},
        {"uppercase id", {sessionA.rawValue.uppercaseString(), "r", summary, true, {}, {}}, "invalid"},
        {"undecodable summary", {id, "r", R"({"title":1})", true, {}, {}}, "invalid"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(failureOf([&] { (void)MeetingDocuments::decodedListingRow(row.entry); }), row.expected);
    }
}

TEST(MeetingDocumentsTest, RequestReaderTable) {
    policytest::MeetingFixture meeting;
    AssistantRequestRecord record = policytest::recordIn(AssistantRequestState::completed, meeting.context());
    const EncodedDocument encoded = MeetingDocuments::encodeRequest(record);
    // The summary holds just the request id, in uppercase, and the state, so a listing can show a
    // request's state without its body.
    EXPECT_EQ(encoded.summary, R"({"requestID":")" + record.id().rawValue.uppercaseString() + R"(","state":"completed"})");
    EXPECT_FALSE(encoded.active);
    const AssistantRequestIdentity identity = record.identity();
    CloudWorkspaceDocument document = documentOf(encoded, MeetingDocuments::requestDocumentID(identity));
    EXPECT_EQ(CloudMeetingRepository::decodedRequest(document, identity), record);

    // The request id is unchanged and only the owning meeting differs, so matching the second half
    // of the document id is not enough.
    AssistantRequestIdentity otherMeeting(AssistantOwner::meeting(SessionID(testing::numberedUUID(9))),
                                          identity.requestID);
    EXPECT_EQ(failureOf([&] { (void)CloudMeetingRepository::decodedRequest(document, otherMeeting); }),
              "invalidRecord");
    // The record says completed, which is encoded as inactive; a flag that contradicts the state
    // is refused as a bad record.
    CloudWorkspaceDocument active = document;
    active.active = true;
    EXPECT_EQ(failureOf([&] { (void)CloudMeetingRepository::decodedRequest(active, identity); }), "invalidRecord");
    CloudWorkspaceDocument version2 = document;
    // The pattern is 17 characters long, 15 for the quoted key plus the colon and the digit, so
    // exactly the version is swapped. The result is invalid, not invalidRecord: the envelope
    // fails, not the record in it.
    version2.data.replace(version2.data.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
    EXPECT_EQ(failureOf([&] { (void)CloudMeetingRepository::decodedRequest(version2, identity); }), "invalid");
}

// A body parsed by the reader that checked it is decoded from that parse;
// bytes changed since, or the parse of other bytes, are parsed afresh.
TEST(MeetingDocumentsTest, TheReadersParseIsUsedOnlyForTheBytesItCameFrom) {
    const MeetingSnapshot meeting = recordingMeeting();
    MeetingSnapshot renamed = meeting;
    // The title is the marker: this one can only come from the parse, while "Weekly sync" can only
    // come from the bytes.
    renamed.session.title = "Renamed in the parse";
    const std::string renamedData = MeetingDocuments::encodeMeeting(renamed).data;
    const CloudWorkspaceDocument plain =
        documentOf(MeetingDocuments::encodeMeeting(meeting), MeetingDocuments::meetingDocumentID(sessionA));
    // A parse that differs from its bytes, so the table sees which was decoded.
    CloudWorkspaceDocument parsed = plain;
    // Pairs the parse of the renamed meeting with the original bytes as its source. A real reader
    // would not produce such a pair, but here it shows which of the two was decoded.
    parsed.parsedData = CloudWorkspaceParsedData(json::parse(renamedData), parsed.data);

    struct Row {
        std::string name;
        std::function<void(CloudWorkspaceDocument&)> change;
        std::string title;
    };
    // The changed byte turns "Weekly sync" into "weekly sync" without altering the length, so
    // comparing sizes would miss it. In the fourth row the data is untouched but the parse names
    // other bytes as its source, and the bytes win again.
    const std::vector<Row> rows = {
        {"the bytes it was parsed from", [](CloudWorkspaceDocument&) {}, "Renamed in the parse"},
        {"a copy of the document", [](CloudWorkspaceDocument& d) { d = CloudWorkspaceDocument(d); },
         "Renamed in the parse"},
        {"a byte changed in place", [](CloudWorkspaceDocument& d) { d.data[d.data.find("Weekly")] = 'w'; },
         "weekly sync"},
        {"the parse of other bytes",
         [&](CloudWorkspaceDocument& d) { d.parsedData = CloudWorkspaceParsedData(json::parse(renamedData), renamedData); },
         "Weekly sync"},
        {"no parse", [](CloudWorkspaceDocument& d) { d.parsedData = {}; }, "Weekly sync"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Copying keeps the parse, or the first row would see the title from the bytes.
        CloudWorkspaceDocument document = parsed;
        row.change(document);
        EXPECT_EQ(MeetingDocuments::decodedMeeting(document, sessionA).session.title, row.title);
    }
    // One document carries a parse and the other none, and they still compare equal, so a cached
    // parse cannot make the same document look changed.
    EXPECT_EQ(parsed, plain) << "the parse is no part of the document's value";
}

} // namespace
} // namespace nimbra
