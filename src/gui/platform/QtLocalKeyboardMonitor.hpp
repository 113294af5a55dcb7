#pragma once

// The application's key monitor: an event filter on the Qt application that
// offers every key press of our windows to the model's shortcut handler
// before any widget sees it.
//
//     auto monitor = std::make_shared<QtLocalKeyboardMonitor>(
//         [weak](const LocalKeyDown& key) {                      // resolves, without acting
//             const std::shared_ptr<AppShortcuts> shortcuts = weak.lock();
//             return shortcuts && KeyboardShortcutPolicy::resolve(key.keyCode, key.modifiers, key.overlayFocused,
//                                                                 key.isRepeat, shortcuts->shortcutConfiguration());
//         },
//         [panel] { return panel; });
//     environment.keyboardMonitor = monitor;   // the model adds its handler (handleLocalShortcut)
//
// A `ShortcutOverride` is accepted when the chord resolves to a shortcut, so
// that no `QAction` takes it first; the `KeyPress` then goes to the handler
// with the stored key code (the X keycode mapped back), the modifiers, the
// repeat flag and whether it belongs to the shown overlay panel, and is
// filtered out when the handler consumes it. The filter sees one key event
// for its window and again for each widget it reaches: each event is decided
// once.
//
// Thread-safety: GUI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QtCore/QObject>

#include "appcore/areas/AppModelPorts.hpp"

class QKeyEvent;

namespace nimbra::gui {

class OverlayPanelWindow;

class QtLocalKeyboardMonitor final : public QObject, public LocalKeyboardMonitor {
public:
    // Whether a key-down resolves to a shortcut (without performing it).
    using Resolves = std::function<bool(const LocalKeyDown&)>;
    using Panel = std::function<OverlayPanelWindow*()>;
    // The stored key code of a native scan code (an X keycode).
    using StoredKeyCode = std::function<std::optional<std::uint32_t>(std::uint32_t nativeScanCode)>;

    // `storedKeyCode` empty: the X server's keymap when Qt runs on X11, else
    // the evdev table.
    QtLocalKeyboardMonitor(Resolves resolves, Panel panel, StoredKeyCode storedKeyCode = {});
    // The program's mapping: the X server's keymap when Qt runs on X11, else
    // the evdev table.
    static StoredKeyCode programStoredKeyCode();
    ~QtLocalKeyboardMonitor() override;

    [[nodiscard]] std::shared_ptr<void> addKeyDownMonitor(std::function<bool(const LocalKeyDown&)> handler) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Decision {
        const QEvent* event = nullptr;
        int type = 0;
        std::uint64_t timestamp = 0;
        std::uint32_t scanCode = 0;
        bool filtered = false;
    };

    std::optional<LocalKeyDown> keyDown(QObject* watched, const QKeyEvent& key) const;
    bool decide(QObject* watched, QKeyEvent& key);

    Resolves resolves_;
    Panel panel_;
    StoredKeyCode storedKeyCode_;
    std::function<bool(const LocalKeyDown&)> handler_;
    std::optional<Decision> last_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace nimbra::gui
