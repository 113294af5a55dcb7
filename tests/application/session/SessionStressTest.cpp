// Seeded random commands, events, stream ends and failures, store faults and
// clock steps against the coordinator; the invariants hold at every step and
// at rest. A failing seed is printed: rerun with NIMBRA_SESSION_SEED=<seed>,
// or run a range of seeds with NIMBRA_SESSION_SEED=<first>-<last>.

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "application/session/SessionTestSupport.hpp"

namespace nimbra::testing::sessionstresstest {
namespace {

// Plays a long random sequence against the coordinator on fakes, then checks that what was
// captured or shown can be found in the store. While stepping, a run notes accepted finals,
// published segments, broken streams and launched calls. Settling then lifts the faults and
// releases what hangs, and only after that can the invariants be checked, because they read the
// results of those calls. The choice of actions comes from one seeded generator, with a fresh run
// for each seed. A separate test works on a thread pool with a real producer thread, where the
// interleaving does not depend on a seed.
struct StressRun {
    // The seed also chooses the route by its remainder, so consecutive seeds go round the routes.
    // If there were three, seed 7 would take the one at index 1.
    explicit StressRun(std::uint64_t seed) : random(seed), h(allRoutes()[seed % allRoutes().size()]) {}

    std::mt19937_64 random;
    SessionHarness h;
    // Starts, pauses and resumes. Any of them may fail in a random sequence, so they are only
    // required to have returned by the end.
    std::vector<std::shared_ptr<Spawned<void>>> commands;
    // Stops that were prepared but not run yet; each is either executed by a later step or dealt
    // with in settle.
    std::vector<std::shared_ptr<PreparedCaptureCommand>> preparedStops;
    // Kept with their results, because an execution that came through still has to be finished in
    // checkInvariants.
    std::vector<std::shared_ptr<Spawned<std::shared_ptr<CaptureExecution>>>> executions;
    // Segments ever shown, by meeting.
    std::map<std::string, std::set<std::string>> published;
    // Meetings whose stream failed or whose end was cut short.
    std::set<std::string> streamFailed;
    // Every final the capture handed to a meeting's stream, by meeting.
    std::map<std::string, std::pair<SessionID, std::vector<SegmentID>>> finals;
    // Each stop with the meeting that was running when it was asked for.
    std::vector<std::pair<std::shared_ptr<Spawned<void>>, std::optional<SessionID>>> stops;

    // Returns 0 to n - 1, so n must be above zero. Each draw advances the shared generator:
    // adding, removing or moving a call changes what later steps do, and a known seed then no
    // longer replays the same sequence.
    int pick(int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); }

    // Runs after each step because a segment that was shown once must be stored, even if later
    // snapshots no longer contain it. A meeting without segments gets an entry too, which
    // checkInvariants allows for.
    void observe() {
        auto snapshot = h.snapshot();
        if (!snapshot.active) return;
        auto& seen = published[snapshot.active->session.id.description()];
        for (const auto& segment : snapshot.active->segments) seen.insert(segment.id.description());
    }

    // Performs one of sixteen actions, pumps and observes. Three of the numbers lead to a
    // transcript update, so it comes up in 3 of 16 draws on average.
    void step() {
        // Null as long as there is no capture generation, so each case that uses it tests it
        // first.
        auto generation = h.capture->latest();
        switch (pick(16)) {
        case 0:
            if (std::getenv("NIMBRA_SESSION_DEBUG")) std::cerr << "step start\n";
            commands.push_back(h.launch(h.coordinator->start(microphoneConfiguration(), "Stress"))); break;
        case 1: commands.push_back(h.launch(h.coordinator->pause())); break;
        case 2: commands.push_back(h.launch(h.coordinator->resume())); break;
        case 3: {
            // The running meeting is read before the stop is launched, as afterwards it may no
            // longer be active. With no active meeting the stop is recorded without an id, and
            // nothing is then demanded of the store.
            auto now = h.snapshot();
            std::optional<SessionID> running;
            if (now.active && isActive(now.active->session.state)) running = now.active->session.id;
            stops.emplace_back(h.launch(h.coordinator->stop()), running);
            break;
        }
        case 4: {
            // A stop prepared early and run later.
            if (auto control = h.snapshot().captureControl) {
                // Preparing a stop may be refused by an exception, which is an ordinary outcome
                // here and leaves nothing to keep.
                try {
                    preparedStops.push_back(control->prepareStop());
                } catch (...) {
                }
            } else if (!preparedStops.empty()) {
                // The newest prepared stop is run only while no capture control is shown, so it
                // may arrive after the capture it was prepared for.
                executions.push_back(h.launch(h.coordinator->executeCapture(preparedStops.back())));
                preparedStops.pop_back();
            }
            break;
        }
        // The result is dropped and the call is not tracked; it is here only to mix with the other
        // commands.
        case 5: (void)h.launch(h.coordinator->readiness(microphoneConfiguration())); break;
        case 6: {
            auto prepared = h.launch(h.coordinator->prepareConfiguration(microphoneConfiguration()));
            (void)prepared;
            break;
        }
        case 7:
        case 8:
        case 9:
            if (generation && !generation->ended()) {
                const TranscriptUpdate update = h.update("words", pick(2) == 0);
                // Only finals that the stream accepted are recorded, since the coordinator cannot
                // be held to one that was refused.
                if (generation->emit(CaptureEvent::transcript(update)) && update.isFinal) {
                    const SessionID session = generation->identity().sessionID;
                    // try_emplace leaves an existing entry alone and returns it, so later finals
                    // of the same meeting are added to the list the first one created.
                    auto& entry = finals.try_emplace(session.description(), session, std::vector<SegmentID>{}).first->second;
                    entry.second.push_back(update.id);
                }
            }
            break;
        case 10:
            if (generation && !generation->ended()) {
                CoverageGap gap{UUID::random(), generation->identity().sessionID, AudioSourceKind::microphone,
                                generation->identity().startOffsetMicroseconds, std::nullopt,
                                CoverageGapReason::recognitionFailure};
                generation->emit(CaptureEvent::gap(gap));
            }
            break;
        case 11:
            if (generation && !generation->ended()) {
                if (pick(2) == 0) {
                    // Only a failure is noted. A stream that simply ends does not rule out a
                    // completed meeting.
                    streamFailed.insert(generation->identity().sessionID.description());
                    generation->fail(std::make_exception_ptr(CaptureFailure("The device went away.")));
                } else {
                    generation->end();
                }
            }
            break;
        case 12: {
            // The fault is queued for a coming store call and does nothing at this step. The bound
            // in pick(5) must match the number of entries here.
            const FakeCall faults[] = {
                FakeCall::fail(RepositoryError(RepositoryError::Code::invalidCheckpoint)), FakeCall::hang(),
                FakeCall::unacknowledged(), FakeCall::neverClaim(),
                FakeCall::applyThenLoseReply(RepositoryError(RepositoryError::Code::unsupportedSchema))};
            h.store->script(pick(3) == 0 ? FakeStoreCall::create : FakeStoreCall::save, faults[pick(5)]);
            break;
        }
        case 13: {
            // Decides how later stops of the capture finish; settle sets it back to normal.
            const FakeStopEnd ends[] = {FakeStopEnd::normal, FakeStopEnd::finalizationTimeout,
                                        FakeStopEnd::finalizationFailure};
            h.capture->setStopEnd(ends[pick(3)]);
            break;
        }
        // Moves the clock forward by 1 to 3,000,000 microseconds, so up to three seconds and never
        // by zero.
        case 14: h.advance(std::chrono::microseconds(1 + pick(3000000))); break;
        case 15:
            // Among the random steps only this one lets hung calls go on, so several commands can
            // pile up behind one hang before it is drawn.
            h.store->releaseHung();
            h.capture->releaseHung();
            break;
        }
        h.pump();
        observe();
    }

    void settle() {
        // Unused scripts have to go before the release, or the work that resumes could run into a
        // new hang or fault.
        h.store->clearScripts();
        h.capture->setStopEnd(FakeStopEnd::normal);
        // A released call can lead to further work that waits in turn, hence several rounds.
        for (int i = 0; i < 4; ++i) {
            h.store->releaseHung();
            h.capture->releaseHung();
            h.pump();
        }
        // A stop the capture already observed can no longer be withdrawn: its
        // preparer runs it, as the application does.
        for (auto& command : preparedStops) {
            // This call asks and acts at once: a command that was not claimed yet is withdrawn by
            // it and needs nothing more.
            if (command->revokeUnclaimed() != PrimaryAdmissionRevocation::alreadyClaimed) continue;
            auto execution = h.launch(h.coordinator->executeCapture(command));
            h.store->releaseHung();
            h.capture->releaseHung();
            h.pump();
            executions.push_back(execution);
        }
        preparedStops.clear();
        // The releases above may have brought out new segments, so the snapshot is read once more.
        observe();
    }

    // Needs settle to have run. The order of the blocks matters too, since streamFailed is
    // completed here before the last block reads it. A failed ASSERT leaves only this method, and
    // the test notices it through HasFailure.
    void checkInvariants() {
        if (std::getenv("NIMBRA_SESSION_DEBUG")) {
            auto snapshot = h.snapshot();
            std::cerr << "active=" << snapshot.active.has_value() << " state="
                      << (snapshot.active ? std::string(rawValue(snapshot.active->session.state)) : "-")
                      << " control=" << (snapshot.captureControl != nullptr)
                      << " op=" << rawValue(snapshot.operation) << "\n";
            for (const auto& line : h.capture->log()) std::cerr << "  capture " << line << "\n";
        }
        // At rest every command has returned.
        for (const auto& command : commands) EXPECT_TRUE(command->done) << "a command is still parked";
        for (const auto& execution : executions) {
            ASSERT_TRUE(execution->done) << "an execution is still parked";
            try {
                // The result can be an empty pointer, so it is tested before finish is called.
                if (auto e = execution->get()) e->finish();
            } catch (...) {
                // Refused before its claim: nothing to finish.
            }
        }
        // A successful stop of a running meeting leaves it completed.
        for (const auto& [stop, running] : stops) {
            ASSERT_TRUE(stop->done) << "a stop is still parked";
            bool succeeded = true;
            try {
                stop->get();
            } catch (...) {
                succeeded = false;
            }
            // A stop that threw promises nothing, and neither does one asked for when no meeting
            // was active.
            if (succeeded && running) {
                auto stored = h.store->stored(*running);
                ASSERT_TRUE(stored);
                EXPECT_EQ(stored->session.state, SessionState::completed) << "a successful stop did not complete";
            }
        }
        // A stop's finalization that failed the stream counts as a stream failure.
        for (const auto& generation : h.capture->generations()) {
            // Such a failure arises inside the capture during a stop, where step cannot note it.
            // It has to be added before the check on completed meetings below.
            if (generation->failed()) streamFailed.insert(generation->identity().sessionID.description());
        }
        // Every final the capture produced is stored, or covered by an
        // open-ended gap of the meeting's abnormal end (or the stored meeting
        // is still active, for the next launch to mark interrupted).
        for (const auto& [key, entry] : finals) {
            const auto stored = h.store->stored(entry.first);
            ASSERT_TRUE(stored) << "meeting " << key << " captured finals but was never stored";
            // Coverage is decided once for the meeting and applies to all its finals. An open gap
            // left by a pause does not count, as it marks a wanted break and not lost words.
            const bool covered =
                isActive(stored->session.state) ||
                std::any_of(stored->gaps.begin(), stored->gaps.end(), [](const CoverageGap& gap) {
                    return !gap.endOffsetMicroseconds && gap.reason != CoverageGapReason::paused;
                });
            for (const SegmentID& id : entry.second) {
                const bool kept = std::any_of(stored->segments.begin(), stored->segments.end(),
                                              [&](const TranscriptSegment& segment) { return segment.id == id; });
                EXPECT_TRUE(kept || covered) << "final " << id.description() << " of meeting " << key
                                             << " is neither stored nor covered by a gap (stored "
                                             << rawValue(stored->session.state) << ")";
            }
        }
        for (const auto& [session, segments] : published) {
            // The published segments are keyed by the id's text, but the store is asked with a
            // SessionID. The accepted checkpoints supply the id that belongs to the text; if none
            // matches, stored stays empty.
            std::optional<MeetingSnapshot> stored;
            for (const auto& checkpoint : h.store->acceptedCheckpoints()) {
                if (checkpoint.session.id.description() == session) {
                    stored = h.store->stored(checkpoint.session.id);
                    break;
                }
            }
            if (!stored && segments.empty()) continue; // shown, never saved, nothing said
            ASSERT_TRUE(stored) << "meeting " << session << " was shown with segments but never stored";
            // Every segment ever published is stored.
            std::set<std::string> storedIDs;
            for (const auto& segment : stored->segments) storedIDs.insert(segment.id.description());
            // Checked in one direction only: the store may hold segments that no snapshot happened
            // to show.
            for (const auto& segment : segments) {
                EXPECT_TRUE(storedIDs.contains(segment)) << "segment " << segment << " was shown but not stored";
            }
            // A meeting stored completed saw no stream failure.
            if (stored->session.state == SessionState::completed) {
                EXPECT_FALSE(streamFailed.contains(session)) << "meeting " << session << " completed after its stream failed";
            }
        }
    }
};

// The fixed seeds: forty in a row, and seeds that once found a fault.
std::vector<std::uint64_t> fixedSeeds() {
    std::vector<std::uint64_t> seeds;
    // The offset runs from 0 to 39, so the last seed of this row is 20261252.
    for (std::uint64_t i = 0; i < 40; ++i) seeds.push_back(20261213 + i);
    // A stop during the start's "recording" save dropped what capture produced.
    for (std::uint64_t seed : {5000180, 9000386, 9000428, 9000472}) seeds.push_back(seed);
    return seeds;
}

// NIMBRA_SESSION_SEED: one seed ("5000180") or an inclusive range ("9000000-9001000").
std::vector<std::uint64_t> seeds() {
    const char* text = std::getenv("NIMBRA_SESSION_SEED");
    // Only an unset variable gives the fixed list. One that is set but empty goes on to the parser
    // and is refused there, because no digit is read.
    if (!text) return fixedSeeds();
    char* end = nullptr;
    const std::uint64_t first = std::strtoull(text, &end, 10);
    std::uint64_t last = first;
    // The first call leaves end at the first character after the number. For 5-9 that is the dash,
    // so first is 5, and this call reads 9 and leaves end at the terminator.
    if (end && *end == '-') last = std::strtoull(end + 1, &end, 10);
    // Refuses text without a leading number, trailing characters as in 5x, and a backward range
    // such as 9-5. In 5- the missing second number reads as 0, which makes the range backward too.
    if (end == text || !end || *end != '\0' || last < first) {
        ADD_FAILURE() << "NIMBRA_SESSION_SEED must be a seed or a range first-last, not \"" << text << "\"";
        // The failure is already recorded, so an empty list lets the test end without running any
        // seed.
        return {};
    }
    std::vector<std::uint64_t> all;
    // The end is tested inside the loop because a condition of seed <= last would hold for every
    // value if last were the largest one, and the counter would wrap round.
    for (std::uint64_t seed = first;; ++seed) {
        all.push_back(seed);
        if (seed == last) break;
    }
    return all;
}

TEST(SessionStress, RandomCommandsEventsAndFaultsKeepTheInvariants) {
    for (const std::uint64_t seed : seeds()) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with NIMBRA_SESSION_SEED=" + std::to_string(seed) + ")");
        StressRun run(seed);
        for (int s = 0; s < 120; ++s) run.step();
        run.settle();
        run.checkInvariants();
        // Stops at the first failing seed, so the output belongs to one run only.
        if (::testing::Test::HasFailure()) {
            std::cerr << "session stress failed with seed " << seed << "\n";
            break;
        }
    }
}

// The same coordinator on four threads, with events emitted from the test's
// thread while commands run; for ThreadSanitizer builds as much as for the
// invariants.
TEST(SessionStress, ConcurrentEventsAndCommands) {
    // Declared first and therefore destroyed last, after this scope's handles on the coordinator
    // and the fakes that use it.
    ThreadPoolContext pool(4);
    // Shared by the store, the capture and the coordinator, so the lease check at the end covers
    // all three.
    auto gate = std::make_shared<ApplicationWorkGate>();
    auto store = std::make_shared<FakeAdmittedMeetingStore>(gate);
    auto capture = std::make_shared<FakeAdmittedCaptureService>(gate);
    auto clock = std::make_shared<ManualClock>(Date{1}, HostInstant{std::chrono::seconds(1)});
    auto coordinator = SessionCoordinator::make(pool.executor(), store, capture, SessionClock(clock), gate,
                                                ManagedNativeOptimizationProfile::transcriptFlowV1);
    // Real threads: wait for each call, with a generous bound.
    const auto wait = [](const auto& spawned) {
        // On a timeout the lambda returns false, and the ASSERT around it ends the test instead of
        // waiting forever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!spawned->done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return spawned->done.load();
    };
    // Each round reuses the same coordinator, so from the second one on a start also has to work
    // after an earlier stop.
    for (int round = 0; round < 5; ++round) {
        auto start = spawnRecorded(pool.executor(), coordinator->start(microphoneConfiguration(), "Threads"));
        ASSERT_TRUE(wait(start));
        // Rethrows if the start failed; no fault is scripted in this test, so that would fail it.
        start->get();
        auto generation = capture->latest();
        // Fifty updates with fresh segment ids, of which the 25 with an even i are final. The
        // lambda holds generation by reference, so the thread has to be joined before the round
        // ends.
        std::thread producer([&] {
            for (int i = 0; i < 50; ++i) {
                TranscriptUpdate u{SegmentID::make(), generation->identity(), AudioSourceKind::microphone,
                                   generation->identity().startOffsetMicroseconds,
                                   generation->identity().startOffsetMicroseconds + i, "w", i % 2 == 0};
                generation->emit(CaptureEvent::transcript(u));
            }
        });
        // Launched while the producer may still be emitting, so that reading the state overlaps
        // with incoming events.
        auto snapshots = spawnRecorded(pool.executor(), coordinator->snapshot());
        // Joined before the next ASSERT, which could return from the test: destroying a
        // std::thread that is still joinable terminates the program.
        producer.join();
        ASSERT_TRUE(wait(snapshots));
        auto stop = spawnRecorded(pool.executor(), coordinator->stop());
        ASSERT_TRUE(wait(stop));
        // The stop may throw here. What it left behind is judged by the snapshot and the store
        // below.
        try {
            stop->get();
        } catch (...) {
        }
        auto after = spawnRecorded(pool.executor(), coordinator->snapshot());
        ASSERT_TRUE(wait(after));
        auto snapshot = after->get();
        ASSERT_TRUE(snapshot.active);
        EXPECT_FALSE(isActive(snapshot.active->session.state));
        auto stored = store->stored(snapshot.active->session.id);
        ASSERT_TRUE(stored);
        // Compares the counts, not the segments themselves: once the meeting has ended, the
        // snapshot and the store must hold equally many.
        EXPECT_EQ(stored->segments.size(), snapshot.active->segments.size());
    }
    auto shutdown = spawnRecorded(pool.executor(), coordinator->shutdown());
    ASSERT_TRUE(wait(shutdown));
    // After the shutdown has returned, no work may still hold a lease on the gate.
    EXPECT_TRUE(gate->snapshot().activeLeaseIDs.empty());
}

} // namespace
} // namespace nimbra::testing::sessionstresstest
