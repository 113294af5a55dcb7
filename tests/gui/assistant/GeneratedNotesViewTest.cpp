// The AI-notes area over the real application model: generating notes
// (pending row, then the version), earlier versions, an unconfirmed notes
// change sent again or marked reviewed.

#include <gtest/gtest.h>

#include <algorithm>

#include <QtWidgets/QToolButton>

#include "gui/assistant/GeneratedNotesTestFixture.hpp"
#include "gui/assistant/GroundedNotesContent.hpp"
#include "gui/look/AlertLook.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::gui::generatednotestest {
namespace {

std::string text(const QLabel* label) { return label ? label->text().toStdString() : std::string("<none>"); }

TEST_F(GeneratedNotesTest, GenerateShowsThePendingRowAndThenTheNewVersion) {
    GeneratedNotesView* view = makeArea();
    EXPECT_TRUE(visible("notesEmptyLine"));
    EXPECT_FALSE(visible("notesPendingRow"));
    EXPECT_FALSE(visible("currentVersion"));

    // The request's first write waits at the server: the command is pending
    // and has no record yet.
    server().scriptFaults({testing::WorkspaceFault::delayed("put", 1500ms)});
    provider_->scriptStream(testing::StreamScript().started().delta(notesReply()).completed());
    click(find<QPushButton>(view, "generateNotes"));
    // The checks after this wait count on the write still being held. With a much shorter delay
    // the version could arrive first and the row would be gone again.
    ASSERT_TRUE(runUntil([&] { return visible("notesPendingRow"); }));
    EXPECT_FALSE(visible("notesEmptyLine")) << "a pending request replaces the empty line";
    EXPECT_FALSE(find<QPushButton>(view, "generateNotes")->isEnabled()) << "one notes request at a time";

    // Its record arrives: the pending row gives way to the version, which
    // ends with the notes and their evidence.
    ASSERT_TRUE(runUntil([&] {
        // Both halves are needed: the row going away alone would also be true if the request ended
        // without producing notes. On a timeout the message tells which half failed and the newest
        // request's state.
        return !visible("notesPendingRow") && !shown<GroundedNotesContent>(view, "groundedNotes").empty();
    }, 30s)) << "pending row " << visible("notesPendingRow") << ", newest request "
             << (generations().empty() ? std::string("none") : std::string(rawValue(generations().front()->state)));
    EXPECT_FALSE(visible("earlierVersionsToggle"));
    EXPECT_FALSE(visible("sourcesChanged"));
    const auto buttons = shown<QPushButton>(view, "evidenceButton");
    // Fatal, because the next check indexes the list.
    ASSERT_EQ(buttons.size(), 2u) << "summary and one topic";
    EXPECT_EQ(buttons[0]->text().toStdString(), "View evidence (1)");
    EXPECT_TRUE(find<QPushButton>(view, "generateNotes")->isEnabled());
    // Export's menu button and Edit notes share their row and its height.
    EXPECT_EQ(find<QToolButton>(view, "exportNotes")->height(), find<QPushButton>(view, "editNotes")->height());
    expectSettled();
}

TEST_F(GeneratedNotesTest, ANewerRequestMovesTheCurrentVersionUnderEarlierVersions) {
    // These notes exist before the area is made and the second ones arrive while it is shown, so
    // the test covers both the first fill and a live update.
    generateNotes("First notes.");
    GeneratedNotesView* view = makeArea();
    // The search starts inside "currentVersion", so only a version held by that container can
    // match.
    QWidget* first = find(find(view, "currentVersion"), "version");
    ASSERT_NE(first, nullptr);

    generateNotes("Second notes.");
    ASSERT_TRUE(runUntil([&] { return visible("earlierVersionsToggle"); }));
    // Collapsed at first; opened, it lists the earlier version under its time.
    EXPECT_FALSE(visible("earlierVersions"));
    onMain([&] { view->expandEarlierVersions(); });
    const auto earlier = shown(view, "earlierVersion");
    ASSERT_EQ(earlier.size(), 1u);
    const auto times = earlier[0]->findChildren<QLabel*>(QStringLiteral("versionTime"));
    ASSERT_EQ(times.size(), 1u);
    EXPECT_FALSE(times[0]->text().isEmpty());
    // findChildren goes through the whole subtree and ignores visibility, so the checks don't
    // depend on which label carries the notes. The std::find below then needs one label whose
    // whole text equals the notes.
    const auto labels = [](const QWidget* in) {
        std::vector<std::string> texts;
        for (const QLabel* label : in->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
        return texts;
    };
    const auto earlierTexts = labels(earlier[0]);
    EXPECT_NE(std::find(earlierTexts.begin(), earlierTexts.end(), "First notes."), earlierTexts.end());
    const auto currentTexts = labels(find(view, "currentVersion"));
    EXPECT_NE(std::find(currentTexts.begin(), currentTexts.end(), "Second notes."), currentTexts.end());

    // A change that leaves the versions alone keeps their widgets.
    QWidget* current = find(find(view, "currentVersion"), "version");
    onMain([&] { model->setAssistantNotice(std::string("Something else changed.")); });
    EXPECT_EQ(text(find<QLabel>(find(view, "notesGlobalNotice"), "symbolRowText")), "Something else changed.");
    // Compares pointers, not texts: a rebuilt widget would show the same words and pass a text
    // check.
    EXPECT_EQ(find(find(view, "currentVersion"), "version"), current);
    EXPECT_EQ(shown(view, "earlierVersion"), earlier);
}

TEST_F(GeneratedNotesTest, AnUnconfirmedNotesSaveIsSentAgainOrMarkedReviewed) {
    GeneratedNotesView* view = makeArea();
    // The request's creation is never confirmed by the server.
    server().scriptFaults({testing::WorkspaceFault::errorReply("put", 503, "unavailable")});
    provider_->scriptStream(testing::StreamScript().started().delta(notesReply()).completed());
    click(find<QPushButton>(view, "generateNotes"));
    ASSERT_TRUE(runUntil([&] { return !shown(view, "unconfirmedNotesChange").empty(); }, 30s));
    // The listed change and the end of the pending request are waited for separately, so the
    // buttons are used only once nothing is pending for this owner.
    ASSERT_TRUE(runUntil([&] { return model->assistantWorkspace()->pendingRequest(owner(), std::nullopt) == std::nullopt; }));

    // "Mark reviewed" asks first; Cancel leaves the change listed.
    click(shown<QPushButton>(view, "markNotesChangeReviewed").front());
    // The alert doesn't block the click that opens it, so the test can fetch it at once and answer
    // it itself.
    NimbraAlert* alert = view->reviewAlert();
    ASSERT_NE(alert, nullptr);
    alertlook::expectAppAlert(alert);
    EXPECT_EQ(alert->heading().toStdString(), "Mark this earlier notes change reviewed?");
    // rfind with position 0 can match only at the start, so this is a prefix check that leaves the
    // rest of the body free.
    EXPECT_EQ(alert->body().toStdString().rfind("Notes request ", 0), 0u);
    onMain([&] { alert->reject(); });
    EXPECT_EQ(shown(view, "unconfirmedNotesChange").size(), 1u);

    // Sent again: the server confirms it and the block goes.
    click(shown<QPushButton>(view, "repairNotesChange").front());
    ASSERT_TRUE(runUntil([&] { return shown(view, "unconfirmedNotesChange").empty(); }, 30s));
    EXPECT_FALSE(visible("notesGlobalNotice"));
    expectSettled();
}

TEST_F(GeneratedNotesTest, MarkingTheChangeReviewedRemovesIt) {
    GeneratedNotesView* view = makeArea();
    server().scriptFaults({testing::WorkspaceFault::errorReply("put", 503, "unavailable")});
    provider_->scriptStream(testing::StreamScript().started().delta(notesReply()).completed());
    click(find<QPushButton>(view, "generateNotes"));
    ASSERT_TRUE(runUntil([&] { return !shown(view, "unconfirmedNotesChange").empty(); }, 30s));
    ASSERT_TRUE(runUntil([&] { return model->assistantWorkspace()->pendingRequest(owner(), std::nullopt) == std::nullopt; }));

    // Starts from the same unconfirmed state as the test before, but leaves it through the alert's
    // confirm button.
    click(shown<QPushButton>(view, "markNotesChangeReviewed").front());
    NimbraAlert* alert = view->reviewAlert();
    ASSERT_NE(alert, nullptr);
    QPushButton* confirm = alert->findChild<QPushButton*>(QStringLiteral("confirmMarkReviewed"));
    click(confirm);
    ASSERT_TRUE(runUntil([&] { return shown(view, "unconfirmedNotesChange").empty(); }));
    // The block could vanish from the view alone, so the workspace's own list of unresolved issues
    // is checked too.
    EXPECT_TRUE(onMain([&] { return model->assistantWorkspace()->unresolvedIssues(owner()).empty(); }));
}

TEST_F(GeneratedNotesTest, TheRequestGoesOnWhenTheAreaThatStartedItGoes) {
    GeneratedNotesView* view = makeArea();
    provider_->scriptStream(testing::StreamScript().started().delta(notesReply()).completed());
    click(find<QPushButton>(view, "generateNotes"));
    // `view` must not be used after this reset, so the rest of the test follows the request
    // through the workspace's history.
    onMain([&] { area.reset(); });
    ASSERT_TRUE(runUntil([&] {
        const auto history = model->assistantWorkspace()->history(owner());
        // The empty check comes first because front() on an empty history is undefined.
        return !history.empty() && history.front()->state == AssistantRequestState::completed;
    }, 30s));
    EXPECT_TRUE(generations().front()->generatedNotes.has_value());
    expectSettled();
}

TEST_F(GeneratedNotesTest, ARefusedGenerationBecomesTheNoticeAndReservesNothing) {
    GeneratedNotesView* view = makeArea();
    onMain([&] { AppModelTestAccess::beginTermination(*model); });
    // Calls the command directly, so the refusal is reached whatever state the button is in. The
    // model is passed three times because it fills three of the command's parameters.
    onMain([&] { AssistantNotesCommands::generateNotes(*model, *model, *model, meetingID); });
    // No wait is needed: the refusal is already shown when the command returns.
    EXPECT_TRUE(visible("notesGlobalNotice"));
    EXPECT_EQ(text(find<QLabel>(find(view, "notesGlobalNotice"), "symbolRowText")),
              "This request intent is no longer valid. Review the current context and try again.");
    EXPECT_FALSE(visible("notesPendingRow"));
    // A refused request must leave no prepared command behind, or the refusal would still hold a
    // place in the workspace.
    EXPECT_TRUE(onMain([&] { return model->assistantWorkspace()->preparedCommands().empty(); }));
}

} // namespace
} // namespace nimbra::gui::generatednotestest
