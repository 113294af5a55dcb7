/*
 * Builds the meeting store and provides its scope binding, tracked reads, listings, history cache
 * and read slots. The methods share one State, which changes at every suspension point, so each
 * workspace read here is followed by `check` before its result is used. `scope` has to run first,
 * or come bound through the options, because `check` refuses when nothing is bound. `document`
 * feeds the baselines and epochs that `leanBaseline` and `forgetBaseline` then work on. A caller
 * pairs `acquire` with `releaseKey`, and `acquireHistoryRead` with `finishHistoryRead`.
 */
#include "persistence/meetings/CloudMeetingRepository.hpp"

#include <algorithm>
#include <set>


#include "application/workgate/ApplicationWorkGate.hpp"
#include "foundation/async/Timer.hpp"
#include "persistence/meetings/CloudMeetingRepositoryState.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"

namespace nimbra {

namespace asio = boost::asio;
using Code = CloudWorkspaceError::Code;


// Static, so the constructor can call it before the object is complete. The profile decides what
// is wanted and the client's type decides what is possible.
CloudMeetingRepository::Switches CloudMeetingRepository::switchesFor(
    const CloudWorkspaceDocumentStore& client, std::optional<ManagedNativeOptimizationProfile> profile,
    bool parallelAssistantAdmissionReads) {
    Switches switches;
    switches.parallelAssistantAdmissionReads = parallelAssistantAdmissionReads;
    // Without a profile only the caller's choice of parallel reads survives; the testing switches
    // keep their false defaults.
    if (!profile) return switches;
    // The optional abilities are separate interfaces that the same client object may also
    // implement, so a cast that gives null means the client lacks that ability.
    const bool admits = dynamic_cast<const CloudWorkspaceAssistantAdmissionStore*>(&client) != nullptr;
    const bool fences = dynamic_cast<const CloudWorkspaceWriterFencedAdmissionStore*>(&client) != nullptr;
    switches.testingSingleRPCAdmission = admits;
    switches.testingRecordingReliability = true;
    // Needs both the profile's consent and a client that can fence; either one alone leaves the
    // switch off.
    switches.testingWriterFencedAdmission = ManagedOptimizationSwitches::usesWriterFencedAdmission(*profile) && fences;
    switches.testingLeanWorkspace = ManagedOptimizationSwitches::usesLeanWorkspace(*profile);
    switches.testingIncrementalHistory = ManagedOptimizationSwitches::usesIncrementalHistory(*profile);
    return switches;
}

std::shared_ptr<CloudMeetingRepository> CloudMeetingRepository::make(asio::any_io_executor executor,
                                                                     std::shared_ptr<CloudWorkspaceDocumentStore> client,
                                                                     std::shared_ptr<ApplicationWorkGate> gate,
                                                                     Options options) {
    // The constructor is private, so make_shared cannot reach it. The object must be owned by a
    // shared_ptr from the start, because the coroutines call shared_from_this.
    return std::shared_ptr<CloudMeetingRepository>(
        new CloudMeetingRepository(std::move(executor), std::move(client), std::move(gate), std::move(options)));
}

// `client` must not be null: it is dereferenced while the switches are computed. That also relies
// on `client_` being declared before `switches_` in the class, since members are initialised in
// declaration order.
CloudMeetingRepository::CloudMeetingRepository(asio::any_io_executor executor,
                                               std::shared_ptr<CloudWorkspaceDocumentStore> client,
                                               std::shared_ptr<ApplicationWorkGate> gate, Options options)
    : Actor(executor), workGate_(std::move(gate)), client_(std::move(client)),
      switches_(switchesFor(*client_, options.profile, options.parallelAssistantAdmissionReads)),
      clock_(options.clock ? options.clock : &SystemClock::shared()), sleep_(std::move(options.sleep)),
      state_(std::make_unique<State>()) {
    state_->boundScope = std::move(options.scope);
    if (!sleep_) {
        // Captures the clock pointer and not the store, so holding this function does not extend
        // the store's life; the clock itself has to outlive it.
        sleep_ = [clock = clock_](ContinuousInstant deadline, CancellationToken cancellation) {
            return nimbra::sleepUntil(*clock, deadline, std::move(cancellation));
        };
    }
}

// Defined here because destroying the unique_ptr needs the complete State type, which the header
// only declares.
CloudMeetingRepository::~CloudMeetingRepository() = default;

MeetingSnapshot CloudMeetingRepository::decodedMeeting(const CloudWorkspaceDocument& document, SessionID expectedID) {
    return MeetingDocuments::decodedMeeting(document, expectedID);
}

AssistantRequestRecord CloudMeetingRepository::decodedRequest(const CloudWorkspaceDocument& document,
                                                              const AssistantRequestIdentity& identity) {
    return MeetingDocuments::decodedRequest(document, identity);
}

ContinuousInstant CloudMeetingRepository::now() const { return clock_->continuousTime(); }

asio::awaitable<void> CloudMeetingRepository::sleepUntil(ContinuousInstant deadline, CancellationToken cancellation) {
    co_await sleep_(deadline, std::move(cancellation));
}

// ---- Scope -------------------------------------------------------------------

asio::awaitable<CloudWorkspaceScope> CloudMeetingRepository::scope() {
    // Keeps the store alive across the suspensions below, even if the caller drops its last
    // reference meanwhile.
    auto self = shared_from_this();
    if (state_->closed) throw CloudWorkspaceError(Code::accountChanged);
    if (state_->boundScope) {
        CloudWorkspaceScope bound = *state_->boundScope;
        co_await client_->validate(bound);
        co_return bound;
    }
    CloudWorkspaceScope current = co_await client_->currentScope();
    if (state_->closed) throw CloudWorkspaceError(Code::accountChanged);
    // Two first calls can both be waiting for the client. If both get the same scope, the second
    // simply binds it again; if the scopes differ, the later one is refused and the first binding
    // stays.
    if (state_->boundScope && !(*state_->boundScope == current)) throw CloudWorkspaceError(Code::accountChanged);
    state_->boundScope = current;
    co_return current;
}

asio::awaitable<void> CloudMeetingRepository::check(CloudWorkspaceScope scope) {
    auto self = shared_from_this();
    // Refuses before asking the client, so no call is made for a scope the store does not serve.
    // The scope is taken by value because the comparison is repeated after the suspension.
    if (state_->closed || !state_->boundScope || !(*state_->boundScope == scope)) {
        throw CloudWorkspaceError(Code::accountChanged);
    }
    co_await client_->validate(scope);
    // The store may have closed while the client answered.
    if (state_->closed || !state_->boundScope || !(*state_->boundScope == scope)) {
        throw CloudWorkspaceError(Code::accountChanged);
    }
}

void CloudMeetingRepository::acquire(const std::string& key) {
    // The insert is test and claim in one step, with no suspension between them, so two coroutines
    // on the strand cannot both get the key.
    if (!state_->busyKeys.insert(key).second) throw CloudWorkspaceError(Code::busy);
}

// Call it only after an `acquire` that succeeded. The set does not know who holds a key, so a
// caller that was refused with busy and released anyway would let a second writer in beside the
// first.
void CloudMeetingRepository::releaseKey(const std::string& key) { state_->busyKeys.erase(key); }

// ---- Reads -------------------------------------------------------------------

asio::awaitable<std::optional<CloudWorkspaceDocument>> CloudMeetingRepository::document(
    CloudWorkspaceCollection collection, std::string id, CloudWorkspaceScope scope, bool trackRead,
    CancellationToken cancellation) {
    auto self = shared_from_this();
    State& s = *state_;
    const std::string key = MeetingDocuments::documentKey(collection, id);

    // A tracked read takes a fresh stamp, so any older read of the key
    // still in flight will not record its late result.
    UUID epoch = UUID::random();
    // An untracked read borrows the key's current epoch instead of replacing it, so it does not
    // stop a tracked read in flight from recording its baseline.
    if (!trackRead) {
        if (auto found = s.baselineEpochs.find(key); found != s.baselineEpochs.end()) epoch = found->second;
    }
    s.baselineEpochs[key] = epoch;
    // Example: read A stamps e1, then read B stamps e2. If A answers last it finds e2 and leaves
    // the baseline alone, so B's newer view is not overwritten. `epoch` is captured by reference,
    // so the new stamp taken below still counts as this read's own.
    auto epochStillOurs = [&] {
        auto found = s.baselineEpochs.find(key);
        return found != s.baselineEpochs.end() && found->second == epoch;
    };

    std::optional<CloudWorkspaceDocument> fetched = co_await client_->get(collection, id, scope, cancellation);
    co_await check(scope);

    // A notes save whose outcome was open has landed when the document
    // carries exactly its intent.
    if (fetched && s.pendingNotesIssues.contains(key)) {
        if (auto intent = s.pending.find(key); intent != s.pending.end()) {
            const CloudMeetingPendingWrite& p = intent->second;
            // The write ID alone is not enough: content, summary and active flag must match too
            // before the intent is dropped as stored.
            if (p.writeID == fetched->writeID && p.data == fetched->data && p.summary == fetched->summary &&
                p.active == fetched->active) {
                s.pending.erase(intent);
                if (epochStillOurs()) {
                    // The revision just seen becomes the baseline even for an untracked read. The
                    // fresh stamp keeps other reads that started under the old epoch from putting
                    // an earlier revision back.
                    epoch = UUID::random();
                    s.baselineEpochs[key] = epoch;
                    s.baselines[key] = fetched->revision;
                }
            }
        }
    }

    // A read of our own workspace becomes the baseline of the next write.
    if (trackRead && epochStillOurs()) {
        if (fetched) {
            s.baselines[key] = fetched->revision;
        } else {
            // A missing document has no revision, so an older baseline must not remain.
            s.baselines.erase(key);
        }
    }

    if (switches_.testingSingleRPCAdmission && collection == CloudWorkspaceCollection::sessions && trackRead &&
        epochStillOurs()) {
        // Holds only the latest tracked meeting read, of whichever meeting, and becomes empty when
        // that meeting was missing.
        s.testingAdmissionParent = fetched;
    }
    co_return fetched;
}

asio::awaitable<std::vector<CloudWorkspaceEntry>> CloudMeetingRepository::all(CloudWorkspaceCollection collection,
                                                                              std::optional<std::string> parentID,
                                                                              CloudWorkspaceScope scope,
                                                                              CancellationToken cancellation) {
    auto self = shared_from_this();
    std::vector<CloudWorkspaceEntry> rows;
    std::optional<std::string> cursor;
    std::set<std::string> seenCursors;
    for (;;) {
        CloudWorkspacePage page = co_await client_->list(collection, parentID, cursor, scope, cancellation);
        co_await check(scope);
        // Tested before the page is added: 9,900 rows plus a page of 100 makes exactly 10,000 and
        // passes, while one row more fails the whole listing instead of cutting it short.
        if (rows.size() + page.documents.size() > maximumListingRows) throw CloudWorkspaceError(Code::limit);
        rows.insert(rows.end(), std::make_move_iterator(page.documents.begin()),
                    std::make_move_iterator(page.documents.end()));
        if (!page.cursor) break;
        // A cursor seen before would page forever.
        if (!seenCursors.insert(*page.cursor).second) throw CloudWorkspaceError(Code::invalid);
        cursor = std::move(page.cursor);
    }
    std::unordered_set<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) {
        // Checked over all pages together, so an id that appears on two different pages is refused
        // as well.
        if (!ids.insert(row.id).second) throw CloudWorkspaceError(Code::invalid);
    }
    co_return rows;
}

std::optional<CloudWorkspaceDocument> CloudMeetingRepository::leanBaseline(const std::string& key) const {
    const State& s = *state_;
    if (!switches_.testingLeanWorkspace) return std::nullopt;
    auto acknowledged = s.acknowledgedDocuments.find(key);
    if (acknowledged == s.acknowledgedDocuments.end()) return std::nullopt;
    auto baseline = s.baselines.find(key);
    // Example: the store acknowledged r5 and a later read recorded r6. The kept copy is then out
    // of date, and the caller has to read the document.
    if (baseline == s.baselines.end() || baseline->second != acknowledged->second.revision) return std::nullopt;
    if (s.pending.contains(key) || s.pendingDeletes.contains(key)) return std::nullopt;
    return acknowledged->second;
}

void CloudMeetingRepository::forgetBaseline(const std::string& key) {
    state_->baselines.erase(key);
    // Erasing alone would not last: a tracked read in flight would still find its own epoch and
    // write its revision back.
    state_->baselineEpochs[key] = UUID::random();
}

std::optional<CloudWorkspaceDocument> CloudMeetingRepository::listedDocument(const std::string& key,
                                                                             const std::string& revision) const {
    const State& s = *state_;
    if (!switches_.testingIncrementalHistory) return std::nullopt;
    // Only an exact revision match counts, so a stale copy is never returned. A hit does not move
    // the entry, so eviction follows the time of caching and not of last use.
    if (auto cached = s.historyCache.find(key);
        cached != s.historyCache.end() && cached->second.first.revision == revision) {
        return cached->second.first;
    }
    if (auto acknowledged = s.acknowledgedDocuments.find(key);
        acknowledged != s.acknowledgedDocuments.end() && acknowledged->second.revision == revision) {
        return acknowledged->second;
    }
    return std::nullopt;
}

// Passing no document removes the key's entry. A document over the size limit does the same,
// because the old entry is dropped before the size is looked at.
void CloudMeetingRepository::cacheHistoryDocument(std::optional<CloudWorkspaceDocument> document,
                                                  const std::string& key) {
    State& s = *state_;
    if (!switches_.testingIncrementalHistory) return;
    auto sizeOf = [](const CloudWorkspaceDocument& d) {
        return static_cast<std::int64_t>(d.data.size() + d.summary.size());
    };
    // Caching a key again moves it to the back.
    if (auto cached = s.historyCache.find(key); cached != s.historyCache.end()) {
        // The byte total, the order list and the map must change together. The position stored
        // with each entry lets it leave the order list without a search.
        s.historyCacheBytes -= sizeOf(cached->second.first);
        s.historyCacheOrder.erase(cached->second.second);
        s.historyCache.erase(cached);
    }
    if (!document) return;                                        // 2.
    if (sizeOf(*document) > maximumCachedDocumentBytes) return;   // 3.
    // The bound is on the bytes: a parsed copy of the body is not kept.
    document->parsedData = {};
    s.historyCacheBytes += sizeOf(*document);                     // 4.
    auto position = s.historyCacheOrder.insert(s.historyCacheOrder.end(), key);
    s.historyCache.emplace(key, std::make_pair(std::move(*document), position));
    // Oldest first out.
    while (s.historyCacheOrder.size() > maximumCachedDocuments ||
           (!s.historyCacheOrder.empty() && s.historyCacheBytes > maximumCacheBytes)) {
        // One document is at most 8,388,608 bytes, a quarter of the byte limit, so four of that
        // size fit and a fifth pushes out the oldest. The entry just added therefore never evicts
        // itself.
        auto oldest = s.historyCache.find(s.historyCacheOrder.front());
        s.historyCacheBytes -= sizeOf(oldest->second.first);
        s.historyCache.erase(oldest);
        s.historyCacheOrder.pop_front();
    }
}

// A call that throws holds no slot, so `finishHistoryRead` belongs only after a normal return.
// With the switch off both do nothing.
asio::awaitable<void> CloudMeetingRepository::acquireHistoryRead() {
    auto self = shared_from_this();
    State& s = *state_;
    if (!switches_.testingIncrementalHistory) co_return;
    // With two slots, the third read waits. Up to 64 can wait, and the next one is refused with
    // busy.
    if (s.historyReaders < historyReadSlots) {
        ++s.historyReaders;
        co_return;
    }
    if (s.historyReadWaiters.size() >= maximumHistoryReadWaiters) throw CloudWorkspaceError(Code::busy);
    OneShot<void> waiter;
    s.historyReadWaiters.push_back(waiter);
    co_await waiter.wait();
    // The finishing read handed its slot over; shutdown wakes without one.
    if (s.closed) throw CloudWorkspaceError(Code::accountChanged);
}

void CloudMeetingRepository::finishHistoryRead() {
    State& s = *state_;
    if (!switches_.testingIncrementalHistory) return;
    if (!s.historyReadWaiters.empty()) {
        // The reader count stays as it is on a handover, since the slot passes straight to the
        // waiter. Lowering it here would let a newcomer take the same slot before the waiter runs.
        OneShot<void> next = s.historyReadWaiters.front();
        s.historyReadWaiters.pop_front();
        next.resume();
        return;
    }
    // The clamp matters because a negative count would later admit more readers than there are
    // slots.
    s.historyReaders = std::max<std::int64_t>(0, s.historyReaders - 1);
}

void CloudMeetingRepository::recordListedSessions(const std::vector<CloudWorkspaceEntry>& rows) {
    State& s = *state_;
    if (!switches_.testingIncrementalHistory) return;
    // Cleared first, so a meeting absent from the new listing does not keep its old revision. The
    // rows must therefore be the complete listing, not a single page.
    s.listedSessionRevisions.clear();
    for (const auto& row : rows) {
        s.listedSessionRevisions[MeetingDocuments::documentKey(CloudWorkspaceCollection::sessions, row.id)] =
            row.revision;
    }
    s.listedSessionsAt = clock_->hostTime();
}

#if defined(NIMBRA_TESTING_SEAMS)
// ---- Inspection ----------------------------------------------------------------

CloudMeetingRepository::Inspection CloudMeetingRepository::inspectForTesting() const {
    const State& s = *state_;
    Inspection inspection;
    inspection.closed = s.closed;
    inspection.boundScope = s.boundScope;
    inspection.baselines.insert(s.baselines.begin(), s.baselines.end());
    inspection.pending = s.pending;
    inspection.acknowledgedOrder = s.acknowledgedOrder;
    for (const auto& [key, lease] : s.leased) inspection.leased.push_back(key);
    inspection.historyCacheOrder.assign(s.historyCacheOrder.begin(), s.historyCacheOrder.end());
    inspection.historyCacheBytes = s.historyCacheBytes;
    inspection.historyReaders = s.historyReaders;
    inspection.historyReadWaiters = s.historyReadWaiters.size();
    inspection.reservedParentWriteIDs.insert(s.reservedParentWriteIDs.begin(), s.reservedParentWriteIDs.end());
    for (const auto& [key, admission] : s.fencedAdmissions) inspection.evidenceWaiters += admission.waiters.size();
    inspection.heartbeatRunning = s.heartbeat.has_value();
    inspection.admissionParent = s.testingAdmissionParent;
    return inspection;
}

// An entry replaces the one under the key, and none removes it. While one is present,
// `leanBaseline` returns none for that key.
void CloudMeetingRepository::setPendingDeleteForTesting(const std::string& key,
                                                        std::optional<std::pair<std::string, UUID>> entry) {
    if (entry) {
        state_->pendingDeletes[key] = State::PendingDelete{entry->first, entry->second};
    } else {
        state_->pendingDeletes.erase(key);
    }
}

#endif

} // namespace nimbra
