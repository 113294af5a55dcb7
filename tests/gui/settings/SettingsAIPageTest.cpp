// The AI & notes page over the signed-in model: the service status and its
// dot, the active mode and "Manage modes", the guidance rows for a build
// without guidance, one whose session cannot draw it and one that can, the
// notes switches writing the account preferences (and taking a refusal
// back), and the personal key draft discarded when the page leaves the
// screen (once) and when the provider changes while it is shown.

#include <gtest/gtest.h>

#include <QtWidgets/QPushButton>

#include "appcore/assistant/AssistantCredentialDraftModel.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "gui/settings/SettingsAIPage.hpp"
#include "gui/settings/SettingsPieces.hpp"
#include "gui/settings/AudioSetupFixture.hpp"

namespace nimbra::gui::settingsaipagetest {
namespace {

using namespace audiosetupfixture;

class SettingsAIPageTest : public AudioSetupPagesTest {
protected:
    SettingsAIPage* open(int width = 760) {
        page = show(make([&] { return new SettingsAIPage(model, model, model, model); }), width, 1100);
        return page;
    }

    SettingsAIPage* page = nullptr;
};

TEST_F(SettingsAIPageTest, StatusModeAndManageModes) {
    start();
    open();
    EXPECT_EQ(text(page->statusLabel()), onMain([&] { return model->assistantStatusDescription(); }));
    const bool ready = onMain([&] {
        return model->assistantWorkspace()->readiness() == AssistantProviderReadiness::ready;
    });
    EXPECT_EQ(onMain([&] { return page->statusDot()->property("accent").toBool(); }), ready);
    EXPECT_EQ(text(page->activeModeLabel()), onMain([&] { return model->modeLibrary()->activeModeName(); }));
    click(page->manageModesButton());
    EXPECT_EQ(onMain([&] { return model->destination(); }), ConsoleDestination::modes());
}

TEST_F(SettingsAIPageTest, NoGuidanceRowsWithoutAProfileThatOffersIt) {
    start();
    open();
    EXPECT_FALSE(shown(page->guidanceRow()));
    EXPECT_FALSE(shown(page->autoAdvanceRow()));
}

TEST_F(SettingsAIPageTest, GuidanceTheSessionCannotDrawIsOfferedDisabledWithTheReason) {
    // The profile asks for guidance; this session gives no pointer overlay.
    readyToStart({.profile = ManagedNativeOptimizationProfile::latencyFlowV8});
    open();
    ASSERT_TRUE(shown(page->guidanceRow()));
    EXPECT_EQ(text(page->guidanceRow()->detailLabel()), "On-screen guidance needs an X11 session.");
    EXPECT_FALSE(onMain([&] { return page->guidanceRow()->toggle()->isEnabled(); }));
    EXPECT_FALSE(onMain([&] { return page->guidanceRow()->toggle()->isChecked(); }));
    EXPECT_FALSE(shown(page->autoAdvanceRow()));
}

TEST_F(SettingsAIPageTest, NotesSwitchesWriteThePreferencesAndTakeARefusalBack) {
    start();
    open();
    auto* cloudNotes = page->cloudNotesRow()->toggle();
    auto* context = page->notesContextRow()->toggle();
    EXPECT_EQ(text(page->cloudNotesRow()->titleLabel()), "Generate notes after meetings");
    EXPECT_EQ(onMain([&] { return context->accessibleName().toStdString(); }), "Include my saved notes in AI context");
    const bool notes = onMain([&] { return model->cloudNotesEnabled(); });
    EXPECT_EQ(onMain([&] { return cloudNotes->isChecked(); }), notes);
    click(cloudNotes);
    EXPECT_EQ(onMain([&] { return model->cloudNotesEnabled(); }), !notes);
    click(context);
    const bool included = onMain([&] { return model->notesContextEnabled(); });
    EXPECT_EQ(onMain([&] { return context->isChecked(); }), included);

    // Refused while the account changes: the switch shows the stored value.
    onMain([&] { model->setCloudWorkspaceChanging(true); });
    main.runUntilIdle();
    onMain([&] { QTest::mouseClick(cloudNotes, Qt::LeftButton); });
    EXPECT_EQ(onMain([&] { return model->cloudNotesEnabled(); }), !notes);
    EXPECT_EQ(onMain([&] { return cloudNotes->isChecked(); }), !notes);
    onMain([&] { model->setCloudWorkspaceChanging(false); });
}

TEST_F(SettingsAIPageTest, TheKeyDraftIsDiscardedOnceWhenThePageLeavesAndOnAProviderChange) {
    start();
    open();
    const auto discards = [&] { return onMain([&] { return page->keyDraftDiscardsForTesting(); }); };
    EXPECT_EQ(discards(), 0) << "showing the page discarded the key draft";
    // A change announced without a provider change discards nothing.
    onMain([&] { model->setNotice(std::string("Something else changed.")); });
    main.runUntilIdle();
    EXPECT_EQ(discards(), 0);

    onMain([&] { model->assistantWorkspace()->setSelectedProvider(AssistantProviderKind::openAI); });
    main.runUntilIdle();
    EXPECT_EQ(discards(), 1);
    onMain([&] { model->assistantWorkspace()->setSelectedProvider(AssistantProviderKind::managedService); });
    main.runUntilIdle();
    EXPECT_EQ(discards(), 2);

    // Hidden, then destroyed: one discard for leaving the screen.
    onMain([&] { page->hide(); });
    EXPECT_EQ(discards(), 3);
    // A provider change while hidden is not the page's business.
    onMain([&] { model->assistantWorkspace()->setSelectedProvider(AssistantProviderKind::openAI); });
    main.runUntilIdle();
    EXPECT_EQ(discards(), 3);
}

} // namespace
} // namespace nimbra::gui::settingsaipagetest
