// AI titles of saved meetings through the signed-in model: the scripted
// provider's plain stream answers, the rename goes through the real
// coordinator and meeting store. A table of stream answers against the text
// left for the user, the result, the stored title and the provider's cancel;
// a meeting renamed, deleted or a quit begun while the stream runs; and the
// follow-up after a stop.

#include <stdexcept>

#include "appcore/app/AppModelRecordsFixture.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace meetingtitles {

using testing::providerFailure;
using testing::ScriptedHold;
using testing::StreamScript;

// Asks the model to name meetings and compares the returned flag, the issue text, the stored title
// and the cancels of the request's identity. The base fixture supplies these readings. One derived
// fixture holds the answer back so that the meeting can change before it arrives, and the other
// tells title requests from notes requests after a stop. Streams are scripted before the request
// that opens them, and model state is read on the main thread. The two texts here are the issues
// expected for an unreachable provider and for a reply without a usable title.
constexpr std::string_view unreachable = "Nimbra couldn't reach the AI to name this meeting. Try again in a moment.";
constexpr std::string_view notEnoughSpeech =
    "There isn't enough speech in this meeting to name it. You can still type a title.";

class AppModelMeetingTitlesTest : public AppModelRecordsTest {
protected:
    // Runs the request to its end. With onlyAutomatic set, as after a stop, a title the user typed
    // is left alone; without it, the typed title may be replaced.
    bool generate(SessionID id, bool onlyAutomatic) {
        return await([&] { return model->generateMeetingTitle(id, onlyAutomatic); });
    }
    std::optional<std::string> issue(SessionID id) {
        // The lookup and the copy of the text happen in one main-thread turn, so no reference into
        // the model's map leaves it. A meeting without an entry gives none.
        return onMain([&]() -> std::optional<std::string> {
            const auto& issues = model->meetingTitleIssues();
            const auto found = issues.find(id);
            return found == issues.end() ? std::nullopt : std::optional(found->second);
        });
    }
    // Stream calls that carried the title prompt.
    std::vector<std::shared_ptr<testing::ScriptedStreamCall>> titleCalls() {
        std::vector<std::shared_ptr<testing::ScriptedStreamCall>> calls;
        for (const auto& call : provider_->streamCalls()) {
            // Notes requests go through the same provider, so the question text is what tells a
            // title request apart.
            if (call->request().context.question.text == MeetingTitleSuggestion::question) calls.push_back(call);
        }
        return calls;
    }
    std::size_t cancelsOf(const AssistantRequestIdentity& identity) {
        std::size_t count = 0;
        // Counts matches for one request, so a test can tell a single cancel from none or two,
        // whatever other requests did.
        for (const auto& call : provider_->cancelCalls()) count += call.identity == identity ? 1 : 0;
        return count;
    }
};

// A row sets either the issue or the title: an issue stands for a false result and an unchanged
// title, a title for a successful rename.
struct StreamRow {
    std::string name;
    StreamScript script;
    // None: the meeting is renamed to `title`.
    std::optional<std::string> issue;
    std::optional<std::string> title;
};

std::string repeated(char c, std::size_t count) { return std::string(count, c); }

TEST_F(AppModelMeetingTitlesTest, EachStreamAnswerLeavesItsTextResultAndTitleAndOneCancel) {
    // The rows share this meeting, so a failing row runs against the title left by the last
    // successful one.
    const SessionID id = recordMeeting("Weekly sync", {"We reviewed the hiring plan for the platform team."});
    // The last closing event decides: a completion after a failure names the meeting, a failure
    // after a completion does not. An exception after a failure event keeps that event's text. For
    // the size limit, 2,047 newlines plus one make 2,048 bytes, so "Budget planning" is dropped
    // and only blank lines remain. In the last row 2,047 plus the 17 bytes of "Vendor selection\n"
    // pass the limit in one delta, and the title survives.
    const std::vector<StreamRow> rows = {
        {"title", StreamScript().started().delta("Platform hiring ").delta("plan").completed(), std::nullopt,
         "Platform hiring plan"},
        {"NONE", StreamScript().started().delta("NONE").completed(), std::string(notEnoughSpeech), std::nullopt},
        {"failure code", StreamScript().started().delta("Half").failed(AssistantFailureCode::rateLimited),
         std::string(userText(AssistantFailureCode::rateLimited)), std::nullopt},
        {"end without completion", StreamScript().started().delta("Roadmap talk"), std::string(unreachable),
         std::nullopt},
        {"open throws a provider failure", StreamScript().throwFirst(providerFailure(AssistantFailureCode::authentication)),
         std::string(userText(AssistantFailureCode::authentication)), std::nullopt},
        {"open throws another error", StreamScript().throwFirst(std::make_exception_ptr(std::runtime_error("socket"))),
         std::string(unreachable), std::nullopt},
        {"read throws after a failure event",
         StreamScript().started().failed(AssistantFailureCode::timeout).finishWith(
             std::make_exception_ptr(std::runtime_error("reset"))),
         std::string(userText(AssistantFailureCode::timeout)), std::nullopt},
        {"read throws a provider failure",
         StreamScript().started().delta("Budget").finishWith(providerFailure(AssistantFailureCode::network)),
         std::string(userText(AssistantFailureCode::network)), std::nullopt},
        {"failure then completion", StreamScript().failed(AssistantFailureCode::timeout).delta("Team budget review").completed(),
         std::nullopt, "Team budget review"},
        {"completion then failure",
         StreamScript().delta("Quarterly goals").completed().failed(AssistantFailureCode::capacityLimited),
         std::string(userText(AssistantFailureCode::capacityLimited)), std::nullopt},
        // The reply stops growing once it holds 2,048 bytes: the title after
        // the blank lines is dropped…
        {"deltas past 2,048 bytes", StreamScript().delta(repeated('\n', 2'047)).delta("\n").delta("Budget planning").completed(),
         std::string(notEnoughSpeech), std::nullopt},
        // …but the delta that crosses the limit is kept whole.
        {"the crossing delta", StreamScript().delta(repeated('\n', 2'047)).delta("Vendor selection\n").completed(),
         std::nullopt, "Vendor selection"},
    };
    for (const StreamRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Read anew in each row, because earlier rows rename the meeting: after the first one it
        // is "Platform hiring plan", not "Weekly sync".
        const std::string before = storedTitle(id);
        const std::size_t callsBefore = titleCalls().size();
        provider_->scriptStream(row.script);
        const bool result = generate(id, false);
        EXPECT_EQ(result, !row.issue);
        // On a successful row this also proves that the issue of the row before was cleared.
        EXPECT_EQ(issue(id), row.issue);
        EXPECT_EQ(storedTitle(id), row.title.value_or(before));
        const auto calls = titleCalls();
        // One new call per row: a failed stream is not retried behind the user's back.
        ASSERT_EQ(calls.size(), callsBefore + 1);
        // Holds for the rows whose stream throws on opening too, so the cancel does not depend on
        // an event having arrived.
        EXPECT_EQ(cancelsOf(calls.back()->identity()), 1u);
        EXPECT_EQ(calls.back()->request().configuration.maximumOutputTokens, 1'024);
        // A rename changes the stored meeting, so the history is loaded again before the next row
        // works on it.
        if (row.title) refreshHistory();
        expectSettled();
    }
}

TEST_F(AppModelMeetingTitlesTest, NoRequestForAnActiveMeetingOrOneWithoutSpeechOrATypedTitleOnTheStopPath) {
    // Punctuation and spaces are segments but not speech, so this meeting has a transcript and
    // still nothing to name.
    const SessionID silent = recordMeeting("Silent", {"... !!", "   "});
    const SessionID typed = recordMeeting("Design review", {"We compared the two layouts."});
    EXPECT_FALSE(onMain([&] { return model->canGenerateMeetingTitle(silent); }));
    EXPECT_FALSE(generate(silent, false));
    // A title the user typed is never replaced after a stop…
    EXPECT_TRUE(onMain([&] { return model->canGenerateMeetingTitle(typed); }));
    // The check just above allowed this meeting, so the refusal comes from the automatic-only flag
    // meeting a typed title.
    EXPECT_FALSE(generate(typed, true));
    EXPECT_TRUE(titleCalls().empty());
    // Refusals made before a request leave no issue text, unlike a stream that fails.
    EXPECT_EQ(issue(silent), std::nullopt);
    EXPECT_EQ(issue(typed), std::nullopt);
    // …and a recording meeting cannot be named.
    const auto coordinator = coordinator_;
    await([&] { return coordinator->start(microphone(), automaticTitleNow()); });
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording; }));
    const SessionID live = capture_->latest()->identity().sessionID;
    EXPECT_FALSE(onMain([&] { return model->canGenerateMeetingTitle(live); }));
    // Asked without the automatic-only flag, so the refusal is due to the recording and not to the
    // kind of title.
    EXPECT_FALSE(generate(live, false));
    EXPECT_TRUE(titleCalls().empty());
    // The recording is ended and its completion awaited, because the settled check at the end
    // expects no work under way.
    await([&] { return coordinator->stop(); });
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::completed; }));
    expectSettled();
}

// The meeting changes while the stream waits at `hold`.
class AppModelTitleRaceTest : public AppModelMeetingTitlesTest {
protected:
    // Starts an automatic-only request whose answer waits for `hold_`.
    std::shared_ptr<workspacetest::MainThreadHarness::Pending<bool>> startHeld(SessionID id, std::string answer) {
        // The pause comes before the delta, so the model holds no title text until the test
        // releases it.
        provider_->scriptStream(StreamScript().started().pause(hold_).delta(std::move(answer)).completed());
        auto pending = MainThreadHarness::start([&, id] { return model->generateMeetingTitle(id, true); });
        // Waits until the stream has been handed out, which puts the race at a known point. It
        // expects exactly one title call, so it suits the first title request of a test.
        EXPECT_TRUE(runUntil([&] { return titleCalls().size() == 1 && titleCalls().back()->handedOut(); }));
        EXPECT_TRUE(onMain([&] { return model->meetingTitlesGenerating().contains(id); }));
        return pending;
    }
    bool finish(const std::shared_ptr<workspacetest::MainThreadHarness::Pending<bool>>& pending) {
        hold_->release();
        EXPECT_TRUE(runUntil([&] { return pending->done; }));
        // Rethrown before the value is read; otherwise an exception would look like an ordinary
        // false result.
        if (pending->failure) std::rethrow_exception(pending->failure);
        return pending->value.value_or(false);
    }
    // Shared between the fixture and the stream script, so that releasing it here lets the
    // scripted answer go on.
    std::shared_ptr<ScriptedHold> hold_ = std::make_shared<ScriptedHold>();
};

TEST_F(AppModelTitleRaceTest, AnAutomaticTitleIsReplacedAfterTheStop) {
    const SessionID id = recordMeeting(automaticTitleNow(), {"The release moves to Thursday."});
    auto pending = startHeld(id, "Release schedule");
    EXPECT_TRUE(finish(pending));
    EXPECT_EQ(storedTitle(id), "Release schedule");
    EXPECT_EQ(issue(id), std::nullopt);
    EXPECT_EQ(cancelsOf(titleCalls().back()->identity()), 1u);
    expectSettled();
}

TEST_F(AppModelTitleRaceTest, ATitleTypedMeanwhileIsKept) {
    const SessionID id = recordMeeting(automaticTitleNow(), {"The release moves to Thursday."});
    auto pending = startHeld(id, "Release schedule");
    // The rename succeeds while the title request is still waiting, so a pending request does not
    // block the user's edit.
    EXPECT_TRUE(await([&] { return model->renameSession(MeetingRenameIntent{id, "Thursday release"}); }));
    refreshHistory();
    // The title was automatic when the request began. The false result shows that it is checked
    // again once the answer has arrived.
    EXPECT_FALSE(finish(pending));
    EXPECT_EQ(storedTitle(id), "Thursday release");
    EXPECT_EQ(issue(id), std::nullopt);
    expectSettled();
}

TEST_F(AppModelTitleRaceTest, AMeetingDeletedMeanwhileIsNotNamed) {
    const SessionID id = recordMeeting(automaticTitleNow(), {"The release moves to Thursday."});
    auto pending = startHeld(id, "Release schedule");
    const auto command = onMain([&] { return model->prepareSessionMutation(id, PreparedSessionMutation::Delete{}); });
    // The deletion is complete before the answer is released, so the late title finds no meeting
    // to rename.
    EXPECT_TRUE(await([&] { return model->executeSessionMutation(command); }));
    EXPECT_FALSE(finish(pending));
    // The deleted meeting keeps no issue entry, though its request did not succeed.
    EXPECT_EQ(issue(id), std::nullopt);
    EXPECT_EQ(storedTitle(id), "<deleted>");
    expectSettled();
}

TEST_F(AppModelTitleRaceTest, AQuitBegunWhileTheStreamRunsLeavesNoText) {
    const SessionID id = recordMeeting(automaticTitleNow(), {"The release moves to Thursday."});
    const std::string before = storedTitle(id);
    auto pending = startHeld(id, "Release schedule");
    // The quit begins after the stream was opened and before its text arrives. The answer itself
    // is usable, so the quit alone stops the rename.
    onMain([&] { AppModelTestAccess::beginTermination(*model); });
    EXPECT_FALSE(finish(pending));
    EXPECT_EQ(issue(id), std::nullopt) << "a quit is no statement about the meeting's speech";
    EXPECT_EQ(storedTitle(id), before);
    EXPECT_EQ(cancelsOf(titleCalls().back()->identity()), 1u);
    expectSettled();
}

// ---- The follow-up after a stop ----------------------------------------------------------

class AppModelStopFollowUpTest : public AppModelMeetingTitlesTest {
protected:
    // Stream calls that ask for AI notes.
    std::size_t notesCalls() { return provider_->streamCalls().size() - titleCalls().size(); }
};

TEST_F(AppModelStopFollowUpTest, AnEndedRecordingIsNamedThenItsNotesAreRequested) {
    const SessionID id = recordMeeting(automaticTitleNow(), {"We settled the vendor contract."});
    // The first request takes this scripted stream and the later notes request falls back to the
    // default one, so the two answers also depend on the order of the requests.
    provider_->scriptStream(StreamScript().started().delta("Vendor contract").completed());
    provider_->setDefaultStream(StreamScript().started().delta("- Contract signed").completed());
    onMain([&] { AppModelTestAccess::startStopFollowUp(*model, id, true, true, false); });
    // The follow-up runs on its own after the call returns. Any stream call without the title
    // question counts as a notes request here.
    ASSERT_TRUE(runUntil([&] { return notesCalls() == 1; }));
    // Checked as soon as the notes request exists, which shows that the rename was stored before
    // the notes were asked for.
    EXPECT_EQ(storedTitle(id), "Vendor contract");
    ASSERT_EQ(titleCalls().size(), 1u);
    EXPECT_EQ(notice(), std::nullopt);
    // The title came first.
    EXPECT_EQ(provider_->streamCalls().front()->request().context.question.text, MeetingTitleSuggestion::question);
    expectSettled();
}

TEST_F(AppModelStopFollowUpTest, ACancelledPreparationAsksForNoTitle) {
    // An automatic title and real speech would qualify for naming, so the absence of requests
    // comes from the arguments of the follow-up.
    const SessionID id = recordMeeting(automaticTitleNow(), {"We settled the vendor contract."});
    onMain([&] { AppModelTestAccess::startStopFollowUp(*model, id, false, false, false); });
    // Lets the queued work run out first; an immediate check for no calls would pass before the
    // follow-up had a chance to act.
    main.runUntilIdle();
    expectSettled();
    EXPECT_TRUE(provider_->streamCalls().empty());
    EXPECT_EQ(notice(), std::nullopt);
}

TEST_F(AppModelStopFollowUpTest, NotesThatCannotStartSaySoAndTheTranscriptStays) {
    const SessionID id = recordMeeting("Vendor call", {"We settled the vendor contract."});
    // A meeting the workspace does not know cannot take an AI-notes request.
    const SessionID unknown{UUID::random()};
    onMain([&] { AppModelTestAccess::startStopFollowUp(*model, unknown, true, true, true); });
    EXPECT_TRUE(runUntil([&] { return model->notice().has_value(); }));
    EXPECT_EQ(notice(), "The transcript is saved. AI notes could not start; open Notes to generate them later.");
    // The refusal comes before the provider is reached, and no title is requested for the unknown
    // meeting either.
    EXPECT_TRUE(provider_->streamCalls().empty());
    EXPECT_EQ(storedTitle(id), "Vendor call");
    expectSettled();
}

TEST_F(AppModelStopFollowUpTest, AQuitBeforeTheNotesRequestsNoneAndSaysNothing) {
    const SessionID id = recordMeeting("Vendor call", {"We settled the vendor contract."});
    onMain([&] {
        // The quit is set in the same turn and ahead of the follow-up, so the follow-up finds it
        // from its first step.
        AppModelTestAccess::beginTermination(*model);
        AppModelTestAccess::startStopFollowUp(*model, id, true, true, false);
    });
    main.runUntilIdle();
    expectSettled();
    EXPECT_TRUE(provider_->streamCalls().empty());
    // A quit stays silent, unlike the unknown meeting in the test before, which gets a notice that
    // notes could not start.
    EXPECT_EQ(notice(), std::nullopt);
}

} // namespace meetingtitles
} // namespace nimbra::appmodeltest
