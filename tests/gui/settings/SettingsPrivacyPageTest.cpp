// The privacy page over the signed-in model: the capture privacy pill (on,
// off, and unavailable on this system with the reason in place of the
// hints), the groups that open and close, and the screen paragraph that
// follows the service configuration and the on-screen guidance switch.

#include <QtWidgets/QLabel>

#include "appcore/settings/SettingsPrivacyPolicy.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/StatusPill.hpp"
#include "gui/settings/SettingsPieces.hpp"
#include "SettingsPageFixture.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::gui::settingsprivacypagetest {
namespace {

using settingspagetest::SettingsPageTest;

// A system that can hide windows from capture.
class SwitchablePrivacy final : public WindowCapturePrivacyController {
public:
    // Always available, so the pill shows on or off and not the unavailable state.
    bool available() const override { return true; }
    bool enabled() const override { return enabled_; }
    void setEnabled(bool enabled) override { enabled_ = enabled; }

private:
    // Starts off: the first reading is "Off" and a single toggle must give "On".
    bool enabled_ = false;
};

class SettingsPrivacyPageTest : public SettingsPageTest {
protected:
    // Gives null when the shown page is of another type.
    SettingsPrivacyPage* open() {
        openSettings(SettingsSection::privacy);
        return pageAs<SettingsPrivacyPage>();
    }
};

// Passes no capture controller, so the model keeps the fixture's default, under which the pill
// reads as unavailable and the lines carry the reason.
TEST_F(SettingsPrivacyPageTest, UnavailableCapturePrivacySaysWhy) {
    SettingsPrivacyPage* page = open();
    ASSERT_NE(page, nullptr);
    StatusPill* pill = page->capturePill();
    EXPECT_EQ(pill->title(), QStringLiteral("Unavailable"));
    EXPECT_EQ(pill->symbol(), "eye.slash");
    EXPECT_EQ(pill->color(), NimbraTheme::secondaryText());
    EXPECT_EQ(pill->accessibleName(), QStringLiteral("Capture privacy unavailable"));
    EXPECT_EQ(page->captureLines()->text().toStdString(), UnavailableWindowCapturePrivacy::unavailableText);
}

TEST_F(SettingsPrivacyPageTest, PillFollowsCapturePrivacyLive) {
    // The model is built and started by hand before open(), because ensureModel leaves an existing
    // model alone; otherwise the default one without the switchable controller would be used.
    build(ModelOptions{.windowCapturePrivacy = std::make_shared<SwitchablePrivacy>()});
    startUp();
    SettingsPrivacyPage* page = open();
    // This pointer is read again after the toggle, so the page must update the same pill in place
    // and not replace it.
    StatusPill* pill = page->capturePill();
    EXPECT_EQ(pill->title(), QStringLiteral("Off"));
    EXPECT_EQ(pill->color(), NimbraTheme::secondaryText());
    EXPECT_EQ(pill->accessibleName(), QStringLiteral("Capture privacy off"));
    EXPECT_EQ(page->captureLines()->text(),
              QStringLiteral("Use the eye button in the overlay to request capture privacy while keeping Nimbra "
                             "visible to you.\nCheck your shared view. Compatibility varies."));
    onMain([&] { model->toggleCapturePrivacy(); });
    main.runUntilIdle();
    EXPECT_EQ(pill->title(), QStringLiteral("On"));
    EXPECT_EQ(pill->symbol(), "eye");
    EXPECT_EQ(pill->color(), NimbraTheme::accent());
    EXPECT_EQ(pill->accessibleName(), QStringLiteral("Capture privacy on"));
}

TEST_F(SettingsPrivacyPageTest, GroupsOpenAndCloseOnTheirOwnAndStartOpenAgain) {
    SettingsPrivacyPage* page = open();
    // Visibility is checked besides the expanded flag, chevron and accessible text, so a group
    // that only reports itself open would fail.
    for (SettingsPrivacyGroup* group : {page->savedGroup(), page->sentGroup(), page->deletionGroup()}) {
        EXPECT_TRUE(group->isExpanded());
        EXPECT_EQ(group->chevron(), "chevron.down");
        EXPECT_EQ(group->header()->accessibleDescription(), QStringLiteral("Expanded"));
        EXPECT_TRUE(group->content()->isVisible());
    }
    click(page->sentGroup()->header());
    EXPECT_FALSE(page->sentGroup()->isExpanded());
    // The paragraph belongs to the group just closed, so it disappears with it, while the other
    // two groups keep their content.
    EXPECT_FALSE(page->screenParagraph()->isVisible());
    EXPECT_EQ(page->sentGroup()->chevron(), "chevron.right");
    EXPECT_EQ(page->sentGroup()->header()->accessibleDescription(), QStringLiteral("Collapsed"));
    EXPECT_TRUE(page->savedGroup()->content()->isVisible());
    EXPECT_TRUE(page->deletionGroup()->content()->isVisible());

    // Leaving for the account page and coming back must not carry the collapsed state over. The
    // page is then fetched again, since the earlier pointer belongs to the page shown before the
    // switch.
    onMain([&] { model->setSettingsSection(SettingsSection::account); });
    onMain([&] { model->setSettingsSection(SettingsSection::privacy); });
    page = pageAs<SettingsPrivacyPage>();
    EXPECT_TRUE(page->sentGroup()->isExpanded());
    EXPECT_TRUE(page->screenParagraph()->isVisible());
    EXPECT_TRUE(page->screenParagraph()->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST_F(SettingsPrivacyPageTest, ScreenParagraphSaysWhenAScreenshotIsSent) {
    SettingsPrivacyPage* page = open();
    // Reads the label afresh on each call, so every check sees the text after the latest model
    // change.
    const auto paragraph = [&] { return page->screenParagraph()->text().toStdString(); };
    EXPECT_EQ(paragraph(), SettingsPrivacyPolicy::screenImageParagraph);

    // Before this the page shows the image paragraph. The configuration and the guidance switch
    // change in one turn of the main executor, and the page is read only after the model is idle,
    // when the text paragraph must have replaced it.
    onMain([&] {
        AppModelTestAccess::setCloudConfiguration(*model,
            appmodeltest::appConfiguration(ManagedNativeOptimizationProfile::latencyFlowV8));
        model->setScreenPointerEnabled(false);
    });
    main.runUntilIdle();
    EXPECT_EQ(paragraph(), SettingsPrivacyPolicy::screenTextParagraph);
    // Guidance on, but this desktop has no pointer (no X11 session here):
    // the provider sends no screenshot, and the page does not say it does.
    ASSERT_FALSE(model->hasScreenPointer());
    onMain([&] { model->setScreenPointerEnabled(true); });
    main.runUntilIdle();
    EXPECT_EQ(paragraph(), SettingsPrivacyPolicy::screenTextParagraph);
    // Switching guidance off again must leave the wording as it was, so with no pointer on the
    // desktop the switch has no effect on it in either direction.
    onMain([&] { model->setScreenPointerEnabled(false); });
    main.runUntilIdle();
    EXPECT_EQ(paragraph(), SettingsPrivacyPolicy::screenTextParagraph);
}

TEST_F(SettingsPrivacyPageTest, PolicyLinksOpenTheMakersPages) {
    SettingsPrivacyPage* page = open();
    auto* links = page->findChild<SettingsPolicyLinks*>();
    ASSERT_NE(links, nullptr);
    onMain([&] { Q_EMIT links->privacyLink()->linkActivated(QStringLiteral("link")); });
    onMain([&] { Q_EMIT links->termsLink()->linkActivated(QStringLiteral("link")); });
    // Comparing the whole list checks order and count too: one entry for each activation, privacy
    // first, and nothing opened when the page was made.
    EXPECT_EQ(*opened, (std::vector<std::string>{"https://nimbra.example/privacy", "https://nimbra.example/terms"}));
}

} // namespace
} // namespace nimbra::gui::settingsprivacypagetest
