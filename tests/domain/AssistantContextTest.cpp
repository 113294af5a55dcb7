// The frozen context of a request: its two JSON forms and the version
// dispatch between them, the scope object, the derived properties and retry.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "AssistantFixtures.hpp"
#include "domain/AssistantContext.hpp"
#include "domain/DomainJson.hpp"

namespace nimbra {
namespace {

using namespace assistanttest;
using Code = json::JsonError::Code;

// The lists are compared by position, so this pins the order of the cases as well as their
// spelling. Adding, renaming or moving an action means changing this list in the same step,
// because the raw names are also what the JSON forms carry.
TEST(AssistantContextEnumsTest, RawValuesAreExactAndInDeclaredOrder) {
    const std::vector<std::string> actions{"ask", "assist", "suggestResponse", "followUpQuestions", "recap",
                                           "generateNotes"};
    // This has to stop the test rather than just record a failure: the loop below indexes the case
    // list by the length of the expected names, so a shorter case list would be read past its end.
    ASSERT_EQ(allAssistantActionCases.size(), actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(rawValue(allAssistantActionCases[i]), actions[i]);
        EXPECT_EQ(assistantActionFromRaw(actions[i]), allAssistantActionCases[i]);
    }
    ASSERT_EQ(allAssistantContextGroundingCases.size(), 2u);
    EXPECT_EQ(rawValue(AssistantContextGrounding::meetingEvidence), "meetingEvidence");
    EXPECT_EQ(rawValue(AssistantContextGrounding::generalQuestion), "generalQuestion");
    // Lookup from raw text is an exact match. Changed case, a leading space, the beginning of a
    // longer name ("followUp" for "followUpQuestions") and empty text are refused instead of being
    // mapped to the nearest action.
    for (const char* wrong : {"Ask", "ASK", "generatenotes", "followUp", " ask", ""}) {
        SCOPED_TRACE(wrong);
        EXPECT_FALSE(assistantActionFromRaw(wrong));
    }
    EXPECT_FALSE(assistantContextGroundingFromRaw("MeetingEvidence"));
}

TEST(AssistantContextGoldenTest, OwnerAndScopeFormWritesExactBytes) {
    const AssistantContextSnapshot c = conversationSnapshot();
    const json::Value v = c.toJSON();
    // The key list and the written text check different things. The list expects the order in
    // which toJSON builds the object, starting with schemaVersion, while the text below has its
    // keys sorted and starts with "action". Reordering the additions in toJSON breaks this check
    // but leaves the bytes alone.
    EXPECT_EQ(keysOf(v), (std::vector<std::string>{"schemaVersion", "requestID", "createdAt", "question", "action",
                                                   "grounding", "owner", "scope"}));
    // The conversation form carries no title or mode key at all, rather than writing them as null.
    // The empty turn list, on the other hand, is written as [].
    EXPECT_EQ(json::write(v),
              R"({"action":"ask","createdAt":700000300.5,"grounding":"generalQuestion",)"
              R"("owner":{"id":"AAAAAAAA-0000-4000-8000-000000000002","kind":"conversation"},)"
              R"("question":{"text":"And then?"},"requestID":"AAAAAAAA-0000-4000-8000-000000000003",)"
              R"("schemaVersion":2,"scope":{"conversation":{"capturedHistoryRevision":5,)"
              R"("conversationID":"AAAAAAAA-0000-4000-8000-000000000002","historyCutoffOrdinal":2,)"
              R"("logicalRootRequestID":"AAAAAAAA-0000-4000-8000-000000000003",)"
              R"("omissions":{"excludedIncompleteAttemptCount":1,"historyRequested":true,"omittedByUserCount":0,)"
              R"("omittedForByteBudgetCount":1,"omittedForTurnLimitCount":0,"supersededCompletedAttemptCount":0,)"
              R"("totalAttemptCount":3,"totalEligibleTurnCount":2},"priorTurns":[],"turnOrdinal":3}}})");
}

TEST(AssistantContextGoldenTest, FlatMeetingFormWritesExactBytes) {
    AssistantContextSnapshot c = meetingSnapshot(1, false);
    // The optional parts are cleared so that the text shows which keys disappear with them: mode,
    // notes and noteRevision are left out, while the emptied gap list stays as "gaps":[]. The
    // title is kept, with a slash in it, to check escaping.
    c.mode.reset();
    c.title = "Q3 / planning";
    // This is a reference into the variant held by c, so the edits below reach the context that
    // toJSON writes. std::get throws if the scope holds a conversation, so the fixture has to be a
    // meeting one.
    AssistantMeetingContext& m = std::get<AssistantMeetingContext>(c.scope.value);
    // Only the lists are changed, not the omission counts. The expected text therefore has one
    // segment beside "totalSegmentCount":4 and no gaps beside "totalGapCount":1, which shows that
    // toJSON writes the stored counts and does not recompute them from the lists.
    m.segments = {transcriptEntry(2)};
    m.gaps.clear();
    m.notes.reset();
    m.noteRevision.reset();

    const json::Value v = c.toJSON();
    EXPECT_EQ(keysOf(v), (std::vector<std::string>{"schemaVersion", "requestID", "createdAt", "question", "action",
                                                   "grounding", "title", "sessionID", "sessionState",
                                                   "transcriptRevision", "segments", "gaps", "omissions"}));
    // Slashes stay unescaped in the canonical form.
    EXPECT_EQ(json::write(v),
              R"({"action":"ask","createdAt":700000100.5,"gaps":[],"grounding":"meetingEvidence",)"
              R"("omissions":{"omittedEmptySegmentCount":1,"omittedForByteBudgetCount":1,"omittedForGapLimitCount":0,)"
              R"("omittedForSegmentLimitCount":0,"omittedGapsForByteBudgetCount":0,"titleOmitted":false,)"
              R"("totalGapCount":1,"totalSegmentCount":4},"question":{"text":"What are the next steps?"},)"
              R"("requestID":"AAAAAAAA-0000-4000-8000-000000000003","schemaVersion":1,)"
              R"("segments":[{"endOffsetMicroseconds":2750000,"finalizedAt":700000012.5,)"
              R"("generationID":"AAAAAAAA-0000-4000-8000-000000000004",)"
              R"("segmentID":"AAAAAAAA-0000-4000-8000-000000000102","source":"microphone",)"
              R"("startOffsetMicroseconds":2000000,"text":"Segment 2"}],)"
              R"("sessionID":"AAAAAAAA-0000-4000-8000-000000000001","sessionState":"recording",)"
              R"("title":"Q3 / planning","transcriptRevision":7})");
}

TEST(AssistantContextRoundTripTest, EveryFormReadsBackEqualAndWritesTheSameBytes) {
    AssistantContextSnapshot bareMeeting = meetingSnapshot(2, false);
    bareMeeting.title.reset();
    bareMeeting.mode.reset();

    // The flat row is built without a live transcript on purpose. Version 1 drops live excerpts
    // when writing, so a flat context that held them could not read back equal to itself.
    const struct {
        const char* name;
        AssistantContextSnapshot context;
    } rows[] = {
        {"owner and scope, meeting with live transcript", meetingSnapshot(2, true)},
        {"owner and scope, meeting without title and mode", bareMeeting},
        {"owner and scope, conversation", conversationSnapshot({turnEntry(1, true), turnEntry(2)})},
        {"flat meeting", meetingSnapshot(1, false)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = json::write(row.context.toJSON());
        const AssistantContextSnapshot back = AssistantContextSnapshot::fromJSON(parse(text));
        EXPECT_EQ(back, row.context);
        // Comparing bytes adds to the comparison of values above. Equality treats canonically
        // equivalent text as the same, so a reader or writer that changed the composition of an
        // accent could pass the == check and would only be caught here.
        EXPECT_EQ(json::write(back.toJSON()), text);
        EXPECT_EQ(json::write(row.context.toJSON()), text); // deterministic
    }

    // The round trip alone would not show how absent values are written, because a null title or
    // mode also reads back as absent. These lookups make sure the keys are really left out.
    const json::Value bare = bareMeeting.toJSON();
    EXPECT_EQ(bare.asObject().find("title"), nullptr);
    EXPECT_EQ(bare.asObject().find("mode"), nullptr);
}

TEST(AssistantContextRoundTripTest, FlatFormHasNoLiveTranscript) {
    // Built in memory with live excerpts, a version-1 context writes without
    // them, and reads back with none.
    const AssistantContextSnapshot withLive = meetingSnapshot(1, true);
    const json::Value v = withLive.toJSON();
    EXPECT_EQ(v.asObject().find("liveTranscript"), nullptr);
    // Comparing with the same fixture built without live excerpts shows that dropping them changes
    // nothing else in the output, neither a count nor another key.
    EXPECT_EQ(json::write(v), json::write(meetingSnapshot(1, false).toJSON()));

    const AssistantContextSnapshot back = AssistantContextSnapshot::fromJSON(v);
    // A null pointer must end the test here, because the next check dereferences it.
    ASSERT_NE(back.meeting(), nullptr);
    EXPECT_FALSE(back.meeting()->liveTranscript.has_value());
    EXPECT_TRUE(back.liveTranscript().empty());
    // Writing version 1 loses information when live excerpts are present: the value read back
    // equals the fixture without them, not the withLive context it was written from.
    EXPECT_EQ(back, meetingSnapshot(1, false));
}

// The rows also fix the order of the checks. Version 0 with a junk key reports the version, not
// the key, so the version is judged before the key set. A version that is missing, is text or has
// a fraction fails as an ordinary decoding error instead of as an unsupported version.
TEST(AssistantContextVersionTest, DecodingDispatchesOnTheVersion) {
    const std::string strict(unsupportedOwnershipFieldsText);
    const json::Value v2 = meetingSnapshot(2).toJSON();
    const json::Value v1 = meetingSnapshot(1, false).toJSON();
    const json::Value conversation = conversationSnapshot().toJSON();
    // A well-formed owner whose ID differs from the meeting in the scope. It passes the owner's
    // own decoding, so the failure comes from comparing owner with scope. With an extra key added,
    // the same owner fails earlier, on its key set.
    const json::Value otherMeetingOwner =
        AssistantOwner::meeting(SessionID(idNumber(0xF1))).toJSON();

    // A missing key does not always give the same code. Losing owner or scope in version 2, or
    // omissions in version 1, counts as a wrong key set for that form and gives unsupportedKeys.
    // Losing requestID, question or grounding gives missingKey. Moving a key from one group to the
    // other changes what callers see, even though decoding fails either way.
    const struct {
        const char* name;
        json::Value input;
        Code code;
        std::string description; // empty: the ordinary decoding sentence
    } rows[] = {
        {"version 3", replaced(v2, "schemaVersion", 3), Code::invalidValue,
         std::string(assistantContextUnsupportedVersionText)},
        {"version 0 with junk keys", with(replaced(v1, "schemaVersion", 0), "junk", 1), Code::invalidValue,
         std::string(assistantContextUnsupportedVersionText)},
        {"no version", without(v2, "schemaVersion"), Code::missingKey, ""},
        {"version as text", replaced(v2, "schemaVersion", "2"), Code::typeMismatch, ""},
        {"version with a fraction", replaced(v2, "schemaVersion", 2.5), Code::invalidValue, ""},
        {"version 2 carrying a flat key", with(v2, "sessionID", meetingID.description()), Code::unsupportedKeys, strict},
        {"version 2 without scope", without(v2, "scope"), Code::unsupportedKeys, strict},
        {"version 2 without owner", without(v2, "owner"), Code::unsupportedKeys, strict},
        {"version 2 with an unknown key", with(v2, "liveTranscript", json::Array{}), Code::unsupportedKeys, strict},
        {"version 1 carrying owner", with(v1, "owner", AssistantOwner::meeting(meetingID).toJSON()),
         Code::unsupportedKeys, strict},
        {"version 1 carrying scope", with(v1, "scope", json::Object{}), Code::unsupportedKeys, strict},
        {"version 1 without omissions", without(v1, "omissions"), Code::unsupportedKeys, strict},
        {"version 1 with a live transcript", with(v1, "liveTranscript", json::Array{}), Code::unsupportedKeys, strict},
        {"version 1 without requestID", without(v1, "requestID"), Code::missingKey, ""},
        {"version 2 without question", without(v2, "question"), Code::missingKey, ""},
        {"version 2 without grounding", without(conversation, "grounding"), Code::missingKey, ""},
        {"owner names another meeting", replaced(v2, "owner", otherMeetingOwner), Code::invalidValue,
         std::string(assistantContextOwnerScopeMismatchText)},
        {"conversation owner beside a meeting scope",
         replaced(v2, "owner", AssistantOwner::conversation(ConversationID(meetingID.rawValue)).toJSON()),
         Code::invalidValue, std::string(assistantContextOwnerScopeMismatchText)},
        {"owner with an extra key", replaced(v2, "owner", with(otherMeetingOwner, "sessionID", "x")),
         Code::unsupportedKeys, strict},
        {"unknown action", replaced(conversation, "action", "Ask"), Code::invalidValue, ""},
        {"unknown grounding", replaced(conversation, "grounding", "general"), Code::invalidValue, ""},
        {"session state in the wrong case", replaced(v1, "sessionState", "Recording"), Code::invalidValue, ""},
        {"negative transcript revision", replaced(v1, "transcriptRevision", -1), Code::numberOutOfRange, ""},
        {"title that is a number", replaced(v2, "title", 5), Code::typeMismatch, ""},
        {"mode missing a required key", replaced(v2, "mode", without(modeSnapshot().toJSON(), "name")),
         Code::missingKey, ""},
        {"context that is a string", json::Value("context"), Code::typeMismatch, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Thrown t = thrownBy([&] { AssistantContextSnapshot::fromJSON(row.input); });
        // If an input is accepted, the test ends at that row, since there is no error to compare.
        // A wrong code or description only records a failure, and the remaining rows still run.
        ASSERT_TRUE(t.threw);
        EXPECT_EQ(t.code, row.code);
        // The text is compared only for rows that name one. For the others the code alone is
        // pinned, so the wording of ordinary decoding errors can change without touching this
        // table.
        if (!row.description.empty()) {
            EXPECT_EQ(t.description, row.description);
        }
    }
}

TEST(AssistantContextVersionTest, NullOptionalKeysReadAsAbsent) {
    // The four values live in two places in memory: title and mode on the snapshot, notes and
    // noteRevision inside the meeting scope. The lambda clears them in both and lets the result be
    // const.
    const AssistantContextSnapshot expected = [] {
        AssistantContextSnapshot c = meetingSnapshot(1, false);
        c.title.reset();
        c.mode.reset();
        std::get<AssistantMeetingContext>(c.scope.value).notes.reset();
        std::get<AssistantMeetingContext>(c.scope.value).noteRevision.reset();
        return c;
    }();
    json::Value v = meetingSnapshot(1, false).toJSON();
    // In the flat form all four keys sit side by side at the top level, so one loop can set them
    // to null. The same trick would not reach notes in version 2, where they belong to the nested
    // scope.
    for (const char* key : {"title", "mode", "notes", "noteRevision"}) v = replaced(v, key, nullptr);
    EXPECT_EQ(AssistantContextSnapshot::fromJSON(v), expected);
}

// The key set is checked before the number of scopes. An object holding only "session" has no
// scope either, yet it fails with unsupportedKeys, while an empty object fails with the text that
// asks for a scope.
TEST(AssistantContextScopeTest, ExactlyOneScopeKey) {
    const json::Value meeting = meetingContext().toJSON();
    const json::Value conversation = conversationContext().toJSON();
    const struct {
        const char* name;
        json::Value scope;
        Code code;
        std::string_view description;
    } rows[] = {
        {"both", json::Object().add("meeting", meeting).add("conversation", conversation), Code::invalidValue,
         assistantContextScopeRequiredText},
        {"neither", json::Object(), Code::invalidValue, assistantContextScopeRequiredText},
        {"a third key", json::Object().add("meeting", meeting).add("other", 1), Code::unsupportedKeys,
         unsupportedOwnershipFieldsText},
        {"a third key and no scope", json::Object().add("session", meeting), Code::unsupportedKeys,
         unsupportedOwnershipFieldsText},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Thrown t = thrownBy([&] { AssistantContextScope::fromJSON(row.scope); });
        ASSERT_TRUE(t.threw);
        EXPECT_EQ(t.code, row.code);
        EXPECT_EQ(t.description, row.description);
    }
    // Inside a whole context the scope's own failure comes out unchanged.
    const Thrown t = thrownBy([&] {
        // Only the scope's content is replaced, so the version and the outer key set are still
        // valid and decoding gets as far as the scope. The empty object is reported as such and
        // not as a mismatch with the owner.
        AssistantContextSnapshot::fromJSON(replaced(meetingSnapshot().toJSON(), "scope", json::Object()));
    });
    EXPECT_EQ(t.description, assistantContextScopeRequiredText);

    // The scope's JSON has no owner key. owner() derives it from the ID inside the meeting or
    // conversation, which is what allows a whole context to compare its written owner with its
    // scope.
    const AssistantContextScope fromMeeting = AssistantContextScope::fromJSON(json::Object().add("meeting", meeting));
    EXPECT_TRUE(fromMeeting.isMeeting());
    EXPECT_EQ(fromMeeting.owner(), AssistantOwner::meeting(meetingID));
    const AssistantContextScope fromConversation =
        AssistantContextScope::fromJSON(json::Object().add("conversation", conversation));
    EXPECT_EQ(fromConversation.owner(), AssistantOwner::conversation(conversationID));
    EXPECT_EQ(keysOf(fromConversation.toJSON()), std::vector<std::string>{"conversation"});
}

TEST(AssistantContextEncodingTest, UnsupportedVersionAndScopePairsWriteNothing) {
    const std::string expected(assistantContextUnsupportedEncodingText);
    // Version 1 lays the meeting's fields out at the top level and has no place for a
    // conversation, so this pair is refused even though both the version and the scope are valid
    // by themselves.
    AssistantContextSnapshot flatConversation = conversationSnapshot();
    flatConversation.schemaVersion = 1;
    AssistantContextSnapshot version3 = meetingSnapshot();
    version3.schemaVersion = 3;
    AssistantContextSnapshot version0 = conversationSnapshot();
    version0.schemaVersion = 0;
    for (const AssistantContextSnapshot* c : {&flatConversation, &version3, &version0}) {
        // toJSON itself throws here, before json::write is involved, so no partial value comes
        // back that a caller could store.
        const Thrown t = thrownBy([&] { (void)c->toJSON(); });
        ASSERT_TRUE(t.threw);
        EXPECT_EQ(t.code, Code::invalidValue);
        EXPECT_EQ(t.description, expected);
    }

    // A non-finite date anywhere fails the whole write.
    AssistantContextSnapshot badDate = meetingSnapshot();
    // The bad date sits in the second segment, deep inside an otherwise valid context. The lambda
    // below covers both building and writing, so the test does not fix which of the two steps
    // notices it.
    std::get<AssistantMeetingContext>(badDate.scope.value).segments[1].finalizedAt =
        Date{std::numeric_limits<double>::infinity()};
    const Thrown t = thrownBy([&] { (void)json::write(badDate.toJSON()); });
    ASSERT_TRUE(t.threw);
    EXPECT_EQ(t.code, Code::nonFinite);
}

TEST(AssistantContextDerivedTest, MeetingAndConversationScopes) {
    const AssistantContextSnapshot m = meetingSnapshot();
    EXPECT_EQ(m.owner(), AssistantOwner::meeting(meetingID));
    // A request's identity is its owner together with its request ID. Both fixtures here use the
    // same request ID, so it is the owner that tells their identities apart.
    EXPECT_EQ(m.identity(), AssistantRequestIdentity(AssistantOwner::meeting(meetingID), requestID));
    ASSERT_NE(m.meeting(), nullptr);
    EXPECT_EQ(m.conversation(), nullptr);
    EXPECT_EQ(m.sessionID(), meetingID);
    EXPECT_EQ(m.sessionState(), SessionState::recording);
    EXPECT_EQ(m.transcriptRevision(), 7u);
    EXPECT_EQ(m.noteRevision(), 3u);
    EXPECT_EQ(m.segments().size(), 2u);
    EXPECT_EQ(m.gaps().size(), 1u);
    // notes() and omissions() hand out pointers that can be null, so each is checked with an
    // ASSERT before it is dereferenced.
    ASSERT_NE(m.notes(), nullptr);
    EXPECT_EQ(*m.notes(), noteEntry());
    ASSERT_NE(m.omissions(), nullptr);
    EXPECT_EQ(*m.omissions(), omissionsEntry());
    EXPECT_EQ(m.liveTranscript(), std::vector{liveEntry(1)});

    const AssistantContextSnapshot c = conversationSnapshot({turnEntry(1)});
    EXPECT_EQ(c.owner(), AssistantOwner::conversation(conversationID));
    EXPECT_EQ(c.identity(), AssistantRequestIdentity(AssistantOwner::conversation(conversationID), requestID));
    EXPECT_EQ(c.meeting(), nullptr);
    ASSERT_NE(c.conversation(), nullptr);
    EXPECT_EQ(c.conversation()->priorTurns.size(), 1u);
    // Asking a conversation context for meeting data is allowed and does not throw. Single values
    // come back as empty optionals, lists as empty lists, and notes and omissions as null
    // pointers, so callers need not test the scope first.
    EXPECT_FALSE(c.sessionID());
    EXPECT_FALSE(c.sessionState());
    EXPECT_FALSE(c.transcriptRevision());
    EXPECT_FALSE(c.noteRevision());
    EXPECT_TRUE(c.segments().empty());
    EXPECT_TRUE(c.gaps().empty());
    EXPECT_TRUE(c.liveTranscript().empty());
    EXPECT_EQ(c.notes(), nullptr);
    // A conversation does keep omission counts, but in its own scope under another type. This
    // accessor speaks only for meetings and stays null here.
    EXPECT_EQ(c.omissions(), nullptr);
}

TEST(AssistantContextRetryTest, OnlyIdAndDateChange) {
    for (std::int64_t version : {1, 2}) {
        SCOPED_TRACE(version);
        // Live excerpts are included only for version 2, the form that can write them.
        const AssistantContextSnapshot original = meetingSnapshot(version, version == 2);
        const RequestID newID = RequestID::make();
        const AssistantContextSnapshot again = original.retry(newID, Date{700009999.5});
        EXPECT_EQ(again.requestID, newID);
        EXPECT_EQ(again.createdAt, Date{700009999.5});
        EXPECT_EQ(again.schemaVersion, version);
        EXPECT_NE(again, original);

        // Putting the old ID and date back and comparing the whole value shows that nothing else
        // moved. A field that is added later is covered as well, as long as equality includes it.
        AssistantContextSnapshot restored = again;
        restored.requestID = original.requestID;
        restored.createdAt = original.createdAt;
        EXPECT_EQ(restored, original);
        // Still the same form on the wire.
        EXPECT_EQ(keysOf(again.toJSON()), keysOf(original.toJSON()));
    }
}

TEST(AssistantContextMakeMeetingTest, BuildsTheMeetingScope) {
    const AssistantMeetingContext m = meetingContext();
    // The factory takes the meeting's fields as a long flat argument list and builds the scope
    // itself. The literals here have to match the fixture: a change to its title, question or date
    // must be repeated here. The two revisions differ (7 and 3), so swapping them would show up.
    const AssistantContextSnapshot built = AssistantContextSnapshot::makeMeeting(
        2, requestID, m.sessionID, m.sessionState, Date{700000100.5}, m.transcriptRevision, m.noteRevision,
        AssistantQuestion{"What are the next steps?"}, AssistantAction::ask, AssistantContextGrounding::meetingEvidence,
        std::string("Weekly sync"), m.segments, m.gaps, m.notes, m.omissions, modeSnapshot(), m.liveTranscript);
    EXPECT_EQ(built, meetingSnapshot(2, true));
}

TEST(AssistantContextEqualityTest, EveryFieldCounts) {
    const AssistantContextSnapshot base = meetingSnapshot();
    AssistantContextSnapshot title = base;
    title.title = "Weekly sync"; // same bytes
    EXPECT_EQ(title, base);
    // Here the accent is a separate combining mark after "e", six bytes in all. The other title
    // uses the single composed letter and takes five. They compare equal although their bytes
    // differ, so equal contexts do not guarantee equal JSON text.
    title.title = "Cafe\xCC\x81";
    AssistantContextSnapshot composed = base;
    composed.title = "Caf\xC3\xA9";
    EXPECT_EQ(title, composed); // canonical equivalence

    // The helper changes a fresh copy of base on every call, so the changes do not add up and each
    // result depends on one field alone. Clearing an optional proves something only because the
    // fixture fills it: a fixture without a title would make the first check fail.
    auto differs = [&](auto change) {
        AssistantContextSnapshot c = base;
        change(c);
        return !(c == base);
    };
    EXPECT_TRUE(differs([](auto& c) { c.title.reset(); }));
    EXPECT_TRUE(differs([](auto& c) { c.mode.reset(); }));
    EXPECT_TRUE(differs([](auto& c) { c.action = AssistantAction::assist; }));
    EXPECT_TRUE(differs([](auto& c) { c.grounding = AssistantContextGrounding::generalQuestion; }));
    EXPECT_TRUE(differs([](auto& c) { c.question.text = "Other"; }));
    // The version takes part in equality, so the same content meant for the two JSON forms counts
    // as two different contexts.
    EXPECT_TRUE(differs([](auto& c) { c.schemaVersion = 1; }));
    EXPECT_TRUE(differs([](auto& c) { std::get<AssistantMeetingContext>(c.scope.value).liveTranscript.reset(); }));
    EXPECT_TRUE(differs([](auto& c) { c.scope = AssistantContextScope{conversationContext()}; }));
}

} // namespace
} // namespace nimbra
