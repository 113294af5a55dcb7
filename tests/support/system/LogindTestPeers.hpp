#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct sd_bus sd_bus;

namespace nimbra::testing {

// A private message bus for one test (`dbus-daemon` on a socket in a
// temporary folder) and, on demand, a mock of the login manager on it
// (`python3 -m dbusmock --system --template logind`). Both are started and
// stopped by their PIDs. The test talks to the mock through a bus connection
// of its own: it lists the inhibitors, emits the manager's signals and
// changes the session.
//
//     auto peers = LogindTestPeers::start(/*withLoginManager=*/true);
//     options.busAddress = peers->address();
//     peers->emitPrepareForSleep(true);
//
// Thread-safety: one test thread owns the peers.
class LogindTestPeers {
public:
    // Why the peers cannot run on this machine, or none.
    static std::optional<std::string> unavailableReason();
    // Throws std::runtime_error when a peer does not come up.
    static std::unique_ptr<LogindTestPeers> start(bool withLoginManager);
    ~LogindTestPeers();
    LogindTestPeers(const LogindTestPeers&) = delete;
    LogindTestPeers& operator=(const LogindTestPeers&) = delete;

    std::string address() const;

    struct Inhibitor {
        std::string what, who, why, mode;
        bool operator==(const Inhibitor&) const = default;
    };
    std::vector<Inhibitor> listInhibitors();
    // Polls until the inhibitors are `expected` or a few seconds passed;
    // answers the last list read.
    std::vector<Inhibitor> waitForInhibitors(const std::vector<Inhibitor>& expected);

    void emitPrepareForSleep(bool starting);
    void emitPrepareForShutdown(bool starting);
    // The session that GetSession("auto") names: locks it (its Lock signal)
    // or sets its Active property (PropertiesChanged).
    void lockSession();
    void setSessionActive(bool active);

private:
    LogindTestPeers() = default;
    void startBus();
    void startLoginManager();
    void stopAll();

    std::filesystem::path directory_;
    pid_t bus_ = -1;
    pid_t loginManager_ = -1;
    sd_bus* connection_ = nullptr;
};

} // namespace nimbra::testing
