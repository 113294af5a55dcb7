#pragma once

// The field of the shortcut recorder: it takes the keyboard focus when
// shown and turns key events into one chord through `ShortcutRecorder`.
// While it has the focus it accepts every shortcut override, so no menu
// action or window shortcut fires (Ctrl+Q included), keeps Tab from moving
// the focus, and consumes every key press and release. A key's stored code
// comes from its native scan code (the X keycode) through the shortcut key
// table; events without one (made by a program) use the US layout's table of
// Qt keys. The recorded key's release finishes only after the recorder's
// short grace, so that the release half of an X11 repeat the toolkit did
// not flag cannot end the recording while the key is still held.
//
//     auto* field = new RecordingKeyView({}, sheet);
//     field->recorded = [](std::uint32_t keyCode, KeyboardShortcutModifiers modifiers) { … };
//     field->cancel = [] { … };                             // Escape without modifiers
//
// Thread-safety: GUI thread only.

#include <cstdint>
#include <functional>
#include <optional>

#include <QtWidgets/QWidget>

#include "appcore/settings/ShortcutRecorder.hpp"

class QTimer;

namespace nimbra::gui {

class RecordingKeyView final : public QWidget {
    Q_OBJECT

public:
    using StoredKeyCode = std::function<std::optional<std::uint32_t>(std::uint32_t nativeScanCode)>;

    static constexpr int fieldHeight = 64;

    // `storedKeyCode` empty: the X server's keymap on X11, else the evdev table.
    explicit RecordingKeyView(StoredKeyCode storedKeyCode, QWidget* parent = nullptr);
    ~RecordingKeyView() override;

    std::function<void(std::uint32_t keyCode, KeyboardShortcutModifiers modifiers)> recorded;
    std::function<void()> cancel;

    // The line drawn in the field now.
    QString drawnText() const;
    const std::optional<ShortcutChord>& pending() const { return recorder_.pending(); }
    // The recorded key is up and the grace for its repeat's press runs.
    bool releasing() const { return recorder_.releasing(); }

    QSize sizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void handle(const QKeyEvent& event, ShortcutRecorderKey::Kind kind);
    void take(const ShortcutRecorderStep& step);
    std::optional<std::uint32_t> storedCode(const QKeyEvent& event) const;
    std::optional<std::string> pendingLabel() const;

    StoredKeyCode storedKeyCode_;
    ShortcutRecorder recorder_;
    QTimer* releaseGrace_ = nullptr;
};

} // namespace nimbra::gui
