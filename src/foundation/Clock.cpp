#include "foundation/Clock.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace nimbra {
namespace {

std::chrono::nanoseconds readClock(clockid_t id) {
    timespec ts{};
    if (::clock_gettime(id, &ts) != 0) {
        // Only an unsupported clock id fails; every kernel Nimbra runs on has
        // all three, so this is a broken environment, not a runtime condition.
        throw std::system_error(errno, std::system_category(), "clock_gettime");
    }
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void requireNonNegative(std::chrono::nanoseconds d) {
    if (d < std::chrono::nanoseconds::zero()) {
        throw std::invalid_argument("ManualClock: steady time cannot move backwards");
    }
}

// The system clock's alarms: one thread waiting on a timerfd per steady
// clock, armed for the earliest alarm of that clock, and an eventfd that
// wakes it when an earlier alarm is set. A timerfd on CLOCK_BOOTTIME expires
// on resume when its time passed during a suspend.
//
// Thread-safety: schedule and cancel from any thread; handlers run on the
// alarm thread with no lock held.
class AlarmThread {
public:
    // Created on first use and never destroyed: alarms may still be pending
    // while the process exits, and their handlers must not run then.
    static AlarmThread& shared() {
        static AlarmThread* const instance = new AlarmThread();
        return *instance;
    }

    std::uint64_t schedule(TimeBase base, std::chrono::nanoseconds at, std::function<void()> handler) {
        bool earliest = false;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            id = nextID_++;
            auto& queue = queues_[index(base)];
            earliest = queue.empty() || at < queue.begin()->first.first;
            queue.emplace(Key{at, id}, std::move(handler));
            where_.emplace(id, std::make_pair(base, at));
        }
        if (earliest) wake();
        return id;
    }

    void cancel(std::uint64_t id) {
        std::function<void()> dropped; // destroyed after the lock
        std::lock_guard lock(mutex_);
        auto found = where_.find(id);
        if (found == where_.end()) return;
        auto& queue = queues_[index(found->second.first)];
        if (auto it = queue.find(Key{found->second.second, id}); it != queue.end()) {
            dropped = std::move(it->second);
            queue.erase(it);
        }
        where_.erase(found);
    }

    // Also drops the alarms already taken to ring but not yet rung, and
    // waits until a handler that is ringing has returned (unless it is the
    // caller): what it does must not come after the drop.
    void dropAll() {
        std::array<std::map<Key, std::function<void()>>, 2> dropped; // destroyed after the lock
        std::deque<std::function<void()>> droppedDue;                  // likewise
        std::unique_lock lock(mutex_);
        dropped.swap(queues_);
        droppedDue.swap(due_);
        where_.clear();
        if (std::this_thread::get_id() != threadID_) rung_.wait(lock, [this] { return !ringing_; });
    }

private:
    using Key = std::pair<std::chrono::nanoseconds, std::uint64_t>;
    static constexpr std::array<clockid_t, 2> clocks{CLOCK_MONOTONIC, CLOCK_BOOTTIME};
    static std::size_t index(TimeBase base) { return base == TimeBase::host ? 0 : 1; }

    AlarmThread() {
        for (std::size_t i = 0; i < clocks.size(); ++i) {
            timers_[i] = ::timerfd_create(clocks[i], TFD_CLOEXEC | TFD_NONBLOCK);
            if (timers_[i] < 0) throw std::system_error(errno, std::system_category(), "timerfd_create");
        }
        wakeFD_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFD_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
        std::thread thread([this] { run(); });
        threadID_ = thread.get_id();
        thread.detach();
    }

    void wake() {
        const std::uint64_t one = 1;
        // A full counter already means "wake up"; nothing else can fail here.
        [[maybe_unused]] const auto written = ::write(wakeFD_, &one, sizeof one);
    }

    static void drain(int fd) {
        std::uint64_t count = 0;
        while (::read(fd, &count, sizeof count) > 0) {
        }
    }

    void run() {
        for (;;) {
            bool due = false;
            {
                std::lock_guard lock(mutex_);
                for (std::size_t i = 0; i < clocks.size(); ++i) {
                    auto& queue = queues_[i];
                    const auto now = readClock(clocks[i]);
                    while (!queue.empty() && queue.begin()->first.first <= now) {
                        where_.erase(queue.begin()->first.second);
                        due_.push_back(std::move(queue.begin()->second));
                        queue.erase(queue.begin());
                    }
                    itimerspec setting{};
                    if (!queue.empty()) {
                        const auto at = queue.begin()->first.first;
                        setting.it_value.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(at).count());
                        setting.it_value.tv_nsec = static_cast<long>((at % std::chrono::seconds(1)).count());
                        // An all-zero value would disarm instead of firing.
                        if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) setting.it_value.tv_nsec = 1;
                    }
                    ::timerfd_settime(timers_[i], TFD_TIMER_ABSTIME, &setting, nullptr);
                }
                due = !due_.empty();
            }
            if (due) {
                ringDue();
                continue; // time moved while they ran
            }
            std::array<pollfd, 3> fds{{{timers_[0], POLLIN, 0}, {timers_[1], POLLIN, 0}, {wakeFD_, POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1)); // never spin on a broken poll
            }
            for (const auto& fd : fds) drain(fd.fd);
        }
    }

    // Rings the alarms taken, one at a time, each taken under the lock so a
    // drop meanwhile leaves the rest unrung.
    void ringDue() {
        for (;;) {
            std::function<void()> handler;
            {
                std::lock_guard lock(mutex_);
                if (due_.empty()) return;
                handler = std::move(due_.front());
                due_.pop_front();
                ringing_ = true;
            }
            handler();
            handler = nullptr; // what it holds goes before a waiting drop returns
            {
                std::lock_guard lock(mutex_);
                ringing_ = false;
            }
            rung_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable rung_;
    std::deque<std::function<void()>> due_;                                     // guarded by mutex_
    bool ringing_ = false;                                                      // guarded by mutex_
    std::thread::id threadID_;
    std::uint64_t nextID_ = 1;                                                  // guarded by mutex_
    std::array<std::map<Key, std::function<void()>>, 2> queues_;               // guarded by mutex_
    std::unordered_map<std::uint64_t, std::pair<TimeBase, std::chrono::nanoseconds>> where_; // guarded by mutex_
    std::array<int, 2> timers_{-1, -1};
    int wakeFD_ = -1;
};

} // namespace

// MARK: SystemClock

const SystemClock& SystemClock::shared() noexcept {
    static const SystemClock clock;
    return clock;
}

Date SystemClock::now() const {
    const auto unix = readClock(CLOCK_REALTIME);
    return Date::fromUnixSeconds(std::chrono::duration<double>(unix).count());
}

HostInstant SystemClock::hostTime() const { return HostInstant{readClock(CLOCK_MONOTONIC)}; }

ContinuousInstant SystemClock::continuousTime() const { return ContinuousInstant{readClock(CLOCK_BOOTTIME)}; }

std::uint64_t SystemClock::scheduleAlarm(TimeBase base, std::chrono::nanoseconds sinceOrigin,
                                         std::function<void()> handler) const {
    return AlarmThread::shared().schedule(base, sinceOrigin, std::move(handler));
}

void SystemClock::cancelAlarm(std::uint64_t id) const { AlarmThread::shared().cancel(id); }

void SystemClock::dropPendingAlarms() { AlarmThread::shared().dropAll(); }

// MARK: ManualClock

ManualClock::ManualClock(Date start, HostInstant host, ContinuousInstant continuous)
    : state_(State{start, host, continuous, 1, {}}) {}

std::uint64_t ManualClock::scheduleAlarm(TimeBase base, std::chrono::nanoseconds sinceOrigin,
                                         std::function<void()> handler) const {
    bool dueNow = false;
    const std::uint64_t id = state_.withLock([&](State& s) {
        const auto now = base == TimeBase::host ? s.host.sinceOrigin : s.continuous.sinceOrigin;
        dueNow = sinceOrigin <= now;
        const std::uint64_t assigned = s.nextAlarmID++;
        if (!dueNow) s.alarms.emplace(assigned, Alarm{base, sinceOrigin, std::move(handler)});
        return assigned;
    });
    if (dueNow) handler();
    return id;
}

void ManualClock::cancelAlarm(std::uint64_t id) const {
    std::function<void()> dropped; // destroyed after the lock
    state_.withLock([&](State& s) {
        if (auto it = s.alarms.find(id); it != s.alarms.end()) {
            dropped = std::move(it->second.handler);
            s.alarms.erase(it);
        }
    });
}

#if defined(NIMBRA_TESTING_SEAMS)
std::size_t ManualClock::pendingAlarmCountForTesting() const {
    return state_.withLock([](const State& s) { return s.alarms.size(); });
}
#endif

std::vector<std::function<void()>> ManualClock::takeDue(State& s, HostInstant hostBefore,
                                                        ContinuousInstant continuousBefore) {
    // (how far into the step, setting order, handler)
    std::vector<std::tuple<std::chrono::nanoseconds, std::uint64_t, std::function<void()>>> due;
    for (auto it = s.alarms.begin(); it != s.alarms.end();) {
        const bool host = it->second.base == TimeBase::host;
        const auto now = host ? s.host.sinceOrigin : s.continuous.sinceOrigin;
        if (it->second.at > now) {
            ++it;
            continue;
        }
        const auto before = host ? hostBefore.sinceOrigin : continuousBefore.sinceOrigin;
        due.emplace_back(it->second.at - before, it->first, std::move(it->second.handler));
        it = s.alarms.erase(it);
    }
    std::sort(due.begin(), due.end(),
              [](const auto& a, const auto& b) { return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b)); });
    std::vector<std::function<void()>> handlers;
    handlers.reserve(due.size());
    for (auto& entry : due) handlers.push_back(std::move(std::get<2>(entry)));
    return handlers;
}

void ManualClock::ring(std::vector<std::function<void()>> due) const {
    for (auto& handler : due) handler();
}

Date ManualClock::now() const {
    return state_.withLock([](const State& s) { return s.wall; });
}

HostInstant ManualClock::hostTime() const {
    return state_.withLock([](const State& s) { return s.host; });
}

ContinuousInstant ManualClock::continuousTime() const {
    return state_.withLock([](const State& s) { return s.continuous; });
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    requireNonNegative(d);
    ring(state_.withLock([d](State& s) {
        const auto hostBefore = s.host;
        const auto continuousBefore = s.continuous;
        s.wall = s.wall.addingSeconds(std::chrono::duration<double>(d).count());
        s.host += d;
        s.continuous += d;
        return takeDue(s, hostBefore, continuousBefore);
    }));
}

void ManualClock::suspend(std::chrono::nanoseconds d) {
    requireNonNegative(d);
    ring(state_.withLock([d](State& s) {
        const auto hostBefore = s.host;
        const auto continuousBefore = s.continuous;
        s.wall = s.wall.addingSeconds(std::chrono::duration<double>(d).count());
        s.continuous += d;
        return takeDue(s, hostBefore, continuousBefore);
    }));
}

void ManualClock::setNow(Date date) {
    state_.withLock([date](State& s) { s.wall = date; });
}

void ManualClock::setHostTime(HostInstant t) {
    ring(state_.withLock([t](State& s) {
        requireNonNegative(t - s.host);
        const auto hostBefore = s.host;
        s.host = t;
        return takeDue(s, hostBefore, s.continuous);
    }));
}

void ManualClock::setContinuousTime(ContinuousInstant t) {
    ring(state_.withLock([t](State& s) {
        requireNonNegative(t - s.continuous);
        const auto continuousBefore = s.continuous;
        s.continuous = t;
        return takeDue(s, s.host, continuousBefore);
    }));
}

} // namespace nimbra
