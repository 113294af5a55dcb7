// The settings frame over the signed-in model: the compact layout at its
// boundary, navigation through the model's section, the cloud workspace
// notice above every page but the account page, and which pages scroll in
// the frame.

#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>

#include "SettingsPageFixture.hpp"
#include "gui/look/PageScrollCheck.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::gui::settingsviewtest {
namespace {

using settingspagetest::SettingsPageTest;

class SettingsViewTest : public SettingsPageTest {};

TEST_F(SettingsViewTest, NarrowsBelowEightHundredTwenty) {
    struct Row {
        int width;
        int navigation;
        int inset;
    };
    for (const Row& row : {Row{819, 180, 24}, Row{820, 230, 32}}) {
        openSettings(SettingsSection::privacy, row.width);
        EXPECT_EQ(view->navigationColumn()->width(), row.navigation) << row.width;
        EXPECT_EQ(view->pageInset(), row.inset) << row.width;
    }
    // A resize crosses the boundary both ways.
    onMain([&] { view->resize(1200, 700); });
    EXPECT_EQ(view->navigationColumn()->width(), 230);
    onMain([&] { view->resize(700, 700); });
    EXPECT_EQ(view->navigationColumn()->width(), 180);
    EXPECT_EQ(view->pageInset(), 24);
}

TEST_F(SettingsViewTest, RowsShowAndSetTheModelsSection) {
    openSettings(SettingsSection::account);
    ASSERT_EQ(view->rows().size(), 5u);
    const QStringList titles{"Account", "Audio & overlay", "Shortcuts", "Privacy", "AI & notes"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(view->rows()[i]->text(), titles[i]);
        EXPECT_EQ(view->rows()[i]->isSelected(), i == 0);
    }
    EXPECT_NE(qobject_cast<SettingsAccountPage*>(view->page()), nullptr);

    click(view->rows()[3]);
    EXPECT_EQ(onMain([&] { return model->settingsSection(); }), SettingsSection::privacy);
    EXPECT_TRUE(view->rows()[3]->isSelected());
    EXPECT_FALSE(view->rows()[0]->isSelected());
    EXPECT_NE(qobject_cast<SettingsPrivacyPage*>(view->page()), nullptr);

    // The row of the selected section changes nothing, not even the page.
    QWidget* page = view->page();
    click(view->rows()[3]);
    EXPECT_TRUE(view->rows()[3]->isSelected());
    EXPECT_EQ(view->page(), page);

    // Another part of the program opens a page through the model.
    onMain([&] { model->setSettingsSection(SettingsSection::shortcuts); });
    main.runUntilIdle();
    EXPECT_TRUE(view->rows()[2]->isSelected());
    EXPECT_NE(shortcutsPage(), nullptr);
}

TEST_F(SettingsViewTest, OnlyTheShortcutsPageScrollsByItself) {
    for (const SettingsSection section :
         {SettingsSection::account, SettingsSection::audio, SettingsSection::privacy, SettingsSection::ai}) {
        openSettings(section);
        ASSERT_NE(view->pageScrollArea(), nullptr);
        EXPECT_TRUE(view->pageScrollArea()->isAncestorOf(view->page()));
    }
    openSettings(SettingsSection::shortcuts);
    EXPECT_EQ(view->pageScrollArea(), nullptr);
    EXPECT_NE(shortcutsPage(), nullptr);
}

// Every section follows the pages' one rule: a bar while its content is
// taller than the page (a short window), none when it all fits.
TEST_F(SettingsViewTest, EverySectionShowsABarExactlyWhileItsContentIsTaller) {
    using pagescrollcheck::barsShown;
    using pagescrollcheck::scrollFaults;
    for (const SettingsSection section : {SettingsSection::account, SettingsSection::audio,
                                          SettingsSection::shortcuts, SettingsSection::privacy,
                                          SettingsSection::ai}) {
        const int name = static_cast<int>(section);
        openSettings(section, 1000, 360);
        EXPECT_EQ(onMain([&] { return scrollFaults(*view); }), std::vector<std::string>{}) << name << " short";
        EXPECT_GT(onMain([&] { return barsShown(*view); }), 0) << name << ": a short window cuts it without a bar";
        openSettings(section, 1000, 2600);
        EXPECT_EQ(onMain([&] { return scrollFaults(*view); }), std::vector<std::string>{}) << name << " tall";
        EXPECT_EQ(onMain([&] { return barsShown(*view); }), 0) << name << ": a bar although it all fits";
    }
}

TEST_F(SettingsViewTest, WorkspaceNoticeStandsAboveEveryPageButAccount) {
    ensureModel();
    const std::string notice = "Your cloud workspace could not open. Check your connection and retry.";
    openSettings(SettingsSection::audio);
    EXPECT_FALSE(view->noticeBlock()->isVisible()) << "no notice: the page comes first";

    onMain([&] { AppModelTestAccess::setCloudWorkspaceNotice(*model, notice); });
    main.runUntilIdle();
    for (const SettingsSection section :
         {SettingsSection::audio, SettingsSection::shortcuts, SettingsSection::privacy, SettingsSection::ai}) {
        onMain([&] { model->setSettingsSection(section); });
        main.runUntilIdle();
        EXPECT_TRUE(view->noticeBlock()->isVisible());
        EXPECT_EQ(view->noticeLabel()->text().toStdString(), notice);
        EXPECT_EQ(view->noticeLabel()->textFormat(), Qt::PlainText);
    }
    click(view->reviewAccountButton());
    EXPECT_EQ(onMain([&] { return model->settingsSection(); }), SettingsSection::account);
    EXPECT_FALSE(view->noticeBlock()->isVisible());
    auto* account = qobject_cast<SettingsAccountPage*>(view->page());
    ASSERT_NE(account, nullptr);
    // The account page shows the notice itself, with its repairs.
    EXPECT_TRUE(account->cloudRecoveryBlock()->isVisible());

    onMain([&] {
        model->setSettingsSection(SettingsSection::privacy);
        AppModelTestAccess::setCloudWorkspaceNotice(*model, std::nullopt);
    });
    main.runUntilIdle();
    EXPECT_FALSE(view->noticeBlock()->isVisible());
}

} // namespace
} // namespace nimbra::gui::settingsviewtest
