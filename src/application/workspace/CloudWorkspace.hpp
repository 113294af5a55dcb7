#pragma once

// The cloud document store that every persistent part of Nimbra programs
// against: four collections of JSON documents in the user's cloud workspace,
// with revisions, write IDs, an active flag and leases. Only values and ports
// live here; the workspace client in the adapters implements the ports over
// HTTPS, and nothing in this file keeps state or starts work.
//
//     CloudWorkspaceScope scope = co_await store.currentScope();
//     auto doc = co_await store.get(CloudWorkspaceCollection::sessions, id, scope, token);
//     auto stored = co_await store.put(CloudWorkspaceCollection::sessions, id, doc ? std::optional(doc->revision)
//                                      : std::nullopt, UUID::random(), data, summary, true, scope, token);
//
// Bytes (document data and summaries) are UTF-8 JSON text held in a
// std::string.
//
// Thread-safety: the values are plain data and pass freely between threads.
// The ports say nothing about threads; their implementation documents its own
// (the workspace client runs every operation on its own strand and may be
// called from any executor).

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "application/workspace/CloudWorkspaceCodec.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"
#include "foundation/Date.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

class MeetingNotesStoreOperation;

// ---- Values ----------------------------------------------------------------

// The four collections of the workspace.
enum class CloudWorkspaceCollection {
    sessions,    // one document per meeting
    requests,    // one per assistant request of a meeting; its parent is the meeting document
    modes,       // the mode library
    preferences, // the account-synced preferences
};

inline constexpr std::array allCloudWorkspaceCollectionCases{
    CloudWorkspaceCollection::sessions, CloudWorkspaceCollection::requests, CloudWorkspaceCollection::modes,
    CloudWorkspaceCollection::preferences};

// "sessions", "requests", "modes", "preferences".
std::string_view rawValue(CloudWorkspaceCollection collection) noexcept;
// Exactly those four spellings (case-sensitive); none for anything else.
std::optional<CloudWorkspaceCollection> cloudWorkspaceCollectionFromRaw(std::string_view raw) noexcept;

// Who is calling: the signed-in account, the activation (a new sign-in, even
// of the same account, makes a new epoch) and this running instance as a
// writer. Callers never build one; they take it from `currentScope()` and
// hand it back with every call. Equal only when all three fields are.
struct CloudWorkspaceScope {
    std::string subject; // the signed-in account's subject
    UUID epoch;          // fresh at every activation
    UUID writerID;       // fresh at every activation; lease owner and write fence

    bool operator==(const CloudWorkspaceScope&) const = default;
};

// One stored document as the store acknowledged or returned it.
struct CloudWorkspaceDocument {
    std::string id;       // chosen by the writer (a meeting's lowercase id, ...)
    std::string revision; // opaque; assigned by the store at every accepted write
    UUID writeID;         // the writer's id of the write that produced `revision`
    std::string data;     // a JSON object, at most CloudWorkspaceCodec::maximumDocumentBytes
    std::string summary;  // a JSON object, at most CloudWorkspaceCodec::maximumSummaryBytes
    bool active = false;  // the document stands for work still in progress
    std::optional<UUID> leaseOwner;     // the writer holding the lease; none without a lease
    std::optional<Date> leaseExpiresAt; // when that lease lapses; none without a lease
    // `data` as the reader parsed it to check it, for the decoder; not part
    // of the value. Holders that keep a document drop it (`parsedData = {}`).
    CloudWorkspaceParsedData parsedData{};

    bool operator==(const CloudWorkspaceDocument&) const = default;
};

// One row of a listing: a document without its data.
struct CloudWorkspaceEntry {
    std::string id;
    std::string revision;
    std::string summary;
    bool active = false;
    std::optional<UUID> leaseOwner;
    std::optional<Date> leaseExpiresAt;

    bool operator==(const CloudWorkspaceEntry&) const = default;
};

// One page of a listing, rows in the store's order (at most 100, ids
// distinct). `cursor` is the position of the next page; none on the last.
struct CloudWorkspacePage {
    std::vector<CloudWorkspaceEntry> documents;
    std::optional<std::string> cursor;
};

// ---- Ports -----------------------------------------------------------------
//
// Every async member may fail with a CloudWorkspaceError; besides that, the
// caller's cancellation (CancellationError) and the account service's own
// failures while it fetches a token pass through unchanged from get, list,
// delete, lease and release. A put or an admission settles those into the
// stored document or `outcomeUnknown`. Arguments are taken by value because
// the operations are coroutines that outlive the call expression.

// The document store.
class CloudWorkspaceDocumentStore {
public:
    virtual ~CloudWorkspaceDocumentStore() = default;

    // The scope of the current activation; `signedOut` when no account is active.
    virtual boost::asio::awaitable<CloudWorkspaceScope> currentScope() = 0;

    // `accountChanged` unless `scope` equals the current scope (also when no
    // account is active).
    virtual boost::asio::awaitable<void> validate(CloudWorkspaceScope scope) = 0;

    // The document, or none when the collection holds no document with that
    // id. A returned document carries the requested id and valid JSON objects
    // within the codec's limits.
    virtual boost::asio::awaitable<std::optional<CloudWorkspaceDocument>> get(CloudWorkspaceCollection collection,
                                                                             std::string id,
                                                                             CloudWorkspaceScope scope,
                                                                             CancellationToken cancellation) = 0;

    // One page of the collection, restricted to the children of `parentID`
    // when one is given. Pass no cursor first, then each page's cursor.
    virtual boost::asio::awaitable<CloudWorkspacePage> list(CloudWorkspaceCollection collection,
                                                            std::optional<std::string> parentID,
                                                            std::optional<std::string> cursor,
                                                            CloudWorkspaceScope scope,
                                                            CancellationToken cancellation) = 0;

    // Writes only if the document is still at `expectedRevision` (none: it
    // must not exist yet); `conflict` otherwise. Data and summary must be
    // JSON objects within the codec's limits, else `invalid` and nothing is
    // sent. Returns the acknowledged document, whose write ID, data, summary
    // and active flag equal those sent. Fails with `unavailable` only when
    // the request never left this process (refused before sending, so
    // nothing was written); an unconfirmed write is either found by reading
    // it back or reported as `outcomeUnknown`.
    virtual boost::asio::awaitable<CloudWorkspaceDocument> put(CloudWorkspaceCollection collection, std::string id,
                                                               std::optional<std::string> expectedRevision,
                                                               UUID writeID, std::string data, std::string summary,
                                                               bool active, CloudWorkspaceScope scope,
                                                               CancellationToken cancellation) = 0;

    // Deletes the document ("delete" on the wire; `delete` is reserved in
    // C++) only if it is still at `expectedRevision`.
    // `outcomeUnknown` when the reply cannot be read, `unavailable` when none
    // arrives.
    virtual boost::asio::awaitable<void> remove(CloudWorkspaceCollection collection, std::string id,
                                                std::string expectedRevision, UUID writeID,
                                                CloudWorkspaceScope scope, CancellationToken cancellation) = 0;

    // Takes or renews the lease of the scope's writer; succeeds only when the
    // store confirms that writer now holds it.
    virtual boost::asio::awaitable<void> lease(CloudWorkspaceCollection collection, std::string id,
                                               CloudWorkspaceScope scope, CancellationToken cancellation) = 0;

    // Gives the scope writer's lease up; succeeds only when the store
    // confirms the release.
    virtual boost::asio::awaitable<void> release(CloudWorkspaceCollection collection, std::string id,
                                                 CloudWorkspaceScope scope, CancellationToken cancellation) = 0;
};

// A store that can create an assistant request document in one call, on the
// condition that its parent meeting document is still at a given revision.
// Discover it with dynamic_cast / std::dynamic_pointer_cast.
class CloudWorkspaceAssistantAdmissionStore : public CloudWorkspaceDocumentStore {
public:
    // Creates an active document in `requests` (no expected revision) while
    // the parent meeting (in `sessions`, named by the request id) is still
    // at `parentRevision`; `parentChanged` otherwise. `parentRevision` must be
    // a UUID string, else `invalid` before sending. The promises of `put`
    // about the returned document, the limits and `outcomeUnknown` hold.
    virtual boost::asio::awaitable<CloudWorkspaceDocument> admitAssistantRequest(std::string id,
                                                                                 std::string parentRevision,
                                                                                 UUID writeID, std::string data,
                                                                                 std::string summary,
                                                                                 CloudWorkspaceScope scope,
                                                                                 CancellationToken cancellation) = 0;
};

// The admission above, fenced by the parent meeting's writes the caller has
// accepted.
class CloudWorkspaceWriterFencedAdmissionStore : public CloudWorkspaceAssistantAdmissionStore {
public:
    using CloudWorkspaceAssistantAdmissionStore::admitAssistantRequest;

    // As the plain admission, also sending `parentWriteIDs`: 1 to 6 distinct
    // write IDs (anything else is `invalid` before sending).
    virtual boost::asio::awaitable<CloudWorkspaceDocument> admitAssistantRequest(
        std::string id, std::string parentRevision, std::vector<UUID> parentWriteIDs, UUID writeID, std::string data,
        std::string summary, CloudWorkspaceScope scope, CancellationToken cancellation) = 0;
};

// Implemented by a meeting store that keeps its meetings in the cloud: it
// settles a notes save whose cloud outcome was unknown. The session
// coordinator treats a meeting repository that implements it as cloud-backed.
class PendingCloudMeetingReconciling {
public:
    virtual ~PendingCloudMeetingReconciling() = default;

    virtual boost::asio::awaitable<void> reconcilePendingNotes(std::shared_ptr<MeetingNotesStoreOperation> operation,
                                                               CancellationToken cancellation) = 0;
};

} // namespace nimbra
