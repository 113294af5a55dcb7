// The export save dialog over the signed-in model into a temporary folder
// (written, cancelled, an existing file kept when its replacement is
// declined, the console gone); and the interrupted-meeting banner, its
// confirmation sheet and the links over a model whose store is seeded with
// an interrupted meeting and its continuations.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QTimer>
#include <QtGui/QScreen>
#include <QtTest/QTest>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolButton>

#include "adapters/settings/SettingsFile.hpp"
#include "appcore/app/AppModelRecoveryFixture.hpp"
#include "gui/console/ConsoleView.hpp"
#include "gui/console/ConsoleWindow.hpp"
#include "gui/meeting/MeetingPanes.hpp"
#include "gui/settings/AudioSetupPanes.hpp"
#include "gui/meeting/ExportSaveDialog.hpp"
#include "gui/meeting/MeetingRecoveryViews.hpp"
#include "MeetingPageFixture.hpp"

namespace nimbra::gui::meetingexportrecoverytest {
namespace {

using meetingpagetest::MeetingPageTest;

// ---- Export --------------------------------------------------------------------

class ExportSaveDialogTest : public MeetingPageTest {
protected:
    // Stands in for the base SetUp, which is not called: the writer and the chooser have to be in
    // the environment before the model is made from it. The steps the tests rely on, startUp() and
    // the coordinator, are therefore done here.
    void SetUp() override {
        // The process id and the test's name keep test processes that run side by side out of each
        // other's folder.
        folder = std::filesystem::temp_directory_path() /
                 ("nimbra-export-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier run with the same process id is cleared first, because
        // several tests check that the folder is empty.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        AppModel::Environment e = environment(ModelOptions{});
        e.cloudAssistantProvider = background_;
        e.exportFileWriter = atomicExportFileWriter();
        // The settings file lies beside the folder, not in it, so it can't upset the checks for an
        // empty folder. That is also why TearDown removes it separately.
        settings = std::make_shared<SettingsFile>(folder.string() + "-settings.json");
        // The chooser gets functions instead of values because the page doesn't exist yet; each
        // test opens it later, and the parent is looked up when it is needed.
        e.exportDestinationChooser =
            makeExportSaveDialogChooser([this]() -> QWidget* { return page; }, [this] { return settings; });
        model = onMain([&] { return AppModel::make(std::move(e)); });
        startUp();
        coordinator_ = inspect().coordinator;
        ASSERT_TRUE(coordinator_);
    }
    // The base fixture goes first, so the folder is deleted only after its cleanup has run and can
    // no longer be written to by it.
    void TearDown() override {
        MeetingPageTest::TearDown();
        std::filesystem::remove_all(folder);
        std::filesystem::remove(folder.string() + "-settings.json");
    }

    // Chooses the export item `title` and waits for the save dialog.
    QFileDialog* exportAs(const QString& title) {
        // A title that matches no action triggers nothing. The wait then runs out and null is
        // returned, so callers check the pointer before using it.
        onMain([&] {
            for (QAction* action : page->exportMenu()->actions()) {
                if (action->text() == title) action->trigger();
            }
        });
        QFileDialog* dialog = nullptr;
        runUntil([&] {
            // Only a visible dialog counts, so one that was already answered but not yet deleted
            // is not mistaken for the new one.
            for (QFileDialog* open : page->findChildren<QFileDialog*>(QStringLiteral("exportSaveDialog"))) {
                if (open->isVisible()) dialog = open;
            }
            return dialog != nullptr;
        });
        return dialog;
    }

    // A file that can't be opened gives an empty string and no error, so a failed export shows up
    // as missing text in the caller's check.
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path folder;
    std::shared_ptr<SettingsFile> settings;
};

// Covers what the dialog offers for Markdown, the file it leads to, and the folder remembered for
// the next export.
TEST_F(ExportSaveDialogTest, TheChosenFileIsWrittenWithItsSuffix) {
    const SessionID id = recordMeeting("Weekly sync", {"We agreed on the budget."});
    openPage(id);
    QFileDialog* dialog = exportAs(QStringLiteral("Transcript \u00B7 Markdown"));
    ASSERT_NE(dialog, nullptr);
    // With Qt's own dialog the test can reach it as a child widget and drive it; a platform dialog
    // would be out of its reach.
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("Markdown (*.md)")});
    EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("md"));
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_FALSE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
    EXPECT_FALSE(dialog->testOption(QFileDialog::ReadOnly));
    // Given without an extension on purpose: the default suffix "md" has to turn "budget" into
    // "budget.md", which is the file waited for below.
    const auto target = folder / "budget";
    onMain([&] {
        dialog->setDirectory(QString::fromStdString(folder.string()));
        dialog->selectFile(QString::fromStdString(target.string()));
        // QFileDialog makes accept() protected, while in QDialog it is public. The cast only gets
        // past the access check; the call is virtual, so the file dialog's own handling still
        // runs, including the suffix and the overwrite question.
        static_cast<QDialog*>(dialog)->accept();
    });
    ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(folder / "budget.md"); }));
    EXPECT_NE(read(folder / "budget.md").find("We agreed on the budget."), std::string::npos);

    // The next export starts in the folder of this one.
    dialog = exportAs(QStringLiteral("Transcript and notes \u00B7 Markdown"));
    ASSERT_NE(dialog, nullptr);
    // Both sides are made canonical because the temporary folder may be reached through a symbolic
    // link, and then the plain paths would differ for the same folder.
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath().toStdString(),
              std::filesystem::canonical(folder).string());
    onMain([&] { dialog->reject(); });
    main.runUntilIdle();
}

// Two ways of not exporting: the first must leave the folder empty, the second must leave an
// existing file with its old content.
TEST_F(ExportSaveDialogTest, CancelAndADeclinedReplacementWriteNothing) {
    const SessionID id = recordMeeting("Weekly sync", {"We agreed on the budget."});
    openPage(id);
    QFileDialog* dialog = exportAs(QStringLiteral("Transcript and notes \u00B7 Plain text"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("Plain text (*.txt)")});
    EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("txt"));
    onMain([&] { dialog->reject(); });
    main.runUntilIdle();
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    // The answered dialog is gone, not left hidden under the console.
    EXPECT_TRUE(page->findChildren<QFileDialog*>().isEmpty());

    // An existing file: the replacement question is answered No.
    const auto existing = folder / "kept.txt";
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the dialog looks at the file.
    std::ofstream(existing) << "keep me";
    dialog = exportAs(QStringLiteral("Transcript and notes \u00B7 Plain text"));
    ASSERT_NE(dialog, nullptr);
    bool asked = false;
    onMain([&] {
        dialog->setDirectory(QString::fromStdString(folder.string()));
        dialog->selectFile(QString::fromStdString(existing.string()));
        // Has to be queued before accept(), which doesn't return while the replacement question is
        // open. The question runs an event loop of its own, and the timer fires inside it and
        // clicks No.
        QTimer::singleShot(0, [&asked] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* question = qobject_cast<QMessageBox*>(widget);
                if (!question || !question->isVisible()) continue;
                asked = true;
                question->button(QMessageBox::No)->click();
            }
        });
        static_cast<QDialog*>(dialog)->accept();
    });
    // Without this, a dialog that never asked and simply didn't write would pass the later check
    // of the content.
    EXPECT_TRUE(asked) << "no question before replacing the file";
    // Answering No goes back to the file dialog so another name can be chosen; it does not end the
    // export. The reject() that follows does.
    EXPECT_TRUE(dialog->isVisible());
    onMain([&] { dialog->reject(); });
    main.runUntilIdle();
    EXPECT_EQ(read(existing), "keep me");
}

// The dialog is left unanswered while its page is closed. The pending export must still come to an
// end, which expectSettled() checks, and must not write a file.
TEST_F(ExportSaveDialogTest, TheConsoleGoingAwayAnswersNone) {
    const SessionID id = recordMeeting("Weekly sync", {"We agreed on the budget."});
    openPage(id);
    ASSERT_NE(exportAs(QStringLiteral("Transcript \u00B7 Markdown")), nullptr);
    // The dialog's window goes: the export ends without a file.
    closePage();
    main.runUntilIdle();
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    expectSettled();
}

// ---- Recovery ------------------------------------------------------------------

using appmodeltest::recoveryID;
using appmodeltest::recoveryMeeting;

class MeetingRecoveryViewTest : public meetingpagetest::MeetingRecoveryPageTest {
protected:
    void SetUp() override {
        // 1 was interrupted; 2 continues it; 3 continues 9, which is not stored.
        startSeeded({recoveryMeeting(1, SessionState::interrupted, std::nullopt),
                     recoveryMeeting(2, SessionState::completed, 1), recoveryMeeting(3, SessionState::completed, 9)});
    }

    // Takes the titles in the order shown. The explanation under the links is a line as well, so a
    // page with one link gives two texts.
    std::vector<std::string> linkTexts() {
        std::vector<std::string> texts;
        for (const auto& line : page->recoveryLinks()->lines()) texts.push_back(line.title);
        return texts;
    }
};

// On a 1080p display at 200 % (960 x 540 for everything; run with
// QT_SCALE_FACTOR=2 on Xvfb) the console fits the work area, and the
// interrupted meeting's page is never squeezed below what it needs: it
// keeps its size and scrolls, so the banner and "Start linked session"
// stay whole.
class X11ScaledConsoleTest : public MeetingRecoveryViewTest {
protected:
    // The console window was built on the model's areas and the fixture's panes, so it is
    // destroyed before the base fixture cleans up.
    void TearDown() override {
        onMain([&] { window.reset(); });
        MeetingRecoveryViewTest::TearDown();
    }
    std::unique_ptr<ConsoleWindow> window;
};

TEST_F(X11ScaledConsoleTest, TheInterruptedPageScrollsInsteadOfBeingSqueezed) {
    onMain([&] {
        const AppAreas areas = model->areas();
        MeetingPageOptions options;
        options.main = &main;
        options.panes = &panes;
        options.dateFormat = TitleDateFormat::fixed("en_US", "UTC");
        // The panes are registered before the window that uses them is built, and the destination
        // is set before it is brought forward, so the interrupted meeting's page is there from the
        // first display.
        registerAudioSetupPanes(panes, areas);
        registerMeetingPanes(panes, areas, main, options);
        ConsoleViewOptions console;
        console.dates = ConsoleDateFormatter(TitleDateFormat::fixed("en_US", "UTC"));
        registerConsolePanes(panes, areas, console);
        window = std::make_unique<ConsoleWindow>(areas, panes, ShellActions{});
        model->setDestination(ConsoleDestination::meeting(recoveryID(1)));
        window->bringForward();
    });
    ASSERT_TRUE(onMain([&] { return QTest::qWaitForWindowExposed(window.get()); }));
    main.runUntilIdle();
    // Handling Qt events can queue more work on the main queue, so that queue is run before and
    // after, and the sizes below are read once the layout has settled.
    onMain([] { QApplication::processEvents(); });
    main.runUntilIdle();
    const QRect available = onMain([&] { return window->screen()->availableGeometry(); });
    // The limit comes to 788: a work area 1080 high is skipped, because there the console fits and
    // nothing would be squeezed, while one 540 high goes on to the checks.
    if (available.height() >= 740 + 48)
        GTEST_SKIP() << "the screen's work area (" << available.width() << "x" << available.height()
                     << ") holds the whole console: run with QT_SCALE_FACTOR=2";
    auto* detail = onMain([&] { return window->findChild<MeetingDetailView*>(); });
    ASSERT_NE(detail, nullptr);
    auto* banner = onMain([&] { return detail->recoveryBanner(); });
    ASSERT_NE(banner, nullptr);
    onMain([&] {
        EXPECT_LE(window->frameGeometry().height(), available.height());
        EXPECT_LE(window->frameGeometry().width(), available.width());
        // Asks only whether the banner or a parent inside the window is hidden. A banner that is
        // scrolled out of sight still counts as visible, which is right for a page that scrolls.
        EXPECT_TRUE(banner->isVisibleTo(window.get()));
        // The page may be taller than the window, but not smaller than its own minimum. Comparing
        // with the size hints instead of fixed numbers keeps the check valid for other fonts and
        // styles.
        const QSize needed = detail->minimumSizeHint();
        EXPECT_GE(detail->height(), needed.height()) << "the page is squeezed below what it needs";
        EXPECT_GE(detail->width(), needed.width()) << "the page is cut at its side";
        QPushButton* start = banner->startButton();
        EXPECT_GE(start->height(), start->sizeHint().height()) << "Start linked session is cut";
        EXPECT_GE(banner->height(), banner->minimumSizeHint().height()) << "the banner is cut";
    });
}

// Walks from the banner to a recording linked session: a first sheet goes stale and is cancelled,
// a second one is started. Meeting 1 has one continuation at the outset, and the session started
// here becomes the second.
TEST_F(MeetingRecoveryViewTest, TheBannerTheSheetsCurrencyTestAndTheLinkedSession) {
    openPage(recoveryID(1));
    InterruptedMeetingRecoveryView* banner = page->recoveryBanner();
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->checkpointLabel()->text(), QStringLiteral("Last saved checkpoint: Jan 1, 12:33:21\u202FAM"));
    EXPECT_TRUE(banner->startButton()->isEnabled());
    EXPECT_FALSE(banner->reasonLabel()->isVisible());
    // Meeting 2 was seeded as the continuation of meeting 1, so it is the only link, followed by
    // the explanation.
    EXPECT_EQ(linkTexts(), (std::vector<std::string>{"Meeting 2", std::string(MeetingRecoveryPolicy::linksExplanation)}));

    onMain([&] { QTest::mouseClick(banner->startButton(), Qt::LeftButton); });
    SessionRecoveryConfirmationView* sheet = banner->sheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->sourceLabel()->text(), QStringLiteral("New capture: Computer audio and Microphone"));
    EXPECT_TRUE(sheet->startButton()->isEnabled());
    EXPECT_FALSE(sheet->warningLabel()->isVisible());

    // The computer-audio choice changes and changes back: the intent stays stale.
    onMain([&] { model->setIncludeComputerAudio(false); });
    // The change reaches the sheet through the main queue, so that is run before the button and
    // the warning are read.
    main.runUntilIdle();
    EXPECT_FALSE(sheet->startButton()->isEnabled());
    EXPECT_TRUE(sheet->warningLabel()->isVisible());
    onMain([&] { model->setIncludeComputerAudio(true); });
    main.runUntilIdle();
    EXPECT_FALSE(sheet->startButton()->isEnabled());
    // Return does not start a stale intent; Escape cancels.
    onMain([&] { QTest::keyClick(sheet, Qt::Key_Return); });
    EXPECT_TRUE(sheet->isVisible());
    onMain([&] { QTest::keyClick(sheet, Qt::Key_Escape); });
    ASSERT_TRUE(runUntil([&] { return banner->sheet() == nullptr; }));

    // A fresh intent starts the linked session.
    ASSERT_TRUE(runUntil([&] { return model->canStartRecovery(recoveryID(1)); }));
    main.runUntilIdle();
    onMain([&] { QTest::mouseClick(banner->startButton(), Qt::LeftButton); });
    sheet = banner->sheet();
    ASSERT_NE(sheet, nullptr);
    onMain([&] { QTest::mouseClick(sheet->startButton(), Qt::LeftButton); });
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording; }));
    EXPECT_EQ(banner->sheet(), nullptr);
    // The id is taken from the optional without a check, which relies on the wait above: a
    // recording model has an active session.
    const SessionID linked = *onMain([&] { return model->activeSessionID(); });
    // The new meeting is stored with its origin, which stays interrupted.
    const auto coordinator = coordinator_;
    // Loaded through the coordinator and not from the model's list, so it shows that the link to
    // the origin was stored and not just kept in memory.
    const auto record = await([&] { return coordinator->loadSession(linked); });
    ASSERT_TRUE(record);
    EXPECT_EQ(record->session.recoveryOfSessionID, recoveryID(1));
    EXPECT_EQ(record->session.title, "Meeting 1 \u00B7 continuation");
    // While it records, the banner says why no second one can start.
    main.runUntilIdle();
    EXPECT_FALSE(banner->startButton()->isEnabled());
    EXPECT_EQ(banner->reasonLabel()->text(),
              QStringLiteral("Stop the active meeting before starting a linked session."));
    // The list of continuations catches up some time after recording starts. It has to reach two,
    // meeting 2 and the new one, which with the explanation makes the three lines checked next.
    ASSERT_TRUE(runUntil([&] { return model->recoveryProvenance(recoveryID(1))->continuations.size() == 2; }));
    main.runUntilIdle();
    EXPECT_EQ(linkTexts().size(), 3u);
}

// Covers both kinds of origin: meeting 3 points to 9, which can't be found, so a text takes the
// link's place, while meeting 2 points to 1 and gets a button with its title.
TEST_F(MeetingRecoveryViewTest, LinksNameAMissingOriginAndOpenMeetingsWithoutStartingAnything) {
    openPage(recoveryID(3));
    EXPECT_FALSE(page->recoveryBanner()->isVisible()) << "a completed meeting shows no banner";
    EXPECT_EQ(linkTexts(), (std::vector<std::string>{std::string(MeetingRecoveryPolicy::originUnavailable),
                                                     std::string(MeetingRecoveryPolicy::linksExplanation)}));
    // The first page is destroyed before another is opened, so the links looked up below can only
    // be those of meeting 2.
    onMain([&] { page.reset(); });
    openPage(recoveryID(2));
    auto* open = page->recoveryLinks()->findChild<QPushButton*>(QStringLiteral("openOriginal"));
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->text(), QStringLiteral("Meeting 1"));
    onMain([&] { open->click(); });
    // The link only changes the destination. The phase is checked as well, because opening the
    // original must not start a capture.
    EXPECT_EQ(onMain([&] { return model->destination(); }), ConsoleDestination::meeting(recoveryID(1)));
    EXPECT_EQ(onMain([&] { return model->phase(); }), CapturePhase::idle);
}

// The same meeting has an enabled start button in the banner test above. Here the model's
// destination is the session list, and that alone must disable the button and show the reason.
TEST_F(MeetingRecoveryViewTest, OffItsOwnPageTheBannerSaysToWait) {
    onMain([&] { model->setDestination(ConsoleDestination::sessions()); });
    openPage(recoveryID(1));
    EXPECT_FALSE(page->recoveryBanner()->startButton()->isEnabled());
    EXPECT_EQ(page->recoveryBanner()->reasonLabel()->text(),
              QStringLiteral("Review audio setup and wait for any current operation to finish before starting."));
}

} // namespace
} // namespace nimbra::gui::meetingexportrecoverytest
