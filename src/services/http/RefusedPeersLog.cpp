/*
 * Keeps a per-uid tally of refusals and turns it into summary lines, so the amount of logging
 * follows elapsed time and not the number of connections. A refusal is counted first and the
 * interval checked second; writing a line empties the tally and restarts the interval.
 */
#include "services/http/RefusedPeersLog.hpp"

#include "foundation/log/Log.hpp"

namespace nimbra::services {
namespace {

constexpr log::Logger refusalLog("com.tolvane.Nimbra", "LocalServices");

} // namespace

RefusedPeersLog::RefusedPeersLog(std::string service, const Clock* clock, std::chrono::seconds interval)
    : service_(std::move(service)), clock_(clock ? *clock : SystemClock::shared()), interval_(interval) {}

RefusedPeersLog::~RefusedPeersLog() {
    if (!counts_.empty()) write(clock_.hostTime());
}

void RefusedPeersLog::refused(std::optional<std::uint32_t> peer) {
    ++counts_[peer];
    const HostInstant now = clock_.hostTime();
    // No timer runs: with 60 s, refusals at 0, 10 and 59 s give one line, and the other two wait
    // for the next refusal or the destructor.
    if (!lastLine_ || now - *lastLine_ >= interval_) write(now);
}

void RefusedPeersLog::write(HostInstant now) {
    std::uint64_t total = 0;
    std::string byUid;
    for (const auto& [peer, count] : counts_) {
        if (!byUid.empty()) byUid += ',';
        byUid += (peer ? std::to_string(*peer) : std::string("unknown")) + ":" + std::to_string(count);
        total += count;
    }
    const auto seconds =
        lastLine_ ? std::chrono::duration_cast<std::chrono::seconds>(now - *lastLine_).count() : std::int64_t{0};
    refusalLog.notice("another_user_refused",
                      {{"service", service_}, {"seconds", static_cast<std::int64_t>(seconds)}, {"refused", total},
                       {"by_uid", byUid}});
    counts_.clear();
    lastLine_ = now;
}

} // namespace nimbra::services
