/*
 * Lets one handler take key presses of the whole Qt application before the widgets see them.
 * addKeyDownMonitor installs the object as an application event filter; eventFilter hands shortcut
 * overrides and key presses to decide, which builds a LocalKeyDown through keyDown and asks
 * resolves_ for an override or the handler for a press. The verdict is kept in last_, so the same
 * event arriving again for another receiver gets the same answer without a second call.
 */
#include "gui/platform/QtLocalKeyboardMonitor.hpp"

#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QWidget>

#include "gui/platform/KeyboardShortcutKeyTable.hpp"
#include "gui/platform/NativeKeyboardShortcutLabels.hpp"
#include "gui/platform/OverlayPanelWindow.hpp"
#include "gui/platform/X11Keymap.hpp"
#include "gui/platform/XcbConnection.hpp"

namespace nimbra::gui {

namespace {

// The filter meets both windows and widgets as receivers. A widget is traced to its top-level
// widget's window handle, which is null until that native window exists.
const QWindow* windowOf(QObject* watched) {
    if (auto* window = qobject_cast<QWindow*>(watched)) return window;
    if (auto* widget = qobject_cast<QWidget*>(watched)) return widget->window()->windowHandle();
    return nullptr;
}

} // namespace

QtLocalKeyboardMonitor::StoredKeyCode QtLocalKeyboardMonitor::programStoredKeyCode() {
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        XcbConnection connection;
        if (connection.isConnected()) {
            // Read once and shared by the returned function and its copies, so the mapping does
            // not need the connection after this block. A later change of layout does not reach
            // it.
            auto keymap = std::make_shared<X11Keymap>(X11Keymap::read(connection));
            return [keymap](std::uint32_t scanCode) -> std::optional<std::uint32_t> {
                // Without this test the cast would cut the value, turning 0x126 into 0x26, another
                // key.
                if (scanCode > 0xff) return std::nullopt;
                return keymap->storedCode(static_cast<std::uint8_t>(scanCode));
            };
        }
    }
    // Also the fallback under xcb when the separate connection fails.
    return [](std::uint32_t scanCode) -> std::optional<std::uint32_t> {
        if (scanCode > 0xff) return std::nullopt;
        return KeyboardShortcutKeyTable::storedCode(static_cast<std::uint8_t>(scanCode));
    };
}

QtLocalKeyboardMonitor::QtLocalKeyboardMonitor(Resolves resolves, Panel panel, StoredKeyCode storedKeyCode)
    : resolves_(std::move(resolves)),
      panel_(std::move(panel)),
      storedKeyCode_(storedKeyCode ? std::move(storedKeyCode) : programStoredKeyCode()) {}

QtLocalKeyboardMonitor::~QtLocalKeyboardMonitor() {
    // The application may already be gone when the monitor is destroyed.
    if (QCoreApplication* application = QCoreApplication::instance()) application->removeEventFilter(this);
}

std::shared_ptr<void> QtLocalKeyboardMonitor::addKeyDownMonitor(std::function<bool(const LocalKeyDown&)> handler) {
    handler_ = std::move(handler);
    // A verdict reached with the former handler must not answer for the new one.
    last_.reset();
    if (QCoreApplication* application = QCoreApplication::instance()) application->installEventFilter(this);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<bool> alive = alive_;
    // Dropping the last copy of the returned pointer runs this deleter, which ends the monitoring.
    // The pointer can outlive the monitor, hence the weak alive_ check before `this` is used.
    return std::shared_ptr<void>(token.get(), [this, alive, token](void*) {
        if (alive.expired()) return;
        handler_ = nullptr;
        if (QCoreApplication* application = QCoreApplication::instance()) application->removeEventFilter(this);
    });
}

bool QtLocalKeyboardMonitor::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if ((type != QEvent::ShortcutOverride && type != QEvent::KeyPress) || !handler_) return false;
    return decide(watched, *static_cast<QKeyEvent*>(event));
}

std::optional<LocalKeyDown> QtLocalKeyboardMonitor::keyDown(QObject* watched, const QKeyEvent& key) const {
    const std::optional<std::uint32_t> code = storedKeyCode_(key.nativeScanCode());
    // A key without a stored code yields no LocalKeyDown, and decide lets its event pass.
    if (!code) return std::nullopt;
    LocalKeyDown down;
    down.keyCode = *code;
    down.modifiers = NativeKeyboardShortcutLabels::modifiers(key.modifiers());
    down.isRepeat = key.isAutoRepeat();
    const OverlayPanelWindow* panel = panel_ ? panel_() : nullptr;
    // The null test on the panel's window matters: a widget without a native window also gives
    // null and would otherwise compare equal.
    down.overlayFocused = panel != nullptr && panel->panelIsVisible() && panel->panelWindow() != nullptr &&
                          windowOf(watched) == panel->panelWindow();
    return down;
}

bool QtLocalKeyboardMonitor::decide(QObject* watched, QKeyEvent& key) {
    // The same event passes the filter once for its window and once for every
    // widget it is offered to: decide it once.
    if (last_ && last_->event == &key && last_->type == key.type() && last_->timestamp == key.timestamp() &&
        last_->scanCode == key.nativeScanCode()) {
        // The accepted flag can be reset before the event reaches its next receiver, so it is set
        // again.
        if (last_->filtered && key.type() == QEvent::ShortcutOverride) key.accept();
        return last_->filtered;
    }
    bool filtered = false;
    if (const std::optional<LocalKeyDown> down = keyDown(watched, key)) {
        if (key.type() == QEvent::ShortcutOverride) {
            filtered = resolves_ && resolves_(*down);
            if (filtered) key.accept();
        } else {
            // A copy: the handler may remove this monitor.
            const auto handler = handler_;
            std::weak_ptr<bool> alive = alive_;
            filtered = handler(*down);
            // The handler may have destroyed this object; then last_ no longer exists and must not
            // be written.
            if (alive.expired()) return filtered;
        }
    }
    // The address alone does not identify an event, as a later one can reuse it; type, timestamp
    // and scan code tell them apart.
    last_ = Decision{&key, key.type(), key.timestamp(), key.nativeScanCode(), filtered};
    return filtered;
}

} // namespace nimbra::gui
