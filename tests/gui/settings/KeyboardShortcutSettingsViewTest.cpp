// The keyboard shortcut page over the signed-in model: rows against the
// applied set and the registrations, edits through the draft kept in the
// model's draft store, validation, apply, reset and discard, refusals while
// an update holds the work gate, and the footer's narrow arrangement.

#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "gui/look/PrimaryButton.hpp"
#include "gui/settings/SettingsPieces.hpp"
#include "gui/settings/ShortcutRecorderSheet.hpp"
#include "SettingsPageFixture.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::gui::keyboardshortcutsettingsviewtest {
namespace {

using settingspagetest::SettingsPageTest;
using A = KeyboardShortcutAction;

// Drives the shortcut settings page through its own widgets and compares three things: the rows,
// the draft in the page's editor and the set applied in the model. Clicking a row's switch changes
// the draft, Apply makes the draft the applied set, and Discard and Reset bring both together
// again. The helpers look up the current page on each call, so they keep working after the
// settings have been closed and opened again. Queued model changes need runUntilIdle before the
// rows are read.
class KeyboardShortcutSettingsViewTest : public SettingsPageTest {
protected:
    KeyboardShortcutSettingsView* open(int width = 1000) {
        openSettings(SettingsSection::shortcuts, width);
        return shortcutsPage();
    }
    // The reference points into the page that is open now. Tests call this again for each read and
    // do not keep a row across closing the page.
    const KeyboardShortcutSettingsView::Row& row(A action) {
        const auto* found = shortcutsPage()->row(action);
        EXPECT_NE(found, nullptr);
        return *found;
    }
    // A hidden label counts as an empty status even if it still holds an earlier text, so an empty
    // string here means that the user sees nothing.
    QString status(A action) {
        const QLabel* label = row(action).status;
        return label->isVisible() ? label->text() : QString();
    }
    KeyboardShortcutConfiguration applied() {
        return onMain([&] { return model->shortcutConfiguration(); });
    }
    // The label's parent is tested because the whole notice row is shown or hidden, not the label
    // by itself.
    static bool shown(const QLabel* noticeText) { return noticeText->parentWidget()->isVisible(); }
};

TEST_F(KeyboardShortcutSettingsViewTest, TheTableShowsItsScrollBarOnlyWhenRowsLieBelow) {
    struct Case {
        int height;
        bool scrolls;
    };
    // The width stays at 1000 and the height decides: 420 is too short for the nine rows, so they
    // scroll, while 1400 leaves room for all of them.
    for (const Case& c : {Case{420, true}, Case{1400, false}}) {
        openSettings(SettingsSection::shortcuts, 1000, c.height);
        auto* scroll = onMain([&] { return view->findChild<QScrollArea*>(QStringLiteral("shortcutTableScroll")); });
        ASSERT_NE(scroll, nullptr);
        // Layout and scroll bar changes are posted as events. Without this turn the heights below
        // could be read before the table has its final size.
        onMain([] { QApplication::processEvents(); });
        // The overflow is checked apart from the bar, so a failure tells whether the rows did not
        // fit as expected or the bar was wrong about it.
        const bool below = onMain([&] { return scroll->widget()->height() > scroll->viewport()->height(); });
        EXPECT_EQ(below, c.scrolls) << c.height;
        EXPECT_EQ(onMain([&] { return scroll->verticalScrollBar()->isVisible(); }), c.scrolls) << c.height;
    }
}

TEST_F(KeyboardShortcutSettingsViewTest, RowsShowTheAppliedSetAndApplyWaitsForAChange) {
    KeyboardShortcutSettingsView* page = open();
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->rows().size(), 9u);
    // The order is part of the page's contract. It also matches the order of the bindings, where
    // moveUp has index 5, which the apply test relies on.
    const std::vector<A> order{A::toggleOverlay, A::ask,      A::newQuestion, A::openSettings, A::toggleSession,
                               A::moveUp,        A::moveDown, A::moveLeft,    A::moveRight};
    for (std::size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(page->rows()[i].action, order[i]);
    const auto& overlay = row(A::toggleOverlay);
    EXPECT_EQ(overlay.caps->text(), QStringLiteral("Ctrl+\\"));
    EXPECT_EQ(overlay.caps->caps(), (QStringList{"Ctrl", "\\"}));
    EXPECT_EQ(overlay.caps->accessibleName(), QStringLiteral("Record shortcut for Show / hide overlay"));
    EXPECT_EQ(overlay.caps->accessibleDescription(), QStringLiteral("Ctrl+\\"));
    EXPECT_EQ(overlay.caps->toolTip(), QStringLiteral("Record a new shortcut for Show / hide overlay"));
    EXPECT_EQ(overlay.toggle->accessibleName(), QStringLiteral("Enable Show / hide overlay shortcut"));
    EXPECT_EQ(row(A::toggleSession).caps->caps(), (QStringList{"Ctrl", "Shift", "\\"}));
    // Registered, application-wide, or waiting for the overlay: nothing to say.
    for (const A action : order)
        EXPECT_EQ(status(action), QString()) << rawValue(action);
    // Nothing has been edited, so the draft equals the applied set and there is nothing to apply
    // or discard.
    EXPECT_FALSE(page->applyButton()->isEnabled());
    EXPECT_FALSE(page->discardButton()->isEnabled());
    EXPECT_FALSE(shown(page->validationLabel()));
    EXPECT_FALSE(page->sessionLabel()->isVisible());

    // A chord another program holds.
    onMain([&] {
        // The conflict is put straight into the model, as no other program holds the chord in a
        // test. The row changes once the main queue has drained.
        AppModelTestAccess::setShortcutRegistrationStates(*model,
            {{A::toggleOverlay, KeyboardShortcutRegistrationState::conflict}});
    });
    main.runUntilIdle();
    EXPECT_EQ(status(A::toggleOverlay), QStringLiteral("Shortcut is in use"));
}

TEST_F(KeyboardShortcutSettingsViewTest, SwitchEditsTheDraftAndApplyMakesItTheSetInForce) {
    KeyboardShortcutSettingsView* page = open();
    click(row(A::moveUp).toggle);
    EXPECT_FALSE(row(A::moveUp).toggle->isChecked());
    EXPECT_EQ(status(A::moveUp), QStringLiteral("Unapplied change"));
    EXPECT_EQ(status(A::moveDown), QString()) << "only the edited row is marked";
    EXPECT_TRUE(page->applyButton()->isEnabled());
    EXPECT_TRUE(page->discardButton()->isEnabled());
    // The switch has changed the draft alone. The model keeps the defaults until Apply is clicked.
    EXPECT_EQ(applied(), KeyboardShortcutConfiguration::defaults()) << "nothing applied before Apply";
    EXPECT_TRUE(onMain([&] { return page->editor()->isDirty(); }));

    click(page->applyButton());
    const auto inForce = applied();
    ASSERT_EQ(inForce.bindings.size(), 9u);
    // Index 5 is moveUp: toggleOverlay is 0, ask 1, newQuestion 2, openSettings 3 and
    // toggleSession 4.
    EXPECT_FALSE(inForce.bindings[5].enabled);
    // Once applied, the row no longer reports a pending edit but the lasting state, which for a
    // switched off shortcut is "Disabled".
    EXPECT_EQ(status(A::moveUp), QStringLiteral("Disabled"));
    EXPECT_FALSE(page->applyButton()->isEnabled());
    EXPECT_FALSE(page->discardButton()->isEnabled());
    EXPECT_FALSE(onMain([&] { return page->editor()->isDirty(); }));
    // Applying also has to hand the bindings to the hot key service, not just store them in the
    // model.
    EXPECT_FALSE(hotKeys_->lastBindings.empty());

    // Reset applies the defaults at once and leaves the draft clean.
    click(page->resetButton());
    EXPECT_EQ(applied(), KeyboardShortcutConfiguration::defaults());
    EXPECT_TRUE(row(A::moveUp).toggle->isChecked());
    EXPECT_EQ(status(A::moveUp), QString());
    EXPECT_FALSE(onMain([&] { return page->editor()->isDirty(); }));
}

TEST_F(KeyboardShortcutSettingsViewTest, DiscardPutsTheAppliedSetBack) {
    KeyboardShortcutSettingsView* page = open();
    click(row(A::ask).toggle);
    click(row(A::moveLeft).toggle);
    // Two rows are edited so that one click has to restore the whole draft, not just the latest
    // edit.
    click(page->discardButton());
    EXPECT_EQ(onMain([&] { return page->editor()->value(); }), KeyboardShortcutConfiguration::defaults());
    EXPECT_TRUE(row(A::ask).toggle->isChecked());
    EXPECT_FALSE(page->discardButton()->isEnabled());
    EXPECT_FALSE(onMain([&] { return page->editor()->isDirty(); }));
}

TEST_F(KeyboardShortcutSettingsViewTest, EditsSurviveLeavingAndComeBack) {
    open();
    click(row(A::newQuestion).toggle);
    // The page is left in both ways, first for another section and then by closing the settings,
    // so the draft cannot be living in the page's widgets.
    onMain([&] { model->setSettingsSection(SettingsSection::privacy); });
    main.runUntilIdle();
    closeSettings();
    KeyboardShortcutSettingsView* page = open();
    EXPECT_FALSE(row(A::newQuestion).toggle->isChecked());
    // The reopened page compares the kept draft with the applied set again, which is why the row
    // is still marked and Apply is enabled.
    EXPECT_EQ(status(A::newQuestion), QStringLiteral("Unapplied change"));
    EXPECT_TRUE(page->applyButton()->isEnabled());
}

TEST_F(KeyboardShortcutSettingsViewTest, AnUpdateRefusesEditsAndRecording) {
    KeyboardShortcutSettingsView* page = open();
    // The reservation is taken on the gate directly, so the page learns of the update when an edit
    // is refused.
    const UpdateReservation reservation =
        onMain([&] { return gate_->reserveUpdate(UpdateOperationID{UUID::random()}); });

    click(row(A::moveRight).toggle);
    EXPECT_TRUE(row(A::moveRight).toggle->isChecked()) << "the refused edit is put back";
    EXPECT_TRUE(shown(page->draftNoticeLabel()));
    EXPECT_EQ(page->draftNoticeLabel()->text(), QStringLiteral("Finish the update before editing."));

    click(row(A::ask).caps);
    // The refusal must come before anything is started: no sheet, no recording lease and no
    // recording state may be left behind.
    EXPECT_EQ(page->sheet(), nullptr);
    EXPECT_FALSE(page->holdsRecordingLease());
    EXPECT_FALSE(onMain([&] { return model->shortcutRecordingActive(); }));
    // A refused recording is reported through the model's notice, while the refused switch above
    // uses the page's own draft notice.
    EXPECT_EQ(onMain([&] { return model->notice(); }),
              std::optional<std::string>("Finish the update before changing shortcuts."));
    // The gate is given back so that the reservation does not outlast the test's own checks.
    onMain([&] { gate_->cancelBeforeNativeHandoff(reservation); });
}

TEST_F(KeyboardShortcutSettingsViewTest, WithoutAnXServerThePageSaysGlobalShortcutsCannotWork) {
    // The flag is set before open() so that the page already finds global shortcuts missing when
    // it is first shown.
    globalShortcuts = false;
    KeyboardShortcutSettingsView* page = open();
    EXPECT_TRUE(page->sessionLabel()->isVisible());
    EXPECT_EQ(page->sessionLabel()->text(), QStringLiteral("Global shortcuts need an X11 session."));
}

TEST_F(KeyboardShortcutSettingsViewTest, NarrowPagesPutApplyOnALineOfItsOwn) {
    KeyboardShortcutSettingsView* page = open(1000);
    EXPECT_FALSE(page->footerIsNarrow());
    // Centres are compared because the two buttons may differ in height, and one pixel is allowed
    // for rounding.
    EXPECT_NEAR(page->applyButton()->geometry().center().y(), page->discardButton()->geometry().center().y(), 1);
    // The pointer is taken again from open(), as opening at another width may not give back the
    // same page.
    page = open(560);
    EXPECT_TRUE(page->footerIsNarrow());
    // QRect's bottom is its last row inside, so a Discard button at top 10 with height 30 ends at
    // 39, and Apply may start at 40 at the earliest.
    EXPECT_GT(page->applyButton()->geometry().top(), page->discardButton()->geometry().bottom());
}

} // namespace
} // namespace nimbra::gui::keyboardshortcutsettingsviewtest
