#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "foundation/Clock.hpp"

namespace nimbra::services {

// Says in the log that a service acting for one user is refusing another
// user's connections, without a line per connection (a flood brings hundreds
// of thousands): the first refusal is written at once, and the ones after it
// are counted, per uid, and written together with the first refusal once an
// interval has passed since the last line, or when the log ends.
//
//     another_user_refused service=api seconds=60 refused=1204 by_uid=65534:1200,unknown:4
//
// `seconds` is the time since the previous line (0 on the first), "unknown"
// counts connections whose owner could not be told. Lines go to
// subsystem "com.tolvane.Nimbra", category "LocalServices".
//
// Thread-safety: one thread calls `refused` (a server's accept loop); the
// destructor runs after it.
class RefusedPeersLog {
public:
    static constexpr std::chrono::seconds defaultInterval{60};

    // `clock` (not owned, must outlive this) measures the interval; nullptr:
    // the system clock.
    explicit RefusedPeersLog(std::string service, const Clock* clock = nullptr,
                             std::chrono::seconds interval = defaultInterval);
    ~RefusedPeersLog();

    RefusedPeersLog(const RefusedPeersLog&) = delete;
    RefusedPeersLog& operator=(const RefusedPeersLog&) = delete;

    // One connection of `peer` (none: its owner could not be told) refused.
    void refused(std::optional<std::uint32_t> peer);

private:
    void write(HostInstant now);

    const std::string service_;
    const Clock& clock_;
    const std::chrono::seconds interval_;
    std::optional<HostInstant> lastLine_;
    std::map<std::optional<std::uint32_t>, std::uint64_t> counts_; // since the last line
};

} // namespace nimbra::services
