// What a request card shows, as one table over the record's state, output
// text, failure code, unconfirmed outcome, generated notes and action; the
// question line (plain, empty, hidden, a walkthrough step); what Copy
// writes; that the workspace is asked only for the rows that need it; and
// when a newer version of a record shows the same content (a streamed
// delta) so that the card only hands on the text.

#include "appcore/assistant/AssistantRequestCardPolicy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "appcore/assistant/AssistantLocalServices.hpp"
#include "appcore/reply/GeneratedNotesText.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "domain/AssistantFixtures.hpp"

namespace nimbra::requestcardpolicytest {
namespace {

using namespace assistanttest;
using State = AssistantRequestState;
using Reply = RequestCardReply;
namespace Card = AssistantRequestCardPolicy;

// Each call builds its own context, so two records made here count as different requests even when
// their fields agree. To get a later version of the same request, copy the record instead of
// calling this again.
AssistantRequestRecord record(State state, std::string output, AssistantAction action = AssistantAction::ask) {
    AssistantContextSnapshot context = meetingSnapshot();
    context.action = action;
    AssistantRequestRecord r(std::move(context), modelConfiguration(), std::nullopt, std::nullopt);
    r.state = state;
    r.outputText = std::move(output);
    return r;
}

// Each row gives the whole visible result for one record, so a change to one rule shows up in
// every column it touches. The failure line and the unconfirmed outcome are independent and may
// appear together, and either of them removes the end note.
TEST(AssistantRequestCardPolicyTest, StatusRowsFollowTheRecord) {
    // Taken from the function that words the codes, so the table checks which sentence is chosen
    // and not how it is phrased.
    const std::string failureText(userText(AssistantFailureCode::network));
    const std::string summary = generatedNotes().summary.text;
    struct Row {
        const char* name;
        State state;
        std::string output;
        std::optional<AssistantFailureCode> failure;
        bool unknown;
        bool notes;
        AssistantAction action;
        bool waiting; // the workspace's admission answer
        Reply reply;
        // Empty for a plain reply: the content only says that the reply is shown and leaves the
        // text out. That is why a streamed delta can leave the content equal.
        std::string replyText;
        std::optional<std::string> failureLine;
        std::optional<std::string> endNote;
        bool streamingRow;
        bool copy;
        bool cancel;
    };
    const auto ask = AssistantAction::ask;
    const auto notesAction = AssistantAction::generateNotes;
    const std::string thinking(Card::thinking);
    const std::string none(Card::noResponse);
    const Row rows[] = {
        {"preparing, no text", State::preparing, "", {}, false, false, ask, false, Reply::waiting, thinking, {}, {},
         false, false, true},
        {"submitted, waiting for admission", State::submitted, "", {}, false, false, ask, true, Reply::waiting,
         std::string(Card::savingMeetingContext), {}, {}, false, false, true},
        {"submitted with text never says responding", State::submitted, "Hi", {}, false, false, ask, false,
         Reply::reply, "", {}, {}, false, true, true},
        {"streaming, no text yet", State::streaming, "", {}, false, false, ask, false, Reply::waiting, thinking, {}, {},
         false, false, true},
        {"streaming with text", State::streaming, "Hi", {}, false, false, ask, false, Reply::reply, "", {}, {}, true,
         true, true},
        {"completed, empty", State::completed, "", {}, false, false, ask, false, Reply::noResponse, none, {}, {}, false,
         false, false},
        {"completed with text", State::completed, "Done", {}, false, false, ask, false, Reply::reply, "", {}, {}, false,
         true, false},
        {"cancelled with text", State::cancelled, "Part", {}, false, false, ask, false, Reply::reply, "", {},
         std::string(Card::responseStopped), false, true, false},
        {"cancelled, empty", State::cancelled, "", {}, false, false, ask, false, Reply::noResponse, none, {},
         std::string(Card::responseStopped), false, false, false},
        {"failed", State::failed, "", {}, false, false, ask, false, Reply::noResponse, none, {},
         std::string(Card::responseIncomplete), false, false, false},
        {"interrupted with text", State::interrupted, "Half", {}, false, false, ask, false, Reply::reply, "", {},
         std::string(Card::responseIncomplete), false, true, false},
        {"a failure code replaces the end note", State::cancelled, "", AssistantFailureCode::network, false, false, ask,
         false, Reply::noResponse, none, failureText, {}, false, false, false},
        {"an unknown outcome replaces the end note", State::cancelled, "", {}, true, false, ask, false,
         Reply::noResponse, none, {}, {}, false, false, false},
        {"both together", State::failed, "x", AssistantFailureCode::network, true, false, ask, false, Reply::reply, "",
         failureText, {}, false, true, false},
        {"completed notes", State::completed, "{json}", {}, false, true, notesAction, false, Reply::notesSummary,
         summary, {}, {}, false, true, false},
        {"notes still generating", State::streaming, "{js", {}, false, false, notesAction, false, Reply::notesStatus,
         std::string(Card::generatingNotes), {}, {}, true, false, true},
        {"notes that ended without a draft offer no Copy", State::completed, "{json}", {}, false, false, notesAction,
         false, Reply::notesStatus, std::string(Card::notesIncomplete), {}, {}, false, false, false},
        {"notes present but not completed still copy the notes", State::interrupted, "", {}, false, true, notesAction,
         false, Reply::notesStatus, std::string(Card::notesIncomplete), {}, std::string(Card::responseIncomplete),
         false, true, false},
    };
    // A fresh record per row keeps codes, notes and doubts from leaking into the next one.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AssistantRequestRecord r = record(row.state, row.output, row.action);
        r.failureCode = row.failure;
        r.outcomeUnknown = row.unknown;
        if (row.notes) r.generatedNotes = generatedNotes();
        // The admission answer comes from the row. The storage query is left empty because no row
        // here has the storage code; the test that counts the queries covers it.
        const RequestCardContent shown =
            Card::content(r, false, {.waitingForAdmission = [&] { return row.waiting; }, .storageFailure = {}});
        EXPECT_EQ(shown.reply, row.reply);
        // While an ordinary request has no text, the sentence depends on its progress: thinking,
        // or saving the meeting context if a submitted request still waits for admission. Once it
        // has ended without text, the sentence is the one for no response.
        EXPECT_EQ(shown.replyText, row.replyText);
        EXPECT_EQ(shown.failure, row.failureLine);
        // No row pairs a doubt with a refusal before work, so here the doubt always passes through
        // as recorded. The next test covers the case where it is dropped.
        EXPECT_EQ(shown.completionUnconfirmed, row.unknown);
        // A cancelled request reads as stopped, a failed or interrupted one as incomplete, and a
        // completed or running one has no end note.
        EXPECT_EQ(shown.endNote, row.endNote);
        // This needs both the streaming state and some text: "Hi" while submitted does not count,
        // and neither does streaming with an empty output. A notes request counts too once its raw
        // output has begun.
        EXPECT_EQ(shown.streamingRow, row.streamingRow);
        // An ordinary request offers Copy as soon as it has text, even partial text. A notes
        // request offers it only when generated notes exist: the raw "{json}" alone is not enough,
        // while notes on an interrupted request are.
        EXPECT_EQ(shown.copy, row.copy);
        // Cancel is offered while the request is preparing, submitted or streaming, and disappears
        // in each of the ended states.
        EXPECT_EQ(shown.cancel, row.cancel);
        EXPECT_FALSE(shown.question.has_value()) << "showsQuestion was false";
    }
}

// A request the service refused at its door (before any work) shows its
// failure alone: no "No response" line, and no doubt about its completion
// beside a sentence that says it was refused. Where the service may have
// worked on it (a lost connection, a started response, text received) the
// doubt stays.
TEST(AssistantRequestCardPolicyTest, ARequestRefusedBeforeAnyWorkShowsItsFailureAlone) {
    struct Row {
        const char* name;
        AssistantFailureCode code;
        std::string output;
        bool started;
        bool alone;
    };
    const Row rows[] = {
        {"rejected authentication", AssistantFailureCode::authentication, "", false, true},
        {"no access", AssistantFailureCode::accessDenied, "", false, true},
        {"rate limited", AssistantFailureCode::rateLimited, "", false, true},
        {"daily limit", AssistantFailureCode::dailyLimit, "", false, true},
        {"monthly limit", AssistantFailureCode::monthlyLimit, "", false, true},
        {"another request running", AssistantFailureCode::capacityLimited, "", false, true},
        {"not configured", AssistantFailureCode::notConfigured, "", false, true},
        {"no credential", AssistantFailureCode::credentialUnavailable, "", false, true},
        {"a context refused", AssistantFailureCode::invalidContext, "", false, true},
        {"a lost connection may have reached it", AssistantFailureCode::network, "", false, false},
        {"a time limit", AssistantFailureCode::timeout, "", false, false},
        {"refused after the response started", AssistantFailureCode::rateLimited, "", true, false},
        {"refused after text arrived", AssistantFailureCode::rateLimited, "Half", false, false},
    };
    // The code alone does not decide. The rate limit appears three times: with no output and no
    // response id it is a refusal, with a response id it is not, and with the text "Half" it is
    // not. Network and timeout are never refusals here, even with nothing received.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AssistantRequestRecord r = record(State::failed, row.output);
        r.failureCode = row.code;
        // Every row starts in doubt, so the rows expected without it prove that the policy took it
        // away.
        r.outcomeUnknown = true;
        // A response id is the record's sign that the service began to answer, which rules out a
        // refusal at the door even when no text came.
        if (row.started) r.providerResponseID = "resp_1";
        const RequestCardContent shown = Card::content(r, false, {});
        EXPECT_EQ(Card::refusedBeforeWork(r), row.alone);
        EXPECT_EQ(shown.failure, std::optional<std::string>(std::string(userText(row.code))));
        EXPECT_EQ(shown.completionUnconfirmed, !row.alone);
        if (row.alone) {
            EXPECT_EQ(shown.reply, Reply::none);
            EXPECT_EQ(shown.replyText, "");
        } else {
            // Which reply it is depends on the row, the no-response line for empty output or the
            // reply for "Half", so the check is only that something is shown.
            EXPECT_NE(shown.reply, Reply::none);
        }
        // The state is failed, but the failure code already explains the end, so the general
        // sentence about an incomplete response must not join it.
        EXPECT_EQ(shown.endNote, std::nullopt);
    }
}

// On the local stack the assistant service's key and endpoint live in the
// stack's settings file: a refused key, a failed upstream or none at all
// names it (and the log that says why) instead of a saved credential or the user's own
// connection. A personal key, the hosted service and every other code keep
// the code's own text; the stored code is the same either way.
TEST(AssistantRequestCardPolicyTest, TheLocalStacksFailuresNameItsSettingsFile) {
    // The two files lie in different folders, so a line that confused the settings path with the
    // log path would be caught.
    const Card::LocalServiceFiles files{"/home/u/.config/nimbra/local-services.json",
                                        "/home/u/.local/share/nimbra/local/local-services.log"};
    const auto managed = AssistantProviderKind::managedService;
    const auto personal = AssistantProviderKind::openAI;
    struct Row {
        const char* name;
        AssistantFailureCode code;
        AssistantProviderKind provider;
        bool local;
        std::vector<std::string> names; // what the line names, or empty: the code's own text
    };
    const Row rows[] = {
        {"a refused key on the stack", AssistantFailureCode::authentication, managed, true,
         {"upstreamAPIKey", files.settingsFile}},
        {"an upstream failure on the stack", AssistantFailureCode::network, managed, true,
         {"upstreamResponsesURL", files.settingsFile, files.logFile}},
        {"no upstream on the stack", AssistantFailureCode::accessDenied, managed, true,
         {"upstreamResponsesURL", "upstreamAPIKey", "upstreamModel", files.settingsFile}},
        {"access denied by the hosted service", AssistantFailureCode::accessDenied, managed, false, {}},
        {"a refused key of the hosted service", AssistantFailureCode::authentication, managed, false, {}},
        {"a network failure of the hosted service", AssistantFailureCode::network, managed, false, {}},
        {"a personal key refused on the stack", AssistantFailureCode::authentication, personal, true, {}},
        {"a personal key's network failure on the stack", AssistantFailureCode::network, personal, true, {}},
        {"a rate limit on the stack", AssistantFailureCode::rateLimited, managed, true, {}},
        {"a time limit on the stack", AssistantFailureCode::timeout, managed, true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built directly rather than through the helper, because the provider is part of the model
        // configuration and that is fixed when the record is constructed.
        AssistantRequestRecord r(meetingSnapshot(), AssistantModelConfiguration{row.provider, "m", 2048, 45.5},
                                 std::nullopt, std::nullopt);
        r.state = State::failed;
        r.failureCode = row.code;
        Card::Queries queries;
        // The presence of these files is what tells the policy it runs against the local stack.
        // Left empty, the managed service is treated as the hosted one and keeps the ordinary
        // wording.
        if (row.local) queries.localServices = files;
        const RequestCardContent shown = Card::content(r, false, queries);
        ASSERT_TRUE(shown.failure.has_value());
        // The special wording needs three things at once: the managed provider, the local files
        // and one of the three codes for authentication, network or denied access. If any is
        // absent, the line must equal the code's own text exactly.
        if (row.names.empty()) {
            EXPECT_EQ(*shown.failure, std::string(userText(row.code)));
            continue;
        }
        // Only the setting names and paths are looked for, so the sentence around them may be
        // reworded freely. A network failure must also name the log, and denied access must name
        // all three upstream settings.
        for (const std::string& name : row.names) EXPECT_NE(shown.failure->find(name), std::string::npos) << name;
        // These phrases belong to the general advice, which would send the user to the wrong place
        // when the fault lies in the stack's settings file.
        EXPECT_EQ(shown.failure->find("saved credential"), std::string::npos);
        EXPECT_EQ(shown.failure->find("Check your connection"), std::string::npos);
    }
}

// The stack's settings file sits beside the app's settings, its log beside
// the authority the bundle names; without a local transport there is none.
TEST(AssistantRequestCardPolicyTest, TheLocalStacksFilesComeFromTheBundleAndTheSettingsFolder) {
    const http::LocalServiceTrust trust{"/home/u/.local/share/nimbra/local/ca.pem"};
    const std::filesystem::path settings("/home/u/.config/nimbra/settings.json");
    // Each result keeps the folder of its input and replaces the file name: settings.json gives
    // local-services.json beside it, and ca.pem gives local-services.log beside it.
    EXPECT_EQ(assistantLocalServicesFor(trust, settings),
              (Card::LocalServiceFiles{"/home/u/.config/nimbra/local-services.json",
                                       "/home/u/.local/share/nimbra/local/local-services.log"}));
    // Both inputs are needed. With either one absent the answer is empty as a whole, never a pair
    // with one path blank, and the card then falls back to the ordinary failure text.
    EXPECT_EQ(assistantLocalServicesFor(std::nullopt, settings), std::nullopt);
    EXPECT_EQ(assistantLocalServicesFor(trust, std::nullopt), std::nullopt);
}

TEST(AssistantRequestCardPolicyTest, TheWorkspaceIsAskedOnlyWhereARowNeedsIt) {
    // The counters are captured by reference, so they show calls made from inside the policy. The
    // lambdas add one and then answer.
    int waitingAsked = 0;
    int storageAsked = 0;
    const Card::Queries queries{.waitingForAdmission = [&] { return ++waitingAsked, false; },
                                .storageFailure = [&] { return ++storageAsked, std::optional<std::string>("Saved elsewhere."); }};
    // Streaming with text settles the reply without the workspace, so both counters must stay at
    // zero.
    AssistantRequestRecord r = record(State::streaming, "Some text");
    (void)Card::content(r, true, queries);
    EXPECT_EQ(waitingAsked, 0);
    EXPECT_EQ(storageAsked, 0);
    // The same record now fails with the storage code, whose explanation is held by the workspace
    // and not by the record.
    r.state = State::failed;
    r.failureCode = AssistantFailureCode::storage;
    const RequestCardContent shown = Card::content(r, true, queries);
    // Exactly one call: the answer has to be used as received, not fetched once to test it and
    // again to show it.
    EXPECT_EQ(storageAsked, 1);
    EXPECT_EQ(shown.failure, std::optional<std::string>("Saved elsewhere."));
}

TEST(AssistantRequestCardPolicyTest, TheQuestionLine) {
    struct Row {
        const char* name;
        std::string question;
        bool showsQuestion;
        std::optional<RequestCardQuestion> line;
    };
    const Row rows[] = {
        {"a plain question", "What next?", true, RequestCardQuestion{"What next?", false}},
        {"hidden by the caller", "What next?", false, std::nullopt},
        {"an empty question", "", true, std::nullopt},
        {"a walkthrough step", "Walkthrough continue \u2014 step open Settings \u2014 goal: dark mode", true,
         RequestCardQuestion{"\u2713 Step open Settings", true}},
        {"HTML stays text", "<b>R&D</b>", true, RequestCardQuestion{"<b>R&D</b>", false}},
    };
    // For the walkthrough row the line keeps only the part between the dashes, capitalised and led
    // by a check mark, and drops the goal. The HTML row comes back unescaped, so whatever displays
    // the question has to treat it as plain text.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The question belongs to the frozen context, so it is set before the record is built.
        AssistantContextSnapshot context = meetingSnapshot();
        context.question = AssistantQuestion{row.question};
        AssistantRequestRecord r(std::move(context), modelConfiguration(), std::nullopt, std::nullopt);
        EXPECT_EQ(Card::content(r, row.showsQuestion, {}).question, row.line);
    }
}

TEST(AssistantRequestCardPolicyTest, CopyWritesTheNotesAsGeneratedElseTheReply) {
    AssistantRequestRecord r = record(State::completed, "The reply");
    EXPECT_EQ(Card::copyText(r), "The reply");
    r.generatedNotes = generatedNotes();
    // The edit is there to be ignored: Copy gives the notes as they were generated, unlike the
    // review message of the notes area, which quotes the latest edit first.
    r.notesEdits = {AssistantNotesEdit{idNumber(0xB00), 1, "An edit", Date{700000190.5}}};
    EXPECT_EQ(Card::copyText(r), generatedNotesText(*r.generatedNotes));
}

TEST(AssistantRequestCardPolicyTest, ANewerVersionShowsTheSameContentOnlyWhenOnlyItsTextGrew) {
    // Starting with some text matters: from an empty output the first delta would switch the card
    // from the waiting line to the reply, which is a change of content.
    const AssistantRequestRecord base = record(State::streaming, "Half");
    struct Row {
        const char* name;
        std::function<void(AssistantRequestRecord&)> change;
        bool same;
    };
    const Row rows[] = {
        {"a longer text", [](AssistantRequestRecord& r) { r.outputText += " more"; }, true},
        {"the same text again", [](AssistantRequestRecord&) {}, true},
        {"another state", [](AssistantRequestRecord& r) { r.state = State::completed; }, false},
        {"the text emptied", [](AssistantRequestRecord& r) { r.outputText.clear(); }, false},
        {"a failure code", [](AssistantRequestRecord& r) { r.failureCode = AssistantFailureCode::network; }, false},
        {"an unconfirmed outcome", [](AssistantRequestRecord& r) { r.outcomeUnknown = true; }, false},
        {"generated notes", [](AssistantRequestRecord& r) { r.generatedNotes = generatedNotes(); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AssistantRequestRecord after = base; // one frozen context, as the versions of one request share
        row.change(after);
        // The revision rises in every row, also in those expected to be the same, so a new
        // revision by itself must not count as new content.
        ++after.revision;
        // Emptying the text is a difference although only the text changed: a streaming record
        // without text goes back to the waiting line and loses its streaming row and Copy.
        EXPECT_EQ(Card::showsSameContent(base, after), row.same);
        // Whenever it answers yes, the content really is the same.
        if (row.same) {
            // The shortcut is checked against the full computation, with the question included. A
            // wrong yes would leave the card showing old rows, whereas a wrong no would only cost
            // a rebuild.
            EXPECT_EQ(Card::content(base, true, {}), Card::content(after, true, {}));
        }
    }

    // Another request with equal fields is not the same request.
    const AssistantRequestRecord other = record(State::streaming, "Half more");
    // The text "Half more" would pass as a longer version of "Half", so the refusal comes from the
    // two records being separate requests.
    EXPECT_FALSE(Card::showsSameContent(base, other));
    // The waiting row asks the workspace each time: never skipped.
    const AssistantRequestRecord waiting = record(State::submitted, "");
    AssistantRequestRecord stillWaiting = waiting;
    ++stillWaiting.revision;
    // Nothing in the record changed except its revision, yet the answer is no. The waiting line
    // depends on the admission query, whose answer can change while the record stays the same.
    EXPECT_FALSE(Card::showsSameContent(waiting, stillWaiting));
    // A notes request without text shows its status sentence, no query.
    const AssistantRequestRecord notes = record(State::streaming, "", AssistantAction::generateNotes);
    // A copy shares the request's context, so the revision is the only difference. The answer is
    // yes despite the empty text, because the sentence for notes being generated follows from the
    // action and state alone.
    AssistantRequestRecord notesLater = notes;
    ++notesLater.revision;
    EXPECT_TRUE(Card::showsSameContent(notes, notesLater));
}

} // namespace
} // namespace nimbra::requestcardpolicytest
