/*
 * Wires up the coordinator, keeps its in-memory records, and turns its state into snapshots for
 * readers. Records sit in two linked maps, one by identity and one by published order, which
 * storeRecord and forgetRecord change together and buildSnapshot joins again. publish() sends
 * observers a bare revision number; a reader woken by it comes back through snapshot(), which
 * builds the state at that moment. The helpers that touch state_ take no lock and must run on the
 * strand, while snapshot() and updates() move there themselves.
 */
#include "application/assistant/AssistantCoordinator.hpp"

#include <algorithm>

#include "application/notes/MeetingRecapStore.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "application/workgate/AssistantWorkError.hpp"

namespace nimbra {

struct AssistantCoordinator::Components {
    std::shared_ptr<AssistantRepository> repository;
    std::shared_ptr<AssistantProvider> provider;
    SessionClock clock;
    std::shared_ptr<ApplicationWorkGate> workGate;
    std::optional<ManagedNativeOptimizationProfile> profile;
    std::shared_ptr<MeetingRecapStore> recaps;
};

namespace {

// An explicit gate wins, then the scoped repository's own. The last case, a fresh gate, is reached
// without a scoped repository, so the coordinator then reports assistantGateCompatible() as false.
// The provider's gate is not consulted here.
std::shared_ptr<ApplicationWorkGate> chosenGate(const AssistantCoordinator::Components& components,
                                                const std::shared_ptr<ScopedAssistantRepository>& scopedRepository) {
    if (components.workGate) return components.workGate;
    if (scopedRepository) return scopedRepository->workGate();
    return std::make_shared<ApplicationWorkGate>();
}

} // namespace

// Creation goes through make_shared because snapshot() and updates() call shared_from_this(),
// which needs an owning shared_ptr.
std::shared_ptr<AssistantCoordinator> AssistantCoordinator::make(
    boost::asio::any_io_executor executor, std::shared_ptr<AssistantRepository> repository,
    std::shared_ptr<AssistantProvider> provider, SessionClock clock, std::shared_ptr<ApplicationWorkGate> workGate,
    std::optional<ManagedNativeOptimizationProfile> profile, std::shared_ptr<MeetingRecapStore> recaps) {
    return std::make_shared<AssistantCoordinator>(
        std::move(executor), Components{std::move(repository), std::move(provider), std::move(clock),
                                        std::move(workGate), profile, std::move(recaps)});
}

// Members initialize in the header's declaration order. workGate_ comes before scopedRepository_,
// so chosenGate gets its own cast instead of reading a member that is not yet set;
// assistantGateCompatible_ reads all three and has to stay declared after them.
AssistantCoordinator::AssistantCoordinator(boost::asio::any_io_executor executor, Components components)
    : Actor(executor), executor_(std::move(executor)), repository_(components.repository),
      provider_(components.provider), clock_(components.clock),
      testingRecordingReliability_(components.profile.has_value()),
      testingParallelAdmission_(components.profile &&
                                ManagedOptimizationSwitches::usesParallelAdmission(*components.profile)),
      testingMeetingRecap_(std::move(components.recaps)),
      workGate_(chosenGate(components, std::dynamic_pointer_cast<ScopedAssistantRepository>(components.repository))),
      scopedRepository_(std::dynamic_pointer_cast<ScopedAssistantRepository>(components.repository)),
      scopedProvider_(std::dynamic_pointer_cast<ScopedAssistantProvider>(components.provider)),
      // Gates are compared as objects: two gates with equal contents are
      // still two authorities.
      assistantGateCompatible_(scopedRepository_ && scopedProvider_ && scopedRepository_->workGate() == workGate_ &&
                               scopedProvider_->workGate() == workGate_) {}

AssistantCoordinator::~AssistantCoordinator() = default;

// ---- Records ----------------------------------------------------------------------

const AssistantRequestRecord* AssistantCoordinator::record(const AssistantRequestIdentity& identity) const {
    // The pointer is borrowed from the map: storeRecord, changeRecord or forgetRecord may replace
    // or free the record, so don't hold it across a suspension.
    auto found = state_.records.find(identity);
    return found == state_.records.end() ? nullptr : found->second.get();
}

void AssistantCoordinator::storeRecord(const AssistantRequestRecord& record) {
    const AssistantRequestIdentity identity = record.identity();
    auto stored = std::make_shared<AssistantRequestRecord>(record);
    // `stored` is passed as an lvalue, so it is still intact for the replacement below when the
    // identity already exists.
    auto [found, inserted] = state_.records.try_emplace(identity, stored);
    if (!inserted) {
        // Swapping the pointer leaves the old object unchanged for snapshots that still hold it.
        // The order entry stays as it is, which relies on a record's order key never changing.
        found->second = std::move(stored);
        return;
    }
    state_.order.emplace(AssistantSnapshotPolicy::orderKey(record), identity);
}

void AssistantCoordinator::forgetRecord(const AssistantRequestIdentity& identity) {
    auto found = state_.records.find(identity);
    if (found == state_.records.end()) return;
    // The key is computed from the record, so this comes before the record is erased. An order
    // entry left behind would make the records.at() in buildSnapshot throw.
    state_.order.erase(AssistantSnapshotPolicy::orderKey(*found->second));
    state_.records.erase(found);
}

// ---- Publication ------------------------------------------------------------------

AssistantCoordinatorSnapshot AssistantCoordinator::buildSnapshot() {
    // Pruning comes first so that the controls built below belong to reservations the gate still
    // reports as live.
    std::erase_if(state_.owners, [](const auto& entry) {
        const auto& ownership = entry.second;
        return !ownership->gate()->assistantReservationIsLive(ownership->permit());
    });
    std::erase_if(state_.issues, [](const auto& entry) { return !entry.second->isUnresolved(); });

    AssistantCoordinatorSnapshot snapshot;
    snapshot.revision = state_.revision;
    snapshot.records.reserve(state_.order.size());
    // Snapshots share the record objects instead of copying them; changeRecord sees the extra
    // reference and copies before it changes anything.
    for (const auto& [key, identity] : state_.order) snapshot.records.push_back(state_.records.at(identity));
    for (const auto& [identity, flight] : state_.flights) snapshot.activeRequestIDs.insert(identity);
    snapshot.recoveryReport = state_.recoveryReport;
    snapshot.lastError = state_.lastError;
    for (const auto& [identity, ownership] : state_.owners) {
        // An ownership that has no attempt identity yet stays in the map but gets no control.
        if (const auto& attempt = ownership->identity()) {
            snapshot.controls.emplace(identity, std::make_shared<AssistantRequestControl>(*attempt, ownership));
        }
    }
    snapshot.ownerProjections.insert(state_.projections.begin(), state_.projections.end());
    for (const auto& [id, issue] : state_.issues) {
        // An issue its gate no longer lists is left out of this snapshot, yet stays in
        // state_.issues until isUnresolved() turns false.
        const auto listed = issue->gate()->snapshot().unresolvedWrites;
        const bool stillListed = std::any_of(listed.begin(), listed.end(),
                                             [&](const AcceptedWriteIssue& row) { return row.id == issue->id(); });
        if (stillListed) snapshot.writeIssues.push_back(issue);
    }
    // The hash map's iteration order is unspecified; sorting by id gives equal sets of issues the
    // same order.
    std::sort(snapshot.writeIssues.begin(), snapshot.writeIssues.end(),
              [](const auto& a, const auto& b) { return a->id().rawValue < b->id().rawValue; });
    return snapshot;
}

// Observers buffer one value, the newest: if revisions 5, 6 and 7 are published while a reader is
// busy, it finds 7 alone and wakes once.
void AssistantCoordinator::publish() {
    ++state_.revision;
    for (const auto& [id, observer] : state_.observers) observer.yield(state_.revision);
}

// The order decides which error is seen: a deleted owner gives sessionUnavailable even when its
// kind is unavailable too.
void AssistantCoordinator::requireOwner(const AssistantOwner& owner) const {
    if (!state_.initialized) throw AssistantCoordinatorError::notInitialized();
    if (state_.deletedOwners.contains(owner)) throw AssistantCoordinatorError::sessionUnavailable();
    if (state_.recoveryReport.unavailableKinds.contains(owner.kind())) {
        throw AssistantRepositoryError::backendUnavailable(owner.kind());
    }
}

void AssistantCoordinator::removeObserver(const UUID& id) { state_.observers.erase(id); }

boost::asio::awaitable<AssistantCoordinatorSnapshot> AssistantCoordinator::snapshot() {
    // Even this read needs the strand, because buildSnapshot erases ended ownerships and resolved
    // issues. `self` keeps the coordinator alive through the hop.
    auto self = shared_from_this();
    auto build = [self]() -> boost::asio::awaitable<AssistantCoordinatorSnapshot> { co_return self->buildSnapshot(); };
    co_return co_await callOnActor(strand(), std::move(build));
}

boost::asio::awaitable<AssistantCoordinatorUpdates> AssistantCoordinator::updates() {
    auto self = shared_from_this();
    auto subscribe = [self]() -> boost::asio::awaitable<AssistantCoordinatorUpdates> {
        auto [notifications, continuation] =
            AsyncStream<std::uint64_t>::make(StreamBuffering::bufferingNewest(1));
        const UUID id = UUID::random();
        // Registration and the first yield run on the strand without suspending between them, so
        // no publication can slip in and be missed.
        self->state_.observers.emplace(id, continuation);
        // The current state first: the first read builds it.
        continuation.yield(self->state_.revision);
        // The observer leaves on the strand, through a weak reference: a
        // subscription does not keep its coordinator alive.
        std::weak_ptr<AssistantCoordinator> weak = self;
        continuation.onTermination([weak, id](StreamTermination) {
            auto coordinator = weak.lock();
            if (!coordinator) return;
            // Posting keeps the erase on the strand and out of any publish() loop then walking the
            // observers. The weak capture means a queued removal does not prolong the
            // coordinator's life.
            boost::asio::post(coordinator->strand(), [weak, id] {
                if (auto alive = weak.lock()) alive->removeObserver(id);
            });
        });
        co_return AssistantCoordinatorUpdates(std::move(notifications), self);
    };
    co_return co_await callOnActor(strand(), std::move(subscribe));
}

// The received revision is just a wake-up. If 7 wakes the reader and 8 is published before the
// snapshot is built, this call returns revision 8, and the buffered 8 lets the next call return at
// once, possibly with 8 again. The token covers the wait, not the building of the snapshot.
boost::asio::awaitable<std::optional<AssistantCoordinatorSnapshot>> AssistantCoordinatorUpdates::next(
    CancellationToken cancellation) {
    const std::optional<std::uint64_t> published = co_await notifications_.next(std::move(cancellation));
    if (!published) co_return std::nullopt;
    // Locked after the wait, so an idle reader does not keep the coordinator alive.
    auto coordinator = coordinator_.lock();
    if (!coordinator) co_return std::nullopt;
    co_return co_await coordinator->snapshot();
}

} // namespace nimbra
