#pragma once

// The window-modal sheet in which the user presses the new chord of one
// shortcut: "Record " and the action's title, the explanation, the
// recording field, the caption and "Cancel". It never closes itself: the
// page closes it in both callbacks, and learns of every other way it ends
// (the window manager's close) through `finished`.
//
//     auto* sheet = new ShortcutRecorderSheet(KeyboardShortcutAction::ask, {}, page);
//     sheet->recorded = …; sheet->cancelled = …;
//     connect(sheet, &QDialog::finished, page, …closePicker…);
//     sheet->open();
//
// Thread-safety: GUI thread only.

#include <cstdint>
#include <functional>

#include <QtWidgets/QDialog>

#include "domain/KeyboardShortcuts.hpp"
#include "gui/settings/RecordingKeyView.hpp"

class QPushButton;

namespace nimbra::gui {

class ShortcutRecorderSheet final : public QDialog {
    Q_OBJECT

public:
    static constexpr int sheetWidth = 520;

    ShortcutRecorderSheet(KeyboardShortcutAction action, RecordingKeyView::StoredKeyCode storedKeyCode,
                          QWidget* parent);

    std::function<void(std::uint32_t keyCode, KeyboardShortcutModifiers modifiers)> recorded;
    std::function<void()> cancelled;

    KeyboardShortcutAction action() const { return action_; }
    RecordingKeyView* field() const { return field_; }
    QPushButton* cancelButton() const { return cancel_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    KeyboardShortcutAction action_;
    RecordingKeyView* field_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

} // namespace nimbra::gui
