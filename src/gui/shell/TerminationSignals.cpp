/*
 * Delivers termination signals as ordinary event-loop callbacks: the notifier sees the signalfd
 * become readable, and `readPending` passes each signal number to the receiver. The mask and the
 * descriptor share one signal set, because a signal that is read but not blocked would still take
 * its default action.
 */
#include "gui/shell/TerminationSignals.hpp"

#include <cerrno>
#include <csignal>
#include <utility>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QtCore/QSocketNotifier>

namespace nimbra::gui {

namespace {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

bool TerminationSignalWatcher::blockTerminationSignals() {
    const sigset_t set = terminationSignals();
    return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

TerminationSignalWatcher::TerminationSignalWatcher(Receiver receiver, QObject* parent)
    : QObject(parent), receiver_(std::move(receiver)) {
    const sigset_t set = terminationSignals();
    // Non-blocking mode lets the loop in `readPending` end once nothing is pending, instead of
    // freezing the GUI thread. Close-on-exec keeps the descriptor out of executed programs.
    descriptor_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (descriptor_ < 0) return;
    notifier_ = new QSocketNotifier(static_cast<qintptr>(descriptor_), QSocketNotifier::Read, this);
    QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] { readPending(); });
}

TerminationSignalWatcher::~TerminationSignalWatcher() {
    // The notifier must stop watching the descriptor before it is closed; as a child object it
    // would otherwise be deleted afterwards.
    delete notifier_;
    if (descriptor_ >= 0) ::close(descriptor_);
}

void TerminationSignalWatcher::readPending() {
    // Standard signals coalesce while pending: two quick SIGTERMs may read as
    // one, which the quit road treats the same.
    for (;;) {
        signalfd_siginfo info{};
        const ssize_t got = ::read(descriptor_, &info, sizeof info);
        if (got < 0 && errno == EINTR) continue;
        // An empty queue gives -1 with EAGAIN, which ends the loop here, as does any other error
        // or a short read.
        if (got != static_cast<ssize_t>(sizeof info)) return;
        if (receiver_) receiver_(static_cast<int>(info.ssi_signo));
    }
}

} // namespace nimbra::gui
