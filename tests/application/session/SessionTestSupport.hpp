/*
 * Wires a session coordinator to fake peers, drives its coroutines by hand and checks at the end
 * that nothing is left behind. A route picks admitted or plain fakes and a profile, and the
 * coordinator shares one gate, one manual clock and one manual executor with the harness. Work
 * moves on when a call such as launch, run, pump or emit drains the executor, so a test can look
 * at a call while it is suspended. Both emit and update need a capture generation to exist. The
 * destructor runs the teardown checks unless the test has already made them.
 */
#pragma once

// A session coordinator on a manual executor against the in-process peers,
// with the teardown checks every session test makes: no live lease or
// admission, the gate's unresolved writes are exactly the coordinator's
// unresolved capture writes, the mutation lock is free, no settlement waiter.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/session/SessionCoordinator.hpp"
#include "foundation/Clock.hpp"
#include "foundation/async/MainExecutor.hpp"
#include "foundation/async/AsyncTestSupport.hpp"
#include "support/session/FakeSessionPeers.hpp"

namespace nimbra::testing {

inline CaptureConfiguration microphoneConfiguration() {
    return CaptureConfiguration{{AudioSourceKind::microphone}, "en-US", 1.0};
}

inline CaptureConfiguration bothSourcesConfiguration() {
    return CaptureConfiguration{{AudioSourceKind::microphone, AudioSourceKind::systemAudio}, "en-US", 1.0};
}

// How the coordinator reaches its peers.
struct SessionRoute {
    bool admittedStore = false;
    bool admittedCapture = false;
    std::optional<ManagedNativeOptimizationProfile> profile;
    std::string name;
};

// The error of type E that `f` throws, or nothing.
template <class E, class F>
std::optional<E> failureOf(F&& f) {
    // An exception of another type gives the same empty result as no exception, so an empty result
    // does not prove that the call succeeded.
    try {
        f();
    } catch (const E& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
    return std::nullopt;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SessionRoute.
inline void PrintTo(const SessionRoute& route, std::ostream* os) { *os << route.name; }

inline std::vector<SessionRoute> allRoutes() {
    using P = ManagedNativeOptimizationProfile;
    return {
        {false, false, std::nullopt, "PlainInline"},
        {true, true, std::nullopt, "AdmittedInline"},
        {true, true, P::recordingReliabilityV1, "AdmittedInlineReliable"},
        {false, false, P::recordingReliabilityV1, "PlainInlineReliable"},
        {true, true, P::transcriptFlowV1, "AdmittedWriter"},
        {false, false, P::transcriptFlowV1, "PlainWriter"},
        {true, false, P::latencyFlowV6, "MixedBatchedWriter"},
    };
}

class SessionHarness {
public:
    explicit SessionHarness(const SessionRoute& route = {}) : route_(route) {
        // The gate comes first because the admitted fakes and the coordinator have to share it;
        // leases taken from another gate would be missing from the teardown checks.
        gate = std::make_shared<ApplicationWorkGate>();
        manualClock = std::make_shared<ManualClock>(Date{800000000.0}, HostInstant{std::chrono::seconds(100)});
        if (route.admittedStore) {
            // The fake is kept under two types: store is set on every route, while admittedStore
            // stays null when the route has a plain store.
            admittedStore = std::make_shared<FakeAdmittedMeetingStore>(gate);
            store = admittedStore;
        } else {
            store = std::make_shared<FakeMeetingStore>();
        }
        if (route.admittedCapture) {
            admittedCapture = std::make_shared<FakeAdmittedCaptureService>(gate);
            capture = admittedCapture;
        } else {
            capture = std::make_shared<FakeCaptureService>();
        }
        coordinator = SessionCoordinator::make(main.executor(), store, capture, SessionClock(manualClock), gate,
                                               route.profile);
    }

    ~SessionHarness() {
        if (!checked_) checkTeardown();
    }

    template <class T>
    std::shared_ptr<Spawned<T>> launch(boost::asio::awaitable<T> work) {
        auto result = spawnRecorded(main.executor(), std::move(work));
        // The work may still be suspended when the executor goes idle; the caller then holds its
        // record and can let it finish with a later pump.
        main.runUntilIdle();
        return result;
    }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        auto result = launch(std::move(work));
        // ADD_FAILURE does not leave the function; the fatal ASSERT macros cannot be used in a
        // function that returns a value.
        if (!result->done) ADD_FAILURE() << "the coordinator call is still suspended";
        return result->get();
    }

    void pump() { main.runUntilIdle(); }

    // Taking a snapshot drains the executor, so other queued work moves on too.
    CoordinatorSnapshot snapshot() { return run(coordinator->snapshot()); }

    void advance(std::chrono::microseconds d) { manualClock->advance(d); }

    // Emits on the latest generation and lets the coordinator apply it.
    void emit(CaptureEvent event) {
        auto generation = capture->latest();
        // A failed ASSERT returns from emit alone, and the test body carries on.
        ASSERT_TRUE(generation);
        generation->emit(std::move(event));
        pump();
    }

    TranscriptUpdate update(const std::string& text, bool isFinal, std::optional<SegmentID> id = std::nullopt,
                            AudioSourceKind source = AudioSourceKind::microphone) {
        auto generation = capture->latest();
        TranscriptUpdate u;
        u.id = id ? *id : SegmentID::make();
        u.identity = generation->identity();
        u.source = source;
        u.startOffsetMicroseconds = generation->identity().startOffsetMicroseconds;
        // The span is a fixed 1000 microseconds from the start of the generation: a start of
        // 5,000,000 gives an end of 5,001,000.
        u.endOffsetMicroseconds = u.startOffsetMicroseconds + 1000;
        u.text = text;
        u.isFinal = isFinal;
        return u;
    }

    void startMeeting(const CaptureConfiguration& configuration = microphoneConfiguration()) {
        run(coordinator->start(configuration, "Weekly sync"));
    }

    // The checks of every test's end: stop what runs, then nothing is left.
    void checkTeardown() {
        // Set before the checks, so that the destructor does not repeat them after a test has
        // called this itself.
        checked_ = true;
        // A meeting still running is stopped so that its leases return.
        auto current = snapshot();
        if (current.active && isActive(current.active->session.state)) {
            store->clearScripts();
            store->releaseHung();
            capture->releaseHung();
            // This uses launch because the stop may suspend on a peer call that hangs, which run
            // would report as a failure. The second release below frees such calls.
            auto stopped = launch(coordinator->stop());
            store->releaseHung();
            capture->releaseHung();
            pump();
            (void)stopped;
        }
        store->releaseHung();
        capture->releaseHung();
        pump();
        run(coordinator->shutdown());
        pump();
        const auto issues = run(coordinator->unresolvedCaptureWrites());
        const auto gateSnapshot = gate->snapshot();
        // Equal counts, together with each issue being found by its id below, make the two lists
        // the same set as long as the ids are distinct.
        EXPECT_EQ(gateSnapshot.unresolvedWrites.size(), issues.size()) << "unresolved writes differ from the issues";
        for (const auto& issue : issues) {
            const bool listed = std::any_of(gateSnapshot.unresolvedWrites.begin(), gateSnapshot.unresolvedWrites.end(),
                                            [&](const AcceptedWriteIssue& row) { return row.id == issue->id(); });
            EXPECT_TRUE(listed);
        }
        EXPECT_TRUE(run(coordinator->mutationLockFreeForTesting())) << "the mutation lock is held or awaited";
        EXPECT_EQ(gateSnapshot.settlementWaiterCount, 0);
        // Owner resolution empties the gate: nothing else may be live.
        for (const auto& issue : issues) {
            // An exception is ignored here because the fresh snapshot below shows whether a write
            // is still unresolved.
            try {
                issue->resolveByOwner(issue->sessionID(), issue->id());
            } catch (...) {
            }
        }
        const auto after = gate->snapshot();
        EXPECT_TRUE(after.activeLeaseIDs.empty()) << after.activeLeaseIDs.size() << " leases still live";
        EXPECT_TRUE(after.activePrimaryCommandIDs.empty()) << "an admission is still live";
        EXPECT_TRUE(after.unresolvedWrites.empty());
    }

    // Members are destroyed in reverse order, so the harness drops the coordinator first and the
    // executor last.
    ManualMainExecutor main;
    std::shared_ptr<ApplicationWorkGate> gate;
    std::shared_ptr<ManualClock> manualClock;
    std::shared_ptr<FakeMeetingStore> store;
    std::shared_ptr<FakeAdmittedMeetingStore> admittedStore;
    std::shared_ptr<FakeCaptureService> capture;
    std::shared_ptr<FakeAdmittedCaptureService> admittedCapture;
    std::shared_ptr<SessionCoordinator> coordinator;

private:
    SessionRoute route_;
    bool checked_ = false;
};

} // namespace nimbra::testing
