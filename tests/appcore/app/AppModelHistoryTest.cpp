// The meeting history refresh through the model, over a real session
// coordinator whose meeting store is a scripted fake that reports itself as
// a cloud store (so meetings gone from it are looked for): merge, vanished
// meetings, reuse of unchanged meetings, failures, tracking and deletions
// during a load.

#include <mutex>
#include <unordered_set>
#include <stdexcept>

#include "appcore/app/AppModelFixture.hpp"
#include "application/session/SessionClock.hpp"
#include "application/workspace/CloudWorkspace.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace history {

inline UUID numbered(unsigned n) {
    std::string text = "00000000-0000-4000-8000-000000000000";
    static constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < 12 && n != 0; ++i, n /= 16) text[text.size() - 1 - i] = digits[n % 16];
    return *UUID::parse(text);
}

inline MeetingSnapshot stored(unsigned n, std::string title) {
    CaptureConfiguration capture;
    capture.sources = {AudioSourceKind::microphone};
    capture.localeIdentifier = "en-US";
    capture.bufferDurationSeconds = 4;
    MeetingSnapshot snapshot;
    snapshot.session = SessionRecord(SessionID{numbered(n)}, std::move(title), Date{1000.0 + n}, capture, std::nullopt);
    snapshot.session.state = SessionState::completed;
    return snapshot;
}

inline NoteRevision note(const MeetingSnapshot& owner, std::uint64_t revision, std::string text) {
    NoteRevision r;
    r.id = numbered(0x500 + static_cast<unsigned>(revision));
    r.sessionID = owner.session.id;
    r.revision = revision;
    r.text = std::move(text);
    return r;
}

// The fake store as a cloud store, with meetings it keeps but does not list.
class CloudLikeStore final : public testing::FakeMeetingStore, public PendingCloudMeetingReconciling {
public:
    boost::asio::awaitable<std::vector<SessionRecord>> listSessions() override {
        std::vector<SessionRecord> all = co_await FakeMeetingStore::listSessions();
        std::lock_guard lock(mutex_);
        std::erase_if(all, [&](const SessionRecord& record) { return unlisted_.contains(record.id); });
        co_return all;
    }
    boost::asio::awaitable<void> reconcilePendingNotes(std::shared_ptr<MeetingNotesStoreOperation>,
                                                       CancellationToken) override {
        co_return;
    }
    void unlist(SessionID id) {
        std::lock_guard lock(mutex_);
        unlisted_.insert(id);
    }

private:
    std::mutex mutex_;
    std::unordered_set<SessionID> unlisted_;
};


class AppModelHistoryTest : public AppModelTest {
protected:
    void SetUp() override {
        for (unsigned n = 1; n <= 3; ++n) store_->seed(stored(n, "Meeting " + std::to_string(n)));
        coordinator_ =
            SessionCoordinator::make(executor(), store_, capture_, SessionClock(sharedClock()), gate_, std::nullopt);
        build({.signedIn = false, .configured = false, .accountService = false, .localCoordinator = coordinator_});
        startUp();
        ASSERT_EQ(listed(), (std::vector<SessionID>{id(3), id(2), id(1)}));
    }

    static SessionID id(unsigned n) { return SessionID{numbered(n)}; }

    // The listed meetings, newest first.
    std::vector<SessionID> listed() {
        return onMain([&] {
            std::vector<SessionID> ids;
            for (std::size_t i = 0; i < model->sessions().size(); ++i) ids.push_back(model->sessions()[i].id);
            return ids;
        });
    }
    void refresh(bool reusing, CancellationToken token = CancellationToken()) {
        await([&] { return AppModelTestAccess::refreshHistory(*model, reusing, token); });
    }
    std::optional<std::string> notice() {
        return onMain([&] { return model->notice(); });
    }

    std::shared_ptr<CloudLikeStore> store_ = std::make_shared<CloudLikeStore>();
    std::shared_ptr<SessionCoordinator> coordinator_;
};

TEST_F(AppModelHistoryTest, TheMergeKeepsNewerLocalNotesAndCleansUpAfterVanishedMeetings) {
    // The cache holds meeting 1 with notes revision 5; the store has 4.
    MeetingSnapshot local = stored(1, "Meeting 1");
    local.session.notesRevision = 5;
    local.session.lastDurableCheckpoint = Date{5000};
    local.notes.push_back(note(local, 5, "mine"));
    CoordinatorSnapshot snapshot;
    snapshot.revision = 1'000'000;
    snapshot.active = local;
    onMain([&] { AppModelTestAccess::receive(*model, snapshot); });
    // The coordinator moves on: the meeting stays only in the cache.
    snapshot.revision += 1;
    snapshot.active.reset();
    onMain([&] { AppModelTestAccess::receive(*model, snapshot); });

    MeetingSnapshot renamed = stored(1, "Renamed in the store");
    renamed.session.notesRevision = 4;
    renamed.session.lastDurableCheckpoint = Date{4000};
    renamed.notes.push_back(note(renamed, 4, "older"));
    store_->seed(renamed);
    // Meeting 2 is kept but no longer listed; meeting 3 is gone.
    store_->unlist(id(2));
    await([&] { return store_->deleteSession(id(3)); });
    onMain([&] { model->setDestination(ConsoleDestination::meeting(id(3))); });

    refresh(false);

    EXPECT_EQ(listed(), (std::vector<SessionID>{id(2), id(1)}));
    onMain([&] {
        const auto& cache = AppModelTestAccess::snapshots(*model);
        ASSERT_TRUE(cache.contains(id(1)));
        const MeetingSnapshot& merged = cache.at(id(1));
        EXPECT_EQ(merged.session.title, "Renamed in the store");
        EXPECT_EQ(merged.session.notesRevision, 5u);
        EXPECT_EQ(merged.noteText(), "mine");
        EXPECT_EQ(merged.session.lastDurableCheckpoint, Date{5000});
        EXPECT_TRUE(cache.contains(id(2))) << "still stored although not listed";
        EXPECT_FALSE(cache.contains(id(3)));
        EXPECT_TRUE(model->locallyDeletedSessions().contains(id(3)));
        EXPECT_EQ(model->destination(), ConsoleDestination::sessions());
        EXPECT_EQ(model->notice(), std::nullopt);
        EXPECT_TRUE(AppModelTestAccess::openAccountWork(*model).empty());
    });
}

TEST_F(AppModelHistoryTest, AFailedListingSaysSoKeepsTheCacheAndEndsItsRegistration) {
    store_->script(testing::FakeStoreCall::list, testing::FakeCall::hangThenFail(std::runtime_error("offline")));
    const auto cacheBefore = onMain([&] { return AppModelTestAccess::sharedSnapshots(*model); });
    auto pending = MainThreadHarness::start(
        [&] { return AppModelTestAccess::refreshHistory(*model, false, CancellationToken()); });
    ASSERT_TRUE(runUntil([&] { return store_->hungCount() == 1; }));
    onMain([&] {
        const auto open = AppModelTestAccess::openAccountWork(*model);
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].operation, "refreshHistory");
        EXPECT_EQ(open[0].scope, AccountMutationTracking::Scope::accountAndQuit);
    });
    store_->releaseHung();
    ASSERT_TRUE(runUntil([&] { return pending->done; }));
    EXPECT_EQ(notice(), "Saved meetings could not refresh. Check your connection and try again.");
    EXPECT_EQ(onMain([&] { return AppModelTestAccess::sharedSnapshots(*model); }), cacheBefore);
    EXPECT_TRUE(onMain([&] { return AppModelTestAccess::openAccountWork(*model).empty(); }));
}

TEST_F(AppModelHistoryTest, AReusingRefreshLoadsOnlyChangedMeetingsAndACancelledOneEndsQuietly) {
    const std::size_t loads = store_->callCount(testing::FakeStoreCall::load);
    refresh(true);
    EXPECT_EQ(store_->callCount(testing::FakeStoreCall::load), loads);

    store_->seed(stored(2, "Renamed"));
    refresh(true);
    EXPECT_EQ(store_->callCount(testing::FakeStoreCall::load), loads + 1);
    onMain([&] { EXPECT_EQ(AppModelTestAccess::snapshots(*model).at(id(2)).session.title, "Renamed"); });

    // A cancelled reusing refresh: no notice, nothing loaded or changed.
    store_->seed(stored(1, "Renamed too"));
    CancellationToken cancelled;
    cancelled.cancel();
    refresh(true, cancelled);
    EXPECT_EQ(notice(), std::nullopt);
    EXPECT_EQ(store_->callCount(testing::FakeStoreCall::load), loads + 1);
    onMain([&] { EXPECT_EQ(AppModelTestAccess::snapshots(*model).at(id(1)).session.title, "Meeting 1"); });

    // Without reuse every listed meeting is loaded again.
    refresh(false);
    EXPECT_EQ(store_->callCount(testing::FakeStoreCall::load), loads + 4);
}

TEST_F(AppModelHistoryTest, AMeetingDeletedWhileItLoadsIsNotPutBack) {
    // Listing order is the store's: meeting 1 loads first.
    store_->script(testing::FakeStoreCall::load, testing::FakeCall::hang());
    auto pending = MainThreadHarness::start(
        [&] { return AppModelTestAccess::refreshHistory(*model, false, CancellationToken()); });
    ASSERT_TRUE(runUntil([&] { return store_->hungCount() == 1; }));
    onMain([&] { AppModelTestAccess::hideMeeting(*model, id(1)); });
    store_->releaseHung();
    ASSERT_TRUE(runUntil([&] { return pending->done; }));
    EXPECT_EQ(listed(), (std::vector<SessionID>{id(3), id(2)}));
    EXPECT_FALSE(onMain([&] { return AppModelTestAccess::snapshots(*model).contains(id(1)); }));
    EXPECT_EQ(notice(), std::nullopt);
}

TEST_F(AppModelHistoryTest, AReservedSoftwareUpdateLeavesTheHistoryAlone) {
    const std::size_t lists = store_->callCount(testing::FakeStoreCall::list);
    const UpdateReservation reservation = gate_->reserveUpdate(UpdateOperationID{UUID::random()});
    refresh(false);
    EXPECT_EQ(store_->callCount(testing::FakeStoreCall::list), lists);
    EXPECT_TRUE(onMain([&] { return AppModelTestAccess::openAccountWork(*model).empty(); }));
    gate_->cancelBeforeNativeHandoff(reservation);
}

} // namespace history
} // namespace nimbra::appmodeltest

namespace nimbra::appmodeltest::history {

// The refresh when the application becomes active: with incremental
// history at most one per 20 seconds of the continuous clock, otherwise
// every time. Each refresh reads the preferences document once.
class AppModelRefreshThrottleTest : public AppModelTest {
protected:
    // Activations 10 and then 31 seconds after start-up: how many refreshes
    // each one ran.
    std::pair<std::size_t, std::size_t> refreshesAfterActivations() {
        startUp();
        const std::size_t before = exchangesOf("get", "preferences");
        const auto activate = [&] {
            onMain([&] { activation_->notifyBecameActive(); });
            main.runUntilIdle();
            // A refresh has ended once its preferences read is answered.
            runUntil([&] { return !AppModelTestAccess::inspect(*model).cloudRefreshInProgress; },
                     std::chrono::seconds(10));
            return exchangesOf("get", "preferences");
        };
        clock_.advance(std::chrono::seconds(10));
        const std::size_t first = activate();
        clock_.advance(std::chrono::seconds(21));
        const std::size_t second = activate();
        return {first - before, second - first};
    }
};

TEST_F(AppModelRefreshThrottleTest, AnIncrementalRolloutRefreshesAtMostEvery20Seconds) {
    build({.profile = ManagedNativeOptimizationProfile::latencyFlowV1});
    EXPECT_EQ(refreshesAfterActivations(), (std::pair<std::size_t, std::size_t>{0, 1}));
}

TEST_F(AppModelRefreshThrottleTest, WithoutIncrementalHistoryEveryActivationRefreshes) {
    build();
    EXPECT_EQ(refreshesAfterActivations(), (std::pair<std::size_t, std::size_t>{1, 1}));
}

} // namespace nimbra::appmodeltest::history

namespace nimbra::appmodeltest::history {

// The assistant history of unchanged meetings is reloaded at most once per
// 300 seconds, except for the meetings the user is looking at; without a
// rollout profile as with one (this model has no service configuration).
TEST_F(AppModelHistoryTest, TheAssistantHistorySkipsUnchangedMeetingsLoadedRecently) {
    // Start-up loaded every meeting's history and noted when; a refresh at
    // once reloads none of them.
    const auto loadedAt = [&] { return onMain([&] { return AppModelTestAccess::assistantHistoryLoaded(*model); }); };
    const auto first = loadedAt();
    ASSERT_EQ(first.size(), 3u);
    const ContinuousInstant start = first.at(id(1));
    await([&] { return AppModelTestAccess::refreshAssistantHistory(*model); });
    EXPECT_EQ(loadedAt(), first);

    // Ten seconds on: meeting 1 is unchanged, meeting 2 is shown, meeting 3
    // was renamed; a meeting being deleted is left out altogether.
    clock_.advance(std::chrono::seconds(10));
    onMain([&] { model->setDestination(ConsoleDestination::meeting(id(2))); });
    store_->seed(stored(3, "Renamed"));
    refresh(false);
    await([&] { return AppModelTestAccess::refreshAssistantHistory(*model); });
    auto second = loadedAt();
    EXPECT_EQ(second.at(id(1)), start);
    EXPECT_EQ(second.at(id(2)), start + std::chrono::seconds(10));
    EXPECT_EQ(second.at(id(3)), start + std::chrono::seconds(10));

    onMain([&] { AppModelTestAccess::setDeleting(*model, {id(1)}); });
    clock_.advance(std::chrono::seconds(300));
    await([&] { return AppModelTestAccess::refreshAssistantHistory(*model); });
    EXPECT_EQ(loadedAt().at(id(1)), start) << "a meeting being deleted is not refreshed";
    onMain([&] { AppModelTestAccess::setDeleting(*model, {}); });
    await([&] { return AppModelTestAccess::refreshAssistantHistory(*model); });
    EXPECT_EQ(loadedAt().at(id(1)), start + std::chrono::seconds(310)) << "stale after 300 seconds";

    // A meeting gone from the cache loses its entry.
    await([&] { return store_->deleteSession(id(1)); });
    refresh(false);
    await([&] { return AppModelTestAccess::refreshAssistantHistory(*model); });
    EXPECT_FALSE(loadedAt().contains(id(1)));
}

} // namespace nimbra::appmodeltest::history
