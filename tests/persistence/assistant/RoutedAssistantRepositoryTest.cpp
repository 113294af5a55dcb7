// The routed request store: which owner kinds it serves (gate identity, absent
// backends, recoveries), that every operation reaches the owner's store
// unchanged, and its plain recovery of both kinds. The conversation side is
// the real in-memory conversation store; the meeting side is a small real
// request store below, claiming and acknowledging in its own gate.

#include <atomic>
#include <map>
#include <unordered_map>
#include <mutex>
#include <set>

#include "persistence/assistant/AssistantStoreFixture.hpp"
#include "persistence/assistant/DirectAssistantRequests.hpp"
#include "persistence/assistant/RoutedAssistantRepository.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra::storetest {
namespace {

// A meeting request store kept in memory: it claims each admitted operation
// in the gate it reports, answers reads from its records, stores writes and
// acknowledges them, and ends active requests on recovery. Its recovery can
// be told to fail or to answer wrongly.
class MeetingRequestStore final : public ScopedAssistantRepository,
                                  public std::enable_shared_from_this<MeetingRequestStore> {
public:
    // Each value other than normal picks one abnormal end of executeAssistantRecovery: an
    // exception, a report with a count for a second kind, a report with no count, or a report that
    // names meetings unavailable and skips the acknowledgement.
    enum class Recovery { normal, fails, namesConversation, withoutCount, reportsUnavailable };

    explicit MeetingRequestStore(std::shared_ptr<ApplicationWorkGate> gate) : gate_(std::move(gate)) {}

    // Takes mutex_ itself, and std::mutex is not recursive, so the execute methods must call it
    // before they lock. The pointer is returned by value, which keeps the gate alive for the
    // caller even if reportGate replaces it meanwhile.
    std::shared_ptr<ApplicationWorkGate> workGate() const override {
        std::lock_guard lock(mutex_);
        return gate_;
    }
    // Affects claims as well as reports: the execute methods ask workGate() at each call, so after
    // a change they claim in the new gate, whichever gate admitted the operation.
    void reportGate(std::shared_ptr<ApplicationWorkGate> gate) {
        std::lock_guard lock(mutex_);
        gate_ = std::move(gate);
    }
    void setRecovery(Recovery recovery) { recovery_ = recovery; }
    // Counts every entry into the three execute methods, raised before the claim, so an operation
    // that fails later is counted too. An unchanged count therefore proves that the routed store
    // refused without asking this one.
    int calls() const { return calls_; }
    std::unordered_map<RequestID, AssistantRequestRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

    asio::awaitable<AssistantStoreReadResult> executeAssistantRead(std::shared_ptr<AssistantStoreOperation> operation,
                                                                   CancellationToken) override {
        ++calls_;
        // The claim comes before the lock because workGate() needs mutex_ as well. The temporary
        // shared_ptr lives to the end of the statement, so the gate cannot go away during the
        // claim.
        auto receipt = operation->claimRead(*workGate());
        AssistantStoreReadResult result;
        std::lock_guard lock(mutex_);
        if (const auto* request = std::get_if<AssistantStoreReadPayload::Request>(&receipt->payload().value)) {
            // The lookup uses the request id alone. An id that is not stored leaves result.request
            // empty and is not an error.
            if (auto found = records_.find(request->identity.requestID); found != records_.end()) {
                result.request = found->second;
            }
        } else if (std::holds_alternative<AssistantStoreReadPayload::History>(receipt->payload().value)) {
            // Returns every record in the map's unspecified order, without comparing owners. An
            // empty store gives an empty history, so a meeting needs no preparation before its
            // history can be read.
            for (const auto& [id, record] : records_) result.history.push_back(record);
        }
        receipt->finish();
        co_return result;
    }

    asio::awaitable<AssistantRequestRecord> executeAssistantWrite(std::shared_ptr<AssistantStoreOperation> operation,
                                                                  CancellationToken) override {
        ++calls_;
        auto receipt = operation->claimWrite(*workGate());
        {
            // The block ends the lock before acknowledge runs, so the acknowledgement happens
            // without mutex_ held but with the record already in the map.
            std::lock_guard lock(mutex_);
            // Creates and saves both end here, and a record with the same id is replaced. This
            // store checks neither duplicates nor revisions.
            records_.insert_or_assign(receipt->record().id(), receipt->record());
        }
        AssistantRequestRecord stored = receipt->acknowledge();
        receipt->finish();
        co_return stored;
    }

    asio::awaitable<AssistantRepositoryRecoveryReport> executeAssistantRecovery(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken) override {
        ++calls_;
        auto receipt = operation->claimRecovery(*workGate());
        AssistantRepositoryRecoveryReport report;
        std::int64_t ended = 0;
        // The throwing case finishes the receipt first, and the unavailable case finishes it and
        // returns its report directly. The other cases break out of the switch and share the
        // acknowledgement below.
        switch (recovery_.load()) {
        case Recovery::fails:
            receipt->finish();
            throw CloudWorkspaceError(CloudWorkspaceError::Code::unavailable);
        case Recovery::namesConversation:
            // The meeting count is present as it should be. The additional conversation entry is
            // what makes the report wrong for a recovery of meetings.
            report.recoveredCounts = {{AssistantOwnerKind::meeting, 0}, {AssistantOwnerKind::conversation, 1}};
            break;
        case Recovery::withoutCount: break;
        case Recovery::reportsUnavailable:
            report.unavailableKinds = {AssistantOwnerKind::meeting};
            receipt->finish();
            co_return report;
        case Recovery::normal: {
            std::lock_guard lock(mutex_);
            for (auto& [id, record] : records_) {
                // Requests that have already ended keep their state and are not counted, so a
                // second recovery in a row reports 0.
                if (!isActive(record.state)) continue;
                record.state = AssistantRequestState::interrupted;
                record.failureCode = AssistantFailureCode::incompleteStream;
                ++ended;
            }
            // The entry is written even when nothing was ended, so a count of 0 stays distinct
            // from a report without a count.
            report.recoveredCounts = {{AssistantOwnerKind::meeting, ended}};
            break;
        }
        }
        // The caller gets what acknowledge returns, not the local report. The lock taken in the
        // normal case was released at its break.
        AssistantRepositoryRecoveryReport acknowledged = receipt->acknowledge(report);
        receipt->finish();
        co_return acknowledged;
    }

    // The plain port, as direct calls on its own gate.
    asio::awaitable<void> createAssistantRequest(AssistantRequestRecord record, CancellationToken c) override {
        // The plain methods are not coroutines themselves, so shared_from_this() runs at the call
        // and the awaitable is built with an owning pointer. The object must already be held by a
        // shared_ptr, otherwise std::bad_weak_ptr is thrown.
        return DirectAssistantRequests::create(shared_from_this(), issues_, std::move(record), std::move(c));
    }
    asio::awaitable<void> saveAssistantRequest(AssistantRequestRecord record, std::uint64_t expected,
                                               CancellationToken c) override {
        return DirectAssistantRequests::save(shared_from_this(), issues_, std::move(record), expected, std::move(c));
    }
    asio::awaitable<std::optional<AssistantRequestRecord>> loadAssistantRequest(AssistantRequestIdentity identity,
                                                                                CancellationToken c) override {
        // Reads pass no issue list, unlike create, save and recover, since they have no write that
        // could stay unresolved.
        return DirectAssistantRequests::load(shared_from_this(), identity, std::move(c));
    }
    asio::awaitable<std::vector<AssistantRequestRecord>> listAssistantRequests(AssistantOwner owner,
                                                                              CancellationToken c) override {
        return DirectAssistantRequests::list(shared_from_this(), owner, std::move(c));
    }
    asio::awaitable<AssistantRepositoryRecoveryReport> recoverInterruptedAssistantRequests(Date at,
                                                                                          CancellationToken c) override {
        return DirectAssistantRequests::recover(shared_from_this(), issues_, at, AssistantOwnerKind::meeting,
                                                std::move(c));
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ApplicationWorkGate> gate_;                   // guarded by mutex_
    std::unordered_map<RequestID, AssistantRequestRecord> records_;         // guarded by mutex_
    std::atomic<Recovery> recovery_{Recovery::normal};
    std::atomic<int> calls_{0};
    // One list for all direct writes and recoveries of this store, handed to each call as a shared
    // pointer.
    std::shared_ptr<DirectAssistantWriteList> issues_ = std::make_shared<DirectAssistantWriteList>();
};

using Recovery = MeetingRequestStore::Recovery;
using Kind = AssistantOwnerKind;

// Both backends start on the fixture's gate_, so a test has to change something before a kind is
// refused. Tests that expect conversation reads to succeed must open chat_ first, while the
// meeting store answers for any owner.
class RoutedStoreTest : public AssistantStoreTest {
protected:
    std::shared_ptr<MeetingRequestStore> meetings_ = std::make_shared<MeetingRequestStore>(gate_);
    MeetingFixture meeting_;
    ConversationBuilder chat_{0x70};

    std::shared_ptr<RoutedAssistantRepository> routed(std::shared_ptr<ScopedAssistantRepository> meeting,
                                                      std::shared_ptr<ScopedAssistantRepository> conversation,
                                                      std::shared_ptr<ApplicationWorkGate> gate) {
        return RoutedAssistantRepository::make(executor(), std::move(meeting), std::move(conversation),
                                               std::move(gate));
    }

    // Whether each kind is served now, by a plain history read of an owner
    // that exists in its store.
    std::pair<std::string, std::string> served(const std::shared_ptr<RoutedAssistantRepository>& store) {
        // The braces fix the order: meetings are read first, then conversations. A read that gets
        // through adds one to the meeting store's call count, so this helper does not mix with
        // exact checks of calls().
        return {ended(store->listAssistantRequests(meeting_.owner(), {})),
                ended(store->listAssistantRequests(chat_.owner(), {}))};
    }
};

// Compared as whole text. The kind in parentheses shows which side was refused, so a refusal of
// the wrong kind fails the test too.
const std::string unavailableMeeting = "repository:backendUnavailable(meeting)";
const std::string unavailableConversation = "repository:backendUnavailable(conversation)";

TEST_F(RoutedStoreTest, ServesAKindOnlyThroughABackendOnTheIdenticalGate) {
    open(chat_);
    // The same limits, another object: not the same gate.
    auto otherGate = std::make_shared<ApplicationWorkGate>();
    auto otherMeetings = std::make_shared<MeetingRequestStore>(otherGate);
    auto otherConversations = InMemoryConversationRepository::make(executor(), otherGate, &clock_);
    // This store shares no records with conversations_, so the conversation has to exist here as
    // well. Without it the read would end as parentMissing and the row expecting success would
    // fail.
    run(otherConversations->createConversation(chat_.snapshot().conversation, {}));

    struct Row {
        const char* what;
        std::shared_ptr<ScopedAssistantRepository> meeting;
        std::shared_ptr<ScopedAssistantRepository> conversation;
        std::shared_ptr<ApplicationWorkGate> given;
        std::shared_ptr<ApplicationWorkGate> gate; // the routed store's gate; none: a new one
        std::string meetingOutcome;
        std::string conversationOutcome;
    };
    // The rows without a given gate show the order of choice. With meetings_ on gate_ and
    // otherConversations on otherGate, the store takes gate_ and refuses conversations; with no
    // meeting store it takes otherGate and serves them. With neither backend it has to make a gate
    // of its own.
    const std::vector<Row> rows{
        {"both on the given gate", meetings_, conversations_, gate_, gate_, "success", "success"},
        {"meetings on another gate", otherMeetings, conversations_, gate_, gate_, unavailableMeeting, "success"},
        {"conversations on another gate", meetings_, otherConversations, gate_, gate_, "success",
         unavailableConversation},
        {"no gate given: the meeting store's", meetings_, otherConversations, nullptr, gate_, "success",
         unavailableConversation},
        {"no gate given, no meetings: the conversation store's", nullptr, otherConversations, nullptr, otherGate,
         unavailableMeeting, "success"},
        {"no meetings", nullptr, conversations_, gate_, gate_, unavailableMeeting, "success"},
        {"nothing at all", nullptr, nullptr, nullptr, nullptr, unavailableMeeting, unavailableConversation},
    };
    for (const Row& row : rows) {
        auto store = routed(row.meeting, row.conversation, row.given);
        if (row.gate) {
            EXPECT_EQ(store->workGate(), row.gate) << row.what;
        } else {
            // Checked first because a null gate would also differ from both known gates and pass
            // the two comparisons below.
            ASSERT_NE(store->workGate(), nullptr) << row.what;
            EXPECT_NE(store->workGate(), gate_) << row.what;
            EXPECT_NE(store->workGate(), otherGate) << row.what;
        }
        EXPECT_EQ(served(store), std::pair(row.meetingOutcome, row.conversationOutcome)) << row.what;
    }
}

TEST_F(RoutedStoreTest, AsksTheBackendsGateAgainAtEveryCall) {
    open(chat_);
    auto store = routed(meetings_, conversations_, gate_);
    EXPECT_EQ(served(store).first, "success");
    // The backend object stays the same and only its reported gate changes, so a refusal here
    // means the gate was compared at this call and not just when the store was made.
    meetings_->reportGate(std::make_shared<ApplicationWorkGate>());
    EXPECT_EQ(served(store).first, unavailableMeeting);
    // Going back to the shared gate is enough to be served again. No recovery is needed, unlike
    // after a failed one.
    meetings_->reportGate(gate_);
    EXPECT_EQ(served(store).first, "success");
}

TEST_F(RoutedStoreTest, WithoutBackendsEveryOperationIsRefusedAndRecoveryReportsBothKinds) {
    auto store = routed(nullptr, nullptr, nullptr);
    const AssistantRequestRecord record = newRecord(meeting_.context());
    EXPECT_EQ(ended(store->createAssistantRequest(record, {})), unavailableMeeting);
    EXPECT_EQ(ended(store->saveAssistantRequest(record, 0, {})), unavailableMeeting);
    EXPECT_EQ(ended(store->loadAssistantRequest(record.identity(), {})), unavailableMeeting);
    EXPECT_EQ(ended(store->listAssistantRequests(chat_.owner(), {})), unavailableConversation);
    // Recovery is the exception among the operations: it succeeds and names the missing kinds in
    // its report. Their counts are absent, not 0.
    const AssistantRepositoryRecoveryReport report = run(store->recoverInterruptedAssistantRequests(clock_.now(), {}));
    EXPECT_TRUE(report.recoveredCounts.empty());
    EXPECT_EQ(report.unavailableKinds, (std::set{Kind::meeting, Kind::conversation}));
    // The direct calls were given back to the store's own gate.
    EXPECT_TRUE(store->workGate()->snapshot().activeLeaseIDs.empty());
}

TEST_F(RoutedStoreTest, EveryOperationReachesTheOwnersStoreUnchanged) {
    open(chat_);
    auto store = routed(meetings_, conversations_, gate_);

    // Meeting requests go to the meeting store only.
    const AssistantRequestRecord asked = newRecord(meeting_.context());
    run(store->createAssistantRequest(asked, {}));
    // Looks into the meeting store directly, so a routed store that kept its own copy would not
    // pass.
    EXPECT_EQ(meetings_->records().at(asked.id()), asked);
    EXPECT_EQ(run(store->loadAssistantRequest(asked.identity(), {})), asked);

    // Conversation requests go to the conversation store, admitted or plain.
    AssistantRequestRecord chat = chat_.firstAttempt("Routed?", false);
    auto write = writeCall(chat, AssistantStoreWriteMode::create());
    // The operation was admitted by the test's own call, so the routed store only has to pass it
    // on. The test must finish the call itself.
    EXPECT_EQ(run(store->executeAssistantWrite(write->operation(), {})), chat);
    write->finish();
    EXPECT_EQ(stored(chat_)->requests, std::vector{chat});
    EXPECT_EQ(run(store->listAssistantRequests(chat_.owner(), {})), std::vector{chat});
    // The two calls are the create and the load of the meeting request. records() is not counted,
    // and the conversation operations since then added nothing.
    EXPECT_EQ(meetings_->calls(), 2);
    // A backend's refusal passes through unchanged.
    EXPECT_EQ(ended(store->createAssistantRequest(chat, {})), "repository:duplicateRequest");
    // The refused create leaves one entry that keeps its record. The earlier meeting create
    // succeeded and the admitted write was not a direct call of this store, so neither is listed.
    ASSERT_EQ(store->unresolvedDirectAssistantWrites().size(), 1u);
    EXPECT_EQ(*store->unresolvedDirectAssistantWrites()[0]->record(), chat);

    // Operations without an owner, or a recovery without a kind.
    auto recovery = DirectAssistantStoreCall::prepareRecovery(gate_, clock_.now(), Kind::conversation);
    // A recovery handed to the write or read entry carries no request owner to route by, so it
    // must be refused for its purpose before a backend is chosen.
    EXPECT_EQ(ended(store->executeAssistantWrite(recovery->operation(), {})), "work:invalidPurpose");
    EXPECT_EQ(ended(store->executeAssistantRead(recovery->operation(), {})), "work:invalidPurpose");
    recovery->finish();
    // This read names only a request id. The id is one the meeting store does hold, so the refusal
    // comes from the missing owner and not from a missing record.
    auto legacy = DirectAssistantStoreCall::prepareRead(
        gate_, AssistantStoreReadPayload{AssistantStoreReadPayload::LegacyMeetingRequest{asked.id()}});
    EXPECT_EQ(ended(store->executeAssistantRead(legacy->operation(), {})), "work:invalidPurpose");
    EXPECT_EQ(ended(store->executeAssistantRecovery(legacy->operation(), {})), "work:invalidPurpose");
    legacy->finish();
    // Still the two calls from before: none of the refused operations reached the meeting store.
    EXPECT_EQ(meetings_->calls(), 2);
}

TEST_F(RoutedStoreTest, AFailedMeetingRecoveryLeavesConversationsRecoveredAndMeetingsRefusedUntilALaterRecovery) {
    open(chat_);
    const AssistantRequestRecord pending = chat_.firstAttempt("Still preparing?", false);
    // Written straight to the backend and left preparing, so the recovery below has exactly one
    // active request to end.
    run(conversations_->createAssistantRequest(pending, {}));
    auto store = routed(meetings_, conversations_, gate_);
    meetings_->setRecovery(Recovery::fails);

    const AssistantRepositoryRecoveryReport report = run(store->recoverInterruptedAssistantRequests(clock_.now(), {}));
    // The failed kind has no count at all, and its failure does not stop the recovery of the other
    // kind.
    EXPECT_EQ(report.recoveredCounts, (std::map<Kind, std::int64_t>{{Kind::conversation, 1}}));
    EXPECT_EQ(report.unavailableKinds, std::set{Kind::meeting});
    EXPECT_EQ(stored(chat_)->requests[0].state, AssistantRequestState::interrupted);

    // The meeting store works again, but the kind stays refused…
    meetings_->setRecovery(Recovery::normal);
    // The meeting store would answer this read now, so the refusal comes from what the routed
    // store remembers of the failed recovery.
    EXPECT_EQ(served(store), std::pair(unavailableMeeting, std::string("success")));
    // …until an admitted recovery of that kind succeeds.
    auto recovery = DirectAssistantStoreCall::prepareRecovery(gate_, clock_.now(), Kind::meeting);
    // The count is 0 because no meeting request was ever stored. Success of the recovery reopens
    // the kind, not the number of requests it ended.
    EXPECT_EQ(run(store->executeAssistantRecovery(recovery->operation(), {})).recoveredCounts.at(Kind::meeting), 0);
    recovery->finish();
    EXPECT_EQ(served(store), std::pair(std::string("success"), std::string("success")));
}

TEST_F(RoutedStoreTest, ABackendReportDecidesItsOwnKindOnly) {
    open(chat_);
    auto store = routed(meetings_, conversations_, gate_);
    struct Row {
        const char* what;
        Recovery recovery;
        std::string admitted;                 // the admitted recovery of the meeting kind
        std::map<Kind, std::int64_t> counts;  // the plain recovery of both kinds
        std::set<Kind> unavailable;
        std::string meetingServed;            // afterwards
    };
    // All rows use one store, so each starts from the state the row before left. The first leaves
    // meetings refused, and the second still recovers them. A missing count becomes 0 in the plain
    // report, even when the kind is named unavailable. Conversations count 0 throughout because
    // chat_ has no requests.
    const std::vector<Row> rows{
        {"a report naming the other kind", Recovery::namesConversation, "repository:invalidRecord",
         {{Kind::conversation, 0}}, {Kind::meeting}, unavailableMeeting},
        {"a report without a count", Recovery::withoutCount, "success",
         {{Kind::meeting, 0}, {Kind::conversation, 0}}, {}, "success"},
        {"a report naming its kind unavailable", Recovery::reportsUnavailable, "success",
         {{Kind::meeting, 0}, {Kind::conversation, 0}}, {Kind::meeting}, unavailableMeeting},
        {"a normal report", Recovery::normal, "success", {{Kind::meeting, 0}, {Kind::conversation, 0}}, {},
         "success"},
    };
    for (const Row& row : rows) {
        meetings_->setRecovery(row.recovery);
        auto call = DirectAssistantStoreCall::prepareRecovery(gate_, clock_.now(), Kind::meeting);
        // The admitted recovery and the plain one below meet the same backend answer. For a report
        // naming its kind unavailable the admitted call itself succeeds, yet the kind is refused
        // afterwards.
        EXPECT_EQ(ended(store->executeAssistantRecovery(call->operation(), {})), row.admitted) << row.what;
        call->finish();
        const AssistantRepositoryRecoveryReport report =
            run(store->recoverInterruptedAssistantRequests(clock_.now(), {}));
        EXPECT_EQ(report.recoveredCounts, row.counts) << row.what;
        EXPECT_EQ(report.unavailableKinds, row.unavailable) << row.what;
        EXPECT_EQ(served(store).first, row.meetingServed) << row.what;
    }
}

TEST_F(RoutedStoreTest, ARecoveryOfAKindWithoutUsableBackendIsRefusedWhateverItsAvailability) {
    // The meeting store exists but claims in a gate of its own. A recovery may reopen a refused
    // kind, but it does not get round the gate comparison.
    auto store = routed(std::make_shared<MeetingRequestStore>(std::make_shared<ApplicationWorkGate>()),
                        conversations_, gate_);
    auto call = DirectAssistantStoreCall::prepareRecovery(gate_, clock_.now(), Kind::meeting);
    EXPECT_EQ(ended(store->executeAssistantRecovery(call->operation(), {})), unavailableMeeting);
    call->finish();
    // A cancelled plain recovery cannot prepare its first call: the whole pass fails.
    const CancellationToken cancelled;
    cancelled.cancel();
    // Cancellation is not turned into unavailable kinds. The caller gets the failure and no
    // report.
    EXPECT_EQ(ended(store->recoverInterruptedAssistantRequests(clock_.now(), cancelled)), "cancellation");
}

TEST_F(RoutedStoreTest, ADirectLoadOfAnUnavailableKindStillFinishesItsCall) {
    auto store = routed(nullptr, conversations_, gate_);
    const AssistantRequestRecord record = newRecord(meeting_.context());
    EXPECT_EQ(ended(store->loadAssistantRequest(record.identity(), {})), unavailableMeeting);
    // The given gate is inspected after the refusal. A lease left active here would show that the
    // direct load had not given its work back, and no write may be listed since a load makes none.
    const ApplicationWorkGateSnapshot after = gate_->snapshot();
    EXPECT_TRUE(after.activeLeaseIDs.empty());
    EXPECT_TRUE(after.activePrimaryCommandIDs.empty());
    EXPECT_TRUE(after.unresolvedWrites.empty());
}

} // namespace
} // namespace nimbra::storetest
