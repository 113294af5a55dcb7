/*
 * Validates the four gate limits when a caller supplies its own, throwing invalidLimits so that no
 * object with an out-of-range limit comes into being.
 */
#include "application/workgate/ApplicationWorkGateValues.hpp"

#include "application/workgate/ApplicationWorkGateError.hpp"

namespace nimbra {

ApplicationWorkGateLimits::ApplicationWorkGateLimits(std::int64_t maximumWorkLeases, std::int64_t maximumEditors,
                                                     std::int64_t maximumUnresolvedWrites,
                                                     std::int64_t maximumSettlementWaiters)
    : maximumWorkLeases_(maximumWorkLeases), maximumEditors_(maximumEditors),
      maximumUnresolvedWrites_(maximumUnresolvedWrites), maximumSettlementWaiters_(maximumSettlementWaiters) {
    const auto within = [](std::int64_t value, std::int64_t top) { return value >= 1 && value <= top; };
    // Zero is refused as well as a value over the top: (16, 8, 8, 4) passes, while (16, 0, 8, 4)
    // fails at the editors.
    if (!within(maximumWorkLeases, 1024) || !within(maximumEditors, 256) || !within(maximumUnresolvedWrites, 256) ||
        !within(maximumSettlementWaiters, 128)) {
        throw ApplicationWorkGateError(ApplicationWorkGateError::Code::invalidLimits);
    }
}

} // namespace nimbra
