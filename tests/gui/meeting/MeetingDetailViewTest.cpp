// The meeting page over the signed-in model and the workspace server: the
// title saved on Return once and never while its save runs, an emptied
// title left dirty in the gate, delete through its alert, the tabs as a
// meeting stops, the capture bar through a meeting's phases, the facts row,
// the export menu's items and a pane nobody registered.

#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolButton>

#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/meeting/UpdateEditorDraftStore.hpp"
#include "appcore/presentation/DisplayFormats.hpp"
#include "gui/look/EmptyState.hpp"
#include "gui/look/StatusPill.hpp"
#include "gui/meeting/CaptureControls.hpp"
#include "gui/meeting/TranscriptListArea.hpp"
#include "gui/meeting/TranscriptView.hpp"
#include "MeetingPageFixture.hpp"
#include "gui/look/LookPixels.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::gui::meetingdetailviewtest {
namespace {

using meetingpagetest::MeetingPageTest;

class MeetingDetailViewTest : public MeetingPageTest {
protected:
    // Replaces the title field's text as the user does: select all, type.
    void typeTitle(const QString& text) {
        onMain([&] {
            page->titleField()->setFocus();
            page->titleField()->selectAll();
            if (text.isEmpty()) {
                QTest::keyClick(page->titleField(), Qt::Key_Delete);
            } else {
                QTest::keyClicks(page->titleField(), text);
            }
        });
    }
    void pressReturn() {
        onMain([&] { QTest::keyClick(page->titleField(), Qt::Key_Return); });
    }
    bool draftDirtyInGate() {
        for (const auto& editor : gate_->snapshot().editorPresence) {
            if (editor.purpose == ApplicationEditorPurpose::meetingTitle && editor.dirty) return true;
        }
        return false;
    }
};

TEST_F(MeetingDetailViewTest, ReturnSavesTheTrimmedTitleOnceAndNothingWhileItsSaveRuns) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    openPage(id);
    EXPECT_EQ(page->titleField()->text(), QStringLiteral("Weekly sync"));
    const std::size_t before = server().exchangeCount();
    typeTitle(QStringLiteral("  Budget sync  "));
    EXPECT_TRUE(draftDirtyInGate());

    {
        // The store is held: the save is under way when Return comes again.
        ActorHold hold(executor());
        pressReturn();
        EXPECT_TRUE(onMain([&] { return page->titleDraft()->isSaving(); }));
        pressReturn();
        onMain([&] { page->titleField()->clearFocus(); });
    }
    ASSERT_TRUE(runUntil([&] { return !page->titleDraft()->isSaving(); }));
    EXPECT_EQ(storedTitle(id), "Budget sync");
    EXPECT_EQ(meetingWritesSince(before), 1u) << "the server did not count exactly one rename";
    // Saved: clean and out of the gate's dirty editors; Return again sends nothing.
    EXPECT_FALSE(onMain([&] { return page->titleDraft()->isDirty(); }));
    EXPECT_FALSE(draftDirtyInGate());
    pressReturn();
    main.runUntilIdle();
    EXPECT_EQ(meetingWritesSince(before), 1u);
    expectSettled();
}

TEST_F(MeetingDetailViewTest, AnEmptiedTitleIsNeverSavedAndStaysDirtyInTheGate) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    openPage(id);
    typeTitle(QStringLiteral("   "));
    pressReturn();
    closePage();
    main.runUntilIdle();
    EXPECT_EQ(storedTitle(id), "Weekly sync");
    EXPECT_TRUE(draftDirtyInGate()) << "the emptied title no longer blocks an update";
    // The next page of the meeting shows the unsaved text, not the stored title.
    openPage(id);
    EXPECT_EQ(page->titleField()->text(), QStringLiteral("   "));
}

TEST_F(MeetingDetailViewTest, AnEditTheGateRefusesIsTakenBackAndLeavingThePageSavesTheTitle) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    openPage(id);
    // While an update is being prepared the gate refuses edits: the field
    // shows the draft's value again, not the refused keystrokes.
    const UpdateReservation update = gate_->reserveUpdate(UpdateOperationID(UUID::random()));
    typeTitle(QStringLiteral("Budget sync"));
    EXPECT_EQ(page->titleField()->text(), QStringLiteral("Weekly sync"));
    EXPECT_FALSE(onMain([&] { return page->titleDraft()->isDirty(); }));
    gate_->cancelBeforeNativeHandoff(update);

    // Typed, then the page goes without Return: leaving saves it.
    typeTitle(QStringLiteral("Budget sync"));
    EXPECT_EQ(page->titleField()->text(), QStringLiteral("Budget sync"));
    closePage();
    ASSERT_TRUE(runUntil([&] { return model->sessions().find(id)->title == "Budget sync"; }));
    EXPECT_EQ(storedTitle(id), "Budget sync");
    // The save's end reaches the draft after the list shows the new title.
    EXPECT_TRUE(runUntil([&] { return !draftDirtyInGate(); })) << "a saved title still blocks an update";
    expectSettled();
}

TEST_F(MeetingDetailViewTest, AStoredTitleReachesTheFieldOnlyWhileItIsNotFocused) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    openPage(id);
    onMain([&] { page->titleField()->setFocus(); });
    // Renamed elsewhere while the user is in the field.
    ASSERT_TRUE(await([&] { return model->renameSession(MeetingRenameIntent{id, "Renamed elsewhere"}); }));
    ASSERT_TRUE(runUntil([&] { return model->sessions().find(id)->title == "Renamed elsewhere"; }));
    EXPECT_EQ(page->titleField()->text(), QStringLiteral("Weekly sync"));
    onMain([&] { page->titleField()->clearFocus(); });
    ASSERT_TRUE(await([&] { return model->renameSession(MeetingRenameIntent{id, "Renamed again"}); }));
    ASSERT_TRUE(runUntil([&] { return model->sessions().find(id)->title == "Renamed again"; }));
    EXPECT_EQ(page->titleField()->text(), QStringLiteral("Renamed again"));
}

TEST_F(MeetingDetailViewTest, DeleteAsksFirstAndCancelKeepsTheMeeting) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    openPage(id);
    EXPECT_TRUE(page->deleteButton()->isEnabled());
    EXPECT_EQ(page->deleteButton()->toolTip(), QStringLiteral("Delete this meeting from your account."));

    onMain([&] { QTest::mouseClick(page->deleteButton(), Qt::LeftButton); });
    NimbraAlert* alert = page->deleteAlert();
    ASSERT_NE(alert, nullptr);
    alertlook::expectAppAlert(alert);
    EXPECT_EQ(alert->heading(), QStringLiteral("Delete this meeting?"));
    EXPECT_EQ(alert->body().toStdString(), std::string(MeetingDetailPolicy::deleteAlertMessage));
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    onMain([&] { button(alert, QStringLiteral("Cancel"))->click(); });
    main.runUntilIdle();
    EXPECT_EQ(storedTitle(id), "Weekly sync");

    onMain([&] { QTest::mouseClick(page->deleteButton(), Qt::LeftButton); });
    alert = page->deleteAlert();
    ASSERT_NE(alert, nullptr);
    onMain([&] { button(alert, QStringLiteral("Delete"))->click(); });
    ASSERT_TRUE(runUntil([&] { return model->sessions().find(id) == nullptr; }));
    EXPECT_EQ(storedTitle(id), "<deleted>");
    // The page of a deleted meeting is the empty state.
    ASSERT_NE(page->unavailable(), nullptr);
    EXPECT_TRUE(page->unavailable()->isVisible());
    EXPECT_EQ(page->unavailable()->title(), QStringLiteral("Meeting unavailable"));
    expectSettled();
}

TEST_F(MeetingDetailViewTest, TheTabsFollowAMeetingThatStops) {
    const SessionID id = startRecordingWith({"First line.", "Second line."});
    openPage(id);
    // Opened while active: the live transcript, and no delete.
    EXPECT_EQ(page->selectedTab(), "Transcript");
    EXPECT_TRUE(page->tabButton("Transcript")->isVisible());
    EXPECT_EQ(page->tabPicker()->width(), 360);
    EXPECT_EQ(page->currentContent(), page->transcript());
    EXPECT_FALSE(page->deleteButton()->isEnabled());
    EXPECT_EQ(page->deleteButton()->toolTip(), QStringLiteral("Stop this session before deleting it."));
    EXPECT_FALSE(page->generateButton()->isVisible()) << "no AI title while active";
    EXPECT_EQ(page->transcript()->list()->blocks().size(), 1u);

    const auto coordinator = coordinator_;
    clock_.advance(std::chrono::seconds(3));
    await([&] { return coordinator->stop(); });
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::completed; }));
    main.runUntilIdle();
    EXPECT_EQ(page->selectedTab(), "Chat");
    EXPECT_FALSE(page->tabButton("Transcript")->isVisible());
    EXPECT_EQ(page->tabPicker()->width(), 260);
    EXPECT_EQ(page->currentContent(), page->chat());
    // Nobody registered the chat: the empty state names its key.
    EXPECT_EQ(page->chat()->property("paneKey").toString(), QStringLiteral("meeting-chat"));
    EXPECT_NE(qobject_cast<EmptyState*>(page->chat()), nullptr);

    // The Notes tab, chosen by the user.
    onMain([&] { QTest::mouseClick(page->tabButton("Notes"), Qt::LeftButton); });
    EXPECT_EQ(page->selectedTab(), "Notes");
    EXPECT_EQ(page->currentContent(), reinterpret_cast<QWidget*>(page->notes()));
}

// The symbol beside a capture-row line.
std::string symbolOf(const QLabel* line) {
    const auto* image = line->parentWidget()->findChild<QLabel*>(QStringLiteral("symbol"));
    if (image == nullptr || image->pixmap().isNull()) return "<none>";
    return image->property("symbol").toString().toStdString();
}

TEST_F(MeetingDetailViewTest, TheCaptureRowSaysWhenTranscriptIsSavingOrTheMeetingRunsElsewhere) {
    // The coordinator reports a meeting recording here with passages still
    // being saved by the background writer.
    onMain([&] {
        AppModelTestAccess::setCloudConfiguration(*model,
            appmodeltest::appConfiguration(ManagedNativeOptimizationProfile::transcriptFlowV1));
    });
    MeetingSnapshot meeting;
    meeting.session = SessionRecord(SessionID{UUID::random()}, "Planning", Date{1000.0},
                                    CaptureConfiguration{{AudioSourceKind::microphone}, "en-US", 4.0}, std::nullopt);
    meeting.session.state = SessionState::recording;
    // Far past the coordinator's own revisions, which are then ignored.
    CoordinatorSnapshot here;
    here.revision = 1'000'000;
    here.active = meeting;
    here.pendingTranscriptSaveCount = 2;
    onMain([&] { AppModelTestAccess::receive(*model, here); });
    openPage(meeting.session.id);
    ASSERT_TRUE(page->captureControls()->isVisible());
    EXPECT_TRUE(page->savingTranscriptLabel()->isVisible());
    EXPECT_EQ(page->savingTranscriptLabel()->text(), QStringLiteral("Saving transcript\u2026"));
    EXPECT_EQ(page->savingTranscriptLabel()->parentWidget()->toolTip(),
              QStringLiteral("New speech remains available while finalized passages save to your account."));
    EXPECT_EQ(symbolOf(page->savingTranscriptLabel()), "icloud.and.arrow.up");
    EXPECT_FALSE(page->elsewhereLabel()->isVisible());

    // The coordinator lets go of it while the meeting still records: another
    // device carries it on.
    CoordinatorSnapshot gone;
    gone.revision = 1'000'001;
    onMain([&] { AppModelTestAccess::receive(*model, gone); });
    main.runUntilIdle();
    ASSERT_EQ(page->phasePill()->title(), QStringLiteral("Recording"));
    EXPECT_TRUE(page->elsewhereLabel()->isVisible());
    EXPECT_EQ(page->elsewhereLabel()->text(), QStringLiteral("Active on another device"));
    EXPECT_EQ(symbolOf(page->elsewhereLabel()), "laptopcomputer");
    EXPECT_FALSE(page->captureControls()->isVisible());
    EXPECT_FALSE(page->savingTranscriptLabel()->isVisible());
}

TEST_F(MeetingDetailViewTest, TheCaptureBarFollowsTheMeetingsPhases) {
    const SessionID id = startRecordingWith({});
    openPage(id);
    CaptureControls* controls = page->captureControls();
    ASSERT_NE(controls, nullptr);
    EXPECT_TRUE(controls->isVisible());
    EXPECT_FALSE(page->elsewhereLabel()->isVisible());
    EXPECT_EQ(controls->pauseResumeButton()->text(), QStringLiteral("Pause"));
    EXPECT_TRUE(controls->pauseResumeButton()->isEnabled());
    EXPECT_EQ(controls->stopButton()->text(), QStringLiteral("Stop session"));
    EXPECT_TRUE(controls->showOverlayButton()->isEnabled());
    EXPECT_EQ(page->phasePill()->title(), QStringLiteral("Recording"));

    onMain([&] { QTest::mouseClick(controls->pauseResumeButton(), Qt::LeftButton); });
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::paused && !model->isBusy(); }));
    main.runUntilIdle();
    EXPECT_EQ(controls->pauseResumeButton()->text(), QStringLiteral("Resume"));
    EXPECT_EQ(page->phasePill()->title(), QStringLiteral("Paused"));

    onMain([&] { QTest::mouseClick(controls->pauseResumeButton(), Qt::LeftButton); });
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording && !model->isBusy(); }));
    main.runUntilIdle();
    EXPECT_EQ(controls->pauseResumeButton()->text(), QStringLiteral("Pause"));

    // Stopping: the stop hangs in the capture service; no pause, stop off, busy.
    capture_->script(testing::FakeCaptureCall::stop, testing::FakeCall::hang());
    onMain([&] { QTest::mouseClick(controls->stopButton(), Qt::LeftButton); });
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::stopping; }));
    main.runUntilIdle();
    EXPECT_FALSE(controls->pauseResumeButton()->isVisible());
    EXPECT_FALSE(controls->stopButton()->isEnabled());
    EXPECT_TRUE(controls->busyIndicator()->isVisible());
    EXPECT_TRUE(controls->showOverlayButton()->isEnabled());
    capture_->releaseHung();
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::completed && !model->isBusy(); }));
    main.runUntilIdle();
    EXPECT_FALSE(page->captureControls()->isVisible());

    // "Show overlay" shows it.
    onMain([&] { page->captureControls()->showOverlayButton()->click(); });
    EXPECT_TRUE(onMain([&] { return model->overlayIsVisible(); }));
}

TEST_F(MeetingDetailViewTest, TheFactsRowAndTheExportMenu) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    openPage(id);
    const MeetingPresentation row = onMain([&] { return *model->sessions().find(id); });
    EXPECT_EQ(page->dateLabel()->text().toStdString(),
              MeetingDetailPolicy::factsDate(row.createdAt, TitleDateFormat::fixed("en_US", "UTC")));
    EXPECT_FALSE(page->dateLabel()->text().isEmpty());
    EXPECT_EQ(page->durationLabel()->text().toStdString(), formattedDuration(row.elapsed));
    EXPECT_EQ(page->phasePill()->title(), QStringLiteral("Completed"));
    QStringList items;
    for (QAction* action : page->exportMenu()->actions()) items << (action->isSeparator() ? "-" : action->text());
    EXPECT_EQ(items, (QStringList{QStringLiteral("Transcript \u00B7 Markdown"), QStringLiteral("Notes \u00B7 Markdown"),
                                  QStringLiteral("Transcript and notes \u00B7 Markdown"), "-",
                                  QStringLiteral("Transcript and notes \u00B7 Plain text")}));
    // The picker's segments stand apart (no doubled edges), and the delete
    // button wears the red of its alert's own button.
    QPushButton* chat = page->findChild<QPushButton*>(QStringLiteral("tab-Chat"));
    QPushButton* notesTab = page->findChild<QPushButton*>(QStringLiteral("tab-Notes"));
    ASSERT_TRUE(chat && notesTab);
    EXPECT_GE(notesTab->geometry().left() - chat->geometry().right() - 1, MeetingDetailPolicy::tabSpacing);
    auto* trash = page->findChild<QToolButton*>(QStringLiteral("deleteMeeting"));
    ASSERT_NE(trash, nullptr);
    const QImage icon = trash->icon().pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32);
    int red = 0;
    int orange = 0;
    for (int y = 0; y < icon.height(); ++y) {
        for (int x = 0; x < icon.width(); ++x) {
            const QColor pixel = icon.pixelColor(x, y);
            if (pixel.alpha() < 200) continue;
            red += lookpixels::near(pixel, NimbraTheme::recording(), 30) ? 1 : 0;
            orange += lookpixels::near(pixel, NimbraTheme::warning(), 30) ? 1 : 0;
        }
    }
    EXPECT_GT(red, 0) << "the delete button is not the alert's red";
    EXPECT_EQ(orange, 0);
    // No notes of the user's own: exporting only them would write an empty
    // file, so that item is off and says where the AI notes go; once notes
    // are saved it is on.
    const auto notesItem = [&] {
        for (QAction* action : page->exportMenu()->actions())
            if (action->text() == QStringLiteral("Notes \u00B7 Markdown")) return action;
        return static_cast<QAction*>(nullptr);
    };
    ASSERT_NE(notesItem(), nullptr);
    EXPECT_FALSE(notesItem()->isEnabled());
    EXPECT_EQ(notesItem()->toolTip().toStdString(), MeetingDetailPolicy::exportNoSavedNotesHelp);
    EXPECT_TRUE(page->exportMenu()->toolTipsVisible());
    for (QAction* action : page->exportMenu()->actions()) {
        if (!action->isSeparator() && action != notesItem()) {
            EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
        }
    }
    // "Use in overlay" makes the meeting the overlay's target without showing it.
    onMain([&] { model->hideOverlay(); });
    onMain([&] { page->useInOverlayButton()->click(); });
    EXPECT_EQ(onMain([&] { return model->assistantWorkspace()->overlayTarget(); }),
              std::optional<AssistantOwner>(AssistantOwner::meeting(id)));
    EXPECT_FALSE(onMain([&] { return model->overlayIsVisible(); }));
}

} // namespace
} // namespace nimbra::gui::meetingdetailviewtest
