// The audio setup view over the signed-in model, with readinesses delivered
// through the audio setup model's own checks: Home's repair content (hidden
// while nothing needs repair, blocked permissions with their buttons, the
// sound settings launcher's success, failure and absence, the review
// button, the recheck when the application becomes active), the standard
// presentation (excluded sources, the check button's title, progress,
// cancel and the dismissed notice, "Use microphone only") and the settings
// presentation's rows, and a refused include switch that goes back.

#include <gtest/gtest.h>

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QToolButton>

#include "gui/look/StatusPill.hpp"
#include "gui/settings/AudioSetupView.hpp"
#include "gui/settings/AudioStatusLabel.hpp"
#include "gui/settings/SettingsPieces.hpp"
#include "gui/settings/AudioSetupFixture.hpp"

namespace nimbra::gui::audiosetupviewtest {
namespace {

using namespace audiosetupfixture;
using enum ReadinessState;
using Source = AudioSourceKind;
using Presentation = AudioSetupView::Presentation;

// Runs the audio setup view against the signed-in model and reads the result back from the
// widgets. A test first calls start(), usually hands the model a readiness with deliver(), then
// opens the view through openHome() or open() and compares texts, buttons and notices. Model and
// widgets are touched inside onMain, and runUntilIdle or runUntil lets queued changes reach the
// view before it is read. A readiness delivered after opening must update the same view in place.
// The switches on launcher and capture_ decide what the next click or check will find.
class AudioSetupViewTest : public AudioSetupPagesTest {
protected:
    // Home's view inside a page column, as Home holds it.
    AudioSetupView* openHome() {
        auto* page = new QWidget();
        auto* column = new QVBoxLayout(page);
        AudioSetupView* made = nullptr;
        onMain([&] {
            // The fourth argument selects the repair form. With true the view can hide itself
            // completely, while open() passes false for the full form.
            made = new AudioSetupView(model, model, model, true, Presentation::standard, page);
            column->addWidget(made);
            column->addStretch(1);
        });
        // The page is shown, not the view itself: the view decides its own visibility, and
        // shown(view) could not tell a hidden view from one that the test had forced open.
        show(page, 700, 400);
        home = made;
        return made;
    }

    // Here the view itself is the shown widget, since the full form stays visible whatever the
    // readiness is.
    AudioSetupView* open(Presentation presentation) {
        view = show(make([&] { return new AudioSetupView(model, model, model, false, presentation); }));
        return view;
    }

    AudioSetupView* home = nullptr;
    AudioSetupView* view = nullptr;
};

// Given more height than they need, both forms keep their content at the
// top on their own gaps instead of spreading it over the height.
TEST_F(AudioSetupViewTest, TallerFormsStayTopAlignedOnTheirGaps) {
    start();
    // One source is denied and the other restricted so that both have a repair block, yet the
    // microphone carries the settings button. With both denied the button would move under the
    // computer audio text, and there would be no gap to measure below the microphone text.
    deliver(readiness(permissionDenied, permissionRestricted));
    // Measures from the bottom edge of the upper widget to the top of the lower one, both mapped
    // to the shown widget so that different parents do not matter. An upper widget at y 20 with
    // height 30 ends at 50, so a lower one at 58 gives 8. mapTo needs an ancestor, so the view
    // being measured must be the one currently shown.
    const auto gap = [&](const QWidget* upper, const QWidget* lower) {
        return onMain([&] {
            return lower->mapTo(widget.get(), QPoint(0, 0)).y() -
                   upper->mapTo(widget.get(), QPoint(0, upper->height())).y();
        });
    };
    // 700 is more height than the two blocks need. A layout that shared out the surplus would make
    // the gaps below larger than 8.
    auto* repair = show(make([&] { return new AudioSetupView(model, model, model, true, Presentation::standard); }), 560, 700);
    EXPECT_EQ(gap(repair->parts(Source::microphone).repairBlock, repair->parts(Source::systemAudio).repairBlock), 8);
    EXPECT_EQ(gap(repair->parts(Source::microphone).repairText, repair->parts(Source::microphone).openSettings), 8);

    auto* standard = open(Presentation::standard);
    EXPECT_EQ(gap(standard->includeCheckbox(), standard->includeCaption()), 14);
    // The note is found by its object name. If that name changes in the view, findChild returns
    // null and gap has nothing to map.
    EXPECT_EQ(gap(standard->checkButton(), standard->findChild<QLabel*>(QStringLiteral("prepareNote"))), 14);
}

TEST_F(AudioSetupViewTest, HomeShowsNothingUntilAPermissionIsBlocked) {
    start();
    deliver(readiness(ready, ready));
    AudioSetupView* view = openHome();
    EXPECT_FALSE(shown(view)) << "nothing needs repair, yet the view shows";

    // The view is already open, so this also proves that it appears on a new readiness without
    // being built again.
    deliver(readiness(permissionDenied, ready));
    ASSERT_TRUE(shown(view));
    const auto& microphone = view->parts(Source::microphone);
    EXPECT_EQ(text(microphone.repairText),
              "In your sound settings, choose a microphone input and check that it is not muted, then return here.");
    ASSERT_TRUE(shown(microphone.openSettings));
    EXPECT_EQ(onMain([&] { return microphone.openSettings->text().toStdString(); }), "Open Sound Settings");
    // The visible text is the same for either source, so the accessible name adds which one the
    // button belongs to.
    EXPECT_EQ(onMain([&] { return microphone.openSettings->accessibleName().toStdString(); }),
              "Open Sound Settings for Microphone");
    EXPECT_FALSE(shown(view->parts(Source::systemAudio).repairBlock));
    // A blocked permission has its own repair block, so the general review button stays away.
    EXPECT_FALSE(shown(view->reviewButton()));
}

TEST_F(AudioSetupViewTest, HomeRepairTextsButtonsAndTheLauncher) {
    start();
    deliver(readiness(ready, permissionRestricted));
    AudioSetupView* view = openHome();
    const auto& computer = view->parts(Source::systemAudio);
    EXPECT_EQ(text(computer.repairText), "Audio access is restricted on this computer. Ask your device administrator "
                                         "to allow it, then return to Nimbra.");
    EXPECT_FALSE(shown(computer.openSettings)) << "a restricted permission offers no button";

    // The blocked source changes from computer audio to the microphone while the view is open,
    // which moves the repair content from one block to the other.
    deliver(readiness(permissionDenied, ready));
    const auto& microphone = view->parts(Source::microphone);
    // The launcher starts the settings: the Home notice.
    click(microphone.openSettings);
    // The counter shows that one click starts the settings program exactly once.
    EXPECT_EQ(launcher->opens, 1);
    ASSERT_TRUE(shown(view->settingsNoticeLabel()));
    EXPECT_EQ(text(view->settingsNoticeLabel()),
              "Check the input and output devices and their volume, then return here.");
    // It cannot start them: the fallback instruction replaces it.
    launcher->starts = false;
    click(microphone.openSettings);
    // The notice label still holds the text of the successful start, so a failed start has to
    // overwrite it and not merely show the label.
    EXPECT_EQ(text(view->settingsNoticeLabel()),
              "Open your desktop\u2019s sound settings from its system menu and check the audio device shown above.");
    // No program at all: no button, the repair text stays.
    launcher->found = false;
    // Changing the launcher's flag changes nothing in the model, so the view is asked to refresh
    // by hand and look for the program again.
    onMain([&] { view->refresh(); });
    EXPECT_FALSE(shown(microphone.openSettings));
    EXPECT_TRUE(shown(microphone.repairText));
}

// Both sources blocked: one button for the one settings program, under the
// last text and named for both; with no program to open, the notice says
// where the settings are instead of leaving a dead end.
TEST_F(AudioSetupViewTest, HomeOffersOneSoundSettingsButtonOrSaysWhereTheSettingsAre) {
    start();
    deliver(readiness(permissionDenied, permissionDenied));
    AudioSetupView* view = openHome();
    const auto& microphone = view->parts(Source::microphone);
    const auto& computer = view->parts(Source::systemAudio);
    EXPECT_TRUE(shown(microphone.repairText));
    EXPECT_TRUE(shown(computer.repairText));
    EXPECT_FALSE(shown(microphone.openSettings));
    ASSERT_TRUE(shown(computer.openSettings));
    EXPECT_EQ(onMain([&] { return computer.openSettings->text().toStdString(); }), "Open Sound Settings");
    // With one button serving both sources the name drops the "for Microphone" ending that a
    // single blocked source gets.
    EXPECT_EQ(onMain([&] { return computer.openSettings->accessibleName().toStdString(); }), "Open Sound Settings");
    // While a button can open the settings there is no notice yet. It appears below once the
    // program is gone.
    EXPECT_FALSE(shown(view->settingsNoticeLabel()));

    launcher->found = false;
    onMain([&] { view->refresh(); });
    EXPECT_FALSE(shown(microphone.openSettings));
    EXPECT_FALSE(shown(computer.openSettings));
    ASSERT_TRUE(shown(view->settingsNoticeLabel()));
    EXPECT_EQ(text(view->settingsNoticeLabel()),
              "Open your desktop\u2019s sound settings from its system menu and check the audio device shown above.");
}

TEST_F(AudioSetupViewTest, HomeReviewOpensTheAudioSettingsPage) {
    start();
    // Both sources are ready and the third state is unavailable: no permission to repair, but
    // still something to review, so Home shows the review button without a repair block.
    deliver(readiness(ready, ready, unavailable));
    AudioSetupView* view = openHome();
    ASSERT_TRUE(shown(view->reviewButton()));
    EXPECT_FALSE(shown(view->parts(Source::microphone).repairBlock));
    click(view->reviewButton());
    onMain([&] {
        // Both values matter: the section alone would leave the user on Home, and the destination
        // alone could open the settings on another page.
        EXPECT_EQ(model->settingsSection(), SettingsSection::audio);
        EXPECT_EQ(model->destination(), ConsoleDestination::settings());
    });
}

TEST_F(AudioSetupViewTest, BecomingActiveRechecksOnlyHomeWithABlockedPermission) {
    start();
    deliver(readiness(permissionDenied, ready));
    AudioSetupView* standard = open(Presentation::standard);
    // The user fixed it in the sound settings.
    capture_->setReadiness(readiness(ready, ready));
    // capture_ now reports ready, but the model still holds the denied microphone. If activation
    // started a check here, the phase would leave idle and the next line would catch it.
    onMain([&] { standard->applicationBecameActive(); });
    EXPECT_EQ(onMain([&] { return model->audioSetup()->phase(); }), AudioSetupPhase::idle)
        << "the standard presentation must not react to activation";

    // Home opens while the model still holds the old denied result, so its content must be visible
    // before activation can be shown to remove it.
    AudioSetupView* view = openHome();
    ASSERT_TRUE(shown(view));
    onMain([&] { view->applicationBecameActive(); });
    // The check finishes asynchronously, so the test waits for the model to hold the new readiness
    // and then drains the main queue, which gives the view its turn to hide.
    ASSERT_TRUE(runUntil([&] { return model->audioSetup()->readiness() == readiness(ready, ready); }));
    main.runUntilIdle();
    EXPECT_FALSE(shown(view)) << "the repair content stays after the recheck found everything ready";
}

TEST_F(AudioSetupViewTest, StandardRowsForExcludedAndUncheckedSources) {
    start();
    AudioSetupView* view = open(Presentation::standard);
    EXPECT_EQ(onMain([&] { return view->checkButton()->text().toStdString(); }), "Recheck availability");
    EXPECT_TRUE(shown(view->useMicrophoneOnlyButton()));

    // The button is a shortcut for switching computer audio off: the model value changes, and the
    // include checkbox checked further down has to follow it.
    click(view->useMicrophoneOnlyButton());
    onMain([&] { EXPECT_FALSE(model->includeComputerAudio()); });
    main.runUntilIdle();
    const auto& computer = view->parts(Source::systemAudio);
    EXPECT_EQ(onMain([&] { return computer.pill->title().toStdString(); }), "Excluded");
    EXPECT_EQ(onMain([&] { return computer.pill->symbol(); }), "minus.circle");
    // An excluded source asks nothing of the user, so the pill stands alone with neither detail
    // nor repair block.
    EXPECT_FALSE(shown(computer.detail));
    EXPECT_FALSE(shown(computer.repairBlock));
    EXPECT_FALSE(shown(view->useMicrophoneOnlyButton()));
    EXPECT_EQ(text(view->includeCaption()), "Microphone only. Turn this on to include other apps and browsers.");
    EXPECT_FALSE(onMain([&] { return view->includeCheckbox()->isChecked(); }));

    // The set readiness is cleared before computer audio is included again, so the states checked
    // below belong to the delivery that follows.
    capture_->setReadiness(std::nullopt);
    onMain([&] { model->setIncludeComputerAudio(true); });
    main.runUntilIdle();
    deliver(readiness(ready, authorizationAtStart));
    EXPECT_EQ(onMain([&] { return computer.pill->title().toStdString(); }), "Checked at Start");
    // The explanation sits in the repair block together with the settings button, so the detail
    // line stays hidden and the text does not appear twice.
    EXPECT_FALSE(shown(computer.detail));
    ASSERT_TRUE(shown(computer.repairBlock));
    EXPECT_EQ(text(computer.repairText), "The sound server provides computer audio when you start a meeting.");
    EXPECT_TRUE(shown(computer.openSettings));
    EXPECT_EQ(onMain([&] { return view->speechPill()->title().toStdString(); }), "Available");
    EXPECT_FALSE(shown(view->speechDetail()));
}

TEST_F(AudioSetupViewTest, ProgressCancelAndTheDismissedNotice) {
    start();
    AudioSetupView* view = open(Presentation::standard);
    EXPECT_FALSE(shown(view->progressRow()));
    {
        // The coordinator is held: the check stays running.
        ActorPause pause(executor());
        click(view->checkButton());
        ASSERT_TRUE(shown(view->progressRow()));
        EXPECT_EQ(text(view->phaseLabel()), "Checking availability\u2026");
        // The two states are joined with "or", so the expectation fails if either button can still
        // be pressed during a check.
        EXPECT_FALSE(onMain([&] { return view->checkButton()->isEnabled() || view->prepareButton()->isEnabled(); }));
        click(view->cancelButton());
        // The held coordinator cannot finish the cancelled check, which keeps the cancelling phase
        // on screen long enough to read it and to see that cancel cannot be pressed twice.
        EXPECT_EQ(text(view->phaseLabel()), "Cancelling setup\u2026");
        EXPECT_FALSE(onMain([&] { return view->cancelButton()->isEnabled(); }));
    }
    // The wait stands after the block because the pause ends with it. Inside the block the phase
    // could not get back to idle.
    ASSERT_TRUE(runUntil([&] { return model->audioSetup()->phase() == AudioSetupPhase::idle; }));
    main.runUntilIdle();
    EXPECT_FALSE(shown(view->progressRow()));
    ASSERT_TRUE(shown(view->noticeRow()));
    EXPECT_EQ(text(view->noticeLabel()),
              "Setup was cancelled. Permission grants and completed downloads remain; recheck when this operation "
              "finishes.");
    // After the cancelled check the title reads "Check", not "Recheck" as in the rows test above.
    EXPECT_EQ(onMain([&] { return view->checkButton()->text().toStdString(); }), "Check availability");
    EXPECT_EQ(onMain([&] { return view->dismissButton()->accessibleName().toStdString(); }),
              "Dismiss audio setup message");
    click(view->dismissButton());
    // Dismissing clears the notice in the model, not just the row, so a later refresh has nothing
    // to bring back.
    onMain([&] { EXPECT_FALSE(model->audioSetup()->notice()); });
    EXPECT_FALSE(shown(view->noticeRow()));
}

TEST_F(AudioSetupViewTest, SettingsRowsAccessoriesAndDetails) {
    start();
    // The readiness is written out by hand to control the detail texts. The sources have empty
    // ones, so their row texts must come from the state, and local speech has "Model loaded.",
    // which a ready row must leave out.
    deliver(CaptureReadiness{{{Source::microphone, permissionRequired, ""}, {Source::systemAudio, authorizationAtStart,
                                                                             ""}},
                             ready, "Model loaded."});
    AudioSetupView* view = open(Presentation::settings);
    const auto& microphone = view->parts(Source::microphone);
    const auto& computer = view->parts(Source::systemAudio);
    EXPECT_EQ(text(microphone.detail), "Permission needed.");
    EXPECT_TRUE(shown(microphone.allowAccess));
    // The row has one place at its end: while permission is still needed the access button takes
    // it and the status label is hidden.
    EXPECT_FALSE(shown(microphone.status));
    EXPECT_EQ(text(computer.detail), "The sound server provides computer audio when you start a meeting.");
    ASSERT_TRUE(shown(computer.openSettings));
    EXPECT_EQ(onMain([&] { return computer.openSettings->accessibleName().toStdString(); }),
              "Open Sound Settings for Computer audio");
    EXPECT_FALSE(shown(view->speechDetail())) << "a ready local speech row shows no detail";
    EXPECT_EQ(onMain([&] { return view->speechStatus()->title().toStdString(); }), "Available");
    // The settings presentation uses a shorter title than the "Recheck availability" of the
    // standard one.
    EXPECT_EQ(onMain([&] { return view->checkButton()->text().toStdString(); }), "Recheck");

    click(computer.openSettings);
    EXPECT_EQ(text(view->settingsNoticeLabel()),
              "Check the audio device shown above in the sound settings. Return here to recheck.");

    // Allow access prepares; while it runs, the button is off.
    {
        ActorPause pause(executor());
        click(microphone.allowAccess);
        // The phase changes as soon as the button is clicked, before the held coordinator has done
        // any work.
        EXPECT_EQ(onMain([&] { return model->audioSetup()->phase(); }), AudioSetupPhase::preparing);
        EXPECT_FALSE(onMain([&] { return microphone.allowAccess->isEnabled(); }));
        EXPECT_EQ(text(view->phaseLabel()), "Preparing audio\u2026");
    }
    ASSERT_TRUE(runUntil([&] { return model->audioSetup()->phase() == AudioSetupPhase::idle; }));

    onMain([&] { model->setIncludeComputerAudio(false); });
    main.runUntilIdle();
    // Unlike the standard presentation, which hides the detail of an excluded source, the settings
    // row explains the exclusion here, so the separate caption is not needed.
    EXPECT_EQ(text(computer.detail), "Excluded from new meetings.");
    EXPECT_TRUE(shown(computer.excluded));
    EXPECT_FALSE(shown(view->includeCaption()));
    EXPECT_FALSE(shown(view->useMicrophoneOnlyButton()));
}

TEST_F(AudioSetupViewTest, ARefusedIncludeChangeGoesBackAndModelChangesNeverWriteBack) {
    start();
    AudioSetupView* view = open(Presentation::settings);
    auto* toggle = view->includeSwitch();
    EXPECT_TRUE(onMain([&] { return toggle->isChecked(); }));
    // A software update holds the gate: the model refuses the change
    // without announcing anything.
    const auto reservation = onMain([&] { return model->reserveSoftwareUpdate(); });
    main.runUntilIdle();
    // A disabled widget ignores mouse clicks. The switch is enabled by hand so that the click gets
    // through and the model itself has to refuse the change.
    onMain([&] { toggle->setEnabled(true); });
    onMain([&] { QTest::mouseClick(toggle, Qt::LeftButton); });
    EXPECT_TRUE(onMain([&] { return model->includeComputerAudio(); }));
    // Because the refusal is not announced, no model change will correct the switch. The view has
    // to compare and put the value back after the click.
    EXPECT_TRUE(onMain([&] { return toggle->isChecked(); })) << "the refused value stayed on the switch";
    // The reservation must be released first, or the model would refuse the changes made below as
    // well.
    onMain([&] { model->cancelSoftwareUpdate(reservation); });
    main.runUntilIdle();

    // Set from the model: the switch follows and writes nothing back (a
    // write-back of `false` would leave the model on `false`).
    onMain([&] {
        // Both changes happen in one turn of the main executor, so updates still queued from the
        // first one meet a model that is already back on true.
        model->setIncludeComputerAudio(false);
        model->setIncludeComputerAudio(true);
    });
    main.runUntilIdle();
    EXPECT_TRUE(onMain([&] { return model->includeComputerAudio() && toggle->isChecked(); }));
}

} // namespace
} // namespace nimbra::gui::audiosetupviewtest
