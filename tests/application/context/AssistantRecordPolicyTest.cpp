/*
 * Checks the record policy mostly through tables: a valid record, meeting or pair of records is
 * built, one thing is changed, and the resulting word is compared with the expected one. The order
 * goes from single records to moves between two versions, retries, comparison with the stored
 * meeting, and finally the encoding and text cutting the other checks rely on. Table rows start
 * from fresh or copied values, so a change in one does not reach the next. Where several rules
 * could refuse the same input, neighbouring fields are adjusted to keep them consistent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "application/context/AssistantPolicyFixtures.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "application/context/AssistantRecordPolicy.hpp"

namespace nimbra::assistantrecordpolicytest {
namespace {

using namespace policytest;
namespace P = AssistantRecordPolicy;
using S = AssistantRequestState;

// The change edits a valid record in place, and expected is one of the words returned by
// outcome(). The name is printed when the two disagree.
struct RecordRow {
    const char* name;
    std::function<void(AssistantRequestRecord&)> change;
    const char* expected;
};

// The configuration is set through the record's constructor, so a changed copy has to go through
// rebuilt. State, output and the other changing fields survive.
AssistantRequestRecord withConfiguration(const AssistantRequestRecord& r,
                                         const std::function<void(AssistantModelConfiguration&)>& change) {
    AssistantModelConfiguration c = r.configuration();
    change(c);
    return rebuilt(r, std::nullopt, c);
}

// ---- Full record check --------------------------------------------------------

TEST(AssistantRecordPolicyValidate, ConfigurationSizesAndStateRules) {
    const MeetingFixture f;
    // Limits are probed from both sides where possible, for example 4,096 and 4,097 tokens, or
    // 65,536 and 65,537 bytes of output. When a limit in the policy moves, both rows of the pair
    // have to move with it.
    const RecordRow rows[] = {
        {"baseline completed ask", [](auto&) {}, "accepted"},
        {"4,096 output tokens",
         [](auto& r) { r = withConfiguration(r, [](auto& c) { c.maximumOutputTokens = 4096; }); }, "accepted"},
        {"0 output tokens", [](auto& r) { r = withConfiguration(r, [](auto& c) { c.maximumOutputTokens = 0; }); },
         "invalidRecord"},
        {"4,097 output tokens",
         [](auto& r) { r = withConfiguration(r, [](auto& c) { c.maximumOutputTokens = 4097; }); }, "invalidRecord"},
        {"timeout 1 s", [](auto& r) { r = withConfiguration(r, [](auto& c) { c.timeoutSeconds = 1; }); }, "accepted"},
        {"timeout 180 s", [](auto& r) { r = withConfiguration(r, [](auto& c) { c.timeoutSeconds = 180; }); },
         "accepted"},
        {"timeout 0.5 s", [](auto& r) { r = withConfiguration(r, [](auto& c) { c.timeoutSeconds = 0.5; }); },
         "invalidRecord"},
        {"timeout 180.5 s", [](auto& r) { r = withConfiguration(r, [](auto& c) { c.timeoutSeconds = 180.5; }); },
         "invalidRecord"},
        {"timeout NaN", [](auto& r) { r = withConfiguration(r, [](auto& c) { c.timeoutSeconds = std::nan(""); }); },
         "invalidRecord"},
        {"model id of spaces", [](auto& r) { r = withConfiguration(r, [](auto& c) { c.modelIdentifier = "  \t"; }); },
         "invalidRecord"},
        {"model id of 128 bytes",
         [](auto& r) { r = withConfiguration(r, [](auto& c) { c.modelIdentifier = std::string(128, 'm'); }); },
         "accepted"},
        {"model id of 129 bytes",
         [](auto& r) { r = withConfiguration(r, [](auto& c) { c.modelIdentifier = std::string(129, 'm'); }); },
         "invalidRecord"},
        {"updatedAt infinite", [](auto& r) { r.updatedAt = Date{INFINITY}; }, "invalidRecord"},
        {"output of 65,536 bytes", [](auto& r) { r.outputText = std::string(65536, 'x'); }, "accepted"},
        {"output of 65,537 bytes", [](auto& r) { r.outputText = std::string(65537, 'x'); }, "invalidRecord"},
        {"response id of 256 bytes", [](auto& r) { r.providerResponseID = std::string(256, 'r'); }, "accepted"},
        {"empty response id", [](auto& r) { r.providerResponseID = ""; }, "invalidRecord"},
        {"response id of 257 bytes", [](auto& r) { r.providerResponseID = std::string(257, 'r'); }, "invalidRecord"},
        {"usage with both counts absent", [](auto& r) { r.usage = AssistantUsage{}; }, "accepted"},
        {"negative input tokens", [](auto& r) { r.usage = AssistantUsage{-1, 5}; }, "invalidRecord"},
        {"negative output tokens", [](auto& r) { r.usage = AssistantUsage{5, -1}; }, "invalidRecord"},
        {"retry of itself", [](auto& r) { r = rebuilt(r, std::nullopt, std::nullopt, r.context().requestID); },
         "invalidRecord"},
        {"completed with blank output and no notes", [](auto& r) { r.outputText = " \n\u00A0"; }, "invalidRecord"},
        {"completed with a failure code", [](auto& r) { r.failureCode = AssistantFailureCode::network; },
         "invalidRecord"},
        {"completed with outcome unknown", [](auto& r) { r.outcomeUnknown = true; }, "invalidRecord"},
        {"completed with notes on an ask", [&f](auto& r) { r.generatedNotes = notesFor(f); }, "invalidRecord"},
        {"preparing with output",
         [](auto& r) {
             // The baseline's answer text is left in place, and the revision goes back to 0
             // because a preparing record starts there.
             r.state = S::preparing;
             r.revision = 0;
         },
         "invalidRecord"},
        {"preparing with a response id",
         [](auto& r) {
             r.state = S::preparing;
             r.outputText.clear();
             r.providerResponseID = "resp_1";
         },
         "invalidRecord"},
        {"preparing with usage",
         [](auto& r) {
             r.state = S::preparing;
             r.outputText.clear();
             r.usage = AssistantUsage{};
         },
         "invalidRecord"},
        {"preparing with outcome unknown",
         [](auto& r) {
             r.state = S::preparing;
             r.outputText.clear();
             r.outcomeUnknown = true;
         },
         "invalidRecord"},
        {"streaming with a failure code",
         [](auto& r) {
             // The answer text may stay, since streaming records hold partial output. The failure
             // code is what does not belong to a request still running.
             r.state = S::streaming;
             r.failureCode = AssistantFailureCode::timeout;
         },
         "invalidRecord"},
        {"cancelled with code cancelled",
         [](auto& r) {
             // The answer text is kept here too: a cancelled request may hold what had arrived
             // before it stopped.
             r.state = S::cancelled;
             r.failureCode = AssistantFailureCode::cancelled;
         },
         "accepted"},
        {"cancelled with another code",
         [](auto& r) {
             // Differs from the row above in the code alone, which shows that the cancelled state
             // is tied to one particular code.
             r.state = S::cancelled;
             r.failureCode = AssistantFailureCode::network;
         },
         "invalidRecord"},
        {"failed without a code", [](auto& r) { r.state = S::failed; }, "invalidRecord"},
        {"failed with code cancelled",
         [](auto& r) {
             // The tie does not hold the other way round: a failed request may carry the code
             // cancelled.
             r.state = S::failed;
             r.failureCode = AssistantFailureCode::cancelled;
         },
         "accepted"},
        {"interrupted without a code", [](auto& r) { r.state = S::interrupted; }, "invalidRecord"},
        {"interrupted, outcome unknown",
         [](auto& r) {
             // An unknown outcome is accepted on an interrupted request, while the same flag on a
             // completed one is refused further up.
             r.state = S::interrupted;
             r.failureCode = AssistantFailureCode::incompleteStream;
             r.outcomeUnknown = true;
         },
         "accepted"},
    };
    for (const RecordRow& row : rows) {
        // Built anew for each row, because the change works directly on the record.
        AssistantRequestRecord record = recordIn(S::completed, f.context());
        row.change(record);
        EXPECT_EQ(outcome([&] { P::validate(record); }), row.expected) << row.name;
    }
}

TEST(AssistantRecordPolicyValidate, ScreenImageRules) {
    const MeetingFixture f;
    // The fixture freezes its context at baseDate + 10 s. Capture times below are measured from
    // that moment.
    const Date created = f.context().createdAt;
    struct Row {
        const char* name;
        AssistantAction action;
        std::optional<AssistantOwner> owner;  // nothing: the record's owner
        // Positive values lie before the creation of the context and negative ones after it.
        double capturedBeforeCreation;
        bool retry;
        const char* expected;
    };
    // The accepted window runs from 300 s before creation to 5 s after it, both ends included. A
    // millisecond beyond either end is refused.
    const Row rows[] = {
        {"captured 300 s before", AssistantAction::ask, std::nullopt, 300, false, "accepted"},
        {"captured 300.001 s before", AssistantAction::ask, std::nullopt, 300.001, false, "invalidRecord"},
        {"captured 5 s after", AssistantAction::ask, std::nullopt, -5, false, "accepted"},
        {"captured 5.001 s after", AssistantAction::ask, std::nullopt, -5.001, false, "invalidRecord"},
        {"on a notes request", AssistantAction::generateNotes, std::nullopt, 1, false, "invalidRecord"},
        {"on a retry", AssistantAction::ask, std::nullopt, 1, true, "invalidRecord"},
        {"owned by another meeting", AssistantAction::ask, AssistantOwner::meeting(SessionID{uuid(99)}), 1, false,
         "invalidRecord"},
    };
    for (const Row& row : rows) {
        AssistantRequestRecord base = recordIn(S::completed, f.context(row.action));
        if (row.action == AssistantAction::generateNotes) base.generatedNotes = notesFor(f);
        // Subtracting the signed value covers both sides: 300 gives created - 300 s, and -5 gives
        // created + 5 s.
        const auto image = imageFor(row.owner.value_or(f.owner()), created.addingSeconds(-row.capturedBeforeCreation));
        // uuid(77) differs from the record's own id uuid(20), since a record that retries itself
        // is refused for that reason already. In the other rows the empty optional sets an empty
        // retry link.
        const std::optional<RequestID> retry = row.retry ? std::optional(RequestID{uuid(77)}) : std::nullopt;
        const AssistantRequestRecord record = rebuilt(base, std::nullopt, std::nullopt, retry, image);
        EXPECT_EQ(outcome([&] { P::validate(record); }), row.expected) << row.name;
    }
    // An image the screen limits refuse (no visible label).
    auto bad = imageFor(f.owner(), created);
    // Whitespace alone does not count as a label. The capture time equals the creation time, so it
    // stays within the window tested above.
    bad.source.label = "  ";
    EXPECT_EQ(outcome([&] { P::validate(rebuilt(recordIn(S::completed, f.context()), std::nullopt, std::nullopt,
                                                 std::nullopt, bad)); }),
              "invalidRecord");
}

TEST(AssistantRecordPolicyValidate, NotesEditsOnGeneratedNotes) {
    const MeetingFixture f;
    // Builds a completed notes request with the given number of edits. The result lives in
    // generatedNotes, so the answer text is cleared, and the edits are numbered from 1 without a
    // break, as the policy demands.
    auto notesRecord = [&](std::size_t editCount) {
        AssistantRequestRecord r = recordIn(S::completed, f.context(AssistantAction::generateNotes, ""));
        r.outputText.clear();
        r.generatedNotes = notesFor(f);
        for (std::size_t i = 0; i < editCount; ++i) {
            r.notesEdits.push_back(AssistantNotesEdit{UUID::random(), i + 1, "edit", baseDate.addingSeconds(60)});
        }
        return r;
    };
    const RecordRow rows[] = {
        {"20 edits", [&](auto& r) { r = notesRecord(20); }, "accepted"},
        {"21 edits",
         [&](auto& r) {
             // The extra edit has a new id and the correct next revision, 21, which leaves the
             // count as the thing out of bounds.
             r = notesRecord(20);
             r.notesEdits.push_back(AssistantNotesEdit{UUID::random(), 21, "edit", baseDate});
         },
         "invalidRecord"},
        {"duplicate edit id", [](auto& r) { r.notesEdits[1].id = r.notesEdits[0].id; }, "invalidRecord"},
        {"revisions from 0",
         [](auto& r) {
             // Turns 1, 2 into 0, 1. The numbers still follow one another, so this shows that the
             // start value matters too.
             for (auto& e : r.notesEdits) e.revision -= 1;
         },
         "invalidRecord"},
        {"a skipped revision", [](auto& r) { r.notesEdits[1].revision = 3; }, "invalidRecord"},
        {"edit text of 65,537 bytes", [](auto& r) { r.notesEdits[0].text = std::string(65537, 'e'); },
         "invalidRecord"},
        {"edit on an ask",
         [&](auto& r) {
             // The edits themselves are well formed; they are moved onto a request whose action
             // does not produce notes.
             AssistantRequestRecord ask = recordIn(S::completed, f.context());
             ask.notesEdits = r.notesEdits;
             r = ask;
         },
         "invalidRecord"},
        {"edit while streaming",
         [](auto& r) {
             // The generated notes are dropped, which leaves edits on a request that has not
             // finished and has nothing to edit.
             r.state = S::streaming;
             r.generatedNotes.reset();
         },
         "invalidRecord"},
        {"two edits", [](auto&) {}, "accepted"},
        {"notes citing an omitted segment",
         [&](auto& r) {
             // No segment in the context has the id uuid(99), so the summary points at evidence
             // the request did not carry.
             r.generatedNotes->summary.evidence = {
                 AssistantEvidenceReference{AssistantEvidenceKind::transcript, uuid(99), std::nullopt}};
         },
         "invalidRecord"},
        {"notes on a failed request",
         [](auto& r) {
             // The edits are removed so that the generated notes are what remains on the failed
             // request.
             r.state = S::failed;
             r.failureCode = AssistantFailureCode::network;
             r.notesEdits.clear();
         },
         "invalidRecord"},
    };
    for (const RecordRow& row : rows) {
        // Two edits are the smallest number with which a row can break a rule between neighbours.
        // Rows that need another count replace the whole record.
        AssistantRequestRecord record = notesRecord(2);
        row.change(record);
        EXPECT_EQ(outcome([&] { P::validate(record); }), row.expected) << row.name;
    }
}

TEST(AssistantRecordPolicyValidate, WholeRecordSizeLimitAtTheBoundary) {
    const MeetingFixture f;
    AssistantRequestRecord r = recordIn(S::completed, f.context(AssistantAction::generateNotes, ""));
    r.outputText.clear();
    r.generatedNotes = notesFor(f);
    // Five empty edits provide the room for padding. They must exist before the size is measured,
    // because their ids, dates and punctuation count towards the record.
    for (std::uint64_t i = 1; i <= 5; ++i) r.notesEdits.push_back({UUID::random(), i, "", baseDate});
    // Each ASCII letter adds one byte to the canonical JSON.
    std::size_t missing = P::maximumRecordBytes - P::encode(r).size();
    // Fills the edits in order, none beyond its own limit. If that limit were 65,536 bytes and
    // 150,000 were missing, the edits would receive 65,536, 65,536, 18,928, 0 and 0.
    for (auto& edit : r.notesEdits) {
        const std::size_t add = std::min<std::size_t>(missing, P::maximumNotesEditBytes);
        edit.text.append(add, 'n');
        missing -= add;
    }
    // Stops the test if five edits cannot hold the padding, since the checks below would then not
    // be at the boundary.
    ASSERT_EQ(missing, 0u);
    ASSERT_EQ(P::encode(r).size(), P::maximumRecordBytes);
    EXPECT_EQ(outcome([&] { P::validate(r); }), "accepted");

    // The edit that was only partly filled has room for the next byte.
    auto partial = std::find_if(r.notesEdits.begin(), r.notesEdits.end(), [](const AssistantNotesEdit& e) {
        return !e.text.empty() && e.text.size() < P::maximumNotesEditBytes;
    });
    // Guards the dereference below. If the padding happened to fill whole edits exactly, there
    // would be no partly filled one, and the fixture's size would need a small change.
    ASSERT_NE(partial, r.notesEdits.end());
    // One more byte keeps this edit within its own limit but takes the record one over, so the
    // limit on the whole record has to refuse it.
    partial->text.push_back('n');
    EXPECT_EQ(P::encode(r).size(), P::maximumRecordBytes + 1);
    EXPECT_EQ(outcome([&] { P::validate(r); }), "invalidRecord");

    // An encoder failure passes through as it is.
    partial->text.back() = '\xC3';
    partial->text.pop_back();
    partial->text.back() = '\xC3';
    EXPECT_EQ(outcome([&] { P::validate(r); }), "encoderError");
}

TEST(AssistantRecordPolicyValidate, InitialRecordsAndDirectSubmissions) {
    const MeetingFixture f;
    const AssistantRequestRecord fresh = newRecord(f.context());
    EXPECT_EQ(outcome([&] { P::validateInitial(fresh); }), "accepted");

    AssistantRequestRecord later = fresh;
    // An unsaved record has not been updated yet, so even one second of difference is refused.
    later.updatedAt = later.updatedAt.addingSeconds(1);
    EXPECT_EQ(outcome([&] { P::validateInitial(later); }), "invalidRecord");
    AssistantRequestRecord revised = fresh;
    revised.revision = 1;
    EXPECT_EQ(outcome([&] { P::validateInitial(revised); }), "invalidRecord");
    // Revision 0 is passed explicitly, because the default of 1 would already break the rule
    // checked just above.
    EXPECT_EQ(outcome([&] { P::validateInitial(recordIn(S::submitted, f.context(), 0)); }), "invalidRecord");

    AssistantRequestRecord submitted = fresh;
    // A direct submission is the fresh record with its state moved on and its revision still 0.
    // The two checks do not overlap: the preparing record is refused by validateInitialSubmission.
    submitted.state = S::submitted;
    EXPECT_EQ(outcome([&] { P::validateInitialSubmission(submitted); }), "accepted");
    EXPECT_EQ(outcome([&] { P::validateInitialSubmission(fresh); }), "invalidRecord");
    AssistantRequestRecord withOutput = submitted;
    withOutput.outputText = "x";
    EXPECT_EQ(outcome([&] { P::validateInitialSubmission(withOutput); }), "invalidRecord");

    ConversationBuilder chat;
    // Conversation requests have to be stored as preparing first. The assertion shows that the
    // record is valid in that state, so the refusal that follows concerns the direct submission.
    AssistantRequestRecord chatSubmitted = chat.firstAttempt("Hi?");
    ASSERT_EQ(outcome([&] { P::validateInitial(chatSubmitted); }), "accepted");
    chatSubmitted.state = S::submitted;
    EXPECT_EQ(outcome([&] { P::validateInitialSubmission(chatSubmitted); }), "invalidRecord");
}

// ---- Transitions ----------------------------------------------------------------

TEST(AssistantRecordPolicyTransition, StateTableIsExactlyTheAllowedMoves) {
    const MeetingFixture f;
    // Row: the current state; one column per next state, in declared order
    // (preparing, submitted, streaming, completed, cancelled, failed,
    // interrupted); y = allowed.
    const std::pair<S, const char*> table[] = {
        {S::preparing, ".y..yyy"}, {S::submitted, "..yyyyy"}, {S::streaming, "..yyyyy"},
        {S::completed, "......."}, {S::cancelled, "......."}, {S::failed, "......."},
        {S::interrupted, "......."},
    };
    // Covers all 49 pairs of states. Streaming is the one state that may follow itself, which is
    // what repeated saves of growing output need. The four finished states lead nowhere.
    for (const auto& [from, row] : table) {
        const std::string allowed = row;
        for (std::size_t column = 0; column < allAssistantRequestStateCases.size(); ++column) {
            // The column number is used for both the list of states and the row's characters, so a
            // new or reordered state means editing the table strings as well.
            const S to = allAssistantRequestStateCases[column];
            const AssistantRequestRecord current = recordIn(from, f.context(), 3);
            AssistantRequestRecord next = recordIn(to, f.context(), 0);
            // Derived from the current record because recordIn gives preparing records revision 0:
            // the step is 0 to 1 from there and 3 to 4 from the other states.
            next.revision = current.revision + 1;
            // Keep the output growing from the current version, so that only
            // the state move decides (a preparing record holds no output).
            if (to != S::preparing) next.outputText = current.outputText;
            if (to == S::streaming) next.outputText += " so far";
            // A completed ask needs visible text. Coming from submitted, the copied output is
            // empty, and without this addition an allowed move would be refused as blank.
            if (to == S::completed) next.outputText += " Done.";
            const std::string expected = allowed[column] == 'y' ? "accepted" : "invalidRecord";
            EXPECT_EQ(outcome([&] { P::validateTransition(current, next); }), expected)
                << rawValue(from) << " -> " << rawValue(to);
        }
    }
}

TEST(AssistantRecordPolicyTransition, FrozenFieldsRevisionsAndGrowingOutput) {
    const MeetingFixture f;
    // The current version has revision 4 and the output "The budget". The candidates below are
    // compared with it.
    const AssistantRequestRecord streaming = recordIn(S::streaming, f.context(), 4);
    // Prepares a save that would be accepted, revision 5 with "The budget is", and applies the
    // row's change last, so a row can undo or replace these defaults.
    auto nextOf = [&](const std::function<void(AssistantRequestRecord&)>& change) {
        AssistantRequestRecord next = streaming;
        next.revision += 1;
        next.outputText += " is";
        change(next);
        return next;
    };
    const RecordRow rows[] = {
        {"longer output", [](auto&) {}, "accepted"},
        {"same output", [&](auto& n) { n.outputText = streaming.outputText; }, "accepted"},
        {"shorter output", [](auto& n) { n.outputText = "The"; }, "invalidRecord"},
        {"different output", [](auto& n) { n.outputText = "A budget is"; }, "invalidRecord"},
        {"revision step of 2", [](auto& n) { n.revision += 1; }, "invalidRecord"},
        {"revision step of 0", [](auto& n) { n.revision -= 1; }, "invalidRecord"},
        {"changed configuration",
         [](auto& n) { n = withConfiguration(n, [](auto& c) { c.maximumOutputTokens = 2048; }); }, "invalidRecord"},
        {"changed context",
         [&](auto& n) {
             // The context is copied, edited and put back through rebuilt, while the revision and
             // output of the candidate stay as prepared.
             auto context = n.context();
             context.question.text = "Something else?";
             n = rebuilt(n, context);
         },
         "invalidRecord"},
        {"gains a response id", [](auto& n) { n.providerResponseID = "resp_1"; }, "accepted"},
        {"gains notes edits",
         [](auto& n) { n.notesEdits.push_back({UUID::random(), 1, "x", baseDate}); }, "invalidRecord"},
        // A delta may begin with a combining mark: the saved bytes are still a
        // prefix even though the last character changed.
        {"delta starting with a combining accent", [&](auto& n) { n.outputText = streaming.outputText + "\u0301"; },
         "accepted"},
    };
    for (const RecordRow& row : rows) {
        const AssistantRequestRecord next = nextOf(row.change);
        EXPECT_EQ(outcome([&] { P::validateTransition(streaming, next); }), row.expected) << row.name;
    }

    // The table shows that a response id may be gained. These three checks show that, once saved,
    // it can be neither dropped nor replaced, while repeating the same id is fine.
    AssistantRequestRecord withID = streaming;
    withID.providerResponseID = "resp_1";
    AssistantRequestRecord lost = withID;
    // Raised once, as the same candidate is reused for the three checks and each compares it with
    // withID.
    lost.revision += 1;
    lost.providerResponseID.reset();
    EXPECT_EQ(outcome([&] { P::validateTransition(withID, lost); }), "invalidRecord");
    lost.providerResponseID = "resp_2";
    EXPECT_EQ(outcome([&] { P::validateTransition(withID, lost); }), "invalidRecord");
    lost.providerResponseID = "resp_1";
    EXPECT_EQ(outcome([&] { P::validateTransition(withID, lost); }), "accepted");

    AssistantRequestRecord last = streaming;
    // Adding 1 to the largest 64-bit value wraps to 0, so a plain comparison with current + 1
    // would take revision 0 for the next step. The policy has to refuse this case separately.
    last.revision = std::numeric_limits<std::uint64_t>::max();
    AssistantRequestRecord wrapped = streaming;
    wrapped.revision = 0;
    EXPECT_EQ(outcome([&] { P::validateTransition(last, wrapped); }), "invalidRecord");
}

TEST(AssistantRecordPolicyTransition, OnlyAppendedEditsChangeFinishedNotes) {
    const MeetingFixture f;
    // A finished notes request with one edit, the starting point for the rows below. Its text is
    // cleared because the notes are the result.
    AssistantRequestRecord done = recordIn(S::completed, f.context(AssistantAction::generateNotes, ""), 2);
    done.outputText.clear();
    done.generatedNotes = notesFor(f);
    done.notesEdits.push_back({uuid(50), 1, "first", baseDate.addingSeconds(20)});

    // The default candidate appends a second edit with the next revision, the one kind of change a
    // finished notes request takes. Rows spoil it by touching something else as well.
    auto nextOf = [&](const std::function<void(AssistantRequestRecord&)>& change) {
        AssistantRequestRecord next = done;
        next.revision += 1;
        next.notesEdits.push_back({uuid(51), 2, "second", baseDate.addingSeconds(30)});
        change(next);
        return next;
    };
    const RecordRow rows[] = {
        {"one appended edit", [](auto&) {}, "accepted"},
        {"earlier edit changed", [](auto& n) { n.notesEdits[0].text = "rewritten"; }, "invalidRecord"},
        {"earlier edit removed", [](auto& n) { n.notesEdits.erase(n.notesEdits.begin()); }, "invalidRecord"},
        {"output changed too", [](auto& n) { n.outputText = "Notes"; }, "invalidRecord"},
        {"nothing appended", [&](auto& n) { n.notesEdits = done.notesEdits; }, "invalidRecord"},
        {"usage changed", [](auto& n) { n.usage = AssistantUsage{1, 1}; }, "invalidRecord"},
    };
    for (const RecordRow& row : rows) {
        const AssistantRequestRecord next = nextOf(row.change);
        EXPECT_EQ(outcome([&] { P::validateTransition(done, next); }), row.expected) << row.name;
    }
    // A finished ask takes no change at all, not even an identical copy.
    const AssistantRequestRecord ask = recordIn(S::completed, f.context(), 2);
    // The revision step is correct, so the refusal comes from the request being finished and not
    // from its numbering.
    AssistantRequestRecord same = ask;
    same.revision += 1;
    EXPECT_EQ(outcome([&] { P::validateTransition(ask, same); }), "invalidRecord");
}

// ---- Retries -------------------------------------------------------------------------

TEST(AssistantRecordPolicyRetry, RetryKeepsEverythingButIdAndDate) {
    const MeetingFixture f;
    // A failed request is one that may be retried. The first row below swaps in a streaming
    // original, which may not.
    const AssistantRequestRecord original = recordIn(S::failed, f.context());
    // Mirrors how a retry is made: context copied with a new id and date, same configuration, link
    // to the original, no image. The date, + 90 s, lies after the original's + 10 s.
    auto retryOf = [&](const AssistantRequestRecord& o) {
        return AssistantRequestRecord(o.context().retry(RequestID{uuid(60)}, baseDate.addingSeconds(90)),
                                      o.configuration(), o.context().requestID, std::nullopt);
    };
    const AssistantRequestRecord retry = retryOf(original);
    EXPECT_EQ(outcome([&] { P::validateRetry(retry, original); }), "accepted");

    // Both sides are functions, so a row can alter either the retry or the original and hand back
    // the other as it is.
    struct Row {
        const char* name;
        std::function<AssistantRequestRecord()> retry;
        std::function<AssistantRequestRecord()> original;
    };
    const Row rows[] = {
        {"retried request still streaming", [&] { return retry; },
         [&] { return recordIn(S::streaming, f.context()); }},
        {"retried request carried an image", [&] { return retry; },
         [&] {
             // Captured one second before the context was created, so the image is acceptable by
             // itself. What is refused is retrying a request that had one.
             return rebuilt(original, std::nullopt, std::nullopt, std::nullopt,
                            imageFor(f.owner(), baseDate.addingSeconds(9)));
         }},
        {"changed question",
         [&] {
             // Works on a copy of the retry's context, which leaves the shared retry value intact
             // for the rows that follow.
             auto c = retry.context();
             c.question.text = "Other?";
             return rebuilt(retry, c);
         },
         [&] { return original; }},
        {"changed model", [&] { return withConfiguration(retry, [](auto& c) { c.modelIdentifier = "other"; }); },
         [&] { return original; }},
        {"changed mode",
         [&] {
             auto c = retry.context();
             // The retry gains a mode while the rest of its context stays as copied. The frozen
             // mode is part of what a retry must preserve.
             c.mode = AssistantModeContextSnapshot{uuid(70), 1, "Interview", "Be brief.", {}};
             return rebuilt(retry, c);
         },
         [&] { return original; }},
        {"points at another request", [&] { return rebuilt(retry, std::nullopt, std::nullopt, RequestID{uuid(61)}); },
         [&] { return original; }},
        {"same request id", [&] { return rebuilt(original, std::nullopt, std::nullopt, original.id()); },
         [&] { return original; }},
        {"another owner",
         [&] {
             auto c = retry.context();
             // Changes the session id inside the scope, which gives the retry a different owner
             // from the request it points at.
             meetingOf(c).sessionID = SessionID{uuid(98)};
             return rebuilt(retry, c);
         },
         [&] { return original; }},
    };
    for (const Row& row : rows) {
        const AssistantRequestRecord r = row.retry();
        const AssistantRequestRecord o = row.original();
        EXPECT_EQ(outcome([&] { P::validateRetry(r, o); }), "invalidRecord") << row.name;
    }
}

// ---- Against the meeting -----------------------------------------------------------

TEST(AssistantRecordPolicyMeeting, ReportsTheFirstFailureOnceThenRefuses) {
    using F = AssistantMeetingValidationFailure;
    struct Row {
        const char* name;
        // Receives the meeting and the frozen context, since some rows change what is stored and
        // others what was cited. It runs before the record is built, so context changes end up in
        // the record.
        std::function<void(MeetingSnapshot&, AssistantContextSnapshot&)> change;
        std::optional<F> expected;
    };
    // Returns a copy to edit. The meeting changes when the row assigns a new list built from it.
    auto segments = [](MeetingSnapshot& m) {
        std::vector<TranscriptSegment> list = m.segments.items();
        return list;
    };
    const Row rows[] = {
        {"everything still there", [](auto&, auto&) {}, std::nullopt},
        {"record invalid", [](auto&, auto& c) { c.question.text = std::string(4097, 'q'); }, F::recordInvalid},
        {"another meeting", [](auto& m, auto&) { m.session.id = SessionID{uuid(90)}; }, F::meetingOwnerMismatch},
        {"transcript revision ahead", [](auto& m, auto&) { m.session.transcriptRevision = 2; },
         F::transcriptRevisionAhead},
        {"one segment fewer than counted",
         [&](auto& m, auto& c) {
             // The meeting is left with 1 segment while the context still states a total of 2.
             auto list = segments(m);
             list.pop_back();
             m.segments = SharedList<TranscriptSegment>(list);
             // Keep the removed segment out of the citations.
             auto& mc = meetingOf(c);
             mc.segments.pop_back();
             // One cited plus one omitted still makes the stated total of 2. The record stays
             // consistent by itself, and the comparison with the meeting is what fails.
             mc.omissions.omittedForByteBudgetCount = 1;
         },
         F::segmentCountAhead},
        {"one gap fewer than counted",
         [](auto& m, auto&) {
             // The removed gap is still cited here, yet the shorter count is the failure reported.
             // The count is therefore compared before the cited gaps are looked up.
             auto list = m.gaps.items();
             list.pop_back();
             m.gaps = SharedList<CoverageGap>(list);
         },
         F::gapCountAhead},
        {"cited segment missing",
         [&](auto& m, auto&) {
             auto list = segments(m);
             // Renaming the segment instead of removing it keeps the count at 2, so the check gets
             // as far as looking up the cited id.
             list[0].id = SegmentID{uuid(91)};
             m.segments = SharedList<TranscriptSegment>(list);
         },
         F::segmentMissing},
        {"segment moved",
         [&](auto& m, auto&) {
             auto list = segments(m);
             // One microsecond is enough: offsets are compared exactly.
             list[0].endOffsetMicroseconds += 1;
             m.segments = SharedList<TranscriptSegment>(list);
         },
         F::segmentProvenanceMismatch},
        {"cited correction gone",
         [&](auto& m, auto&) {
             auto list = segments(m);
             // The correction keeps its id but no longer has the cited revision 1, so the id by
             // itself is not enough for a match.
             list[1].corrections[0].revision = 2;
             m.segments = SharedList<TranscriptSegment>(list);
         },
         F::segmentCorrectionMismatch},
        {"a later correction still matches",
         [&](auto& m, auto&) {
             auto list = segments(m);
             // Corrections made after the freeze are allowed. The cited one, uuid(4) at revision
             // 1, is still in the list, and the context is compared with that one and not with the
             // newest text.
             list[1].corrections.push_back({uuid(92), "Budget approved!", 2, baseDate.addingSeconds(30)});
             m.segments = SharedList<TranscriptSegment>(list);
         },
         std::nullopt},
        {"recognised text changed",
         [&](auto& m, auto&) {
             auto list = segments(m);
             // This segment has no correction, so its recognised text is what the context quoted.
             list[0].recognizedText = "Hello everyone";
             m.segments = SharedList<TranscriptSegment>(list);
         },
         F::segmentTextMismatch},
        {"gap missing",
         [](auto& m, auto&) {
             auto list = m.gaps.items();
             list[0].id = uuid(93);
             m.gaps = SharedList<CoverageGap>(list);
         },
         F::gapMissing},
        {"open gap closed since", [](auto& m, auto&) {
             auto list = m.gaps.items();
             // The context recorded no end for this gap, so closing it later does not contradict
             // what was cited.
             list[1].endOffsetMicroseconds = 5'000'000;
             m.gaps = SharedList<CoverageGap>(list);
         },
         std::nullopt},
        {"closed gap with another end",
         [](auto& m, auto&) {
             auto list = m.gaps.items();
             // Here the end was already fixed at 3 s when the context was frozen, so 3.5 s is a
             // contradiction.
             list[0].endOffsetMicroseconds = 3'500'000;
             m.gaps = SharedList<CoverageGap>(list);
         },
         F::gapProvenanceMismatch},
        {"gap with another reason",
         [](auto& m, auto&) {
             auto list = m.gaps.items();
             list[0].reason = CoverageGapReason::interrupted;
             m.gaps = SharedList<CoverageGap>(list);
         },
         F::gapProvenanceMismatch},
        {"notes revision ahead", [](auto& m, auto&) { m.session.notesRevision = 1; }, F::noteRevisionAhead},
        {"notes text differs",
         [](auto& m, auto&) {
             auto list = m.notes.items();
             // Id, revision and date still match; the text alone shows that the stored notes are
             // not the ones cited.
             list[1].text = "Agenda: hiring";
             m.notes = SharedList<NoteRevision>(list);
         },
         F::noteProvenanceMismatch},
    };
    for (const Row& row : rows) {
        MeetingFixture f;
        // Frozen before the row's change. Taking the context afterwards would make both sides
        // agree and hide the difference.
        AssistantContextSnapshot context = f.context();
        row.change(f.meeting, context);
        const AssistantRequestRecord record = recordIn(S::completed, context);
        std::vector<F> reported;
        const std::string result = outcome([&] {
            const std::string data =
                P::validatedData(record, f.meeting, [&](F failure) { reported.push_back(failure); });
            // Reached when the policy accepts the record. The returned data must equal the
            // canonical encoding, so a caller can save it without encoding again.
            EXPECT_EQ(data, P::encode(record)) << row.name;
        });
        if (row.expected) {
            EXPECT_EQ(result, "invalidRecord") << row.name;
            // Comparing the whole list checks two things: the right failure is named, and it is
            // reported once, even when the change would break later checks as well.
            EXPECT_EQ(reported, std::vector<F>{*row.expected}) << row.name;
        } else {
            EXPECT_EQ(result, "accepted") << row.name;
            EXPECT_TRUE(reported.empty()) << row.name;
        }
    }
}

TEST(AssistantRecordPolicyMeeting, LiveEntriesNeedAConfiguredSourceAndAStartedRun) {
    using F = AssistantMeetingValidationFailure;
    // Adds one live entry of half a second to a normal context. Its segment id, uuid(80), is not
    // among the meeting's segments, and it was captured one second before the freeze.
    auto liveContext = [](const MeetingFixture& f, AudioSourceKind source, std::int64_t start) {
        AssistantContextSnapshot c = f.context(AssistantAction::ask, "Assist");
        AssistantLiveTranscriptContext entry;
        entry.segmentID = SegmentID{uuid(80)};
        entry.generationID = f.generation;
        entry.source = source;
        entry.startOffsetMicroseconds = start;
        entry.endOffsetMicroseconds = start + 500'000;
        entry.capturedAt = baseDate.addingSeconds(9);
        entry.text = "and next quarter we";
        meetingOf(c).liveTranscript = std::vector{entry};
        return c;
    };
    {
        // While the session is recording its run has no end, so an entry from 5.0 to 5.5 s falls
        // within it.
        MeetingFixture f(SessionState::recording);
        const auto record = recordIn(S::completed, liveContext(f, AudioSourceKind::microphone, 5'000'000));
        EXPECT_EQ(outcome([&] { (void)P::validatedData(record, f.meeting); }), "accepted");
    }
    {
        MeetingFixture f(SessionState::recording);
        CaptureConfiguration onlyMic = f.meeting.session.configuration;
        // Takes system audio out of the configured sources. The finalised second segment came from
        // there too, but the failure reported is the one for the live entry.
        onlyMic.sources = {AudioSourceKind::microphone};
        f.meeting.session.configuration = onlyMic;
        const auto record = recordIn(S::completed, liveContext(f, AudioSourceKind::systemAudio, 5'000'000));
        std::optional<F> seen;
        EXPECT_EQ(outcome([&] { (void)P::validatedData(record, f.meeting, [&](F x) { seen = x; }); }),
                  "invalidRecord");
        EXPECT_EQ(seen, F::liveSourceMismatch);
    }
    {
        MeetingFixture f(SessionState::recording);
        auto runs = f.meeting.generations.items();
        // Moves the start of the run to 6 s, after the entry's start at 5 s. The finalised
        // segments begin earlier still, yet the live entry is what gets reported.
        runs[0].startOffsetMicroseconds = 6'000'000;
        f.meeting.generations = SharedList<CaptureGenerationRecord>(runs);
        const auto record = recordIn(S::completed, liveContext(f, AudioSourceKind::microphone, 5'000'000));
        std::optional<F> seen;
        EXPECT_EQ(outcome([&] { (void)P::validatedData(record, f.meeting, [&](F x) { seen = x; }); }),
                  "invalidRecord");
        EXPECT_EQ(seen, F::liveGenerationMismatch);
    }
}

TEST(AssistantRecordPolicyMeeting, FailureRawValues) {
    EXPECT_EQ(rawValue(AssistantMeetingValidationFailure::recordInvalid), 1);
    EXPECT_EQ(rawValue(AssistantMeetingValidationFailure::noteProvenanceMismatch), 15);
    // Numbers 1 to 15 must convert to a failure and back without gaps. Adding a failure means
    // extending this range and the refused neighbours below.
    for (int raw = 1; raw <= 15; ++raw) {
        const auto failure = assistantMeetingValidationFailureFromRaw(raw);
        // An assertion rather than an expectation, because the next line dereferences the result.
        ASSERT_TRUE(failure.has_value()) << raw;
        EXPECT_EQ(rawValue(*failure), raw);
    }
    EXPECT_FALSE(assistantMeetingValidationFailureFromRaw(0));
    EXPECT_FALSE(assistantMeetingValidationFailureFromRaw(16));
    EXPECT_FALSE(assistantMeetingValidationFailureFromRaw(-1));
}

// ---- Canonical encoding ----------------------------------------------------------

TEST(AssistantCanonicalEncoding, SortedKeysUnescapedSlashesNoWhitespace) {
    // Keys are added out of order in both objects, so the expected text shows that sorting reaches
    // nested objects too.
    json::Object inner;
    inner.add("zeta", "a/b");
    inner.add("Alpha", std::int64_t{-2});
    json::Object outer;
    outer.add("url", "https://example.test/x");
    outer.add("b", json::Value(std::move(inner)));
    // Arrays keep the order in which they were filled; sorting applies to object keys.
    outer.add("a", json::Array{1, 2.5, true, nullptr});
    const json::Value value(std::move(outer));
    EXPECT_EQ(P::encode(value),
              R"({"a":[1,2.5,true,null],"b":{"Alpha":-2,"zeta":"a/b"},"url":"https://example.test/x"})");
    EXPECT_EQ(P::encode(value), P::encode(value));

    // Domain values: dates as seconds since 2001, UUIDs upper case.
    const AssistantOwner owner = AssistantOwner::meeting(SessionID{uuid(10)});
    EXPECT_EQ(P::encode(owner), R"({"id":"00000000-0000-4000-8000-00000000000A","kind":"meeting"})");
    // A date with a half second shows that fractions are written out and not rounded.
    const AssistantNoteContext note{uuid(7), 2, Date{800'000'005.5}, "a/b"};
    EXPECT_EQ(P::encode(note),
              R"({"createdAt":800000005.5,"noteID":"00000000-0000-4000-8000-000000000007","revision":2,"text":"a/b"})");
}

TEST(AssistantCanonicalEncoding, ElementsEncodeAsTheyDoInsideTheirContainer) {
    const MeetingFixture f;
    const AssistantContextSnapshot context = f.context();
    // A reference into context, which has to stay alive as long as m is used. The dereference
    // relies on the fixture producing a meeting scope.
    const AssistantMeetingContext& m = *context.meeting();
    // Compact output has no indentation that depends on depth, so an element's own encoding
    // appears unchanged inside the whole.
    const std::string whole = P::encode(m);
    for (const auto& segment : m.segments) {
        EXPECT_NE(whole.find(P::encode(segment)), std::string::npos);
    }
    json::Array gaps;
    // Adds up the gaps encoded one by one. For the fixture's two gaps the array must be 3 bytes
    // longer than the sum, which lets sizes be added without encoding the container. The formula
    // needs at least one gap.
    std::size_t sum = 0;
    for (const auto& gap : m.gaps) {
        gaps.push_back(gap.toJSON());
        sum += P::encode(gap).size();
    }
    // Brackets plus one comma between elements.
    EXPECT_EQ(P::encode(json::Value(gaps)).size(), sum + 2 + (m.gaps.size() - 1));
}

TEST(AssistantCanonicalEncoding, NonFiniteNumbersFailTheWholeEncoding) {
    // JSON has no form for NaN. The date is nested in an otherwise valid note, and the encoding is
    // expected to throw instead of writing a substitute.
    AssistantNoteContext note{uuid(7), 2, Date{NAN}, "x"};
    EXPECT_THROW((void)P::encode(note), json::JsonError);
}

TEST(AssistantGraphemePrefix, CutsOnlyBetweenWholeCharacters) {
    const std::string eAcute = "e\u0301";                // 3 bytes, one character
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 18 bytes, one character
    const std::string flag = "\U0001F1EB\U0001F1F7";    // 8 bytes, one character
    struct Row {
        std::string text;
        // Signed, so that a negative limit can be passed; like zero it gives an empty prefix.
        std::int64_t limit;
        std::string expected;
    };
    // Limits count bytes while cuts fall between characters. In "a", family, "b" the first two
    // need 1 + 18 = 19 bytes, so a limit of 18 keeps just "a" and 19 keeps both. Two flags take 16
    // bytes, so 12 leaves one. In the long rows a plain byte cut would keep the letter e and lose
    // its accent.
    const Row rows[] = {
        {"hello", 0, ""},
        {"hello", -3, ""},
        {"hello", 5, "hello"},
        {"hello", 99, "hello"},
        {"hello", 3, "hel"},
        {eAcute, 2, ""},
        {eAcute, 3, eAcute},
        {"ab\U0001F600", 5, "ab"},
        {"ab\U0001F600", 6, "ab\U0001F600"},
        {"a" + family + "b", 18, "a"},
        {"a" + family + "b", 19, "a" + family},
        {flag + flag, 12, flag},
        // The walk stops at the first cluster that does not fit, even when
        // a later, shorter one would.
        {"a\U0001F600b", 4, "a"},
        {std::string(5000, 'x') + eAcute, 5001, std::string(5000, 'x')},
        {std::string(4095, 'x') + eAcute + "tail", 4096, std::string(4095, 'x')},
    };
    for (const Row& row : rows) {
        // Rows have no names, so a failure prints the text's byte length and the limit to identify
        // the row.
        EXPECT_EQ(P::graphemePrefix(row.text, row.limit), row.expected) << row.text.size() << "/" << row.limit;
    }
}

} // namespace
} // namespace nimbra::assistantrecordpolicytest
