// A recording grown by 20 checkpoints while the workspace fails in every way
// it can: each checkpoint meets one fault on its first send and is retried
// identically until acknowledged. After every attempt the store must agree
// with what the server holds.

#include <filesystem>

#include "persistence/meetings/CloudMeetingStoreFixture.hpp"

namespace nimbra::storetest {
namespace {

using namespace std::chrono_literals;

// Grows one meeting checkpoint by checkpoint and compares, after each attempt, the store's
// baseline and pending intent with the row the server holds. The test builds one write per
// checkpoint, sends it first through a helper that arranges the fault, then repeats it through the
// plain commit until it succeeds. The server's database file and port outlive a restart, so the
// same store can carry on against the same data. Both profiles run this sequence, each with a
// meeting of its own.
enum class Fault { none, closeBefore, closeAfter, error500, error503, throttled, stallThenCancel, serverRestart };

struct DatabaseFile {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("nimbra-store-" + UUID::random().lowercaseString() + ".sqlite");
    ~DatabaseFile() {
        std::error_code ignored;
        // The error_code overload reports a failed removal without throwing a filesystem error,
        // which would end the process if it left this destructor.
        std::filesystem::remove(path, ignored);
    }
};

class CloudMeetingFaultInvariantTest : public CloudMeetingStoreTest {
protected:
    // The first send of a checkpoint, under `fault`.
    Outcome<void> sendUnder(Fault fault, const Store& s, CloudMeetingCommit write) {
        // Faults are scripted for "put" only. The cases that break share the plain commit below;
        // the two that need the put held at the server run it in the background and return from
        // inside the switch.
        switch (fault) {
        case Fault::none: break;
        case Fault::closeBefore: server().scriptFaults({WorkspaceFault::closeBeforeApplying("put")}); break;
        case Fault::closeAfter: server().scriptFaults({WorkspaceFault::closeAfterApplying("put")}); break;
        case Fault::error500: server().scriptFaults({WorkspaceFault::errorReply("put", 500, "unavailable")}); break;
        case Fault::error503: server().scriptFaults({WorkspaceFault::errorReply("put", 503, "unavailable")}); break;
        case Fault::throttled: server().scriptFaults({WorkspaceFault::throttle("put")}); break;
        case Fault::stallThenCancel:
        case Fault::serverRestart: {
            // The put is held at the server: stalled before it is applied and
            // then cancelled, or applied and its reply lost to a restart.
            const bool restart = fault == Fault::serverRestart;
            server().scriptFaults({restart ? WorkspaceFault::delayed("put", 5s) : WorkspaceFault::stall("put")});
            const std::string key = MeetingDocuments::documentKey(write.collection, write.id);
            CancellationToken cancellation;
            // `write` is this function's own copy, so cancelling here leaves the caller's write,
            // which the retries send, without the cancelled token.
            write.cancellation = cancellation;
            const std::size_t before = exchangeCount();
            // This path calls the repository's commit directly, so it takes the key itself and
            // gives it back only once the outcome is in.
            onStore(s.store, [&] { s.store->acquire(key); });
            auto sending = start(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::commit, write));
            // Stopping or cancelling before the put has reached the server would test an unsent
            // write instead of an interrupted one.
            EXPECT_TRUE(server().waitForExchanges(before + 1));
            if (restart) {
                server().stop();
            } else {
                cancellation.cancel();
            }
            Outcome<void> outcome = outcomeOf<void>(sending);
            onStore(s.store, [&] { s.store->releaseKey(key); });
            // The same file keeps what was applied before the stop, and the same port lets the
            // existing store reach the new server.
            if (restart) startServer({.databaseFile = database_.path, .port = port_});
            return outcome;
        }
        }
        Outcome<void> outcome = commit(s.store, write);
        // A fault left unused must not hit the retry.
        server().clearFaults();
        return outcome;
    }

    DatabaseFile database_;
    std::uint16_t port_ = 0;
};

TEST_F(CloudMeetingFaultInvariantTest, TwentyCheckpointsUnderFaultsNeverReportUnsavedWork) {
    const Fault faults[] = {Fault::none,     Fault::closeBefore, Fault::closeAfter,      Fault::error500,
                            Fault::error503, Fault::throttled,   Fault::stallThenCancel, Fault::serverRestart};
    for (std::optional<Profile> profile : {std::optional<Profile>(), std::optional<Profile>(Profile::latencyFlowV1)}) {
        SCOPED_TRACE(profile ? "with a profile" : "without a profile");
        startServer({.databaseFile = database_.path});
        port_ = server().port();
        Store s = makeStore(profile);
        MeetingSnapshot meeting = meetingWith(2, SessionID(UUID::random()));
        const std::string id = MeetingDocuments::meetingDocumentID(meeting.session.id);
        const std::string key = MeetingDocuments::meetingKey(meeting.session.id);
        ASSERT_EQ(describe(commit(s.store, meetingCommit(meeting, s.scope, std::nullopt))), "success");
        // Counted afresh for each profile, so each must meet at least one open outcome.
        std::size_t openOutcomes = 0;

        for (int checkpoint = 1; checkpoint <= 20; ++checkpoint) {
            // The remainder picks the fault: checkpoint 1 gets closeBefore, 7 gets serverRestart,
            // 8 gets none, and 20 gets error503 (20 % 8 = 4). Every fault thus occurs at least
            // twice.
            const Fault fault = faults[checkpoint % std::size(faults)];
            SCOPED_TRACE("checkpoint " + std::to_string(checkpoint) + ", fault " +
                         std::to_string(static_cast<int>(fault)));
            meeting = grown(meeting, 1);
            // Built once, outside the attempt loop, so each retry carries the same data and
            // expected row. Reading again after a lost reply could pick up the revision that this
            // very write produced.
            const CloudMeetingCommit write = meetingCommit(meeting, s.scope, read(s, id, false));
            bool saved = false;
            // One faulted attempt and at most three without a new fault.
            for (int attempt = 0; attempt < 4 && !saved; ++attempt) {
                const std::string baselineBefore = inspect(s.store).baselines.at(key);
                Outcome<void> outcome = attempt == 0 ? sendUnder(fault, s, write) : commit(s.store, write);
                const auto state = inspect(s.store);
                const auto held = stored(id);
                ASSERT_TRUE(held);
                if (outcome.succeeded()) {
                    // An acknowledged write is exactly what the server holds.
                    EXPECT_EQ(held->data, write.data);
                    EXPECT_EQ(state.baselines.at(key), held->revision);
                    EXPECT_FALSE(state.pending.contains(key));
                    EXPECT_NO_THROW(onStore(s.store, [&] { s.store->assertSoftwareUpdateReady(); }));
                    saved = true;
                    continue;
                }
                // Nothing reported saved: the baseline has not moved.
                EXPECT_EQ(state.baselines.at(key), baselineBefore) << describe(outcome);
                // With an intent pending, the server may hold the old data or the new, so the data
                // is not compared; the store must instead refuse to be ready for an update.
                if (state.pending.contains(key)) {
                    ++openOutcomes;
                    EXPECT_THROW(onStore(s.store, [&] { s.store->assertSoftwareUpdateReady(); }),
                                 CloudWorkspaceError);
                } else {
                    EXPECT_NE(held->data, write.data) << "an intent is dropped only when nothing was written";
                    EXPECT_NO_THROW(onStore(s.store, [&] { s.store->assertSoftwareUpdateReady(); }));
                }
            }
            ASSERT_TRUE(saved) << "checkpoint " << checkpoint << " never acknowledged";
        }
        // The run met open outcomes and ends with none.
        EXPECT_GT(openOutcomes, 0u);
        EXPECT_NO_THROW(onStore(s.store, [&] { s.store->assertSoftwareUpdateReady(); }));
        const auto last = read(s, id, false);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->data, MeetingDocuments::encodeMeeting(meeting).data);
        // Two initial segments plus one from each of the 20 checkpoints make 22, so a lost or
        // doubled segment would show.
        EXPECT_EQ(CloudMeetingRepository::decodedMeeting(*last, meeting.session.id).segments.size(), 22u);
    }
}

} // namespace
} // namespace nimbra::storetest
