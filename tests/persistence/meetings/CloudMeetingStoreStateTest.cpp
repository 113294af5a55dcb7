/*
 * Runs the cloud meeting store against a test workspace server and checks the state it keeps
 * between calls: revision baselines, leases, cached history, reader slots and open write outcomes.
 * Work reaches the store on its own strand, through callOnActor for coroutines or onStore for
 * plain calls. Results are then compared from up to three sides: what inspect shows in the store,
 * what stored finds on the server, and which exchanges the server logged. Writes through s.client
 * go round the store and play another device. Faults are scripted just before the request they are
 * meant to hit.
 */
#include <filesystem>

#include "persistence/meetings/CloudMeetingStoreFixture.hpp"
#include "support/workspace/WorkspaceStore.hpp"

namespace nimbra::storetest {
namespace {

using namespace std::chrono_literals;

// The summary stays empty, so a document made here weighs exactly its data in the cache's byte
// count, 2 bytes by default. The id and the fresh revision add nothing to that count.
CloudWorkspaceDocument smallDocument(std::string id, std::size_t bytes = 2) {
    CloudWorkspaceDocument document;
    document.id = std::move(id);
    document.revision = lowerUUID();
    document.data = std::string(bytes, 'd');
    return document;
}

TEST_F(CloudMeetingStoreTest, ALaterTrackedReadWinsOverAnEarlierOneThatReturnsLast) {
    Store s = makeStore();
    const MeetingSnapshot meeting = meetingWith(1);
    const std::string id = MeetingDocuments::meetingDocumentID(meeting.session.id);
    const std::string key = MeetingDocuments::meetingKey(meeting.session.id);
    ASSERT_EQ(describe(commit(s.store, meetingCommit(meeting, s.scope, std::nullopt))), "success");

    // The first read is answered late, with the revision it found.
    server().scriptFaults({WorkspaceFault::delayed("get", 600ms)});
    // Started without waiting, so the test can go on to write and read while this reply is held
    // back for 600 ms.
    auto early = start(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::document, Collection::sessions,
                                   id, s.scope, true, CancellationToken()));
    ASSERT_TRUE(server().waitForExchanges(server().exchanges().size()));
    // Long enough for the early read to reach the server and find the first revision, and well
    // short of the 600 ms hold. If the write below came first, both reads would see the same
    // revision and the test would prove nothing.
    std::this_thread::sleep_for(100ms);
    // Meanwhile another device writes, and a second read sees it.
    auto before = stored(id);
    // The write goes through the bare client, so the store's baseline does not learn of it. It has
    // to name the current revision as the one it replaces.
    run(s.client->put(Collection::sessions, id, before->revision, UUID::random(),
                      meetingCommit(meetingWith(2), s.scope, std::nullopt).data, meetingCommit(meeting, s.scope, {}).summary,
                      true, s.scope, {}));
    const auto later = read(s, id);
    auto earlyOutcome = outcomeOf<std::optional<CloudWorkspaceDocument>>(early);
    ASSERT_TRUE(earlyOutcome.succeeded());
    // Guards the setup: only if the two reads saw different revisions does the baseline check
    // below show which of them won.
    ASSERT_NE((*earlyOutcome.value)->revision, later->revision) << "the early read must have seen the old revision";
    // The early read returned last, but the baseline stays with the read that started last. Taking
    // the older revision would make the store's next save compare against a revision the server
    // has already replaced.
    EXPECT_EQ(inspect(s.store).baselines.at(key), later->revision);

    // A tracked read of a missing document removes the baseline; an untracked
    // one leaves baselines alone.
    const std::string missing = lowerUUID();
    EXPECT_FALSE(read(s, missing, false).has_value());
    EXPECT_FALSE(read(s, missing, true).has_value());
    EXPECT_FALSE(inspect(s.store).baselines.contains("sessions/" + missing));
}

TEST_F(CloudMeetingStoreTest, ListingsStopAtTenThousandRows) {
    // In memory-backed storage when there is one: ten thousand single inserts
    // each wait for the disk otherwise.
    const std::filesystem::path directory =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    const auto file = directory / ("nimbra-listing-" + lowerUUID() + ".sqlite");
    {
        // The inner block ends this store's life before the server opens the same file.
        testing::workspace::WorkspaceStore seeded(file);
        for (int i = 0; i < 10'000; ++i) {
            testing::StoredWorkspaceDocument row;
            row.collection = "sessions";
            row.id = lowerUUID();
            row.revision = lowerUUID();
            row.writeID = lowerUUID();
            row.data = "{}";
            row.summary = "{}";
            seeded.save(accountA, row);
        }
    }
    // The server starts on the seeded file, so the listing meets all 10,000 rows without a single
    // put over the wire.
    startServer({.databaseFile = file});
    Store s = makeStore();
    // The outcome is captured rather than thrown, so one helper serves both the full listing and
    // the refused one.
    auto listAll = [&] {
        return attempt(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::all, Collection::sessions,
                                   std::optional<std::string>(), s.scope, CancellationToken()));
    };
    auto outcome = listAll();
    ASSERT_TRUE(outcome.succeeded()) << describe(outcome);
    // The bound is inclusive: 10,000 rows are returned whole, and row 10,001 turns the answer into
    // an error rather than a shortened list.
    EXPECT_EQ(outcome.value->size(), 10'000u);
    // One more document makes the listing too long.
    run(s.client->put(Collection::sessions, lowerUUID(), std::nullopt, UUID::random(), "{}", "{}", false, s.scope, {}));
    EXPECT_EQ(describe(listAll()), "limit");
    // A server without the file takes over first, so the file is not removed while the seeded
    // server still uses it.
    startServer({});
    std::filesystem::remove(file);
}

TEST_F(CloudMeetingStoreTest, HistoryCacheKeepsTheNewestWithinItsBounds) {
    Store s = makeStore(Profile::latencyFlowV1);
    onStore(s.store, [&] {
        // The loop includes 1,024 and so caches 1,025 keys, k0 to k1024. At 2 bytes each they stay
        // far below the byte bound, so it is the entry bound that drops k0.
        for (int i = 0; i <= 1'024; ++i) s.store->cacheHistoryDocument(smallDocument("d"), "k" + std::to_string(i));
    });
    auto state = inspect(s.store);
    ASSERT_EQ(state.historyCacheOrder.size(), 1'024u);
    EXPECT_EQ(state.historyCacheOrder.front(), "k1") << "the first cached is dropped";

    // k1 is the oldest entry here and next to be dropped. Caching it again must move its place in
    // the order, not add a second one.
    onStore(s.store, [&] { s.store->cacheHistoryDocument(smallDocument("d"), "k1"); });
    EXPECT_EQ(inspect(s.store).historyCacheOrder.back(), "k1") << "caching again moves to the back";

    // One byte over 8 MiB is not cached, and the earlier copy goes.
    CloudWorkspaceDocument big = smallDocument("d", 8'388'608);
    // Data and summary count together: 8,388,608 bytes of data fit exactly, and this one byte of
    // summary takes the document over.
    big.summary = "x";
    onStore(s.store, [&] { s.store->cacheHistoryDocument(big, "k2"); });
    state = inspect(s.store);
    EXPECT_EQ(std::count(state.historyCacheOrder.begin(), state.historyCacheOrder.end(), "k2"), 0);
    // k2's small copy was among the 1,024 entries, so 1,023 remain at 2 bytes each, 2,046 in all.
    // The total would be off if dropping an entry did not give its bytes back.
    EXPECT_EQ(state.historyCacheBytes, 1'023 * 2);

    // Without incremental history nothing is cached.
    Store plain = makeStore();
    onStore(plain.store, [&] { plain.store->cacheHistoryDocument(smallDocument("d"), "k"); });
    EXPECT_TRUE(inspect(plain.store).historyCacheOrder.empty());
}

TEST_F(CloudMeetingStoreTest, AThirdHistoryReaderWaitsAndFailsAtShutdown) {
    Store s = makeStore(Profile::latencyFlowV1);
    // Each call starts an acquire without waiting for it, because the later ones are meant to stay
    // suspended.
    auto acquire = [&] {
        return start(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::acquireHistoryRead));
    };
    auto first = acquire();
    auto second = acquire();
    // Two slots are free at the start, so these finish without anyone calling finishHistoryRead.
    // The wait for two waiters further down makes sure the third and fourth are both queued before
    // a slot is passed on.
    EXPECT_TRUE(outcomeOf<void>(first).succeeded());
    EXPECT_TRUE(outcomeOf<void>(second).succeeded());
    auto third = acquire();
    auto fourth = acquire();
    while (inspect(s.store).historyReadWaiters < 2) std::this_thread::sleep_for(1ms);
    // A finishing reader hands its slot to the oldest waiter.
    onStore(s.store, [&] { s.store->finishHistoryRead(); });
    EXPECT_TRUE(outcomeOf<void>(third).succeeded());
    // The count stays at 2 because the slot passes straight from the finished reader to the third.
    // The fourth is still waiting.
    EXPECT_EQ(inspect(s.store).historyReaders, 2);

    run(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::shutdown));
    // Shutdown has to wake the queued reader with an error; otherwise its coroutine would wait for
    // a slot that nobody hands over.
    EXPECT_EQ(describe(outcomeOf<void>(fourth)), "accountChanged");
    const std::size_t before = exchangeCount();
    EXPECT_EQ(describe(attempt(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::scope))),
              "accountChanged");
    EXPECT_EQ(exchangeCount(), before) << "a closed store calls nothing";
}

TEST_F(CloudMeetingStoreTest, ShutdownReleasesEveryLeaseEvenWhenTheFirstReleaseFails) {
    Store s = makeStore();
    const MeetingSnapshot a = meetingWith(1, SessionID(UUID::random()));
    const MeetingSnapshot b = meetingWith(1, SessionID(UUID::random()));
    ASSERT_EQ(describe(commit(s.store, meetingCommit(a, s.scope, std::nullopt))), "success");
    ASSERT_EQ(describe(commit(s.store, meetingCommit(b, s.scope, std::nullopt))), "success");
    // Each commit leaves its document leased, which gives shutdown two leases to release.
    ASSERT_EQ(inspect(s.store).leased.size(), 2u);

    server().scriptFaults({WorkspaceFault::errorReply("release", 503, "unavailable")});
    // Marks the end of the exchange log so far, so that only requests made by shutdown are
    // counted.
    const std::size_t before = exchangeCount();
    run(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::shutdown));
    const auto exchanges = server().exchanges();
    std::size_t releases = 0;
    for (std::size_t i = before; i < exchanges.size(); ++i) releases += exchanges[i].action == "release";
    EXPECT_EQ(releases, 2u);
    auto state = inspect(s.store);
    // The store forgets both leases, including the one whose release the server refused.
    EXPECT_TRUE(state.leased.empty());
    EXPECT_FALSE(state.heartbeatRunning);
    // Which document meets the scripted 503 depends on the order of release, so the test adds up
    // both: one lease gone and one still held gives 1 either way.
    const int stillLeased = stored(MeetingDocuments::meetingDocumentID(a.session.id))->leaseOwner.has_value() +
                            stored(MeetingDocuments::meetingDocumentID(b.session.id))->leaseOwner.has_value();
    EXPECT_EQ(stillLeased, 1) << "the failed release is left to expire";

    // A second shutdown finds nothing to do.
    const std::size_t after = exchangeCount();
    run(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::shutdown));
    EXPECT_EQ(exchangeCount(), after);
}

TEST_F(CloudMeetingStoreTest, HeartbeatRenewsForgetsAndSkipsAsTheWorkspaceAnswers) {
    // The heartbeat waits on the manual clock, the one the server leases by.
    Store s = makeStore(std::nullopt, true);
    const MeetingSnapshot a = meetingWith(1, SessionID(UUID::random()));
    const MeetingSnapshot b = meetingWith(1, SessionID(UUID::random()));
    const std::string idA = MeetingDocuments::meetingDocumentID(a.session.id);
    ASSERT_EQ(describe(commit(s.store, meetingCommit(a, s.scope, std::nullopt))), "success");
    ASSERT_EQ(describe(commit(s.store, meetingCommit(b, s.scope, std::nullopt))), "success");
    // A pending alarm means the heartbeat is asleep on the manual clock. Polling gives up after
    // 2,000 rounds of 5 ms and returns the count it found, so a failed check shows the real
    // number.
    auto waitForAlarm = [&] {
        for (int i = 0; i < 2000 && clock_.pendingAlarmCountForTesting() != 1; ++i) std::this_thread::sleep_for(5ms);
        return clock_.pendingAlarmCountForTesting();
    };
    EXPECT_EQ(waitForAlarm(), 1u) << "one heartbeat for both documents";

    auto leasesSince = [&](std::size_t from) {
        std::size_t count = 0;
        const auto exchanges = server().exchanges();
        for (std::size_t i = from; i < exchanges.size(); ++i) count += exchanges[i].action == "lease";
        return count;
    };
    // One pass: 30 s on the clock rings the heartbeat; the pass ends when the
    // next sleep is set.
    auto pass = [&] {
        // Advancing in two steps pins the interval: nothing may be sent at 29 s, and the last
        // second completes the 30.
        const std::size_t before = exchangeCount();
        clock_.advance(29s);
        EXPECT_EQ(leasesSince(before), 0u) << "not before 30 s";
        clock_.advance(1s);
        // Waits for the old alarm to go before looking for the next one, which could otherwise be
        // mistaken for it. If the pass is too quick for zero to be seen, the loop simply runs out
        // after about two seconds.
        for (int i = 0; i < 2000 && clock_.pendingAlarmCountForTesting() != 0; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(waitForAlarm(), 1u) << "the next sleep follows the pass";
        return leasesSince(before);
    };

    // A pass extends both leases on the server's clock.
    const auto expiresBefore = stored(idA)->leaseExpiresAt;
    EXPECT_EQ(pass(), 2u);
    EXPECT_GT(*stored(idA)->leaseExpiresAt, *expiresBefore);

    // unavailable keeps the entry, missing forgets it.
    server().scriptFaults({WorkspaceFault::errorReply("lease", 503, "unavailable"),
                           WorkspaceFault::errorReply("lease", 404, "missing")});
    // Both requests count although both are refused: one failed lease does not end the pass for
    // the other document.
    EXPECT_EQ(pass(), 2u);
    EXPECT_EQ(inspect(s.store).leased.size(), 1u);
    EXPECT_EQ(pass(), 1u);

    // No pass while a software update holds the gate.
    const UpdateReservation reservation = gate_->reserveUpdate(UpdateOperationID(UUID::random()));
    // The heartbeat still wakes and sets its next sleep, as pass checks, but sends no lease
    // request.
    EXPECT_EQ(pass(), 0u);
    gate_->cancelBeforeNativeHandoff(reservation);
    EXPECT_EQ(pass(), 1u);

    // Nor after shutdown, which takes the heartbeat's alarm off the clock.
    run(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::shutdown));
    EXPECT_FALSE(inspect(s.store).heartbeatRunning);
    EXPECT_EQ(clock_.pendingAlarmCountForTesting(), 0u);
    const std::size_t before = exchangeCount();
    clock_.advance(60s);
    // Real time for a stray heartbeat to send something, after the manual clock has moved by two
    // full intervals.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(leasesSince(before), 0u);
}

TEST_F(CloudMeetingStoreTest, UpdateReadinessRefusesWhileAnOutcomeIsOpen) {
    Store s = makeStore();
    // Turns the refusal into its case name, so each step can compare plain strings. Errors of
    // other types are not caught here and fail the test.
    auto ready = [&] {
        try {
            onStore(s.store, [&] { s.store->assertSoftwareUpdateReady(); });
            return std::string("ready");
        } catch (const CloudWorkspaceError& error) {
            return std::string(caseName(error.code()));
        }
    };
    EXPECT_EQ(ready(), "ready");
    onStore(s.store, [&] { s.store->acquire("sessions/x"); });
    EXPECT_EQ(ready(), "outcomeUnknown") << "a write in progress";
    onStore(s.store, [&] { s.store->releaseKey("sessions/x"); });

    // A notes save whose outcome was open, later settled by its owner: the
    // held intent and the issue are forgotten.
    const MeetingSnapshot meeting = meetingWith(1);
    server().scriptFaults({WorkspaceFault::closeBeforeApplying("put")});
    // The connection closes before the put is applied, and without a reply the store cannot tell
    // whether it was. It therefore reports an unknown outcome and keeps the intent pending.
    ASSERT_EQ(describe(commit(s.store, meetingCommit(meeting, s.scope, std::nullopt, false))), "outcomeUnknown");
    ApplicationWorkLease root = gate_->admitRoot(ApplicationActivity::storageMutation);
    AcceptedWrite write = gate_->acceptWrite(root);
    // The issue refers to a write accepted by the gate, so resolving that write at the gate is
    // what settles it.
    auto issue = std::make_shared<MeetingNotesWriteIssue>(meeting.session.id, "notes", 1, gate_, write);
    const std::string key = MeetingDocuments::meetingKey(meeting.session.id);
    onStore(s.store, [&] { s.store->holdNotesIssue(key, issue); });
    EXPECT_EQ(ready(), "outcomeUnknown");
    // The write is resolved while its root lease is still open, since resolving takes the root;
    // only then is the root finished.
    gate_->resolveWrite(write, AcceptedWriteResolution::explicitlyResolvedByOwner, root);
    gate_->finish(root);
    EXPECT_EQ(ready(), "ready");
    // After the issue was held, the store was asked only for its readiness, yet the pending intent
    // is gone as well.
    EXPECT_TRUE(inspect(s.store).pending.empty());
}

} // namespace
} // namespace nimbra::storetest
