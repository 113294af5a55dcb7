/*
 * Checks which generated meeting notes are accepted for a given context and which are refused.
 * Each test starts from a fixture whose notes and context agree, alters one side or the encoded
 * reply, and passes the call to a helper that turns the result into a short string. Comparing
 * strings separates the expected refusal from any other failure, so a row cannot pass because the
 * wrong error was thrown. Limits are tested in pairs, at the last accepted size and one past it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "application/context/AssistantPolicyFixtures.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "application/context/GeneratedNotesValidator.hpp"

namespace nimbra::generatednotesvalidatortest {
namespace {

using namespace policytest;
namespace V = GeneratedNotesValidator;

// "accepted", "invalidResponse", or what else escaped.
std::string notesOutcome(const std::function<void()>& check) {
    try {
        check();
        return "accepted";
    } catch (const AssistantProviderFailure& e) {
        // The code is compared as well as the type, so a provider failure raised for another
        // reason is reported as "otherFailure" and fails the row.
        return e.code() == AssistantFailureCode::invalidResponse ? "invalidResponse" : "otherFailure";
    } catch (const std::exception&) {
        return "unexpectedError";
    }
}

// Members initialize in declaration order and the later ones read meeting, so meeting must stay
// first.
struct NotesFixture {
    MeetingFixture meeting;
    AssistantContextSnapshot context = meeting.context(AssistantAction::generateNotes, "");
    AssistantEvidenceReference segment{AssistantEvidenceKind::transcript, meeting.second.rawValue, std::nullopt};
    // Revision 2 is the one the context accepts; the rows below derive their mismatched and
    // missing revisions from this reference.
    AssistantEvidenceReference notes{AssistantEvidenceKind::note, meeting.notes, 2};
    GeneratedMeetingNotes valid = notesFor(meeting);
};

TEST(GeneratedNotesValidator, ItemTextsListsAndCitations) {
    const NotesFixture f;
    struct Row {
        const char* name;
        // Edits a copy of the valid notes in place, so a row states only its difference from the
        // baseline.
        std::function<void(GeneratedMeetingNotes&)> change;
        const char* expected;
    };
    // Cites a segment that resolves, so the list rows depend on the item count alone. The accepted
    // row of 100 identical topics also shows that separate items may cite the same segment.
    const GroundedNoteItem item{"Item", {f.segment}};
    // The 8,193-byte text is 8,192 letters plus one space: it would fit if trimmed first, so the
    // row shows that the length counts trailing white space.
    const Row rows[] = {
        {"baseline", [](auto&) {}, "accepted"},
        {"summary of spaces", [](auto& n) { n.summary.text = "   "; }, "invalidResponse"},
        {"text of 8,192 bytes", [](auto& n) { n.summary.text = std::string(8192, 's'); }, "accepted"},
        {"text of 8,193 bytes", [](auto& n) { n.summary.text = std::string(8192, 's') + " "; }, "invalidResponse"},
        {"no evidence", [](auto& n) { n.decisions[0].evidence.clear(); }, "invalidResponse"},
        {"same transcript reference twice", [&](auto& n) { n.summary.evidence = {f.segment, f.segment}; },
         "invalidResponse"},
        {"transcript reference carrying a revision",
         [&](auto& n) {
             // Pairs the plain reference with a copy that differs only in its revision, showing
             // that adding a revision does not make a second citation of the segment acceptable.
             auto withRevision = f.segment;
             withRevision.noteRevision = 1;
             n.summary.evidence = {f.segment, withRevision};
         },
         "invalidResponse"},
        {"note reference of another revision",
         [&](auto& n) {
             auto stale = f.notes;
             stale.noteRevision = 1;
             n.summary.evidence = {stale};
         },
         "invalidResponse"},
        {"note reference without revision",
         [&](auto& n) {
             auto bare = f.notes;
             bare.noteRevision.reset();
             n.summary.evidence = {bare};
         },
         "invalidResponse"},
        {"segment left out of the context",
         [&](auto& n) {
             n.topics = {GroundedNoteItem{"Hiring",
                                          {AssistantEvidenceReference{AssistantEvidenceKind::transcript, uuid(99),
                                                                      std::nullopt}}}};
         },
         "invalidResponse"},
        {"100 topics", [&](auto& n) { n.topics = std::vector<GroundedNoteItem>(100, item); }, "accepted"},
        {"101 topics", [&](auto& n) { n.topics = std::vector<GroundedNoteItem>(101, item); }, "invalidResponse"},
        {"101 unresolved questions, items fine",
         [&](auto& n) { n.unresolvedQuestions = std::vector<GroundedNoteItem>(101, item); }, "invalidResponse"},
        {"owner empty", [](auto& n) { n.actionItems[0].owner = ""; }, "invalidResponse"},
        {"owner absent", [](auto& n) { n.actionItems[0].owner.reset(); }, "accepted"},
        {"due date of 512 bytes", [](auto& n) { n.actionItems[0].dueDate = std::string(512, 'd'); }, "accepted"},
        {"due date of 513 bytes", [](auto& n) { n.actionItems[0].dueDate = std::string(513, 'd'); },
         "invalidResponse"},
        {"blank action item", [](auto& n) { n.actionItems[0].text = "\n"; }, "invalidResponse"},
    };
    for (const Row& row : rows) {
        // A fresh copy for each row keeps one row's change from leaking into the next.
        GeneratedMeetingNotes notes = f.valid;
        row.change(notes);
        EXPECT_EQ(notesOutcome([&] { V::validate(notes, f.context); }), row.expected) << row.name;
    }
}

TEST(GeneratedNotesValidator, EvidenceCountAtTheBoundary) {
    const NotesFixture f;
    // A context citing 101 segments, so that every reference resolves and
    // only the count decides.
    AssistantContextSnapshot context = f.context;
    // A reference into the local copy, so the edits below rewrite the context that validate
    // receives.
    auto& segments = meetingOf(context).segments;
    // Copied by value before the clear, which would leave a reference to the front element
    // dangling.
    const AssistantTranscriptContext model = segments.front();
    segments.clear();
    std::vector<AssistantEvidenceReference> references;
    for (int i = 0; i < 101; ++i) {
        AssistantTranscriptContext s = model;
        // Each segment gets its own id, so the long evidence list has no repeats that could cause
        // the refusal instead of its length.
        s.segmentID = SegmentID{UUID::random()};
        segments.push_back(s);
        references.push_back({AssistantEvidenceKind::transcript, s.segmentID.rawValue, std::nullopt});
    }
    GeneratedMeetingNotes notes = f.valid;
    // The segments now have new ids, so a citation of an old one would no longer resolve. Action
    // items are dropped, and the summary and first decision are pointed at the new segments.
    notes.actionItems.clear();
    // Takes references 0 to 99, exactly 100; the second check assigns all 101.
    notes.summary.evidence.assign(references.begin(), references.begin() + 100);
    notes.decisions[0].evidence = {references[0]};
    EXPECT_EQ(notesOutcome([&] { V::validate(notes, context); }), "accepted");
    notes.summary.evidence = references;
    EXPECT_EQ(notesOutcome([&] { V::validate(notes, context); }), "invalidResponse");
}

TEST(GeneratedNotesValidator, OnlyForNotesOfAMeetingWithoutMode) {
    const NotesFixture f;
    struct Row {
        const char* name;
        // A factory rather than a value, so each context is built only when its row runs.
        std::function<AssistantContextSnapshot()> context;
        const char* expected;
    };
    ConversationBuilder chat;
    const Row rows[] = {
        {"meeting notes request", [&] { return f.context; }, "accepted"},
        {"conversation context", [&] { return chat.firstAttempt("Notes?").context(); }, "invalidResponse"},
        {"context with a mode",
         [&] {
             auto c = f.context;
             c.mode = AssistantModeContextSnapshot{uuid(70), 1, "Interview", "", {}};
             return c;
         },
         "invalidResponse"},
        {"ask context", [&] { return f.meeting.context(AssistantAction::ask); }, "invalidResponse"},
        {"context without notes cited by a note reference",
         [&] {
             // The valid notes cite the meeting's note, so removing it from the context leaves
             // that citation with nothing to match.
             auto c = f.context;
             meetingOf(c).notes.reset();
             return c;
         },
         "invalidResponse"},
    };
    for (const Row& row : rows) {
        // Built outside notesOutcome, so an exception while preparing the context is not mistaken
        // for the validator's verdict.
        const AssistantContextSnapshot context = row.context();
        EXPECT_EQ(notesOutcome([&] { V::validate(f.valid, context); }), row.expected) << row.name;
    }
}

TEST(GeneratedNotesValidator, DecodeMeasuresBeforeParsing) {
    const NotesFixture f;
    const std::string json = AssistantRecordPolicy::encode(f.valid);
    GeneratedMeetingNotes decoded;
    EXPECT_EQ(notesOutcome([&] { decoded = V::decode(json, f.context); }), "accepted");
    EXPECT_EQ(decoded, f.valid);

    // Trailing white space is valid JSON: pad the reply to the exact limit.
    const std::string atLimit = json + std::string(V::maximumReplyBytes - json.size(), ' ');
    // Pins the limit as a literal, so changing the constant fails here. It is an ASSERT because
    // the next two checks mean nothing at another size.
    ASSERT_EQ(atLimit.size(), 65'536u);
    EXPECT_EQ(notesOutcome([&] { (void)V::decode(atLimit, f.context); }), "accepted");
    // One more space leaves the JSON valid, so only the size can cause this refusal.
    EXPECT_EQ(notesOutcome([&] { (void)V::decode(atLimit + " ", f.context); }), "invalidResponse");

    // In the last entry the byte C3 opens a two-byte sequence, but a quotation mark follows where
    // a continuation byte is required.
    const char* broken[] = {
        "",
        "not json",
        R"({"summary":{"text":"x","evidence":[]}})",  // missing lists
        "[1,2,3]",
        "{\"summary\":\"\xC3\"}",  // ill-formed UTF-8
    };
    for (const char* reply : broken) {
        EXPECT_EQ(notesOutcome([&] { (void)V::decode(reply, f.context); }), "invalidResponse") << reply;
    }
    // Decoded but not grounded in this context.
    GeneratedMeetingNotes ungrounded = f.valid;
    // Well-formed notes citing an id outside the context: decode must apply the grounding checks
    // too, not just parse.
    ungrounded.summary.evidence = {
        AssistantEvidenceReference{AssistantEvidenceKind::transcript, uuid(99), std::nullopt}};
    EXPECT_EQ(notesOutcome([&] { (void)V::decode(AssistantRecordPolicy::encode(ungrounded), f.context); }),
              "invalidResponse");
}

TEST(GeneratedNotesValidator, RefusalTextSaysNothingOfTheRule) {
    const NotesFixture f;
    // Catches the failure directly because notesOutcome discards the description that is compared
    // here.
    try {
        (void)V::decode("{", f.context);
        FAIL() << "accepted a broken reply";
    } catch (const AssistantProviderFailure& e) {
        EXPECT_EQ(e.description(), "The AI response could not be validated.");
    }
}

} // namespace
} // namespace nimbra::generatednotesvalidatortest
