// Pictures of the settings page over the signed-in model: the frame on the
// account, shortcuts and privacy pages, regular and narrow, the key
// recorder with a chord held, and the review confirmation. Each also checks
// what the picture must show.

#include <QtGui/QKeyEvent>
#include <QtWidgets/QLabel>

#include "gui/look/StatusPill.hpp"
#include "gui/settings/ShortcutRecorderSheet.hpp"
#include "gui/screenshots/ModelScreenshot.hpp"
#include "SettingsPageFixture.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::gui::settingspagescreenshots {
namespace {

using guitest::keepModelScreenshot;
using settingspagetest::SettingsPageTest;

class SettingsPageScreenshots : public SettingsPageTest {};

// Walks three sections at two widths with one cloud workspace notice set throughout. Each pass
// gets a newly built view, because openSettings deletes the previous one, while the model and its
// notice stay.
TEST_F(SettingsPageScreenshots, EachPageRegularAndNarrow) {
    struct Shot {
        SettingsSection section;
        const char* name;
    };
    const Shot shots[] = {
        {SettingsSection::account, "settings-account"},
        {SettingsSection::shortcuts, "settings-shortcuts"},
        {SettingsSection::privacy, "settings-privacy"},
    };
    // The model has to exist before the notice can be put on it; openSettings would otherwise
    // build it only inside the loop.
    ensureModel();
    onMain([&] {
        AppModelTestAccess::setCloudWorkspaceNotice(*model,
            std::string("Saved settings could not be written. Retry when you are online."));
    });
    for (const Shot& shot : shots) {
        // The two widths lie on either side of the 820 boundary: 1000 gives a 230 wide navigation
        // column and a plain name, 700 gives 180 and the "-narrow" suffix.
        for (const int width : {1000, 700}) {
            openSettings(shot.section, width, 780);
            fitHeightToContent();
            const std::string name = std::string(shot.name) + (width < 820 ? "-narrow" : "");
            keepModelScreenshot(*view, name);
            EXPECT_EQ(view->navigationColumn()->width(), width < 820 ? 180 : 230) << name;
            // The notice is set for all three sections, yet the frame's block must stay hidden on
            // the account page.
            EXPECT_EQ(view->noticeBlock()->isVisible(), shot.section != SettingsSection::account) << name;
            EXPECT_TRUE(view->page()->isVisible()) << name;
        }
    }
}

TEST_F(SettingsPageScreenshots, RecorderWithAChordHeld) {
    openSettings(SettingsSection::shortcuts);
    click(shortcutsPage()->row(KeyboardShortcutAction::ask)->caps);
    ShortcutRecorderSheet* sheet = shortcutsPage()->sheet();
    ASSERT_NE(sheet, nullptr);
    onMain([&] {
        // The fixture's key table works from the native scan code, here 45, so the event carries
        // one besides the Qt key. No release follows, which keeps the chord held and the field on
        // its "release key to finish" text.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier, 45, 0, 0);
        QApplication::sendEvent(sheet->field(), &press);
    });
    sheet->adjustSize();
    keepModelScreenshot(*sheet, "settings-shortcut-recorder");
    EXPECT_EQ(sheet->field()->drawnText(), QStringLiteral("Ctrl+Shift+K \u00B7 release key to finish"));
    EXPECT_EQ(sheet->width(), 520);
}

TEST_F(SettingsPageScreenshots, MarkReviewedConfirmation) {
    ensureModel();
    const auto change =
        PreparedSessionMutation::make(SessionID{UUID::random()}, PreparedSessionMutation::Delete{}, gate_);
    // An edit whose write was accepted and never confirmed.
    const auto receipt = change->claim(gate_);
    // Accepting the write and then finishing without a confirmation is what leaves the issue
    // unresolved, as the assertion below checks before the model is given the change.
    receipt->acceptWrite();
    receipt->finish();
    ASSERT_TRUE(change->writeIssue() && change->writeIssue()->isUnresolved());
    const UUID epoch = inspect().cloudEpoch;
    onMain([&] { AppModelTestAccess::retainSessionMutationIssue(*model, change, epoch); });
    openSettings(SettingsSection::account);
    auto* page = pageAs<SettingsAccountPage>();
    ASSERT_NE(page, nullptr);
    fitHeightToContent();
    keepModelScreenshot(*view, "settings-account-review");
    // A missing button fails inside click, but that assertion returns only from click, so the test
    // goes on and the null check on the alert stops it.
    click(page->reviewBlock()->findChild<QPushButton*>(QStringLiteral("markReviewed")));
    NimbraAlert* alert = page->openAlert();
    ASSERT_NE(alert, nullptr);
    alertlook::expectAppAlert(alert);
    keepModelScreenshot(*alert, "settings-mark-reviewed-alert");
    EXPECT_EQ(alert->body(),
              QStringLiteral("This clears the unresolved-save warning. It does not retry or undo the change, or "
                             "discard your current draft."));
    click(button(alert, QStringLiteral("Cancel")));
}

} // namespace
} // namespace nimbra::gui::settingspagescreenshots
