#pragma once

// The frame tick that paces streaming reply views. One shared timer serves
// every view of the application and runs only while a view waits for its
// next evaluation; each tick calls every waiting view once. Tests make a
// timer of their own in manual mode and call `tick` by hand.
//
//     ReplyFrameTimer frames(ReplyFrameTimer::Mode::manual);
//     AssistantResponseView view(clock, frames);
//     view.setText(more);
//     frames.tick();
//
// Thread-safety: GUI thread only.

#include <vector>

#include <QtCore/QObject>
#include <QtCore/QTimer>

namespace nimbra::gui {

// What the frame timer calls back: a view waiting for its next evaluation.
class ReplyFrameWaiter {
public:
    // Called once per tick the waiter asked for.
    virtual void frameTick() = 0;

protected:
    ~ReplyFrameWaiter() = default;
};

class ReplyFrameTimer : public QObject {
    Q_OBJECT

public:
    enum class Mode { automatic, manual };

    // A frame every 1/60 s, rounded to whole milliseconds.
    static constexpr int intervalMilliseconds = 16;

    explicit ReplyFrameTimer(Mode mode, QObject* parent = nullptr);

    // The application's timer (made on first use, owned by the application).
    static ReplyFrameTimer& shared();

    // `waiter` is called on the next tick (once: it asks again if it still
    // waits then). Asking twice before a tick is asking once.
    void request(ReplyFrameWaiter* waiter);
    // Forgets `waiter` (a view going away).
    void withdraw(ReplyFrameWaiter* waiter);

    // Runs one frame: calls every waiter that asked before it.
    void tick();

    // Whether the automatic timer runs (only while someone waits).
    bool isRunning() const noexcept { return timer_.isActive(); }
    std::size_t waitingCount() const noexcept { return waiters_.size(); }

private:
    Mode mode_;
    QTimer timer_;
    std::vector<ReplyFrameWaiter*> waiters_;
    // The waiters of the tick in progress; one that withdraws becomes null.
    std::vector<ReplyFrameWaiter*> ticking_;
};

} // namespace nimbra::gui
