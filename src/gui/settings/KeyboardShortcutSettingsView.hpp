#pragma once

// The "Keyboard shortcuts" page: one row per binding of the shortcut draft
// (title, status line, key caps that open the recorder, an on/off switch),
// the hint, the validation and notice lines, and "Reset to defaults",
// "Discard changes" and "Apply changes". Edits go into the draft the model's
// draft store keeps under "keyboard-shortcuts", so they survive leaving the
// page; nothing reaches the running shortcuts before Apply or Reset.
//
// While a chord is recorded the page holds a root lease of the work gate
// (activity `settings`) and the application's own shortcuts are suspended
// (`setShortcutRecording`); every way out of the sheet, and the page hiding
// or going, gives both back once.
//
//     auto* page = new KeyboardShortcutSettingsView(shortcuts, overlay, records, navigation, assistant, options,
//                                                   parent);
//
// The page follows the shortcuts' and the overlay's announcements (the
// status lines read whether the overlay is shown) and its draft's own; the
// records area lends the draft store and the work gate, the navigation takes
// the refusal notice, and the assistant area says whether the program quits.
//
// Thread-safety: GUI thread only.

#include <memory>
#include <optional>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>

#include "appcore/meeting/UpdateEditorDraft.hpp"
#include "appcore/observation/FollowedReads.hpp"
#include "appcore/observation/ObjectWillChange.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/KeyboardShortcuts.hpp"
#include "gui/settings/SettingsPageOptions.hpp"
#include "gui/settings/ShortcutRecorderSheet.hpp"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace nimbra {
class AppAssistantViews;
class AppMeetingRecords;
class AppNavigation;
class AppOverlay;
class AppShortcuts;
} // namespace nimbra

namespace nimbra::gui {

class PrimaryButton;
class SettingsSwitch;

// A chord drawn as key caps ("Ctrl", "Shift", "R"), or as one cap with the
// whole label when the caps do not fit.
class ShortcutKeyCapsButton final : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int columnWidth = 172;
    explicit ShortcutKeyCapsButton(QWidget* parent = nullptr);
    void setLabel(const QString& label);
    const QStringList& caps() const { return caps_; }
    // The caps stand apart (true) or as one cap with the whole label.
    bool showsSeparateCaps() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int separateWidth() const;
    QStringList caps_;
};

class KeyboardShortcutSettingsView final : public QWidget {
    Q_OBJECT

public:
    KeyboardShortcutSettingsView(std::shared_ptr<AppShortcuts> shortcuts, std::shared_ptr<AppOverlay> overlay,
                                 std::shared_ptr<AppMeetingRecords> records, std::shared_ptr<AppNavigation> navigation,
                                 std::shared_ptr<AppAssistantViews> assistant, SettingsPageOptions options,
                                 QWidget* parent = nullptr);
    ~KeyboardShortcutSettingsView() override;

    // One row of the table.
    struct Row {
        KeyboardShortcutAction action;
        QWidget* widget = nullptr;
        QLabel* status = nullptr;
        ShortcutKeyCapsButton* caps = nullptr;
        SettingsSwitch* toggle = nullptr;
    };

    const std::shared_ptr<UpdateEditorDraft<KeyboardShortcutConfiguration>>& editor() const { return editor_; }
    const std::vector<Row>& rows() const { return rows_; }
    const Row* row(KeyboardShortcutAction action) const;
    QLabel* validationLabel() const { return validation_; }
    QLabel* shortcutNoticeLabel() const { return shortcutNotice_; }
    QLabel* draftNoticeLabel() const { return draftNotice_; }
    QLabel* sessionLabel() const { return session_; }
    QPushButton* resetButton() const { return reset_; }
    QPushButton* discardButton() const { return discard_; }
    PrimaryButton* applyButton() const { return apply_; }
    ShortcutRecorderSheet* sheet() const { return sheet_; }
    bool holdsRecordingLease() const { return pickerLease_.has_value(); }
    // The footer stands on two lines.
    bool footerIsNarrow() const { return narrowFooter_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void rebuildRows(const KeyboardShortcutConfiguration& draft);
    void startRecording(KeyboardShortcutAction action);
    void finishRecording();
    void closePicker();
    void apply();
    void resetToDefaults();
    void discardChanges();
    void appear();
    void leave();
    void arrangeFooter();
    void setNotice(QLabel* label, const std::optional<std::string>& text);

    std::weak_ptr<AppShortcuts> shortcuts_;
    std::weak_ptr<AppOverlay> overlay_;
    std::weak_ptr<AppMeetingRecords> records_;
    std::weak_ptr<AppNavigation> navigation_;
    std::weak_ptr<AppAssistantViews> assistant_;
    SettingsPageOptions options_;
    std::shared_ptr<UpdateEditorDraft<KeyboardShortcutConfiguration>> editor_;
    std::optional<ApplicationWorkLease> pickerLease_;
    std::optional<KeyboardShortcutAction> recording_;
    QPointer<ShortcutRecorderSheet> sheet_;
    bool onScreen_ = false;

    FollowedReads reads_{[this] { refresh(); }};

    QVBoxLayout* table_ = nullptr;
    std::vector<Row> rows_;
    QLabel* session_ = nullptr;
    QLabel* validation_ = nullptr;
    QLabel* shortcutNotice_ = nullptr;
    QLabel* draftNotice_ = nullptr;
    QWidget* footer_ = nullptr;
    QHBoxLayout* footerTop_ = nullptr;
    QHBoxLayout* footerBottom_ = nullptr;
    QPushButton* reset_ = nullptr;
    QPushButton* discard_ = nullptr;
    PrimaryButton* apply_ = nullptr;
    std::optional<bool> narrowFooterShown_;
    bool narrowFooter_ = false;
};

} // namespace nimbra::gui
