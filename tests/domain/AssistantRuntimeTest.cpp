// The assistant request record and its vocabulary: raw values, the fresh
// record, exact JSON, the strict decoder, provider events and the generated
// notes with their evidence.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "AssistantFixtures.hpp"
#include "domain/AssistantRuntime.hpp"
#include "domain/DomainJson.hpp"

namespace nimbra {
namespace {

using namespace assistanttest;
using Code = json::JsonError::Code;

// A small conversation request, so the golden text stays readable.
AssistantRequestRecord freshConversationRecord() {
    AssistantContextSnapshot context = conversationSnapshot();
    // The default omissions hold zero counts and false flags, which keeps the golden text short.
    // std::get throws if the snapshot's scope is not a conversation, so the fixture must keep
    // supplying one.
    std::get<AssistantConversationContext>(context.scope.value).omissions = AssistantConversationHistoryOmissions{};
    // The two empty arguments are the link to a retried request and the image metadata. The
    // timeout 30.25 is exact in binary, so its written form needs no rounding.
    return AssistantRequestRecord(context, AssistantModelConfiguration{AssistantProviderKind::openAI, "m", 512, 30.25},
                                  std::nullopt, std::nullopt);
}

TEST(AssistantRuntimeEnumsTest, RawValuesAreExactAndInDeclaredOrder) {
    // The position in this list is part of the check: the loop compares it index by index with the
    // declared cases.
    const std::vector<std::string> states{"preparing", "submitted", "streaming", "completed",
                                          "cancelled", "failed",    "interrupted"};
    // Stops the test on a length mismatch, since the loop indexes both lists up to states.size().
    ASSERT_EQ(allAssistantRequestStateCases.size(), states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        SCOPED_TRACE(states[i]);
        EXPECT_EQ(rawValue(allAssistantRequestStateCases[i]), states[i]);
        EXPECT_EQ(assistantRequestStateFromRaw(states[i]), allAssistantRequestStateCases[i]);
        // The active states are the first three: preparing, submitted and streaming at indexes 0
        // to 2. From completed at index 3 onwards a request is no longer active, so a new state
        // added among the first three needs this bound revisited.
        EXPECT_EQ(isActive(allAssistantRequestStateCases[i]), i < 3);
    }

    const std::vector<std::string> codes{
        "notConfigured", "credentialUnavailable", "authentication", "accessDenied",   "rateLimited",
        "dailyLimit",    "monthlyLimit",          "capacityLimited", "network",       "timeout",
        "incompleteStream", "refused",            "invalidResponse", "outputLimit",   "invalidContext",
        "storage",       "cancelled"};
    // The loop is bounded by the local list, so this count also catches a case that was added to
    // the enum but not here.
    ASSERT_EQ(allAssistantFailureCodeCases.size(), 17u);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        SCOPED_TRACE(codes[i]);
        EXPECT_EQ(rawValue(allAssistantFailureCodeCases[i]), codes[i]);
        EXPECT_EQ(assistantFailureCodeFromRaw(codes[i]), allAssistantFailureCodeCases[i]);
    }
    // Spot checks with fixed indexes, counted from zero: 1 is the second name in the list and 10
    // the eleventh.
    EXPECT_EQ(rawValue(allAssistantFailureCodeCases[1]), "credentialUnavailable");
    EXPECT_EQ(rawValue(allAssistantFailureCodeCases[10]), "incompleteStream");

    EXPECT_EQ(rawValue(AssistantProviderKind::openAI), "openAI");
    EXPECT_EQ(rawValue(AssistantProviderKind::managedService), "managedService");
    EXPECT_EQ(rawValue(AssistantEvidenceKind::transcript), "transcript");
    EXPECT_EQ(rawValue(AssistantEvidenceKind::note), "note");

    // Lookups neither fold case nor trim: "Timeout" and "timeout " are both unknown, and "openai"
    // does not match "openAI". An unknown name gives an empty result here; the record decoder
    // turns it into an error.
    EXPECT_FALSE(assistantFailureCodeFromRaw("Timeout"));
    EXPECT_FALSE(assistantFailureCodeFromRaw("timeout "));
    EXPECT_FALSE(assistantRequestStateFromRaw("Completed"));
    EXPECT_FALSE(assistantProviderKindFromRaw("openai"));
    EXPECT_FALSE(assistantEvidenceKindFromRaw("Note"));
}

TEST(AssistantRequestRecordTest, AFreshRecordStartsPreparingAndWritesOnlyWhatItHas) {
    const AssistantRequestRecord fresh = freshConversationRecord();
    EXPECT_EQ(fresh.revision, 0u);
    EXPECT_EQ(fresh.state, AssistantRequestState::preparing);
    // The first update time is taken from the context and not from a clock, which is why the
    // golden text below can contain 700000300.5 twice.
    EXPECT_EQ(fresh.updatedAt, fresh.context().createdAt);
    EXPECT_TRUE(fresh.outputText.empty());
    // Each optional converts to true once it holds a value, so a single filled one makes the whole
    // expression fail.
    EXPECT_FALSE(fresh.providerResponseID || fresh.usage || fresh.failureCode || fresh.generatedNotes);
    EXPECT_FALSE(fresh.outcomeUnknown);
    EXPECT_TRUE(fresh.notesEdits.empty());

    const json::Value v = fresh.toJSON();
    // keysOf shows the order in which toJSON adds the keys. Empty optionals are left out rather
    // than written as null, but outcomeUnknown and notesEdits are written even when false or
    // empty, because the strict decoder requires their names.
    EXPECT_EQ(keysOf(v), (std::vector<std::string>{"context", "configuration", "revision", "state", "updatedAt",
                                                   "outputText", "outcomeUnknown", "notesEdits"}));
    // The written text sorts the keys at every level, so "configuration" comes before "context"
    // here although toJSON adds them in the opposite order.
    EXPECT_EQ(json::write(v),
              R"({"configuration":{"maximumOutputTokens":512,"modelIdentifier":"m","provider":"openAI",)"
              R"("timeoutSeconds":30.25},"context":{"action":"ask","createdAt":700000300.5,)"
              R"("grounding":"generalQuestion","owner":{"id":"AAAAAAAA-0000-4000-8000-000000000002",)"
              R"("kind":"conversation"},"question":{"text":"And then?"},)"
              R"("requestID":"AAAAAAAA-0000-4000-8000-000000000003","schemaVersion":2,)"
              R"("scope":{"conversation":{"capturedHistoryRevision":5,)"
              R"("conversationID":"AAAAAAAA-0000-4000-8000-000000000002","historyCutoffOrdinal":2,)"
              R"("logicalRootRequestID":"AAAAAAAA-0000-4000-8000-000000000003",)"
              R"("omissions":{"excludedIncompleteAttemptCount":0,"historyRequested":false,"omittedByUserCount":0,)"
              R"("omittedForByteBudgetCount":0,"omittedForTurnLimitCount":0,"supersededCompletedAttemptCount":0,)"
              R"("totalAttemptCount":0,"totalEligibleTurnCount":0},"priorTurns":[],"turnOrdinal":3}}},)"
              R"("notesEdits":[],"outcomeUnknown":false,"outputText":"","revision":0,"state":"preparing",)"
              R"("updatedAt":700000300.5})");
    EXPECT_EQ(AssistantRequestRecord::fromJSON(parse(json::write(v))), fresh);

    // Setting both optional constructor arguments adds exactly two keys, retryOfRequestID and
    // imageMetadata, placed between configuration and revision.
    const AssistantRequestRecord retry(fresh.context(), fresh.configuration(), RequestID(idNumber(0xC00)),
                                       imageMetadata(AssistantOwner::conversation(conversationID)));
    EXPECT_EQ(keysOf(retry.toJSON()),
              (std::vector<std::string>{"context", "configuration", "retryOfRequestID", "imageMetadata", "revision",
                                        "state", "updatedAt", "outputText", "outcomeUnknown", "notesEdits"}));
    // Decodes the value tree directly, without going through text first.
    EXPECT_EQ(AssistantRequestRecord::fromJSON(retry.toJSON()), retry);
}

TEST(AssistantRequestRecordTest, RecordsOfEveryKindReadBackEqual) {
    AssistantRequestRecord failed = freshConversationRecord();
    // State, failure code and the unknown-outcome flag are independent fields. Setting one does
    // not adjust the others, so a caller has to keep them consistent.
    failed.revision = 2;
    failed.state = AssistantRequestState::failed;
    failed.failureCode = AssistantFailureCode::incompleteStream;
    failed.outcomeUnknown = true;
    failed.outputText = "Partial ans";
    // Only the output count is known. The missing input count has to come back as absent and not
    // as zero.
    failed.usage = AssistantUsage{std::nullopt, 12};

    AssistantRequestRecord flat = completedRecord();
    flat = AssistantRequestRecord(meetingSnapshot(1, false), modelConfiguration(), std::nullopt, std::nullopt);
    flat.state = AssistantRequestState::interrupted;

    AssistantRequestRecord edited = completedRecord();
    // Added after the edit that the completed record already has, so the round trip also covers
    // the order of several edits.
    edited.notesEdits.push_back(AssistantNotesEdit{idNumber(0xB01), 2, "Second edit", Date{700000195.5}});

    const struct {
        const char* name;
        AssistantRequestRecord record;
    } rows[] = {
        {"fresh", freshConversationRecord()},
        {"completed notes request with everything", completedRecord()},
        {"failed with partial usage", failed},
        {"flat meeting context", flat},
        {"two edits", edited},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = json::write(row.record.toJSON());
        const AssistantRequestRecord back = AssistantRequestRecord::fromJSON(parse(text));
        EXPECT_EQ(back, row.record);
        // Equality accepts canonically equivalent text, so comparing the written form again also
        // catches a decoder that changes the bytes of a string.
        EXPECT_EQ(json::write(back.toJSON()), text);
    }
}

TEST(AssistantRequestRecordTest, StrictDecodingRefusesForeignMissingAndIllTypedKeys) {
    const std::string strict(unsupportedOwnershipFieldsText);
    // The rows start from this complete, valid record and change one thing, so the error can be
    // traced to that change.
    const json::Value full = completedRecord().toJSON();

    // An empty description means that only the code is checked. Missing or extra names at the top
    // level fail the key check, so dropping notesEdits gives unsupportedKeys, while a null
    // revision has its name present and fails later as missingKey. The nested context and image
    // metadata are just as strict; the nested configuration and edits are lenient and report a
    // lost key as missingKey. For revision, -1 and 1e30 are out of range, the latter far beyond
    // the 1.8e19 or so that 64 bits can hold, and 1.5 is an invalid value.
    const struct {
        const char* name;
        json::Value input;
        Code code;
        std::string description;
    } rows[] = {
        {"extra sessionID", with(full, "sessionID", meetingID.description()), Code::unsupportedKeys, strict},
        {"no notesEdits", without(full, "notesEdits"), Code::unsupportedKeys, strict},
        {"no outcomeUnknown", without(full, "outcomeUnknown"), Code::unsupportedKeys, strict},
        {"no context", without(full, "context"), Code::unsupportedKeys, strict},
        {"null revision", replaced(full, "revision", nullptr), Code::missingKey, ""},
        {"negative revision", replaced(full, "revision", -1), Code::numberOutOfRange, ""},
        {"fractional revision", replaced(full, "revision", 1.5), Code::invalidValue, ""},
        {"revision past 64 bits", replaced(full, "revision", 1e30), Code::numberOutOfRange, ""},
        {"unknown state", replaced(full, "state", "Completed"), Code::invalidValue, ""},
        {"unknown failure code", replaced(full, "failureCode", "Timeout"), Code::invalidValue, ""},
        {"outcomeUnknown as text", replaced(full, "outcomeUnknown", "false"), Code::typeMismatch, ""},
        {"updatedAt as text", replaced(full, "updatedAt", "2024-01-01T00:00:00Z"), Code::typeMismatch, ""},
        {"notesEdits as an object", replaced(full, "notesEdits", json::Object{}), Code::typeMismatch, ""},
        {"unknown provider",
         replaced(full, "configuration", replaced(modelConfiguration().toJSON(), "provider", "openai")),
         Code::invalidValue, ""},
        {"configuration without timeout",
         replaced(full, "configuration", without(modelConfiguration().toJSON(), "timeoutSeconds")), Code::missingKey,
         ""},
        {"retry link that is not a UUID", replaced(full, "retryOfRequestID", "not-a-uuid"), Code::invalidValue, ""},
        {"strict context inside", replaced(full, "context", with(meetingSnapshot().toJSON(), "extra", 1)),
         Code::unsupportedKeys, strict},
        {"image metadata with a foreign key",
         replaced(full, "imageMetadata", with(imageMetadata(AssistantOwner::meeting(meetingID)).toJSON(), "x", 1)),
         Code::unsupportedKeys, strict},
        {"edit without createdAt",
         replaced(full, "notesEdits", json::Array{without(completedRecord().notesEdits[0].toJSON(), "createdAt")}),
         Code::missingKey, ""},
        {"record that is an array", json::Array{full}, Code::typeMismatch, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Thrown t = thrownBy([&] { AssistantRequestRecord::fromJSON(row.input); });
        // ASSERT leaves the whole test, so after the first input that is wrongly accepted the
        // remaining rows do not run. The trace names the row.
        ASSERT_TRUE(t.threw);
        EXPECT_EQ(t.code, row.code);
        if (!row.description.empty()) {
            EXPECT_EQ(t.description, row.description);
        }
    }
}

TEST(AssistantRequestRecordTest, OptionalKeysMayBeMissingOrNull) {
    // The expected record is the full one with three optional fields emptied; both inputs below
    // must decode to it.
    AssistantRequestRecord expected = completedRecord();
    expected.usage.reset();
    expected.providerResponseID.reset();
    expected.generatedNotes.reset();

    const json::Value full = completedRecord().toJSON();
    EXPECT_EQ(AssistantRequestRecord::fromJSON(without(without(without(full, "usage"), "providerResponseID"),
                                                       "generatedNotes")),
              expected);
    // Null and a missing key mean the same for an optional field. For a required one such as
    // revision, null is an error.
    EXPECT_EQ(AssistantRequestRecord::fromJSON(replaced(replaced(replaced(full, "usage", nullptr), "providerResponseID",
                                                                 nullptr),
                                                        "generatedNotes", nullptr)),
              expected);
}

TEST(AssistantRequestRecordTest, ParserLevelAttacksFailBeforeTheRecord) {
    const std::string text = json::write(completedRecord().toJSON());
    // None of these inputs may reach the record decoder. The duplicate-key object also lacks most
    // required keys, so it would give unsupportedKeys if the record were consulted first. The 200
    // brackets are balanced, which leaves depth as the only fault. Half of the valid text ends
    // with its outer object still open. In the last row 0xC3 opens a two-byte sequence, but 0x28
    // is not a continuation byte.
    const struct {
        const char* name;
        std::string input;
        Code code;
    } rows[] = {
        {"duplicate key", R"({"revision":1,"revision":2})", Code::duplicateKey},
        {"deep nesting", std::string(200, '[') + std::string(200, ']'), Code::tooDeep},
        {"truncated", text.substr(0, text.size() / 2), Code::syntax},
        {"invalid UTF-8", "{\"outputText\":\"\xC3\x28\"}", Code::invalidUTF8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The parse call sits inside the lambda because it is the step expected to throw.
        const Thrown t = thrownBy([&] { AssistantRequestRecord::fromJSON(json::parse(row.input)); });
        ASSERT_TRUE(t.threw);
        EXPECT_EQ(t.code, row.code);
    }
}

TEST(AssistantRequestRecordTest, NonFiniteNumbersFailTheWholeWrite) {
    // NaN and both infinities have no form in JSON. They are placed at three depths: in the nested
    // configuration, at the top level, and inside an element of the edits array.
    AssistantRequestRecord timeout(meetingSnapshot(), AssistantModelConfiguration{AssistantProviderKind::openAI, "m",
                                                                                  1, std::numeric_limits<double>::quiet_NaN()},
                                   std::nullopt, std::nullopt);
    AssistantRequestRecord updated = completedRecord();
    updated.updatedAt = Date{-std::numeric_limits<double>::infinity()};
    AssistantRequestRecord edit = completedRecord();
    edit.notesEdits[0].createdAt = Date{std::numeric_limits<double>::infinity()};

    // The loop goes over pointers, so the records are not copied into the list.
    for (const AssistantRequestRecord* r : {&timeout, &updated, &edit}) {
        // toJSON and write run together in the lambda, so the test holds whichever of the two
        // reports the number.
        const Thrown t = thrownBy([&] { (void)json::write(r->toJSON()); });
        ASSERT_TRUE(t.threw);
        EXPECT_EQ(t.code, Code::nonFinite);
    }
}

TEST(AssistantRequestRecordTest, DerivedPropertiesFollowTheContext) {
    const AssistantRequestRecord meeting = completedRecord();
    // The ID, owner, session and identity are read from the context and not stored a second time,
    // so they cannot drift apart from it.
    EXPECT_EQ(meeting.id(), requestID);
    EXPECT_EQ(meeting.owner(), AssistantOwner::meeting(meetingID));
    EXPECT_EQ(meeting.sessionID(), meetingID);
    EXPECT_EQ(meeting.identity(), AssistantRequestIdentity(AssistantOwner::meeting(meetingID), requestID));

    const AssistantRequestRecord conversation = freshConversationRecord();
    EXPECT_EQ(conversation.owner(), AssistantOwner::conversation(conversationID));
    // A conversation owner has no session, so callers must be ready for an empty result.
    EXPECT_FALSE(conversation.sessionID());
    EXPECT_EQ(conversation.identity(),
              AssistantRequestIdentity(AssistantOwner::conversation(conversationID), requestID));
}

TEST(AssistantRequestRecordTest, EqualityCoversEveryField) {
    const AssistantRequestRecord base = completedRecord();
    AssistantRequestRecord decomposed = base;
    // Here the accent is a separate combining character after "e" (bytes CC 81); the composed
    // variant below uses the single character with bytes C3 A9. The records must still be equal.
    decomposed.outputText = "Cafe\xCC\x81";
    AssistantRequestRecord composed = base;
    composed.outputText = "Caf\xC3\xA9";
    EXPECT_EQ(composed, decomposed);

    // Copies the base, applies one change and reports whether equality noticed it. The base is
    // const, so changes do not build up from one check to the next. A change must really alter the
    // value: resetting a field that is already empty would return false.
    auto differs = [&](auto change) {
        AssistantRequestRecord r = base;
        change(r);
        return !(r == base);
    };
    EXPECT_TRUE(differs([](auto& r) { r.revision += 1; }));
    EXPECT_TRUE(differs([](auto& r) { r.state = AssistantRequestState::cancelled; }));
    EXPECT_TRUE(differs([](auto& r) { r.updatedAt = Date{1.5}; }));
    EXPECT_TRUE(differs([](auto& r) { r.providerResponseID.reset(); }));
    EXPECT_TRUE(differs([](auto& r) { r.usage = AssistantUsage{}; }));
    EXPECT_TRUE(differs([](auto& r) { r.failureCode = AssistantFailureCode::storage; }));
    EXPECT_TRUE(differs([](auto& r) { r.outcomeUnknown = true; }));
    // The arrow needs generatedNotes to hold a value, which the completed record supplies.
    EXPECT_TRUE(differs([](auto& r) { r.generatedNotes->decisions.push_back(GroundedNoteItem{"x", {}}); }));
    EXPECT_TRUE(differs([](auto& r) { r.notesEdits.clear(); }));
    // The constructor arguments are read through accessors, so this change assigns a whole new
    // record. It is built completely before r is overwritten, and it also returns revision, state
    // and the other mutable fields to their starting values.
    EXPECT_TRUE(differs([](auto& r) {
        r = AssistantRequestRecord(r.context(), r.configuration(), std::nullopt, r.imageMetadata());
    }));
}

TEST(AssistantModelConfigurationTest, GoldenAndLenientDecoding) {
    EXPECT_EQ(json::write(modelConfiguration().toJSON()),
              R"({"maximumOutputTokens":2048,"modelIdentifier":"assistant-large","provider":"managedService",)"
              R"("timeoutSeconds":45.5})");
    // An unknown key such as "temperature" is ignored and does not survive decoding, so the result
    // equals the plain configuration.
    EXPECT_EQ(AssistantModelConfiguration::fromJSON(with(modelConfiguration().toJSON(), "temperature", 0.2)),
              modelConfiguration());
    // An integral timeout may arrive without a fraction.
    const auto integral = AssistantModelConfiguration::fromJSON(
        parse(R"({"provider":"openAI","modelIdentifier":"m","maximumOutputTokens":1,"timeoutSeconds":30})"));
    EXPECT_EQ(integral.timeoutSeconds, 30.0);
    // A token count has to be a whole number: 1.5 is refused rather than cut down to 1.
    EXPECT_EQ(thrownBy([] {
                  AssistantModelConfiguration::fromJSON(parse(
                      R"({"provider":"openAI","modelIdentifier":"m","maximumOutputTokens":1.5,"timeoutSeconds":30})"));
              }).code,
              Code::invalidValue);
}

TEST(AssistantUsageTest, AbsentCountsAreOmittedAndNullReadsAsAbsent) {
    // Absent and zero are different: an absent count leaves its key out, while a count of 0 is
    // written as 0. With both absent the result is an empty object, which reads back as the same
    // usage.
    const struct {
        AssistantUsage usage;
        const char* expected;
    } rows[] = {
        {AssistantUsage{}, "{}"},
        {AssistantUsage{10, std::nullopt}, R"({"inputTokens":10})"},
        {AssistantUsage{std::nullopt, 0}, R"({"outputTokens":0})"},
        {AssistantUsage{10, 20}, R"({"inputTokens":10,"outputTokens":20})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(json::write(row.usage.toJSON()), row.expected);
        EXPECT_EQ(AssistantUsage::fromJSON(parse(row.expected)), row.usage);
    }
    EXPECT_EQ(AssistantUsage::fromJSON(parse(R"({"inputTokens":null,"outputTokens":null})")), AssistantUsage{});
    // A known zero is not equal to an unknown count, so code that sums usage has to treat the two
    // separately.
    EXPECT_NE(AssistantUsage{}, (AssistantUsage{0, std::nullopt}));
}

TEST(AssistantProviderEventTest, CaseSequenceAndPayloadAllCount) {
    using E = AssistantProviderEvent;
    // These two differ in sequence number alone, so a repeated piece of text at a later position
    // is a different event.
    const E delta3{E::Delta{"Hello", 3}};
    const E delta4{E::Delta{"Hello", 4}};
    EXPECT_NE(delta3, delta4);
    EXPECT_EQ(delta3.sequence(), 3);
    EXPECT_EQ(delta4.sequence(), 4);
    // Two events built separately with the same case, text and sequence are equal.
    EXPECT_EQ(delta3, (E{E::Delta{"Hello", 3}}));

    // Different cases never compare equal, even with look-alike payloads.
    EXPECT_NE((E{E::Started{"Hello", 3}}), delta3);
    // The sequence is the same, and neither payload says much: one has no usage, the other a
    // failure code. The case alone has to separate them.
    EXPECT_NE((E{E::Completed{std::nullopt, 3}}), (E{E::Failed{AssistantFailureCode::notConfigured, 3}}));

    EXPECT_EQ((E{E::Completed{AssistantUsage{1, 2}, 9}}).sequence(), 9);
    // The comparison goes down into the usage: a single differing output count, 2 against 3, is
    // enough.
    EXPECT_NE((E{E::Completed{AssistantUsage{1, 2}, 9}}), (E{E::Completed{AssistantUsage{1, 3}, 9}}));
    // The sequence is a signed number that the event stores as given, so a negative one comes back
    // unchanged.
    EXPECT_EQ((E{E::Failed{AssistantFailureCode::refused, -1}}).sequence(), -1);
    EXPECT_NE((E{E::Failed{AssistantFailureCode::refused, 1}}), (E{E::Failed{AssistantFailureCode::timeout, 1}}));
    // Event text follows the same canonical comparison as the record's output text.
    EXPECT_EQ((E{E::Delta{"e\xCC\x81", 1}}), (E{E::Delta{"\xC3\xA9", 1}}));
}

TEST(GeneratedMeetingNotesTest, GoldenAndRoundTrip) {
    const GeneratedMeetingNotes notes = generatedNotes();
    // Keys are sorted but array elements keep their order. The second action item has no owner or
    // due date and omits both keys, while its empty evidence list is still written. Transcript
    // citations carry no noteRevision; the note citations carry 3.
    EXPECT_EQ(json::write(notes.toJSON()),
              R"({"actionItems":[{"dueDate":"next Tuesday","evidence":[{"id":"AAAAAAAA-0000-4000-8000-000000000500",)"
              R"("kind":"note","noteRevision":3}],"owner":"Dana","text":"Tell support"},)"
              R"({"evidence":[],"text":"Update the page"}],"decisions":[],)"
              R"("summary":{"evidence":[{"id":"AAAAAAAA-0000-4000-8000-000000000101","kind":"transcript"},)"
              R"({"id":"AAAAAAAA-0000-4000-8000-000000000500","kind":"note","noteRevision":3}],)"
              R"("text":"Shipping moved to Friday."},)"
              R"("topics":[{"evidence":[{"id":"AAAAAAAA-0000-4000-8000-000000000101","kind":"transcript"}],)"
              R"("text":"Release date"}],"unresolvedQuestions":[{"evidence":[],"text":"Who signs off?"}]})");
    EXPECT_EQ(GeneratedMeetingNotes::fromJSON(parse(json::write(notes.toJSON()))), notes);
    // The notes decoder ignores unknown keys, unlike the strict record that contains it.
    EXPECT_EQ(GeneratedMeetingNotes::fromJSON(with(notes.toJSON(), "title", "ignored")), notes);
}

TEST(GeneratedMeetingNotesTest, DecodingRefusesOnlyMissingOrIllTypedValues) {
    // The lambdas in the table capture this value and the next one by reference, so both have to
    // be declared before the table and outlive the loop that runs it.
    const json::Value notes = generatedNotes().toJSON();
    const json::Value reference = AssistantEvidenceReference{AssistantEvidenceKind::note, idNumber(1), 3}.toJSON();
    // The rows call decoders of different types, so each call is wrapped in a std::function with a
    // common signature. Nothing is decoded until the loop hands the function to thrownBy.
    const struct {
        const char* name;
        std::function<void()> decode;
        Code code;
    } rows[] = {
        {"notes without unresolvedQuestions",
         [&] { GeneratedMeetingNotes::fromJSON(without(notes, "unresolvedQuestions")); }, Code::missingKey},
        {"notes without summary", [&] { GeneratedMeetingNotes::fromJSON(without(notes, "summary")); },
         Code::missingKey},
        {"item without evidence", [&] { GroundedNoteItem::fromJSON(parse(R"({"text":"x"})")); }, Code::missingKey},
        {"action item with a numeric owner",
         [&] { GroundedActionItem::fromJSON(parse(R"({"text":"x","owner":5,"evidence":[]})")); }, Code::typeMismatch},
        {"citation kind in the wrong case",
         [&] { AssistantEvidenceReference::fromJSON(replaced(reference, "kind", "Note")); }, Code::invalidValue},
        {"citation with a negative revision",
         [&] { AssistantEvidenceReference::fromJSON(replaced(reference, "noteRevision", -3)); },
         Code::numberOutOfRange},
        {"edit without createdAt",
         [&] { AssistantNotesEdit::fromJSON(parse(R"({"id":"AAAAAAAA-0000-4000-8000-000000000001","revision":1,"text":"t"})")); },
         Code::missingKey},
        {"edit with a negative revision",
         [&] {
             AssistantNotesEdit::fromJSON(parse(
                 R"({"id":"AAAAAAAA-0000-4000-8000-000000000001","revision":-1,"text":"t","createdAt":1.5})"));
         },
         Code::numberOutOfRange},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Thrown t = thrownBy(row.decode);
        // Stops before the code is compared, since there is no meaningful code when nothing was
        // thrown.
        ASSERT_TRUE(t.threw);
        EXPECT_EQ(t.code, row.code);
    }

    // What the notes validator refuses still decodes here.
    const auto loose = GeneratedMeetingNotes::fromJSON(parse(
        R"({"summary":{"text":"","evidence":[]},"topics":[],"decisions":[],"actionItems":[],"unresolvedQuestions":[]})"));
    // An empty summary text is accepted: decoding checks that keys and types are present, not that
    // the content makes sense.
    EXPECT_TRUE(loose.summary.text.empty());
    const auto dup = GroundedNoteItem::fromJSON(parse(
        R"({"text":"t","evidence":[{"kind":"note","id":"AAAAAAAA-0000-4000-8000-000000000001"},)"
        R"({"kind":"note","id":"AAAAAAAA-0000-4000-8000-000000000001"}]})"));
    // Two identical citations both stay. The decoder keeps the list as it came and does not remove
    // duplicates.
    EXPECT_EQ(dup.evidence.size(), 2u);
    // A note citation without a revision decodes too, and the field stays empty instead of
    // becoming 0.
    EXPECT_FALSE(dup.evidence[0].noteRevision);
}

TEST(GeneratedMeetingNotesTest, ActionItemOptionalsAndFreeTextDates) {
    const auto minimal = GroundedActionItem::fromJSON(parse(R"({"text":"Call Bo","evidence":[]})"));
    EXPECT_FALSE(minimal.owner);
    EXPECT_FALSE(minimal.dueDate);
    // Explicit nulls and missing keys must give the same item.
    EXPECT_EQ(GroundedActionItem::fromJSON(parse(R"({"text":"Call Bo","evidence":[],"owner":null,"dueDate":null})")),
              minimal);
    // On writing, both forms end up with the keys left out, so a null in the input does not come
    // back as null.
    EXPECT_EQ(json::write(minimal.toJSON()), R"({"evidence":[],"text":"Call Bo"})");

    // The due date is free text that is neither parsed nor checked: "2025-13-45" has no such month
    // and is kept as it is. The empty string matters too, because it must stay a present value and
    // not turn into an absent one.
    for (const char* due : {"Friday", "end of next sprint", "2025-13-45", ""}) {
        SCOPED_TRACE(due);
        GroundedActionItem item = minimal;
        item.dueDate = due;
        // Comparing the optional directly with the text fails if the field came back empty, so the
        // "" row does detect a lost value.
        EXPECT_EQ(GroundedActionItem::fromJSON(parse(json::write(item.toJSON()))).dueDate, due);
    }
}

TEST(AssistantEvidenceReferenceTest, RevisionPresenceMattersForEqualityAndHashing) {
    const UUID u = idNumber(0x42);
    const auto transcript = AssistantEvidenceReference::fromJSON(
        parse(R"({"kind":"transcript","id":"aaaaaaaa-0000-4000-8000-000000000042"})"));
    // The lower-case ID in the input equals the fixture's UUID, since IDs are compared as values
    // and not as spelled.
    EXPECT_EQ(transcript, (AssistantEvidenceReference{AssistantEvidenceKind::transcript, u, std::nullopt}));
    EXPECT_EQ(json::write(transcript.toJSON()), R"({"id":"AAAAAAAA-0000-4000-8000-000000000042","kind":"transcript"})");

    const AssistantEvidenceReference noRevision{AssistantEvidenceKind::note, u, std::nullopt};
    const AssistantEvidenceReference revisionZero{AssistantEvidenceKind::note, u, 0};
    const AssistantEvidenceReference revisionThree{AssistantEvidenceKind::note, u, 3};
    // "No revision given" and "revision 0" are two different citations; merging them would lose
    // information.
    EXPECT_NE(noRevision, revisionZero);
    EXPECT_EQ(AssistantEvidenceReference::fromJSON(revisionThree.toJSON()).noteRevision, 3u);

    // Five entries go in and revisionZero appears twice, so four remain. The transcript citation
    // has the same ID as the notes and no revision, as noRevision does, so only its kind keeps it
    // separate.
    std::unordered_set<AssistantEvidenceReference> set{noRevision, revisionZero, revisionThree, transcript,
                                                       revisionZero};
    EXPECT_EQ(set.size(), 4u);
    // Equal values must have equal hashes, or lookups in the set would miss them. The second value
    // is built separately to show that the hash depends on content alone.
    EXPECT_EQ(std::hash<AssistantEvidenceReference>{}(revisionThree),
              std::hash<AssistantEvidenceReference>{}(AssistantEvidenceReference{AssistantEvidenceKind::note, u, 3}));
}

TEST(AssistantNotesEditTest, GoldenAndEquality) {
    const AssistantNotesEdit edit{idNumber(0xB00), 1, "Edited notes", Date{700000190.5}};
    // The date is written as a plain number. A fraction of .5 is exact in binary, so the text can
    // be compared character by character.
    EXPECT_EQ(json::write(edit.toJSON()),
              R"({"createdAt":700000190.5,"id":"AAAAAAAA-0000-4000-8000-000000000B00","revision":1,"text":"Edited notes"})");
    EXPECT_EQ(AssistantNotesEdit::fromJSON(edit.toJSON()), edit);
    AssistantNotesEdit other = edit;
    // Only the revision changes, so ID, text and date being the same is not enough for two edits
    // to be equal.
    other.revision = 2;
    EXPECT_NE(other, edit);
}

} // namespace
} // namespace nimbra
