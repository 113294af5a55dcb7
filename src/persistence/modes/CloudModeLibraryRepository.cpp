#include "persistence/modes/CloudModeLibraryRepository.hpp"

#include <limits>
#include <utility>

#include "application/context/AssistantModePolicy.hpp"
#include "application/workspace/CloudWorkspaceCodec.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace {

using boost::asio::awaitable;
using WorkspaceCode = CloudWorkspaceError::Code;
using ModesCode = ModeLibraryRepositoryError::Code;

const std::string modesDocumentID{CloudModeLibraryRepository::documentID};
const std::string modesSummary{CloudModeLibraryRepository::documentSummary};

// What the workspace acknowledged is the write that was sent.
bool carries(const CloudWorkspaceDocument& document, const UUID& writeID, const std::string& data) {
    return document.writeID == writeID && document.data == data;
}

} // namespace

// Clears the busy flag when a load or save ends, by return or by throw.
class CloudModeLibraryRepository::Busy {
public:
    explicit Busy(bool& flag) : flag_(&flag) { *flag_ = true; }
    Busy(Busy&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    Busy& operator=(Busy&&) = delete;
    ~Busy() {
        if (flag_) *flag_ = false;
    }

private:
    bool* flag_;
};

std::shared_ptr<CloudModeLibraryRepository> CloudModeLibraryRepository::make(
    boost::asio::any_io_executor executor, std::shared_ptr<CloudWorkspaceDocumentStore> client,
    std::optional<CloudWorkspaceScope> scope, Date initialDate) {
    return std::make_shared<CloudModeLibraryRepository>(std::move(executor), std::move(client), std::move(scope),
                                                        initialDate);
}

CloudModeLibraryRepository::CloudModeLibraryRepository(boost::asio::any_io_executor executor,
                                                       std::shared_ptr<CloudWorkspaceDocumentStore> client,
                                                       std::optional<CloudWorkspaceScope> scope, Date initialDate)
    : Actor(executor), client_(std::move(client)), initialDate_(initialDate), scope_(std::move(scope)) {}

awaitable<AssistantModeLibrary> CloudModeLibraryRepository::load(CancellationToken cancellation) {
    return callOnActor(strand(), shared_from_this(), &CloudModeLibraryRepository::loadOnStore,
                       std::move(cancellation));
}

awaitable<void> CloudModeLibraryRepository::save(AssistantModeLibrary library, std::uint64_t expectedRevision,
                                                 CancellationToken cancellation) {
    return callOnActor(strand(), shared_from_this(), &CloudModeLibraryRepository::saveOnStore, std::move(library),
                       expectedRevision, std::move(cancellation));
}

// ---- Steps shared by load and save (strand only) --------------------------------

CloudModeLibraryRepository::Busy CloudModeLibraryRepository::exclude() {
    // A second call would interleave with the first at its workspace calls
    // and could change `pending_` under it: it is refused, never queued.
    if (busy_) throw CloudWorkspaceError(WorkspaceCode::busy);
    return Busy(busy_);
}

awaitable<CloudWorkspaceScope> CloudModeLibraryRepository::capturedScope() {
    if (scope_) {
        const CloudWorkspaceScope scope = *scope_;
        co_await client_->validate(scope);
        co_return scope;
    }
    CloudWorkspaceScope current = co_await client_->currentScope();
    // Bound once; a different account or activation never replaces it.
    if (scope_ && *scope_ != current) throw CloudWorkspaceError(WorkspaceCode::accountChanged);
    scope_ = current;
    co_return current;
}

awaitable<std::optional<CloudWorkspaceDocument>> CloudModeLibraryRepository::putPending(
    CloudWorkspaceScope scope, CancellationToken cancellation) {
    const Pending pending = *pending_;
    try {
        co_return co_await client_->put(CloudWorkspaceCollection::modes, modesDocumentID, pending.expected,
                                        pending.writeID, pending.data, modesSummary, false, scope,
                                        std::move(cancellation));
    } catch (const CloudWorkspaceError& error) {
        if (error.code() != WorkspaceCode::conflict) throw;
    }
    co_return std::nullopt;
}

// ---- load ---------------------------------------------------------------------

awaitable<AssistantModeLibrary> CloudModeLibraryRepository::loadOnStore(CancellationToken cancellation) {
    cancellation.throwIfCancelled();
    const Busy busy = exclude();
    const CloudWorkspaceScope scope = co_await capturedScope();

    // An unconfirmed write is settled first, with its own write ID.
    if (pending_) {
        const Pending pending = *pending_;
        const std::optional<CloudWorkspaceDocument> acknowledged = co_await putPending(scope, cancellation);
        if (acknowledged) {
            co_await client_->validate(scope);
            if (!carries(*acknowledged, pending.writeID, pending.data)) {
                throw CloudWorkspaceError(WorkspaceCode::outcomeUnknown);
            }
            loaded_ = Loaded{pending.library, acknowledged->revision};
            pending_.reset();
            co_return pending.library;
        }
        // Another write came first: this one can never land; read what is there.
        pending_.reset();
    }

    const std::optional<CloudWorkspaceDocument> document =
        co_await client_->get(CloudWorkspaceCollection::modes, modesDocumentID, scope, cancellation);

    // A stored library is adopted only once it passed the mode policy.
    if (document) {
        co_await client_->validate(scope);
        AssistantModeLibrary library = AssistantModePolicy::decode(document->data);
        if (document->active) throw CloudWorkspaceError(WorkspaceCode::invalid);
        loaded_ = Loaded{library, document->revision};
        co_return library;
    }

    // None yet: seed the presets with create semantics.
    AssistantModeLibrary seed = AssistantModePolicy::defaultPresets(initialDate_);
    AssistantModePolicy::validate(seed);
    const std::string data = CloudWorkspaceCodec::encode(seed);
    const UUID writeID = UUID::random();
    pending_ = Pending{seed, std::nullopt, writeID, data};
    const std::optional<CloudWorkspaceDocument> acknowledged = co_await putPending(scope, cancellation);
    if (acknowledged) {
        co_await client_->validate(scope);
        if (!carries(*acknowledged, writeID, data)) throw CloudWorkspaceError(WorkspaceCode::invalid);
        loaded_ = Loaded{seed, acknowledged->revision};
        pending_.reset();
        co_return seed;
    }
    // Another device created the library first: its library wins, ours is dropped.
    const std::optional<CloudWorkspaceDocument> theirs =
        co_await client_->get(CloudWorkspaceCollection::modes, modesDocumentID, scope, cancellation);
    if (!theirs) throw CloudWorkspaceError(WorkspaceCode::conflict);
    co_await client_->validate(scope);
    AssistantModeLibrary library = AssistantModePolicy::decode(theirs->data);
    loaded_ = Loaded{library, theirs->revision};
    pending_.reset();
    co_return library;
}

// ---- save ---------------------------------------------------------------------

awaitable<void> CloudModeLibraryRepository::saveOnStore(AssistantModeLibrary library, std::uint64_t expectedRevision,
                                                        CancellationToken cancellation) {
    cancellation.throwIfCancelled();
    const Busy busy = exclude();
    const CloudWorkspaceScope scope = co_await capturedScope();

    // The edit must start from the library this store holds, one step up.
    if (!loaded_) throw ModeLibraryRepositoryError(ModesCode::revisionConflict);
    if (expectedRevision != loaded_->library.revision || expectedRevision == std::numeric_limits<std::uint64_t>::max() ||
        library.revision != expectedRevision + 1) {
        throw ModeLibraryRepositoryError(ModesCode::revisionConflict);
    }
    // Only a change the mode policy allows is saved.
    try {
        AssistantModePolicy::validateTransition(loaded_->library, library);
    } catch (const Error&) {
        throw ModeLibraryRepositoryError(ModesCode::invalidLibrary);
    }
    const std::string data = CloudWorkspaceCodec::encode(library);

    // An identical save is a retry of the unconfirmed write; any other
    // save waits until a load has settled it.
    if (pending_) {
        if (!(pending_->library == library && pending_->data == data)) {
            throw CloudWorkspaceError(WorkspaceCode::outcomeUnknown);
        }
    } else {
        pending_ = Pending{library, loaded_->revision, UUID::random(), data};
    }
    const UUID writeID = pending_->writeID;

    // A conflict proves the write did not land: the caller reloads.
    const std::optional<CloudWorkspaceDocument> acknowledged = co_await putPending(scope, cancellation);
    if (!acknowledged) {
        pending_.reset();
        throw ModeLibraryRepositoryError(ModesCode::revisionConflict);
    }
    // The workspace must still be ours once the write is acknowledged.
    co_await client_->validate(scope);
    // The stored document must be the one this save wrote.
    if (!carries(*acknowledged, writeID, data)) throw CloudWorkspaceError(WorkspaceCode::invalid);
    loaded_ = Loaded{std::move(library), acknowledged->revision};
    pending_.reset();
}

} // namespace nimbra
