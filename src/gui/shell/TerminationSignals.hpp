#pragma once

#include <functional>

#include <QtCore/QObject>

class QSocketNotifier;

namespace nimbra::gui {

// SIGTERM, SIGINT and SIGHUP as events of the GUI thread. The signals are
// blocked in every thread (`blockTerminationSignals()`, called first thing in
// `main`, before any thread starts, so that every later thread inherits the
// mask) and read from a signalfd that a QSocketNotifier watches: there is no
// signal handler at all, so nothing ever runs in signal context.
//
//     int main(int argc, char** argv) {
//         TerminationSignalWatcher::blockTerminationSignals();
//         QApplication app(argc, argv);
//         TerminationSignalWatcher signals([&](int signo) { shell.requestQuit(TerminationOrigin::signal); });
//
// Programs this process starts must not inherit the blocked mask: spawn them
// with POSIX_SPAWN_SETSIGMASK and an empty mask.
//
// Thread-safety: construct, use and destroy on the GUI thread.
class TerminationSignalWatcher final : public QObject {
public:
    // Called once per signal received, on the GUI thread, with its number.
    using Receiver = std::function<void(int signo)>;

    // Blocks the three signals in the calling thread. Call before any thread
    // exists. Returns false when the mask cannot be changed.
    static bool blockTerminationSignals();

    explicit TerminationSignalWatcher(Receiver receiver, QObject* parent = nullptr);
    ~TerminationSignalWatcher() override;

    // False when no signalfd could be made (the signals then keep their
    // blocked state and are not seen).
    bool isWatching() const { return descriptor_ >= 0; }

private:
    void readPending();

    Receiver receiver_;
    int descriptor_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace nimbra::gui
