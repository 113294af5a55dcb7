#pragma once

// The two times the session coordinator reads: the wall-clock date stored in
// meetings, and monotonic microseconds for the meeting timeline. A thin view
// over the foundation Clock, so tests drive it with a ManualClock.
//
//     SessionClock clock(std::make_shared<ManualClock>());
//     std::uint64_t origin = clock.monotonicMicroseconds();
//
// Thread-safety: as the underlying Clock (every Clock is safe from any thread).

#include <cstdint>
#include <memory>

#include "foundation/Clock.hpp"
#include "foundation/Date.hpp"

namespace nimbra {

class SessionClock {
public:
    // The operating system's clocks.
    SessionClock();
    explicit SessionClock(std::shared_ptr<const Clock> clock);

    // The wall clock.
    Date now() const;
    // Host time (CLOCK_MONOTONIC) in whole microseconds, the remainder
    // dropped; a reading before the clock's origin counts as 0.
    std::uint64_t monotonicMicroseconds() const;
    // The clock underneath, for waits on the same time.
    const Clock& clock() const noexcept { return *clock_; }

private:
    std::shared_ptr<const Clock> clock_;
};

} // namespace nimbra
