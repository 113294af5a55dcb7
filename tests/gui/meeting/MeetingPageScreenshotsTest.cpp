// Pictures of the meeting page over the live model: recording with the
// capture bar and the live transcript, a stopped meeting, the Notes tab with
// a draft and with an unconfirmed save, and the interrupted meeting's banner
// and confirmation sheet. Each also checks what the picture must show.

#include <gtest/gtest.h>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>

#include "appcore/app/AppModelRecoveryFixture.hpp"
#include "gui/assistant/AssistantNotesPanes.hpp"
#include "gui/assistant/AssistantPanes.hpp"
#include "gui/console/ConsoleView.hpp"
#include "gui/console/SessionsListModel.hpp"
#include "gui/console/SessionsView.hpp"
#include "gui/meeting/MeetingPanes.hpp"
#include "gui/look/StatusPill.hpp"
#include "gui/meeting/CaptureControls.hpp"
#include "gui/meeting/MeetingNotesEditorView.hpp"
#include "gui/meeting/MeetingNotesView.hpp"
#include "gui/meeting/MeetingRecoveryViews.hpp"
#include "gui/meeting/TranscriptListArea.hpp"
#include "gui/meeting/TranscriptView.hpp"
#include "gui/screenshots/ModelScreenshot.hpp"
#include "MeetingPageFixture.hpp"

namespace nimbra::gui::meetingpagescreenshotstest {
namespace {

using guitest::keepModelScreenshot;

// The size the console's content area gives a page beside the sidebar.
constexpr QSize pageSize(860, 720);

// Tests over a live model. Panes are registered in SetUp because the page gets only a pointer to
// the registry, and a test may leave its meeting recording, since TearDown ends it.
class MeetingPageScreenshots : public meetingpagetest::MeetingPageTest {
protected:
    void SetUp() override {
        // The base goes first: the registrations below read model->areas(), so the signed-in model
        // must already exist.
        MeetingPageTest::SetUp();
        // The chat and the AI notes as the program shows them.
        onMain([&] {
            registerAssistantChatPanes(panes, model->areas());
            registerAssistantNotesPanes(panes, model->areas());
        });
    }
    // A meeting still recording is stopped before the peers go.
    void TearDown() override {
        // The phase is read on the main thread, like the model's other uses here. A test that
        // recorded nothing, or whose meeting has already stopped, skips straight to the base
        // teardown.
        if (onMain([&] { return isActive(model->phase()); })) {
            // The page goes before the stop, so it doesn't react to the phase change. The base's
            // TearDown calls closePage() again, which then returns at once because the pointer is
            // null.
            closePage();
            const auto coordinator = coordinator_;
            await([&] { return coordinator->stop(); });
            // Both conditions count: the phase can leave the active states while the model is
            // still busy finishing the stop.
            EXPECT_TRUE(runUntil([&] { return !isActive(model->phase()) && !model->isBusy(); }));
        }
        MeetingPageTest::TearDown();
    }
    MeetingDetailView* show(SessionID id) {
        openPage(id);
        // openPage() makes the page 1000 by 760. It is resized to 860 by 720 here, and the loop is
        // drained again so the picture shows the settled layout.
        onMain([&] { page->resize(pageSize); });
        main.runUntilIdle();
        return page;
    }
    MeetingNotesEditorView* openNotes(SessionID id) {
        // This method hides the base's one of the same name, which isn't virtual. The qualified
        // call is needed, as an unqualified one would recurse without end.
        MeetingNotesEditorView* editor = MeetingPageTest::openNotes(id);
        onMain([&] { page->resize(pageSize); });
        main.runUntilIdle();
        return editor;
    }
    void typeNotes(MeetingNotesEditorView* editor, const QString& text) {
        onMain([&] {
            // Focus comes first so that the keys reach the text area. The text should hold no line
            // break; a test sends Return as a key of its own.
            editor->editor()->setFocus();
            QTest::keyClicks(editor->editor(), text);
        });
        main.runUntilIdle();
    }
};

// Three final lines and one live line make four timeline entries but two blocks: the final lines
// share the first, and the live line stands alone as the provisional last one.
TEST_F(MeetingPageScreenshots, Recording) {
    const SessionID id = startRecordingWith({"Morning, everyone. Let's start with the budget for the next quarter.",
                                             "Finance sent the draft numbers yesterday.",
                                             "Hiring is the largest item; the rest is close to last quarter."});
    // A line the recogniser is still working on.
    TranscriptUpdate live;
    // A fresh id makes this a new entry beside the three final lines, which is why the wait below
    // expects four.
    live.id = SegmentID::make();
    live.identity = capture_->latest()->identity();
    live.source = AudioSourceKind::microphone;
    // Offsets are in microseconds and count from the capture's own start offset: with a start of
    // 0, the line runs from 5,000,000 to 6,000,000, that is from second 5 to second 6.
    live.startOffsetMicroseconds = live.identity.startOffsetMicroseconds + 5'000'000;
    live.endOffsetMicroseconds = live.startOffsetMicroseconds + 1'000'000;
    live.text = "Two engineers in the first month, and one";
    ASSERT_TRUE(capture_->latest()->emit(CaptureEvent::transcript(live)));
    // The row can be dereferenced without a check because startRecordingWith() has already waited
    // for it to hold the three final lines. Opening the page only after this wait puts the live
    // line in its first layout.
    ASSERT_TRUE(runUntil([&] { return model->sessions().find(id)->timeline.size() == 4; }));
    show(id);

    EXPECT_EQ(page->selectedTab(), "Transcript");
    ASSERT_TRUE(page->captureControls()->isVisible());
    EXPECT_EQ(page->captureControls()->pauseResumeButton()->text(), QStringLiteral("Pause"));
    EXPECT_EQ(page->captureControls()->stopButton()->text(), QStringLiteral("Stop session"));
    const auto& blocks = page->transcript()->list()->blocks();
    // An assertion rather than an expectation, since back() on an empty list would be undefined.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_TRUE(blocks.back().isProvisional());
    keepModelScreenshot(*page, "meeting-page-recording");
}

TEST_F(MeetingPageScreenshots, Stopped) {
    const SessionID id = recordMeeting("Weekly sync", {"We agreed on the budget for next quarter.", "Ship on Friday."});
    show(id);
    // A stopped meeting shows no capture bar and no live transcript.
    EXPECT_FALSE(page->captureControls()->isVisible());
    EXPECT_FALSE(page->tabButton("Transcript")->isVisible());
    // With the Transcript tab hidden the page starts on Chat, whereas a recording meeting starts
    // on Transcript.
    EXPECT_EQ(page->selectedTab(), "Chat");
    EXPECT_EQ(page->titleField()->text(), QStringLiteral("Weekly sync"));
    EXPECT_EQ(page->phasePill()->title(), QStringLiteral("Completed"));
    keepModelScreenshot(*page, "meeting-page-stopped");
}

TEST_F(MeetingPageScreenshots, NotesWithADraft) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    MeetingNotesEditorView* editor = openNotes(id);
    typeNotes(editor, QStringLiteral("Follow up with finance about the hiring line."));
    // Return is pressed between the two calls, so the draft has two lines. The text area still has
    // the focus that typeNotes() gave it.
    onMain([&] { QTest::keyClick(editor->editor(), Qt::Key_Return); });
    typeNotes(editor, QStringLiteral("Send the draft on Friday."));
    EXPECT_EQ(editor->statusLabel()->text(), QStringLiteral("Unsaved changes"));
    EXPECT_TRUE(editor->saveButton()->isVisible());
    EXPECT_TRUE(editor->discardButton()->isVisible());
    keepModelScreenshot(*page, "meeting-page-notes-draft");
}

TEST_F(MeetingPageScreenshots, NotesWithAnUnconfirmedSave) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    MeetingNotesEditorView* editor = openNotes(id);
    typeNotes(editor, QStringLiteral("First try."));
    // The faults must be scripted before the click, because the click is what starts the write
    // they are meant for.
    loseTheNextWritesReply();
    onMain([&] { QTest::mouseClick(editor->saveButton(), Qt::LeftButton); });
    // The wait is on the model's unresolved issue, not on a widget. Draining the main loop
    // afterwards lets the editor catch up before its row is checked.
    ASSERT_TRUE(runUntil([&] { return !model->meetingNotesDrafts()->unresolvedIssues(id).empty(); }));
    main.runUntilIdle();
    ASSERT_TRUE(editor->unconfirmedRow()->isVisible());
    EXPECT_TRUE(editor->retryButton()->isEnabled());
    EXPECT_TRUE(editor->resolveButton()->isEnabled());
    keepModelScreenshot(*page, "meeting-page-notes-unconfirmed");
}

// Whether a label or button inside `root` that is shown reads `text`.
bool showsText(const QWidget& root, const QString& text) {
    // findChildren() descends to every depth but leaves out `root` itself. isVisible() is false
    // while any ancestor is hidden, so text on a hidden page doesn't count. The match is exact,
    // not a substring.
    for (const QLabel* label : root.findChildren<QLabel*>()) {
        if (label->isVisible() && label->text() == text) return true;
    }
    for (const QAbstractButton* button : root.findChildren<QAbstractButton*>()) {
        if (button->isVisible() && button->text() == text) return true;
    }
    return false;
}

// The whole console over the live model, with the pages the program registers.
class MeetingConsoleScreenshots : public MeetingPageScreenshots {
protected:
    void TearDown() override {
        // The console is destroyed on the main thread and before the base teardown, because its
        // views use the model. Left to the member's destructor, it would outlive that teardown.
        onMain([&] { console.reset(); });
        MeetingPageScreenshots::TearDown();
    }
    ConsoleView* showConsole(ConsoleDestination destination) {
        onMain([&] {
            ConsoleViewOptions options;
            options.dates = ConsoleDateFormatter(TitleDateFormat::fixed("en_US", "UTC"));
            registerConsolePanes(panes, model->areas(), options);
            // `this->` is required: the local `options` hides the fixture method that builds the
            // meeting page's options.
            registerMeetingPanes(panes, model->areas(), main, this->options());
            console = std::make_unique<ConsoleView>(model->areas(), panes, options);
            console->resize(1100, 740);
            console->show();
            // The destination is set once the console exists and is shown; the drain below lets it
            // bring up the page.
            model->setDestination(destination);
        });
        main.runUntilIdle();
        return console.get();
    }

    std::unique_ptr<ConsoleView> console;
};

TEST_F(MeetingConsoleScreenshots, SessionsWhileRecording) {
    recordMeeting("Weekly sync", {"We agreed on the budget for next quarter."});
    // Moving the clock by 50 and then 40 minutes separates the three starts, so newest first is
    // unambiguous: Live meeting in row 0, Design review in row 1, Weekly sync in row 2.
    clock_.advance(std::chrono::minutes(50));
    recordMeeting("Design review: onboarding flow", {"Let's walk through the first screen again."});
    clock_.advance(std::chrono::minutes(40));
    startRecordingWith({"Morning, everyone."});
    showConsole(ConsoleDestination::sessions());
    // The cast gives null if the console shows some other page, and the assertion then ends the
    // test before `rows` is used.
    auto* sessions = qobject_cast<SessionsView*>(console->page());
    ASSERT_NE(sessions, nullptr);
    const SessionsListModel& rows = *sessions->rows();
    ASSERT_EQ(rows.rowCount(), 3);
    // Newest first; the running meeting says so to a screen reader too.
    EXPECT_EQ(rows.index(0).data(Qt::AccessibleTextRole).toString(), QStringLiteral("Open Live meeting, Recording"));
    EXPECT_EQ(rows.index(2).data(Qt::AccessibleTextRole).toString(), QStringLiteral("Open Weekly sync, Completed"));
    keepModelScreenshot(*console, "console-live-sessions-recording");
}

TEST_F(MeetingConsoleScreenshots, MeetingPageInTheConsole) {
    recordMeeting("Weekly sync", {"We agreed on the budget for next quarter."});
    const SessionID id = startRecordingWith({"Morning, everyone. Let's start with the budget.",
                                             "Finance sent the draft numbers yesterday."});
    showConsole(ConsoleDestination::meeting(id));
    // The console made this page, so the fixture's own `page` stays null and the checks go through
    // `shown`. The pointer is borrowed and dies with the console.
    auto* shown = console->findChild<MeetingDetailView*>();
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->selectedTab(), "Transcript");
    EXPECT_TRUE(showsText(*console, QStringLiteral("Stop session")));
    // Both final lines fall into one block, and there is no live line to add a second.
    EXPECT_EQ(shown->transcript()->list()->blocks().size(), 1u);
    keepModelScreenshot(*console, "console-live-meeting-recording");
}

// A pictured meeting of the recovery fixture on a December morning: its
// title, its start and its last checkpoint three seconds later (nothing was
// transcribed, so its duration stays 00:00).
MeetingSnapshot picturedMeeting(unsigned n, SessionState state, std::optional<unsigned> continues, std::string title,
                                double start) {
    // The recovery fixture supplies the ids and links. Only the title and the two dates are
    // replaced, so `continues` still names the number of the meeting this one carries on.
    MeetingSnapshot snapshot = appmodeltest::recoveryMeeting(n, state, continues);
    snapshot.session.title = std::move(title);
    snapshot.session.createdAt = Date{start};
    snapshot.session.lastDurableCheckpoint = Date{start + 3};
    return snapshot;
}

class MeetingRecoveryScreenshots : public meetingpagetest::MeetingRecoveryPageTest {
protected:
    // startSeeded() brings up the model from the given snapshots, so it must run before the
    // registrations use model->areas(). Meeting 2 is the completed continuation of meeting 1 and
    // starts 240 seconds after it.
    void SetUp() override {
        // 788000000 s after 2001: 20 December 2025, 08:53 UTC.
        startSeeded({picturedMeeting(1, SessionState::interrupted, std::nullopt, "Weekly sync", 788'000'000.0),
                     picturedMeeting(2, SessionState::completed, 1, "Weekly sync \u00B7 continuation",
                                     788'000'240.0)});
        onMain([&] {
            registerAssistantChatPanes(panes, model->areas());
            registerAssistantNotesPanes(panes, model->areas());
        });
    }
    MeetingDetailView* show(SessionID id) {
        // This fixture's openPage() takes the size directly but doesn't drain the main loop, so
        // that is done here.
        openPage(id, pageSize);
        main.runUntilIdle();
        return page.get();
    }
};

TEST_F(MeetingRecoveryScreenshots, Banner) {
    show(appmodeltest::recoveryID(1));
    InterruptedMeetingRecoveryView* banner = page->recoveryBanner();
    ASSERT_TRUE(banner->isVisible());
    EXPECT_TRUE(banner->startButton()->isEnabled());
    // Only the fixed lead-in is compared; the formatted checkpoint time follows it.
    EXPECT_TRUE(banner->checkpointLabel()->text().startsWith(QStringLiteral("Last saved checkpoint: ")));
    EXPECT_EQ(page->phasePill()->title(), QStringLiteral("Interrupted"));
    keepModelScreenshot(*page, "meeting-page-recovery");
}

TEST_F(MeetingRecoveryScreenshots, ConfirmationSheet) {
    show(appmodeltest::recoveryID(1));
    onMain([&] { QTest::mouseClick(page->recoveryBanner()->startButton(), Qt::LeftButton); });
    main.runUntilIdle();
    // The sheet is fetched only after the click has been handled. It belongs to the banner, and
    // the picture below is of the sheet alone.
    SessionRecoveryConfirmationView* sheet = page->recoveryBanner()->sheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->width(), 520);
    EXPECT_EQ(sheet->sourceLabel()->text(), QStringLiteral("New capture: Computer audio and Microphone"));
    EXPECT_TRUE(sheet->startButton()->isEnabled());
    EXPECT_FALSE(sheet->warningLabel()->isVisible());
    keepModelScreenshot(*sheet, "meeting-recovery-sheet");
}

} // namespace
} // namespace nimbra::gui::meetingpagescreenshotstest
