#pragma once

// What the application model needs from the desktop and cannot build itself:
// the in-application key monitor, the overlay panel, the on-screen guidance
// panel, the window capture privacy switch, the application's activation
// signal, the shortcut store, the export writer and the export chooser. The
// Qt shell implements the window ports; tests hand in small fakes.
//
//     auto monitor = environment.keyboardMonitor->addKeyDownMonitor(
//         [weak](const LocalKeyDown& key) { auto m = weak.lock(); return m && m->handleKey(key); });
//     monitor.reset();                      // removes the monitor
//
// Thread-safety: every port is called on the main thread, and every callback
// it is given runs there. `ScreenPointerChannel` (adapters/guidance) is the
// one exception: the request path calls it from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/screen/DisplayLocator.hpp"
#include "domain/Identity.hpp"
#include "domain/KeyboardShortcuts.hpp"

namespace nimbra {

struct ScreenPointerUpdate;

// ---- In-application key monitor -----------------------------------------------

// One key-down inside the application, with what the platform knows of it.
struct LocalKeyDown {
    std::uint32_t keyCode = 0; // the stored (macOS virtual key) form, mapped at the edge
    KeyboardShortcutModifiers modifiers;
    // The key went to the overlay panel's window while the panel was shown.
    bool overlayFocused = false;
    bool isRepeat = false;
};

// Watches the key-downs of the application's own windows. The handler
// answers true to consume the key (the window never sees it).
class LocalKeyboardMonitor {
public:
    virtual ~LocalKeyboardMonitor() = default;
    // The monitor lives as long as the returned token.
    [[nodiscard]] virtual std::shared_ptr<void> addKeyDownMonitor(std::function<bool(const LocalKeyDown&)> handler) = 0;
};

// ---- Overlay panel --------------------------------------------------------------

// The floating overlay panel, made on its first showing.
class OverlayWindowController {
public:
    virtual ~OverlayWindowController() = default;

    virtual bool isVisible() const = 0;
    virtual void show() = 0;
    // Orders the panel out and reports the hidden state through the
    // visibility callback.
    virtual void hide() = 0;
    // Whether the focus hot key may be active at all, and whether it is on.
    virtual bool focusShortcutAllowed() const = 0;
    virtual void setFocusShortcutAllowed(bool allowed) = 0;
    virtual void setFocusShortcutEnabled(bool enabled) = 0;
    // Nothing (a sheet, a menu, a modal) keeps the composer from taking focus.
    virtual bool canFocusComposer() const = 0;
    // Moves the panel one step in the direction of a move shortcut
    // (`moveUp`, `moveDown`, `moveLeft`, `moveRight`).
    virtual void move(KeyboardShortcutAction /*direction*/) {}
};

struct OverlayWindowCallbacks {
    std::function<void()> onFocusComposer;
    std::function<void(bool visible)> onVisibilityChanged;
};

using OverlayWindowFactory = std::function<std::shared_ptr<OverlayWindowController>(OverlayWindowCallbacks callbacks)>;

// ---- Window capture privacy -------------------------------------------------------

// Hides the application's windows from screen capture where the platform can.
// On X11 it cannot: `available()` is false and `enabled()` stays false.
class WindowCapturePrivacyController {
public:
    virtual ~WindowCapturePrivacyController() = default;
    virtual bool available() const = 0;
    virtual bool enabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    // Whether the platform can hide windows from capture at all.
    bool isAvailable() const { return available(); }
    // The last quit step: from now on nothing is switched any more.
    virtual void finish() {}
    virtual bool finished() const { return false; }
    // Why the switch cannot be used here; none where it can.
    virtual std::optional<std::string> unavailableDescription() const { return std::nullopt; }
};

// The X11 form: nothing can be hidden from capture, and it never claims so.
class UnavailableWindowCapturePrivacy final : public WindowCapturePrivacyController {
public:
    static constexpr std::string_view unavailableText =
        "Hiding Nimbra windows from screen capture and screen sharing is not available on this system.";

    bool available() const override { return false; }
    bool enabled() const override { return false; }
    // Turning it on is refused: no window is touched and nothing claims
    // protection. Turning it off leaves it off.
    void setEnabled(bool) override {}
    void finish() override { finished_ = true; }
    bool finished() const override { return finished_; }
    std::optional<std::string> unavailableDescription() const override { return std::string(unavailableText); }

private:
    bool finished_ = false;
};

// ---- On-screen guidance panel -------------------------------------------------------

// The pointer overlay of the on-screen guidance.
class ScreenPointerOverlayController {
public:
    virtual ~ScreenPointerOverlayController() = default;

    // Asked when the user wants a walkthrough to go on; answers whether a
    // continuation question was submitted.
    virtual void setOnContinue(std::function<bool(const std::string& continuation)> onContinue) = 0;
    virtual bool autoAdvance() const = 0;
    virtual void setAutoAdvance(bool autoAdvance) = 0;
    // Switched off by the user (guidance preference off).
    virtual bool switchedOff() const = 0;
    virtual void setSwitchedOff(bool switchedOff) = 0;
    // Hidden together with the overlay panel.
    virtual bool hiddenWithOverlay() const = 0;
    virtual void pause() = 0;
    virtual void unpause() = 0;
    virtual void stopWatching() = 0;
    virtual void refreshCallout() = 0;
    // Removes every marker, stops the walkthrough and hides the panel.
    virtual void clear() = 0;
    virtual void receive(const ScreenPointerUpdate& update) = 0;
    // Hides with the overlay; false when there was nothing to keep for later.
    virtual bool hideWithOverlay() = 0;
    virtual void showWithOverlay() = 0;
    // Advances a walkthrough by hand; false when nothing advanced.
    virtual bool manualNext() = 0;
    // A running walkthrough waits for a fresh screenshot to go on.
    virtual bool walkthroughWaitingForNextScreen() const { return false; }
    // Prepares the pointer updates of one request on one display (its
    // number); `goal` is the user's task, `continuing` keeps the running
    // walkthrough.
    virtual void arm(RequestID /*requestID*/, std::uint32_t /*displayID*/, const std::string& /*goal*/,
                     bool /*continuing*/) {}
};

// Builds the pointer overlay of a signed-in workspace whose rollout profile
// asks for one; none where this build has no guidance panel.
using ScreenPointerOverlayFactory = std::function<std::shared_ptr<ScreenPointerOverlayController>(
    std::shared_ptr<WindowCapturePrivacyController> capturePrivacy, std::function<void(bool visible)> onVisibilityChanged)>;

// ---- Application activation -----------------------------------------------------

// The application became the active one (the shell feeds it from Qt's
// application state). Observers live as long as their tokens.
class ApplicationActivation {
public:
    [[nodiscard]] std::shared_ptr<void> observe(std::function<void()> becameActive);
    // Called by the shell on each activation.
    void notifyBecameActive();
    std::size_t observerCount() const;

private:
    struct Observer {
        std::function<void()> handler;
    };
    std::vector<std::weak_ptr<Observer>> observers_; // main thread only
};

// ---- Keyboard shortcut store -------------------------------------------------------

// The encoded shortcut configuration as last saved.
class KeyboardShortcutPreferences {
public:
    virtual ~KeyboardShortcutPreferences() = default;
    virtual const std::optional<std::string>& data() const = 0;
    // A save by the shortcut settings.
    virtual void write(std::optional<std::string> data) = 0;
};

// The in-memory store: `setData` replaces the bytes silently (a loaded
// document), `write` replaces them and tells `didWrite` (a user's save).
class MemoryKeyboardShortcutPreferences final : public KeyboardShortcutPreferences {
public:
    using DidWrite = std::function<void(const std::optional<std::string>& data)>;

    const std::optional<std::string>& data() const override { return data_; }
    void setData(std::optional<std::string> data) { data_ = std::move(data); }
    void write(std::optional<std::string> data) override {
        data_ = std::move(data);
        if (didWrite_) {
            DidWrite callback = didWrite_; // the callback may replace itself
            callback(data_);
        }
    }
    void setDidWrite(DidWrite didWrite) { didWrite_ = std::move(didWrite); }
    bool hasDidWrite() const { return static_cast<bool>(didWrite_); }

private:
    std::optional<std::string> data_;
    DidWrite didWrite_;
};

// ---- Export ----------------------------------------------------------------------

// Writes an export's text to a file; fails with the write's own error.
using ExportFileWriter =
    std::function<boost::asio::awaitable<void>(std::string text, std::filesystem::path destination)>;
// The default writer: the text as UTF-8, written atomically (a temporary
// file renamed over the destination) on a worker thread while the caller
// waits.
ExportFileWriter atomicExportFileWriter();
// Asks where to save an export (title, proposed file name, Markdown or not);
// none when the user cancelled.
using ExportDestinationChooser = std::function<boost::asio::awaitable<std::optional<std::filesystem::path>>(
    std::string title, std::string fileName, bool markdown)>;

} // namespace nimbra
