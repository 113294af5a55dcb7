/*
 * Builds the assistant workspace model, starts it and keeps its tables in step with the
 * coordinator. State comes in through receive, whether from the first snapshot, the observation
 * task or a read after a command; it passes a revision gate and is spread over records, controls,
 * write issues and requests in flight. Reads note the owner they asked about, and changes to an
 * owner's state signal that owner. Work leases count open operations, and drainWork waits for them
 * to end.
 */
#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/assistant/AssistantWorkspaceModel.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "appcore/assistant/AssistantErrorText.hpp"

namespace nimbra {

namespace {

std::optional<std::string> interactiveIdentifier(const std::optional<ManagedInteractiveAssistantProfile>& profile,
                                                 const std::optional<ManagedNativeOptimizationProfile>& rollout) {
    if (!profile) return std::nullopt;
    // The rollout matters for this one profile: if it uses screen follow-up, the screen context
    // identifier takes the place of the profile's own. Without a profile there is no identifier,
    // whatever the rollout.
    if (*profile == ManagedInteractiveAssistantProfile::claudeSonnetOCRV2 && rollout &&
        ManagedOptimizationSwitches::usesScreenFollowUp(*rollout)) {
        return std::string(ManagedServiceConfiguration::screenContextConfigurationIdentifier);
    }
    return configurationIdentifier(*profile);
}

} // namespace

// Works in two steps, as a constructor has no shared owner yet. The callbacks hold the model
// weakly: the model owns the objects and observations that keep them, so strong pointers could
// form a cycle and it would not be released.
std::shared_ptr<AssistantWorkspaceModel> AssistantWorkspaceModel::make(const MainExecutor& main, Options options) {
    auto model = std::make_shared<AssistantWorkspaceModel>(main, std::move(options));
    // What needs the model's shared owner: the screen veto, the change relay
    // and the first readiness check.
    std::weak_ptr<AssistantWorkspaceModel> weak = model;
    if (model->screenContext_) {
        model->screenContext_->setAcceptImageChange(
            [weak](const AssistantOwner& owner, const std::optional<UUID>& imageID, bool attached, bool consumed) {
                auto self = weak.lock();
                // With the model gone the change is refused.
                return self ? self->acceptScreenChange(owner, imageID, attached, consumed) : false;
            });
    }
    model->conversationObservation_.emplace(model->conversations_->objectWillChange().subscribe([weak] {
        if (auto self = weak.lock()) self->willChange_.send();
    }));
    model->credentialDraftObservation_.emplace(model->credentialDraft_->objectWillChange().subscribe([weak] {
        if (auto self = weak.lock()) self->willChange_.send();
    }));
    model->draftObservation_.emplace(model->drafts_->objectWillChange().subscribe([weak] {
        if (auto self = weak.lock()) self->willChange_.send();
    }));
    model->setSelectedProvider(AssistantProviderKind::managedService);
    return model;
}

// Members are initialised in the order the class declares them, not the order written here.
// conversations_ reads the repository and gate from options before they are moved out, and both
// draft models read workGate_, so a change of declaration order can leave them with an empty or
// unset pointer.
AssistantWorkspaceModel::AssistantWorkspaceModel(const MainExecutor& main, Options options)
    : main_(main), clock_(options.clock ? *options.clock : SystemClock::shared()), willChange_(main),
      testingRecordingReliability_(options.testingRecordingReliability),
      transcriptFreshness_(options.testingTranscriptFreshness),
      productionOptimizationProfile_(options.productionOptimizationProfile),
      conversations_(options.conversations ? std::move(options.conversations)
                                           : ConversationLibraryModel::make(main, options.conversationRepository,
                                                                            clock_, options.workGate)),
      screenContext_(std::move(options.screenContext)), modeLibrary_(std::move(options.modeLibrary)),
      workGate_(std::move(options.workGate)), coordinator_(std::move(options.coordinator)),
      conversationRepository_(std::move(options.conversationRepository)),
      credentials_(std::move(options.credentials)), customerExperience_(options.customerExperience),
      cachedMeetings_(std::make_shared<const Meetings>()), latency_(clock_),
      managedInteractiveProfile_(options.managedInteractiveProfile),
      managedInteractiveConfigurationIdentifier_(
          interactiveIdentifier(options.managedInteractiveProfile, options.productionOptimizationProfile)),
      testingMaximumOutputTokens_(options.testingMaximumOutputTokens),
      anchoredTranscript_(options.testingAnchoredTranscript),
      credentialDraft_(AssistantCredentialDraftModel::make(main, workGate_)),
      drafts_(AssistantDraftModel::make(main, workGate_, 32, 16)) {
    assert(workGate_ && "the workspace model needs the application's gate");
}

AssistantWorkspaceModel::~AssistantWorkspaceModel() = default;

void AssistantWorkspaceModel::setGlobalNotice(std::optional<std::string> notice) {
    globalNotice_.set(std::move(notice));
    readinessNoticeToken_.reset();
}

void AssistantWorkspaceModel::setMeetingReady(bool ready) {
    if (ready == meetingReady_) return;
    meetingReady_ = ready;
    admissionWillChange_.send();
}

void AssistantWorkspaceModel::setActiveMeetings(std::unordered_set<SessionID> meetings) {
    if (meetings == activeMeetings_) return;
    // Notes of a meeting that records cannot start: its views hear of it.
    for (const SessionID& meeting : meetings) {
        // Meetings that join or leave are signalled, the others are not: from {A, B} to {B, C},
        // this loop finds C, the next one finds A, and B hears nothing.
        if (!activeMeetings_.contains(meeting)) ownerWillChange_.send(AssistantOwner::meeting(meeting));
    }
    for (const SessionID& meeting : activeMeetings_) {
        if (!meetings.contains(meeting)) ownerWillChange_.send(AssistantOwner::meeting(meeting));
    }
    activeMeetings_ = std::move(meetings);
}

void AssistantWorkspaceModel::setCachedMeetings(std::shared_ptr<const Meetings> meetings) {
    // Null becomes an empty collection, so readers need no null check.
    cachedMeetings_ = meetings ? std::move(meetings) : std::make_shared<const Meetings>();
}

void AssistantWorkspaceModel::setNotice(const AssistantOwner& owner, std::optional<std::string> text) {
    const auto found = notices_.get().find(owner);
    if (!text) {
        if (found != notices_.get().end()) {
            notices_.modify([&](Notices& all) { all.erase(owner); });
            ownerWillChange_.send(owner);
        }
        return;
    }
    // The same text again sends no change, which keeps repeated failures from stirring the owner's
    // views.
    if (found != notices_.get().end() && found->second == *text) return;
    notices_.modify([&](Notices& all) { all.insert_or_assign(owner, std::move(*text)); });
    ownerWillChange_.send(owner);
}

void AssistantWorkspaceModel::flightsChanged() {
    const bool atLimit = requestsInFlight() >= maximumRequestsInFlight;
    // Signals on crossing the limit in either direction, not on each request: going from two below
    // to one below is silent, from one below to the limit is not. Call it after a change to the
    // command tables or active_.
    if (atLimit == atFlightLimit_) return;
    atFlightLimit_ = atLimit;
    admissionWillChange_.send();
}

void AssistantWorkspaceModel::issuesChanged(const std::vector<std::shared_ptr<AssistantWriteIssue>>& issues) {
    for (const auto& issue : issues) {
        if (issue->record()) {
            ownerWillChange_.send(issue->record()->owner());
        } else {
            statusWillChange_.send();
        }
    }
}

void AssistantWorkspaceModel::sendOwnersOf(const Commands& commands) {
    for (const auto& [id, command] : commands) {
        if (command.owner) ownerWillChange_.send(*command.owner);
    }
}

bool AssistantWorkspaceModel::coordinatorUsable() const {
    // A coordinator built on another gate is refused, since the commands here are prepared against
    // this model's gate.
    return coordinator_ && coordinator_->workGate() == workGate_;
}

// ---- Start-up ------------------------------------------------------------------------

boost::asio::awaitable<void> AssistantWorkspaceModel::initialize() {
    auto self = shared_from_this();
    WorkLease lease(*this, beginWork(std::nullopt, "initialize"));
    if (initialized_ || quitting_) co_return;
    // Set before the first await, so a second call made while this one waits returns at once.
    initialized_ = true;

    if (coordinator_) {
        std::optional<AssistantRepositoryRecoveryReport> report;
        std::exception_ptr failure;
        try {
            report = co_await coordinator_->initialize();
        } catch (...) {
            failure = std::current_exception();
        }
        // quitting_ can change during an await, so it is tested again here and twice more below
        // before start-up goes on.
        if (quitting_) co_return;
        if (failure) {
            setGlobalNotice(std::string(historyInitializationFailedPrefix) + assistantErrorText(failure));
            // A failed coordinator start still opens the conversations, and the history and
            // readiness steps at the end run as well; no observation is started then.
            co_await conversations_->initialize(false);
        } else {
            unavailableKinds_ = {report->unavailableKinds.begin(), report->unavailableKinds.end()};
            if (!unavailableKinds_.empty()) admissionWillChange_.send();
            co_await conversations_->initialize(unavailableKinds_.contains(AssistantOwnerKind::conversation));
            if (quitting_) co_return;
            receive(co_await coordinator_->snapshot());
            if (quitting_) co_return;
            // The observation holds the coordinator strongly and the model
            // weakly: a released model drops snapshots, it is not kept alive.
            std::weak_ptr<AssistantWorkspaceModel> weak = self;
            auto observe = [weak, coordinator = coordinator_](CancellationToken token) -> boost::asio::awaitable<void> {
                AssistantCoordinatorUpdates updates = co_await coordinator->updates();
                while (true) {
                    std::optional<AssistantCoordinatorSnapshot> snapshot;
                    try {
                        snapshot = co_await updates.next(token);
                    } catch (const CancellationError&) {
                        co_return;
                    }
                    // Ends on cancellation or when the updates run out. The release of the model
                    // does not end the loop by itself.
                    if (!snapshot || token.isCancelled()) co_return;
                    if (auto model = weak.lock()) model->receive(*snapshot);
                }
            };
            observationTask_ = spawnTask(main_.executor(), CancellationToken(), std::move(observe));
        }
    } else {
        co_await conversations_->initialize(false);
    }
    std::vector<AssistantOwner> noMeetings;
    co_await refreshHistory(std::move(noMeetings), true);
    co_await refreshReadiness();
}

// ---- Snapshots -----------------------------------------------------------------------

void AssistantWorkspaceModel::receive(const AssistantCoordinatorSnapshot& snapshot) {
    // 1. Revision gate: an equal revision is applied again.
    if (lastRevision_ && snapshot.revision < *lastRevision_) return;
    // With 7 applied, 6 is dropped while 7 and 8 go through. The gate is needed because the
    // observation task and execute's own read both end here and may deliver out of order.
    lastRevision_ = snapshot.revision;

    // 2. Records of available owners.
    for (const RecordPointer& record : snapshot.records) {
        if (!unavailable(record->owner())) applyRecord(record);
    }

    // 3. Conversation projections.
    for (const auto& [owner, projection] : snapshot.ownerProjections) {
        if (projection.conversation) conversations_->applyAssistantProjection(*projection.conversation);
    }

    // 4. Controls: retired ones and unavailable owners' go, then the snapshot's.
    std::erase_if(controls_, [&](const auto& entry) {
        return !entry.second || entry.second->isRetired() || unavailable(entry.first.owner);
    });
    // The snapshot's control replaces the one reserve stored for the same request; a request it
    // does not mention keeps its control until that is retired or its owner goes.
    for (const auto& [identity, control] : snapshot.controls) {
        if (!unavailable(identity.owner)) controls_.insert_or_assign(identity, control);
    }

    // 5. Write issues, by object identity.
    for (const std::shared_ptr<AssistantWriteIssue>& issue : snapshot.writeIssues) {
        auto held = writeIssues_.get().find(issue->id());
        // The same object needs no signal. A different one under the same id takes its place,
        // since resolve and prepareRepair accept just the object held here.
        if (held != writeIssues_.get().end() && held->second == issue) continue;
        writeIssues_.modify([&](WriteIssues& all) { all.insert_or_assign(issue->id(), issue); });
        issuesChanged({issue});
    }
    const bool resolvedAny = std::any_of(writeIssues_.get().begin(), writeIssues_.get().end(),
                                         [](const auto& entry) { return !entry.second->isUnresolved(); });
    if (resolvedAny) {
        std::vector<std::shared_ptr<AssistantWriteIssue>> resolved;
        writeIssues_.modify([&](WriteIssues& all) {
            std::erase_if(all, [&](const auto& entry) {
                if (entry.second->isUnresolved()) return false;
                resolved.push_back(entry.second);
                return true;
            });
        });
        issuesChanged(resolved);
    }

    // 6. Records of unavailable owners go.
    if (!deletingOwners_.get().empty() || !deletedOwners_.get().empty()) {
        const bool stale = std::any_of(records_.get().begin(), records_.get().end(),
                                       [&](const auto& entry) { return unavailable(entry.first.owner); });
        if (stale) {
            // Collected as a set, so an owner with several records is signalled once, after its
            // records have gone.
            std::unordered_set<AssistantOwner> owners;
            records_.modify([&](Records& all) {
                std::erase_if(all, [&](const auto& entry) {
                    const bool gone = unavailable(entry.first.owner);
                    if (gone) owners.insert(entry.first.owner);
                    return gone;
                });
            });
            for (const AssistantOwner& owner : owners) ownerWillChange_.send(owner);
        }
    }

    // 7. Requests in flight, assigned only when they differ.
    std::unordered_set<AssistantRequestIdentity> active;
    for (const AssistantRequestIdentity& identity : snapshot.activeRequestIDs) {
        if (!unavailable(identity.owner)) active.insert(identity);
    }
    active_.set(std::move(active));
    flightsChanged();
}

void AssistantWorkspaceModel::applyRecord(const RecordPointer& record) {
    const AssistantRequestIdentity identity = record->identity();
    if (unavailable(identity.owner)) return;
    const auto held = records_.get().find(identity);
    // Older revisions are dropped; an equal one goes on, as its content can still differ.
    if (held != records_.get().end() && held->second->revision > record->revision) return;
    // Observed before the check for equal content, so latency_ also sees a record that changes
    // nothing.
    latency_.observe(*record);
    if (held != records_.get().end()) {
        const RecordPointer& current = held->second;
        // The coordinator shares unchanged records between snapshots: the
        // same pointer is the same record. Otherwise the output's bytes
        // (length first) decide before the whole comparison is paid for.
        if (current == record) return;
        if (current->outputText.size() == record->outputText.size() && current->outputText == record->outputText &&
            *current == *record) {
            return;
        }
    }
    records_.modify([&](Records& all) { all.insert_or_assign(identity, record); });
    ownerWillChange_.send(identity.owner);
}

// ---- Reads ---------------------------------------------------------------------------

bool AssistantWorkspaceModel::unavailable(const AssistantOwner& owner) const {
    // Notes the read for its callers: record and history follow the owner through this call, which
    // is why they read the records unfollowed.
    ownerWillChange_.noteRead(owner);
    return deletedOwners_.getUnfollowed().contains(owner) || deletingOwners_.getUnfollowed().contains(owner);
}

// The pointer belongs to the table's record: a newer revision or a deletion can end it, so do not
// hold it across an await.
const AssistantRequestRecord* AssistantWorkspaceModel::record(const AssistantRequestIdentity& identity) const {
    if (unavailable(identity.owner)) return nullptr;
    const Records& records = records_.getUnfollowed();
    auto found = records.find(identity);
    return found == records.end() ? nullptr : found->second.get();
}

std::vector<AssistantWorkspaceModel::RecordPointer> AssistantWorkspaceModel::history(const AssistantOwner& owner) const {
    std::vector<RecordPointer> list;
    if (unavailable(owner)) return list;
    for (const auto& [identity, record] : records_.getUnfollowed()) {
        if (identity.owner == owner) list.push_back(record);
    }
    if (owner.kind() == AssistantOwnerKind::meeting) {
        std::stable_sort(list.begin(), list.end(), [](const RecordPointer& a, const RecordPointer& b) {
            return a->context().createdAt > b->context().createdAt;
        });
        return list;
    }
    std::unordered_map<RequestID, std::size_t> position;
    if (const ConversationSnapshot* held = conversations_->snapshot(*owner.conversationID())) {
        // The place in the conversation's own list settles the order within a turn. Without a
        // snapshot the map stays empty.
        for (std::size_t i = 0; i < held->requests.size(); ++i) position.emplace(held->requests[i].id(), i);
    }
    auto turn = [](const RecordPointer& r) -> std::uint64_t {
        const AssistantConversationContext* c = r->context().conversation();
        return c ? c->turnOrdinal : 0;
    };
    // Unmapped records are ordered by their id's text, computed once each.
    std::unordered_map<RequestID, std::string> text;
    for (const RecordPointer& r : list) {
        if (!position.contains(r->id())) text.emplace(r->id(), r->id().rawValue.uppercaseString());
    }
    std::stable_sort(list.begin(), list.end(), [&](const RecordPointer& a, const RecordPointer& b) {
        // Turn, then listed place, then id text, with listed records before unlisted ones. Say P
        // is turn 2 at place 0, Q is turn 1 and unlisted, R is turn 1 at place 5: the result is R,
        // Q, P.
        if (turn(a) != turn(b)) return turn(a) < turn(b);
        const auto pa = position.find(a->id());
        const auto pb = position.find(b->id());
        const bool ma = pa != position.end();
        const bool mb = pb != position.end();
        if (ma && mb) return pa->second < pb->second;
        if (ma != mb) return ma;
        // Reached just when neither is listed, so both have a text and at() finds them.
        return text.at(a->id()) < text.at(b->id());
    });
    return list;
}

bool AssistantWorkspaceModel::hasWork() const {
    return !active_.get().empty() || !pending_.get().empty() || !preparedCommands_.get().empty() ||
           !commandWorkers_.empty() || preparedCredential_.get() || credentialWorker_ || !workLeases_.empty() ||
           conversations_->hasWork() || (screenContext_ && screenContext_->hasWork());
}

// ---- Work leases ---------------------------------------------------------------------

UUID AssistantWorkspaceModel::beginWork(std::optional<AssistantOwner> owner, std::string operation) {
    const UUID lease = UUID::random();
    // The caller must pass the lease to endWork, or drainWork waits for ever; initialize, run and
    // execute leave that to a WorkLease guard.
    workLeases_.emplace(lease, OpenWork{lease, std::move(operation), std::move(owner)});
    return lease;
}

void AssistantWorkspaceModel::endWork(const UUID& lease) {
    workLeases_.erase(lease);
    deliveryWorkLeases_.erase(lease);
    std::vector<OneShot<void>> ready;
    std::erase_if(workWaiters_, [&](auto& waiter) {
        // A waiter on {A, B} stays when A ends and is released when B does.
        const bool open = std::any_of(waiter.first.begin(), waiter.first.end(),
                                      [&](const UUID& id) { return workLeases_.contains(id); });
        if (!open) ready.push_back(waiter.second);
        return !open;
    });
    // Resumed after the scan, because resumed code may call drainWork or endWork and change
    // workWaiters_ while it is still being walked.
    for (const auto& shot : ready) shot.resume();
}

boost::asio::awaitable<void> AssistantWorkspaceModel::drainWork(std::optional<std::unordered_set<UUID>> leases) {
    auto self = shared_from_this();
    std::unordered_set<UUID> waited;
    if (leases) {
        for (const UUID& id : *leases) {
            // Leases that have ended are left out: if none is open, no endWork need come to wake
            // the waiter.
            if (workLeases_.contains(id)) waited.insert(id);
        }
    } else {
        // Takes the leases open now; later ones are not waited for. A caller that holds a lease
        // itself would wait for its own end.
        for (const auto& [id, work] : workLeases_) waited.insert(id);
    }
    if (waited.empty()) co_return;
    OneShot<void> shot;
    // No await lies between the choice of leases and this entry, so none can end unnoticed. The
    // copy in the list wakes the one awaited here.
    workWaiters_.emplace_back(std::move(waited), shot);
    co_await shot.wait();
}

std::vector<AssistantWorkspaceModel::OpenWork> AssistantWorkspaceModel::openWork() const {
    std::vector<OpenWork> open;
    for (const auto& [id, work] : workLeases_) open.push_back(work);
    return open;
}

boost::asio::awaitable<void> AssistantWorkspaceModel::applyCoordinatorSnapshot() {
    if (!coordinator_) co_return;
    // The state may be older than what the observation has applied by the time it arrives;
    // receive's gate drops it then. Errors pass to the caller.
    AssistantCoordinatorSnapshot snapshot = co_await coordinator_->snapshot();
    receive(snapshot);
}

} // namespace nimbra
