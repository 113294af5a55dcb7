// The shortcut recorder in its sheet over the signed-in model: chords from
// QTest's keys and from key events carrying native scan codes, Ctrl+Q
// recorded without firing a Ctrl+Q action, Escape, Tab kept in the field,
// auto-repeats ignored (flagged or not), and leaving the page with the sheet
// open (the lease finished, the shortcuts registered again).

#include <QtCore/QElapsedTimer>
#include <QtGui/QAction>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QLabel>

#include "gui/look/PrimaryButton.hpp"
#include "gui/settings/ShortcutRecorderSheet.hpp"
#include "SettingsPageFixture.hpp"

namespace nimbra::gui::recordingkeyviewtest {
namespace {

using settingspagetest::SettingsPageTest;
using A = KeyboardShortcutAction;

constexpr KeyboardShortcutModifiers command = KeyboardShortcutModifiers::command();
constexpr KeyboardShortcutModifiers shift = KeyboardShortcutModifiers::shift();

class RecordingKeyViewTest : public SettingsPageTest {
protected:
    // The shortcuts page with the sheet open for `action`.
    ShortcutRecorderSheet* record(A action) {
        if (!shortcutsPage()) openSettings(SettingsSection::shortcuts);
        KeyboardShortcutSettingsView* page = shortcutsPage();
        click(page->row(action)->caps);
        ShortcutRecorderSheet* sheet = page->sheet();
        EXPECT_NE(sheet, nullptr);
        if (!sheet) return nullptr;
        onMain([&] { QApplication::setActiveWindow(sheet); });
        main.runUntilIdle();
        return sheet;
    }

    KeyboardShortcutBinding drafted(A action) {
        return onMain([&] {
            for (const auto& binding : shortcutsPage()->editor()->value().bindings) {
                if (binding.action == action) return binding;
            }
            return KeyboardShortcutBinding{};
        });
    }

    // A key event as X11 delivers it: the X keycode as native scan code.
    static void send(QWidget* to, QEvent::Type type, int key, Qt::KeyboardModifiers modifiers, quint32 scanCode,
                     bool repeat = false) {
        QKeyEvent event(type, key, modifiers, scanCode, 0, 0, QString(), repeat);
        QApplication::sendEvent(to, &event);
    }

    // Runs Qt's events (the release's grace among them) as turns of the
    // model's main executor until `done` holds.
    bool pumpUntil(const std::function<bool()>& done, int milliseconds = 5000) {
        QElapsedTimer timer;
        timer.start();
        while (!onMain(done)) {
            if (timer.elapsed() > milliseconds) return false;
            onMain([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); });
        }
        main.runUntilIdle();
        return true;
    }

    // The recorded key is up: the sheet closes once the grace has passed.
    void finishRecording() {
        ASSERT_TRUE(pumpUntil([&] { return shortcutsPage()->sheet() == nullptr; }));
    }

    // The gate at rest once the start-up work has drained: the leases left
    // are the page's.
    void settle() { ASSERT_TRUE(runUntil([&] { return gate_->snapshot().activeLeaseIDs.empty(); })); }

    std::size_t leases() {
        return onMain([&] { return gate_->snapshot().activeLeaseIDs.size(); });
    }
};

TEST_F(RecordingKeyViewTest, CtrlQIsRecordedAndNoCtrlQActionFires) {
    openSettings(SettingsSection::shortcuts);
    settle();
    const std::size_t idleLeases = leases();
    const int registrationsBefore = hotKeys_->configurations;
    ShortcutRecorderSheet* sheet = record(A::toggleOverlay);
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("recorderTitle"))->text(),
              QStringLiteral("Record Show / hide overlay"));
    EXPECT_TRUE(sheet->field()->hasFocus());
    EXPECT_EQ(sheet->field()->accessibleName(), QStringLiteral("Record keyboard shortcut"));
    EXPECT_EQ(sheet->field()->accessibleDescription(), QStringLiteral("Press shortcut keys. Escape cancels."));
    EXPECT_TRUE(onMain([&] { return model->shortcutRecordingActive(); }));
    EXPECT_EQ(leases(), idleLeases + 1);

    int quits = 0;
    auto* quit = new QAction(sheet);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    sheet->addAction(quit);
    QObject::connect(quit, &QAction::triggered, [&quits] { ++quits; });
    // Anywhere else in the sheet the chord is the action's.
    onMain([&] { QTest::keyClick(sheet->cancelButton(), Qt::Key_Q, Qt::ControlModifier); });
    ASSERT_EQ(quits, 1) << "the action must be live for this test to mean anything";

    onMain([&] { QTest::keyClick(sheet->field(), Qt::Key_Q, Qt::ControlModifier); });
    finishRecording();
    EXPECT_EQ(quits, 1);
    const KeyboardShortcutBinding binding = drafted(A::toggleOverlay);
    EXPECT_EQ(binding.keyCode, 12u);
    EXPECT_EQ(binding.modifiers, command);
    KeyboardShortcutSettingsView* page = shortcutsPage();
    EXPECT_EQ(page->sheet(), nullptr) << "a recorded chord closes the sheet";
    EXPECT_EQ(page->validationLabel()->text(),
              QStringLiteral("Ctrl+Q is reserved for Quit and cannot be assigned to another action."));
    EXPECT_FALSE(page->applyButton()->isEnabled());
    EXPECT_EQ(leases(), idleLeases);
    EXPECT_FALSE(onMain([&] { return model->shortcutRecordingActive(); }));
    EXPECT_GT(hotKeys_->configurations, registrationsBefore) << "the shortcuts are registered again";
}

TEST_F(RecordingKeyViewTest, EscapeCancelsShiftEscapeRecordsAndTabStaysInTheField) {
    ShortcutRecorderSheet* sheet = record(A::ask);
    ASSERT_NE(sheet, nullptr);
    onMain([&] { QTest::keyClick(sheet->field(), Qt::Key_Escape); });
    main.runUntilIdle();
    EXPECT_EQ(shortcutsPage()->sheet(), nullptr);
    EXPECT_EQ(drafted(A::ask), KeyboardShortcutConfiguration::defaults().bindings[1]);

    sheet = record(A::ask);
    ASSERT_NE(sheet, nullptr);
    onMain([&] { QTest::keyClick(sheet->field(), Qt::Key_Escape, Qt::ShiftModifier); });
    finishRecording();
    EXPECT_EQ(drafted(A::ask).keyCode, 53u);
    EXPECT_EQ(drafted(A::ask).modifiers, shift);

    sheet = record(A::ask);
    ASSERT_NE(sheet, nullptr);
    RecordingKeyView* field = sheet->field();
    onMain([&] { QTest::keyPress(field, Qt::Key_Tab); });
    EXPECT_TRUE(field->hasFocus()) << "Tab is a key to record, not a focus move";
    EXPECT_EQ(field->drawnText(), QStringLiteral("Tab \u00B7 release key to finish"));
    EXPECT_EQ(field->accessibleDescription(), QStringLiteral("Tab. Release key to finish."));
    onMain([&] { QTest::keyRelease(field, Qt::Key_Tab); });
    finishRecording();
    EXPECT_EQ(drafted(A::ask).keyCode, 48u);
    EXPECT_TRUE(drafted(A::ask).modifiers.empty());
    EXPECT_EQ(shortcutsPage()->validationLabel()->text(),
              QStringLiteral("Every shortcut needs at least one supported modifier."));
}

TEST_F(RecordingKeyViewTest, NativeScanCodesNameTheKeyAndRepeatsAreIgnored) {
    ShortcutRecorderSheet* sheet = record(A::newQuestion);
    ASSERT_NE(sheet, nullptr);
    RecordingKeyView* field = sheet->field();
    const std::uint64_t revision = onMain([&] { return shortcutsPage()->editor()->revision(); });
    onMain([&] {
        // Ctrl, then the key at the Q position (a French layout calls it A),
        // held past the repeat delay: X11 repeats as release-press pairs.
        send(field, QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 37);
        send(field, QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier, 24);
        for (int i = 0; i < 5; ++i) {
            send(field, QEvent::KeyRelease, Qt::Key_A, Qt::ControlModifier, 24, true);
            send(field, QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier, 24, true);
        }
        // A second key while the first is held counts for nothing.
        send(field, QEvent::KeyPress, Qt::Key_R, Qt::ControlModifier, 27);
        send(field, QEvent::KeyRelease, Qt::Key_R, Qt::ControlModifier, 27);
    });
    EXPECT_EQ(field->drawnText(), QStringLiteral("Ctrl+Q \u00B7 release key to finish"));
    ASSERT_NE(shortcutsPage()->sheet(), nullptr);
    onMain([&] {
        // Ctrl comes up first; the chord keeps it.
        send(field, QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier, 37);
        send(field, QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 24);
    });
    finishRecording();
    EXPECT_EQ(drafted(A::newQuestion).keyCode, 12u);
    EXPECT_EQ(drafted(A::newQuestion).modifiers, command);
    EXPECT_EQ(onMain([&] { return shortcutsPage()->editor()->revision(); }), revision + 1) << "one chord";
}

TEST_F(RecordingKeyViewTest, AnUnflaggedRepeatReleaseDoesNotEndTheRecording) {
    ShortcutRecorderSheet* sheet = record(A::ask);
    ASSERT_NE(sheet, nullptr);
    RecordingKeyView* field = sheet->field();
    const std::uint64_t revision = onMain([&] { return shortcutsPage()->editor()->revision(); });
    onMain([&] {
        send(field, QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 37);
        send(field, QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier, 24);
        // A busy client read a repeat's release alone: neither half flagged.
        send(field, QEvent::KeyRelease, Qt::Key_Q, Qt::ControlModifier, 24);
    });
    ASSERT_NE(shortcutsPage()->sheet(), nullptr) << "a bare release waits for its repeat's press";
    EXPECT_TRUE(field->releasing());
    onMain([&] {
        send(field, QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier, 24);
        // The next repeat comes flagged, as the client caught up.
        send(field, QEvent::KeyRelease, Qt::Key_Q, Qt::ControlModifier, 24, true);
        send(field, QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier, 24, true);
    });
    EXPECT_FALSE(field->releasing());
    // Well past the grace the key is still held: the sheet stays.
    QElapsedTimer held;
    held.start();
    pumpUntil([&] { return held.elapsed() > 3 * ShortcutRecorder::releaseGrace.count(); });
    ASSERT_NE(shortcutsPage()->sheet(), nullptr) << "the held key's repeat reached the page";
    EXPECT_EQ(onMain([&] { return shortcutsPage()->editor()->revision(); }), revision);
    EXPECT_EQ(field->drawnText(), QStringLiteral("Ctrl+Q \u00B7 release key to finish"));

    onMain([&] {
        send(field, QEvent::KeyRelease, Qt::Key_Q, Qt::ControlModifier, 24);
        send(field, QEvent::KeyRelease, Qt::Key_Control, Qt::ControlModifier, 37);
    });
    finishRecording();
    EXPECT_EQ(drafted(A::ask).keyCode, 12u);
    EXPECT_EQ(drafted(A::ask).modifiers, command);
    EXPECT_EQ(onMain([&] { return shortcutsPage()->editor()->revision(); }), revision + 1) << "one chord";
}

TEST_F(RecordingKeyViewTest, LeavingWithTheSheetOpenEndsTheRecording) {
    openSettings(SettingsSection::shortcuts);
    settle();
    const std::size_t idleLeases = leases();
    struct Way {
        const char* name;
        std::function<void()> leave;
    };
    const Way ways[] = {
        {"another section", [&] { onMain([&] { model->setSettingsSection(SettingsSection::privacy); }); }},
        {"the settings page goes", [&] { closeSettings(); }},
    };
    for (const Way& way : ways) {
        openSettings(SettingsSection::shortcuts);
        ShortcutRecorderSheet* sheet = record(A::moveDown);
        ASSERT_NE(sheet, nullptr) << way.name;
        QPointer<ShortcutRecorderSheet> watched = sheet;
        const int registrations = hotKeys_->configurations;
        ASSERT_TRUE(onMain([&] { return model->shortcutRecordingActive(); }));
        way.leave();
        main.runUntilIdle();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(watched.isNull()) << way.name;
        EXPECT_FALSE(onMain([&] { return model->shortcutRecordingActive(); })) << way.name;
        EXPECT_EQ(leases(), idleLeases) << way.name;
        EXPECT_GT(hotKeys_->configurations, registrations) << way.name;
    }
}

} // namespace
} // namespace nimbra::gui::recordingkeyviewtest
