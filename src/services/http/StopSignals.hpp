#pragma once

// SIGINT and SIGTERM for the service programs: blocked when made, which
// must be before any thread starts, so that only `wait()` on the main
// thread ever sees them and the servers stop in order.
//
//     const StopSignals stop;           // first thing in main
//     Server server(...);               // starts its threads
//     stop.wait();
//     server.stop();

#include <csignal>
#include <pthread.h>

namespace nimbra::services {

class StopSignals {
public:
    StopSignals() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    }

    // Returns the signal that arrived.
    int wait() const {
        int received = 0;
        sigwait(&signals_, &received);
        return received;
    }

private:
    sigset_t signals_{};
};

} // namespace nimbra::services
