/*
 * Keeps conversations and their assistant requests in one map, each conversation stored with its
 * requests as a snapshot. Public methods package their work and run it on the strand as one
 * uninterrupted step; the plain request calls are first admitted on the gate and come back as
 * operations. An operation is claimed for a receipt, the receipt is validated, and it is validated
 * again right before a change is stored. Changes are built on a copy, checked against the record
 * policy and the capacity rules, and only then put in place, so a refused change leaves the stored
 * snapshot untouched.
 */
#include "persistence/conversations/InMemoryConversationRepository.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "application/assistant/AssistantStoreOperation.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "persistence/assistant/DirectAssistantRequests.hpp"

namespace nimbra {

namespace {

using boost::asio::awaitable;
using ConversationCode = ConversationRepositoryError::Code;

// Revisions and turn ordinals stop here: code that adds to one tests against this value first,
// since unsigned arithmetic would otherwise wrap to 0 and make an old revision look current.
constexpr std::uint64_t largestRevision = std::numeric_limits<std::uint64_t>::max();

// Finishes a claimed receipt on every way out of an admitted operation.
template <class Receipt>
class ReceiptFinish {
public:
    // The receipt must not be null, because the destructor calls it without a test.
    explicit ReceiptFinish(std::shared_ptr<Receipt> receipt) : receipt_(std::move(receipt)) {}
    // Copying is forbidden, since each copy would finish the same receipt again.
    ReceiptFinish(const ReceiptFinish&) = delete;
    ReceiptFinish& operator=(const ReceiptFinish&) = delete;
    // Also runs while an exception unwinds, which is how a refused read, write or recovery still
    // gets its receipt finished.
    ~ReceiptFinish() { receipt_->finish(); }

private:
    std::shared_ptr<Receipt> receipt_;
};

// The request of `requests` with `id`, by its place; none when not stored.
std::optional<std::size_t> placeOf(const std::vector<AssistantRequestRecord>& requests, RequestID id) {
    // Gives an index and not an iterator, so that the place found in the stored list can be used
    // in a copy of it, as saveRequest does.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].context().requestID == id) return i;
    }
    return std::nullopt;
}

} // namespace

// ---- Capacity ------------------------------------------------------------------

namespace ConversationCapacityPolicy {

// Builds the JSON text whose length counts as the size of a conversation. Field names and the
// schema version are part of that length, so adding a field here changes which conversations fit.
std::string envelope(const ConversationSnapshot& snapshot) {
    json::Array requests;
    requests.reserve(snapshot.requests.size());
    for (const AssistantRequestRecord& request : snapshot.requests) requests.push_back(request.toJSON());
    json::Object o;
    o.add("conversation", snapshot.conversation.toJSON());
    o.add("requests", json::Value(std::move(requests)));
    o.add("schemaVersion", 1);
    return AssistantRecordPolicy::encode(json::Value(std::move(o)));
}

// Checks a snapshot as it would be after a change; callers pass the candidate, not the stored
// state. The order decides which error is seen: broken content first, then too many requests, then
// too many bytes.
void validateCapacity(const ConversationSnapshot& snapshot) {
    using Store = InMemoryConversationRepository;
    try {
        AssistantRecordPolicy::validateConversation(snapshot);
    } catch (const Error&) {
        // The callers of the conversation port know only this store's errors.
        throw ConversationRepositoryError(ConversationCode::invalidConversation);
    }
    // Exactly maximumRequests is still allowed. The count is tested before the whole snapshot is
    // encoded, which spares that work for a list that is too long.
    if (snapshot.requests.size() > Store::maximumRequests) {
        throw ConversationRepositoryError(ConversationCode::capacityExceeded);
    }
    std::int64_t total = 0;
    try {
        total = static_cast<std::int64_t>(envelope(snapshot).size());
    } catch (const json::JsonError&) {
        // Text that cannot be encoded is a fault of the content, so it is reported as invalid and
        // not as too large.
        throw ConversationRepositoryError(ConversationCode::invalidConversation);
    }
    bool anyActive = false;
    for (const AssistantRequestRecord& request : snapshot.requests) {
        // A finished request counts only with the bytes it already has in the envelope.
        if (!isActive(request.state)) continue;
        anyActive = true;
        // An active request still grows: it is counted at its largest size.
        const auto size = static_cast<std::int64_t>(AssistantRecordPolicy::encode(request).size());
        // This test also keeps the difference added below from going negative, which would make an
        // oversized request lower the total.
        if (size > Store::maximumActiveRequestBytes) {
            throw ConversationRepositoryError(ConversationCode::invalidConversation);
        }
        // The envelope already contains the present size, so only the room left to grow is added.
        // Illustration: with a maximum of 100 bytes, an active request of 30 adds 70 and so counts
        // as 100 in all.
        total += Store::maximumActiveRequestBytes - size;
    }
    // The reserve is taken off once for the conversation, however many of its requests are active.
    // A conversation can thus be within the limit while idle and exceed it as soon as a request
    // starts.
    const std::int64_t limit =
        anyActive ? Store::maximumConversationBytes - Store::activeConversationReserveBytes
                  : Store::maximumConversationBytes;
    // A total equal to the limit still fits.
    if (total > limit) throw ConversationRepositoryError(ConversationCode::capacityExceeded);
}

} // namespace ConversationCapacityPolicy

// ---- Construction and entry points ------------------------------------------------

std::shared_ptr<InMemoryConversationRepository> InMemoryConversationRepository::make(
    boost::asio::any_io_executor executor, std::shared_ptr<ApplicationWorkGate> gate, const Clock* clock) {
    return std::make_shared<InMemoryConversationRepository>(std::move(executor), std::move(gate), clock);
}

// A null clock means the shared system clock. The gate has no such fallback, and the admitted
// operations dereference it, so it must not be null.
InMemoryConversationRepository::InMemoryConversationRepository(boost::asio::any_io_executor executor,
                                                               std::shared_ptr<ApplicationWorkGate> gate,
                                                               const Clock* clock)
    : Actor(executor), workGate_(std::move(gate)), clock_(clock ? clock : &SystemClock::shared()),
      directIssues_(std::make_shared<DirectAssistantWriteList>()) {}

std::vector<std::shared_ptr<AssistantWriteIssue>> InMemoryConversationRepository::unresolvedDirectAssistantWrites() {
    return directIssues_->unresolved();
}

// Not a coroutine: the strand is read now, and the work owns the store, so
// nothing reads `this` once this call has returned.
template <class Work>
auto InMemoryConversationRepository::onStore(CancellationToken cancellation, Work work)
    -> awaitable<decltype(work())> {
    using Result = decltype(work());
    // The step owns both the token and the work, because the awaitable may be started after the
    // caller's arguments are gone.
    auto step = [cancellation = std::move(cancellation), work = std::move(work)]() mutable -> awaitable<Result> {
        // Tested once, on the strand and before the work begins. A call cancelled by then changes
        // nothing, and once the work has started it runs to its end.
        cancellation.throwIfCancelled();
        co_return work();
    };
    return callOnActor(strand(), std::move(step));
}

awaitable<void> InMemoryConversationRepository::createConversation(ConversationRecord record,
                                                                   CancellationToken cancellation) {
    // The record moves into the closure, so the work on the strand does not depend on the caller's
    // copy. The shared pointer does the same for the store.
    return onStore(std::move(cancellation),
                   [self = shared_from_this(), record = std::move(record)] { self->createConversationNow(record); });
}

awaitable<std::vector<ConversationRecord>> InMemoryConversationRepository::listConversations(
    CancellationToken cancellation) {
    return onStore(std::move(cancellation), [self = shared_from_this()] { return self->listConversationsNow(); });
}

awaitable<std::optional<ConversationSnapshot>> InMemoryConversationRepository::loadConversation(
    ConversationID id, CancellationToken cancellation) {
    return onStore(std::move(cancellation), [self = shared_from_this(), id] { return self->loadConversationNow(id); });
}

awaitable<ConversationRecord> InMemoryConversationRepository::renameConversation(ConversationID id, std::string title,
                                                                                 std::uint64_t expectedMetadataRevision,
                                                                                 CancellationToken cancellation) {
    // The title is captured by value and outlives the caller's string. The expected revision is
    // compared only on the strand, so changes that ran earlier are taken into account.
    return onStore(std::move(cancellation),
                   [self = shared_from_this(), id, title = std::move(title), expectedMetadataRevision] {
                       return self->renameConversationNow(id, title, expectedMetadataRevision);
                   });
}

awaitable<void> InMemoryConversationRepository::deleteConversation(ConversationID id,
                                                                   std::uint64_t expectedMetadataRevision,
                                                                   CancellationToken cancellation) {
    // The work returns nothing, so the awaitable is one of void; errors still reach the caller as
    // exceptions.
    return onStore(std::move(cancellation), [self = shared_from_this(), id, expectedMetadataRevision] {
        self->deleteConversationNow(id, expectedMetadataRevision);
    });
}

awaitable<void> InMemoryConversationRepository::createAssistantRequest(AssistantRequestRecord record,
                                                                       CancellationToken cancellation) {
    // Comes back through executeAssistantWrite and writeNow to createRequest. If the write stays
    // unresolved, its issue ends up in directIssues_.
    return DirectAssistantRequests::create(shared_from_this(), directIssues_, std::move(record),
                                           std::move(cancellation));
}

awaitable<void> InMemoryConversationRepository::saveAssistantRequest(AssistantRequestRecord record,
                                                                     std::uint64_t expectedRevision,
                                                                     CancellationToken cancellation) {
    // Takes the same path as a create, but the checkpoint mode leads writeNow to saveRequest.
    return DirectAssistantRequests::save(shared_from_this(), directIssues_, std::move(record), expectedRevision,
                                         std::move(cancellation));
}

awaitable<std::optional<AssistantRequestRecord>> InMemoryConversationRepository::loadAssistantRequest(
    AssistantRequestIdentity identity, CancellationToken cancellation) {
    return DirectAssistantRequests::load(shared_from_this(), identity, std::move(cancellation));
}

awaitable<std::vector<AssistantRequestRecord>> InMemoryConversationRepository::listAssistantRequests(
    AssistantOwner owner, CancellationToken cancellation) {
    // Answers newest first, because readNow reverses the stored order.
    return DirectAssistantRequests::list(shared_from_this(), owner, std::move(cancellation));
}

awaitable<AssistantRepositoryRecoveryReport> InMemoryConversationRepository::recoverInterruptedAssistantRequests(
    Date at, CancellationToken cancellation) {
    // This store recovers its own kind only, and recoverNow refuses any other.
    return DirectAssistantRequests::recover(shared_from_this(), directIssues_, at, AssistantOwnerKind::conversation,
                                            std::move(cancellation));
}

// The admitted operations never suspend once on the strand, so a cancellation
// cannot cut one short; they take no part in it.
awaitable<AssistantStoreReadResult> InMemoryConversationRepository::executeAssistantRead(
    std::shared_ptr<AssistantStoreOperation> operation, CancellationToken) {
    return onStore(CancellationToken(), [self = shared_from_this(), operation = std::move(operation)] {
        return self->readNow(operation);
    });
}

awaitable<AssistantRequestRecord> InMemoryConversationRepository::executeAssistantWrite(
    std::shared_ptr<AssistantStoreOperation> operation, CancellationToken) {
    // The closure owns the operation, and writeNow sees it by reference for as long as the closure
    // runs.
    return onStore(CancellationToken(), [self = shared_from_this(), operation = std::move(operation)] {
        return self->writeNow(operation);
    });
}

awaitable<AssistantRepositoryRecoveryReport> InMemoryConversationRepository::executeAssistantRecovery(
    std::shared_ptr<AssistantStoreOperation> operation, CancellationToken) {
    return onStore(CancellationToken(), [self = shared_from_this(), operation = std::move(operation)] {
        return self->recoverNow(operation);
    });
}

// ---- Conversations (strand only) ------------------------------------------------

void InMemoryConversationRepository::createConversationNow(const ConversationRecord& record) {
    // Only a fresh record may start a conversation.
    if (record.metadataRevision != 0 || record.historyRevision != 0 || record.nextTurnOrdinal != 1 ||
        record.updatedAt != record.createdAt) {
        throw ConversationRepositoryError(ConversationCode::invalidConversation);
    }
    // Its shape and size.
    ConversationSnapshot snapshot{record, {}};
    // Done before the store's own limits are looked at, so a malformed record is reported as
    // invalid even when the store is full. With no requests in the snapshot, no reserve is taken
    // off the limit.
    ConversationCapacityPolicy::validateCapacity(snapshot);
    // A full store refuses before it looks at the id.
    if (conversations_.size() >= maximumConversations) {
        throw ConversationRepositoryError(ConversationCode::capacityExceeded);
    }
    // An id is never taken twice, not even by an identical record.
    if (conversations_.contains(record.id)) throw ConversationRepositoryError(ConversationCode::revisionConflict);
    // The key is the record's own id. Later replacements rely on this when they look up the entry
    // by the id inside the snapshot.
    conversations_.emplace(record.id, std::move(snapshot));
}

// Sorts light rows first and copies the records afterwards, so sorting moves no whole records. The
// pointers into the map stay good because nothing else can run on the strand before this returns.
std::vector<ConversationRecord> InMemoryConversationRepository::listConversationsNow() const {
    struct Row {
        std::string key; // the id's upper-case text, for equal dates
        const ConversationRecord* record;
    };
    std::vector<Row> rows;
    rows.reserve(conversations_.size());
    for (const auto& [id, snapshot] : conversations_) rows.push_back({id.rawValue.uppercaseString(), &snapshot.conversation});
    // Most recently updated first. The id text breaks ties, which keeps the order fixed between
    // calls: dates 5, 7, 5 give the 7 first and then the two 5s by their key.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.record->updatedAt != b.record->updatedAt) return a.record->updatedAt > b.record->updatedAt;
        return a.key < b.key;
    });
    std::vector<ConversationRecord> records;
    records.reserve(rows.size());
    for (const Row& row : rows) records.push_back(*row.record);
    return records;
}

// An unknown id gives an empty result here, while renaming or deleting one throws parentMissing. A
// found snapshot is returned as a copy.
std::optional<ConversationSnapshot> InMemoryConversationRepository::loadConversationNow(ConversationID id) const {
    const auto found = conversations_.find(id);
    if (found == conversations_.end()) return std::nullopt;
    return found->second;
}

// Changes title, metadata revision and date together, or nothing at all. The history revision
// stays, since no request is touched.
ConversationRecord InMemoryConversationRepository::renameConversationNow(ConversationID id, const std::string& title,
                                                                         std::uint64_t expectedMetadataRevision) {
    const auto found = conversations_.find(id);
    if (found == conversations_.end()) throw ConversationRepositoryError(ConversationCode::parentMissing);
    // The largest revision has no successor, so it never matches.
    if (expectedMetadataRevision == largestRevision ||
        expectedMetadataRevision != found->second.conversation.metadataRevision) {
        // A caller that renames with an outdated revision must load the conversation again.
        // Example: with 3 stored, expecting 3 succeeds and stores 4, while expecting 2 ends here.
        throw ConversationRepositoryError(ConversationCode::revisionConflict);
    }
    // The title is kept exactly as given; the rename dates the record now.
    ConversationSnapshot next{found->second.conversation, found->second.requests};
    // Only the copy is altered. It carries the requests as well, because a longer title counts
    // against the same byte limit as they do.
    next.conversation.title = title;
    next.conversation.metadataRevision = expectedMetadataRevision + 1;
    next.conversation.updatedAt = clock_->now();
    // A blank or oversized title fails here.
    ConversationCapacityPolicy::validateCapacity(next);
    // The requests were copied only for the check, so just the conversation record is written
    // back.
    found->second.conversation = next.conversation;
    return next.conversation;
}

// The requests are part of the snapshot and go with it, active ones included; a later save for one
// of them then fails with parentMissing.
void InMemoryConversationRepository::deleteConversationNow(ConversationID id, std::uint64_t expectedMetadataRevision) {
    const auto found = conversations_.find(id);
    if (found == conversations_.end()) throw ConversationRepositoryError(ConversationCode::parentMissing);
    // Unlike a rename, a deletion needs no following revision, so a conversation at the largest
    // revision can still be deleted.
    if (found->second.conversation.metadataRevision != expectedMetadataRevision) {
        throw ConversationRepositoryError(ConversationCode::revisionConflict);
    }
    conversations_.erase(found);
}

// ---- Requests (strand only) ------------------------------------------------------

const ConversationSnapshot& InMemoryConversationRepository::assistantParent(const AssistantOwner& owner) const {
    // Returns a reference into the map, not a copy. It is good until that entry is erased, and
    // replacing the entry changes what the reference shows.
    const std::optional<ConversationID> id = owner.conversationID();
    // An owner without a conversation id can have no parent here, which is a different error from
    // an id that is not stored.
    if (!id) throw AssistantRepositoryError::invalidRecord();
    const auto found = conversations_.find(*id);
    if (found == conversations_.end()) throw AssistantRepositoryError::parentMissing();
    return found->second;
}

AssistantStoreReadResult InMemoryConversationRepository::readNow(
    const std::shared_ptr<AssistantStoreOperation>& operation) const {
    // Meetings' requests live in the meeting store, not here.
    const std::optional<AssistantOwner> owner = operation->owner();
    // The owner is tested before the operation is claimed, so one meant for another store is
    // refused with no receipt taken.
    if (!owner) throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
    if (owner->kind() == AssistantOwnerKind::meeting) throw AssistantRepositoryError::invalidRecord();
    // The receipt is finished on every exit.
    const std::shared_ptr<AssistantStoreReadReceipt> receipt = operation->claimRead(*workGate_);
    // Placed before the first validation, so that a receipt which fails it is finished too.
    const ReceiptFinish finish(receipt);
    receipt->validate();
    AssistantStoreReadResult result;
    const auto& payload = receipt->payload().value;
    if (const auto* context = std::get_if<AssistantStoreReadPayload::Context>(&payload);
        context && context->owner.kind() == AssistantOwnerKind::conversation) {
        // The id may be dereferenced because the owner's kind was tested in the condition. A
        // missing conversation leaves the result empty, whereas the two branches below throw
        // parentMissing.
        result.conversation = loadConversationNow(*context->owner.conversationID());
    } else if (const auto* request = std::get_if<AssistantStoreReadPayload::Request>(&payload)) {
        const ConversationSnapshot& parent = assistantParent(request->identity.owner);
        for (const AssistantRequestRecord& record : parent.requests) {
            // The owner is compared as well as the id, so a request whose stored owner differs
            // from the identity is not handed out. Without a match the result stays empty.
            if (record.context().requestID == request->identity.requestID &&
                record.owner() == request->identity.owner) {
                result.request = record;
                break;
            }
        }
    } else if (const auto* history = std::get_if<AssistantStoreReadPayload::History>(&payload)) {
        const ConversationSnapshot& parent = assistantParent(history->owner);
        // Requests are stored in the order they were created, so copying them backwards gives
        // newest first: A, B, C becomes C, B, A.
        result.history.assign(parent.requests.rbegin(), parent.requests.rend());
    } else {
        // Also reached by a context read whose owner is not a conversation, since the first
        // condition tests both.
        throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
    }
    return result;
}

AssistantRequestRecord InMemoryConversationRepository::writeNow(
    const std::shared_ptr<AssistantStoreOperation>& operation) {
    // Meetings' requests live in the meeting store, not here.
    const std::optional<AssistantOwner> owner = operation->owner();
    // A write without an owner is an invalid record here, while readNow answers the same lack with
    // invalidPurpose.
    if (!owner || owner->kind() == AssistantOwnerKind::meeting) throw AssistantRepositoryError::invalidRecord();
    // The receipt is finished on every exit.
    const std::shared_ptr<AssistantStoreWriteReceipt> receipt = operation->claimWrite(*workGate_);
    // Lives until after the acknowledgement in the return statement, so a successful write is
    // acknowledged first and finished second.
    const ReceiptFinish finish(receipt);
    receipt->validate();
    // The receipt is validated once more just before the store changes.
    const Commit validatingCommit = [&receipt] { receipt->validate(); };
    // The mode, like the record, is taken from the validated receipt and not from the operation.
    const AssistantStoreWriteMode mode = receipt->mode();
    switch (mode.kind) {
    case AssistantStoreWriteMode::Kind::create: createRequest(receipt->record(), validatingCommit); break;
    case AssistantStoreWriteMode::Kind::checkpoint:
        // May return without changing anything when the write is a replay; it is acknowledged
        // below all the same.
        saveRequest(receipt->record(), mode.expectedRevision, validatingCommit);
        break;
    // This store does not accept the mode. The exception skips the acknowledgement, and the guard
    // above still finishes the receipt.
    case AssistantStoreWriteMode::Kind::createSubmitted: throw AssistantRepositoryError::invalidRecord();
    }
    // The change is stored; acknowledging resolves the write in the gate.
    return receipt->acknowledge();
}

// Adds a request at the end of its conversation. All checks run against the stored parent or a
// copy, so an exception before the last line changes nothing.
void InMemoryConversationRepository::createRequest(const AssistantRequestRecord& record,
                                                   const Commit& validatingCommit) {
    const ConversationSnapshot& parent = assistantParent(record.owner());
    // Comes before the test for a full conversation, so repeating a stored id is reported as a
    // duplicate even when there is no room left.
    if (placeOf(parent.requests, record.context().requestID)) throw AssistantRepositoryError::duplicateRequest();
    if (parent.requests.size() >= maximumRequests) {
        throw ConversationRepositoryError(ConversationCode::capacityExceeded);
    }
    // The record's own rules, its place in the conversation, and its frozen history.
    AssistantRecordPolicy::validateInitial(record);
    // The record is judged against the parent as stored, before the counters below move, so the
    // policy sees the ordinal that this request was built for.
    AssistantRecordPolicy::validateConversationCreation(record, parent);
    (void)AssistantRecordPolicy::validatedData(record, parent);
    // A retry answers the same turn again, so only a first attempt takes a new ordinal.
    ConversationRecord conversation = parent.conversation;
    // Example: from ordinal 4 and history revision 9, a first attempt stores 5 and 10, and a retry
    // stores 4 and 10.
    if (!record.retryOfRequestID()) {
        if (conversation.nextTurnOrdinal == largestRevision) throw AssistantRepositoryError::revisionConflict();
        conversation.nextTurnOrdinal += 1;
    }
    if (conversation.historyRevision == largestRevision) throw AssistantRepositoryError::revisionConflict();
    // Only the history revision moves. The metadata revision and the update date stay, so a rename
    // or deletion prepared earlier is still accepted and the listing order does not change.
    conversation.historyRevision += 1;
    // The conversation with the new request must still fit.
    ConversationSnapshot next{std::move(conversation), parent.requests};
    // Appending is what keeps the list in creation order, which the history read depends on.
    next.requests.push_back(record);
    ConversationCapacityPolicy::validateCapacity(next);
    // The last point at which the write can be refused. It stands after the checks so that the
    // gate's answer is as recent as possible when the snapshot is replaced.
    validatingCommit();
    // The entry must exist, as the parent was found in it and nothing has suspended since. From
    // here on the parent reference shows the new snapshot.
    conversations_.at(next.conversation.id) = std::move(next);
}

// Accepts two cases: the same record again, which changes nothing, and a record exactly one
// revision further. The replay is tested first, because its revision would fail the second test.
void InMemoryConversationRepository::saveRequest(const AssistantRequestRecord& record, std::uint64_t expectedRevision,
                                                 const Commit& validatingCommit) {
    const ConversationSnapshot& parent = assistantParent(record.owner());
    const std::optional<std::size_t> place = placeOf(parent.requests, record.context().requestID);
    if (!place) throw AssistantRepositoryError::requestMissing();
    const AssistantRequestRecord& current = parent.requests[*place];
    // A replay of a write that already happened (its reply may have been
    // lost, or the caller sends the written state again) moves nothing.
    if (record == current &&
        (expectedRevision == current.revision || (current.revision > 0 && expectedRevision == current.revision - 1))) {
        // Example: with revision 5 stored, the identical record is accepted for an expected
        // revision of 5 or 4. At revision 0 only 0 is accepted, since the test for a positive
        // revision keeps 0 - 1 from wrapping round to the largest value.
        ConversationCapacityPolicy::validateCapacity(parent);
        // A replay must pass the gate as well, because writeNow acknowledges it like a real write.
        validatingCommit();
        return;
    }
    // An ordinary write moves the revision on by one, as the record policy allows.
    if (expectedRevision == current.revision && current.revision != largestRevision &&
        record.revision == expectedRevision + 1) {
        // Example: with revision 5 stored and 5 expected, only a record of revision 6 gets here.
        // The policy then compares the old and the new record.
        AssistantRecordPolicy::validateTransition(current, record);
        (void)AssistantRecordPolicy::validatedData(record, parent);
        ConversationRecord conversation = parent.conversation;
        // The history revision counts changes to all requests of the conversation, so it can reach
        // its end apart from the request's own revision.
        if (conversation.historyRevision == largestRevision) throw AssistantRepositoryError::revisionConflict();
        conversation.historyRevision += 1;
        ConversationSnapshot next{std::move(conversation), parent.requests};
        // The index was found in the stored list and fits the copy, which has the same order.
        // Replacing in place keeps the request's position in the history.
        next.requests[*place] = record;
        // Measured with the new record in place, so a request that has grown too large is refused
        // before the stored one is lost.
        ConversationCapacityPolicy::validateCapacity(next);
        validatingCommit();
        conversations_.at(next.conversation.id) = std::move(next);
        return;
    }
    // What remains is an outdated expected revision, a record that skips a revision, or altered
    // content under an unchanged revision.
    throw AssistantRepositoryError::revisionConflict();
}

AssistantRepositoryRecoveryReport InMemoryConversationRepository::recoverNow(
    const std::shared_ptr<AssistantStoreOperation>& operation) {
    // An operation that names no recovery kind compares unequal too, and is refused before it is
    // claimed.
    if (operation->recoveryKind() != AssistantOwnerKind::conversation) {
        throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
    }
    // The receipt is finished on every exit.
    const std::shared_ptr<AssistantStoreRecoveryReceipt> receipt = operation->claimRecovery(*workGate_);
    const ReceiptFinish finish(receipt);
    receipt->validate();
    const Date at = receipt->at();
    // An infinite or NaN date would be written into each interrupted request, so it is refused
    // before the scan begins.
    if (!std::isfinite(at.secondsSinceReferenceDate)) throw AssistantRepositoryError::invalidRecord();
    // Every conversation is checked, changed or not, before any is
    // replaced: only the changed ones are kept aside, so a failure in any of
    // them leaves every conversation as it was.
    std::vector<ConversationSnapshot> changed;
    // Counts interrupted requests, not conversations: two conversations with 2 and 1 of them give
    // 3.
    std::int64_t total = 0;
    for (const auto& [id, snapshot] : conversations_) {
        // Filled only at the first active request, so conversations without one are never copied.
        std::optional<ConversationSnapshot> next;
        std::uint64_t interrupted = 0;
        for (std::size_t i = 0; i < snapshot.requests.size(); ++i) {
            const AssistantRequestRecord& old = snapshot.requests[i];
            if (!isActive(old.state)) continue;
            // Ending a request takes one more revision. A single request without room for it fails
            // the whole recovery.
            if (old.revision == largestRevision) throw AssistantRepositoryError::invalidRecord();
            AssistantRequestRecord ended = old;
            // A request that reached the provider may have been answered there.
            ended.outcomeUnknown =
                old.state == AssistantRequestState::submitted || old.state == AssistantRequestState::streaming;
            // Each ended request gets the same state and failure code, whatever it was doing. Only
            // outcomeUnknown, set above, tells those that were submitted or streaming from the
            // rest.
            ended.state = AssistantRequestState::interrupted;
            ended.failureCode = AssistantFailureCode::incompleteStream;
            ended.revision = old.revision + 1;
            ended.updatedAt = at;
            // Recovery is held to the same transition rules as an ordinary save, so it cannot
            // store a step that the policy forbids.
            AssistantRecordPolicy::validateTransition(old, ended);
            if (!next) next = snapshot;
            // The loop goes on reading the stored snapshot while the copy changes, and the index
            // is valid for both.
            next->requests[i] = std::move(ended);
            ++interrupted;
        }
        if (!next) {
            ConversationCapacityPolicy::validateCapacity(snapshot);
            continue;
        }
        // Compared by subtracting, as adding first could wrap. With 3 interrupted requests, a
        // history revision of largestRevision - 3 still passes and ends at the largest value.
        if (next->conversation.historyRevision > largestRevision - interrupted) {
            throw AssistantRepositoryError::invalidRecord();
        }
        // Moves on by one for each ended request, just as separate saves of them would.
        next->conversation.historyRevision += interrupted;
        ConversationCapacityPolicy::validateCapacity(*next);
        total += static_cast<std::int64_t>(interrupted);
        // Set aside because the map is still being walked and a later conversation may yet fail.
        changed.push_back(std::move(*next));
    }
    // Still valid after the checks: the changed conversations replace the stored ones.
    receipt->validate();
    for (ConversationSnapshot& snapshot : changed) {
        // The id is copied out first, so the lookup does not depend on a snapshot that is being
        // moved from.
        const ConversationID id = snapshot.conversation.id;
        conversations_.at(id) = std::move(snapshot);
    }
    AssistantRepositoryRecoveryReport report;
    // The count is entered even when it is 0. No kind is named unavailable, which is what lets a
    // routing store in front mark conversations as routable again.
    report.recoveredCounts.emplace(AssistantOwnerKind::conversation, total);
    return receipt->acknowledge(report);
}

} // namespace nimbra
