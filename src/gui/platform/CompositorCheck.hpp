#pragma once

// Whether a compositing manager runs on the screen, and when that changes.
// A compositing manager owns the selection `_NET_WM_CM_S<screen>`; windows
// may only be translucent while one does (without it, the transparent parts
// of a window come out as garbage or black). The check keeps a small X
// connection of its own, asks for the selection's owner once, and then
// learns every change of owner through XFixes selection notify events.
//
//     CompositorCheck compositor;
//     connect(&compositor, &CompositorCheck::presenceChanged, panel, [panel] { panel->update(); });
//     painter.fillRect(rect(), compositor.present() ? translucent : opaque);
//
// Off X11 (or without XFixes) it is `unavailable` and never reports a
// compositing manager.
//
// Thread-safety: GUI thread only; its X connection is read there through a
// socket notifier.

#include <memory>

#include <QtCore/QObject>
#include <QtCore/QString>

namespace nimbra::gui {

class CompositorCheck final : public QObject {
    Q_OBJECT

public:
    enum class State { unavailable, none, present };

    // Watches screen `screen` (the default screen when negative) of the X
    // display `displayName` (the environment's when empty). The default
    // `displayName` is only used when Qt itself runs on X11.
    explicit CompositorCheck(QObject* parent = nullptr);
    CompositorCheck(const QString& displayName, int screen, QObject* parent = nullptr);
    ~CompositorCheck() override;

    State state() const;
    bool present() const { return state() == State::present; }

#if defined(NIMBRA_TESTING_SEAMS)
    // Reads every event the connection has received now: for tests that
    // changed the owner and wait for the signal without an event loop turn.
    void drainForTesting();
#endif

Q_SIGNALS:
    // The owner came or went; `present` is the new answer.
    void presenceChanged(bool present);

private:
    struct Connection;
    void drain();
    void setPresent(bool present);

    std::unique_ptr<Connection> connection_;
    State state_ = State::unavailable;
};

} // namespace nimbra::gui
