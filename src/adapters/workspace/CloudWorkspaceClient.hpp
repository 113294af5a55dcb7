#pragma once

// The cloud workspace client: the one implementation of the document-store
// ports (CloudWorkspaceDocumentStore and both admission refinements) over the
// "v1/workspace" endpoint. The application model builds one client when a
// service configuration exists, activates it for the signed-in account,
// suspends it around a software update and waits for its work to drain; the
// cloud repositories call its store operations with the scope they took from
// it.
//
//     auto client = CloudWorkspaceClient::make(executor, configuration, account,
//                                              configuration.usesScopedStartupOptimizations());
//     co_await client->activate(profile.subject);
//     CloudWorkspaceScope scope = co_await client->currentScope();
//     auto doc = co_await client->get(CloudWorkspaceCollection::sessions, id, scope, token);
//
// What it owns: the scope of the current activation and the test of every
// caller's scope against it; the count of store operations in flight and the
// callers waiting for it to reach zero; the software-update suspension; and
// the running of each operation (admission, the exchange with its retries,
// the reply checks, and for writes the settling of an unconfirmed outcome by
// reading the document back). Wire format and reply rules live in
// CloudWorkspaceWireProtocol; the HTTPS exchange in the transport.
//
// Thread-safety: an actor. Every async member runs on the client's own strand
// and may be awaited from any executor; the caller resumes on its own
// executor. The three software-update calls are synchronous and may be made
// from any thread (they take a small lock and never suspend). An account
// change does not cancel operations in flight: each fails with
// `accountChanged` at its next scope test.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/workspace/CloudWorkspaceHTTPTransport.hpp"
#include "application/account/AccountPorts.hpp"
#include "application/workspace/CloudWorkspace.hpp"
#include "domain/Account.hpp"
#include "domain/SoftwareUpdate.hpp"
#include "foundation/URL.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

// What the application model drives on its workspace client besides the
// store operations.
class AccountCloudWorkspaceClient {
public:
    virtual ~AccountCloudWorkspaceClient() = default;

    // Binds a new scope for `subject`, or none for no account. Never fails.
    virtual boost::asio::awaitable<void> activate(std::optional<std::string> subject) = 0;
    // Drops the reusable connections (only when that mode is on). Never fails.
    virtual boost::asio::awaitable<void> resetTestingConnections() = 0;
    // Each fails with CloudWorkspaceError(busy) as documented on the client.
    virtual void suspendForSoftwareUpdate(UpdateOperationID operation) = 0;
    virtual void validateSoftwareUpdateSuspension(UpdateOperationID operation) const = 0;
    virtual void resumeAfterSoftwareUpdate(UpdateOperationID operation) = 0;
    // Returns once no store operation is in flight. Never fails.
    virtual boost::asio::awaitable<void> waitForIdle() = 0;
};

// The part of the service configuration the client reads. The product takes
// it from ManagedServiceConfiguration; tests build it for a loopback server.
// The behaviour switches are always derived from the rollout profile inside
// the client, never chosen by the caller.
struct CloudWorkspaceClientSettings {
    URL apiBaseURL; // the workspace endpoint is this URL + "v1/workspace"
    std::optional<ManagedNativeOptimizationProfile> nativeOptimizationProfile;
    bool usesScopedStartupOptimizations = false;

    static CloudWorkspaceClientSettings from(const ManagedServiceConfiguration& configuration);
};

// How the retry loop of throttled reads pauses: completes after `duration`,
// or throws CancellationError when `cancellation` is cancelled first. The
// product waits on a host-time timer; tests install one that does not wait.
using CloudWorkspaceRetryPause =
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds duration, CancellationToken cancellation)>;

// Where the writer ID of a new scope comes from, for an account's subject.
// Without one every activation takes a fresh writer ID; the program passes
// this computer's record (LocalWriterIdentity), which hands a run the writer
// ID of an earlier run that ended without giving its meetings back.
using CloudWorkspaceWriterIdentity = std::function<UUID(const std::string& subject)>;

class CloudWorkspaceClient final : public CloudWorkspaceWriterFencedAdmissionStore,
                                   public AccountCloudWorkspaceClient {
public:
    // Pauses of a throttled read before its second and third attempt.
    static constexpr std::chrono::milliseconds firstRetryPause{150};
    static constexpr std::chrono::milliseconds secondRetryPause{300};
    // A throttled read is sent at most this many times.
    static constexpr int maximumReadAttempts = 3;

    // The product's client: a libcurl transport on the configuration's
    // endpoint, reusing connections only when `reuseConnections` and the
    // configuration's scoped startup optimisations are both on.
    static std::shared_ptr<CloudWorkspaceClient> make(boost::asio::any_io_executor executor,
                                                      const ManagedServiceConfiguration& configuration,
                                                      std::shared_ptr<AccountAuthenticating> account,
                                                      bool reuseConnections);

    // The same from settings, with the transport's configuration (tests pass
    // the testing seam there).
    static std::shared_ptr<CloudWorkspaceClient> make(boost::asio::any_io_executor executor,
                                                      CloudWorkspaceClientSettings settings,
                                                      std::shared_ptr<AccountAuthenticating> account,
                                                      bool reuseConnections,
                                                      CloudWorkspaceTransportConfiguration transportConfiguration);

    // The same over a transport the caller made.
    static std::shared_ptr<CloudWorkspaceClient> make(boost::asio::any_io_executor executor,
                                                      CloudWorkspaceClientSettings settings,
                                                      std::shared_ptr<AccountAuthenticating> account,
                                                      bool reuseConnections,
                                                      std::shared_ptr<CloudWorkspaceHTTPTransport> transport);

    ~CloudWorkspaceClient() override;
    CloudWorkspaceClient(const CloudWorkspaceClient&) = delete;
    CloudWorkspaceClient& operator=(const CloudWorkspaceClient&) = delete;

    // ---- Lifecycle (AccountCloudWorkspaceClient) ----------------------------

    // With reusable connections: drops the current scope at once, resets the
    // transport's connections, then binds the new scope unless a later
    // activation began meanwhile. Without: binds the new scope at once. Every
    // activation with a subject makes a new scope (fresh epoch and writer ID),
    // so scopes handed out before stop passing `validate`.
    boost::asio::awaitable<void> activate(std::optional<std::string> subject) override;
    // Set before the first activation; read on the client's strand.
    void setWriterIdentity(CloudWorkspaceWriterIdentity identity);
    boost::asio::awaitable<void> resetTestingConnections() override;

    // Holds `operation`; suspending again for it changes nothing; `busy` when
    // suspended for another operation.
    void suspendForSoftwareUpdate(UpdateOperationID operation) override;
    // `busy` unless suspended for exactly `operation`.
    void validateSoftwareUpdateSuspension(UpdateOperationID operation) const override;
    // Lifts the suspension of `operation`; `busy` unless suspended for
    // exactly it.
    void resumeAfterSoftwareUpdate(UpdateOperationID operation) override;

    // Returns at once when nothing is in flight; otherwise when the count of
    // store operations next reaches zero (waiters resume in arrival order).
    // It does not stop new operations; the suspension does.
    boost::asio::awaitable<void> waitForIdle() override;

    // ---- Store (CloudWorkspaceDocumentStore and refinements) ----------------
    //
    // Every operation but the two scope calls is counted while in flight and
    // may fail with `busy` (suspended), `accountChanged` (stale scope) and the
    // failures of the exchange. Writes (`put`, both admissions) settle an open
    // outcome: the stored document when a read-back shows this very write,
    // else `outcomeUnknown`. A write that provably never left this process
    // (cancelled or refused before sending, a token failure) reports that
    // failure itself instead, never `outcomeUnknown`.

    boost::asio::awaitable<CloudWorkspaceScope> currentScope() override;
    boost::asio::awaitable<void> validate(CloudWorkspaceScope scope) override;

    boost::asio::awaitable<std::optional<CloudWorkspaceDocument>> get(CloudWorkspaceCollection collection,
                                                                     std::string id, CloudWorkspaceScope scope,
                                                                     CancellationToken cancellation) override;
    boost::asio::awaitable<CloudWorkspacePage> list(CloudWorkspaceCollection collection,
                                                    std::optional<std::string> parentID,
                                                    std::optional<std::string> cursor, CloudWorkspaceScope scope,
                                                    CancellationToken cancellation) override;
    boost::asio::awaitable<CloudWorkspaceDocument> put(CloudWorkspaceCollection collection, std::string id,
                                                       std::optional<std::string> expectedRevision, UUID writeID,
                                                       std::string data, std::string summary, bool active,
                                                       CloudWorkspaceScope scope,
                                                       CancellationToken cancellation) override;
    // `invalid` before anything else (even while suspended) unless a rollout
    // profile is configured and `parentRevision` is a UUID string.
    boost::asio::awaitable<CloudWorkspaceDocument> admitAssistantRequest(std::string id, std::string parentRevision,
                                                                         UUID writeID, std::string data,
                                                                         std::string summary,
                                                                         CloudWorkspaceScope scope,
                                                                         CancellationToken cancellation) override;
    // `invalid` before anything else unless the profile enables writer-fenced
    // admission, `parentRevision` is a UUID string and `parentWriteIDs` holds
    // 1 to 6 distinct IDs.
    boost::asio::awaitable<CloudWorkspaceDocument> admitAssistantRequest(
        std::string id, std::string parentRevision, std::vector<UUID> parentWriteIDs, UUID writeID, std::string data,
        std::string summary, CloudWorkspaceScope scope, CancellationToken cancellation) override;
    // No read-back: a lost reply is `unavailable`, an unreadable one
    // `outcomeUnknown`.
    boost::asio::awaitable<void> remove(CloudWorkspaceCollection collection, std::string id,
                                        std::string expectedRevision, UUID writeID, CloudWorkspaceScope scope,
                                        CancellationToken cancellation) override;
    // `invalid` when the reply names another writer as the lease owner.
    boost::asio::awaitable<void> lease(CloudWorkspaceCollection collection, std::string id, CloudWorkspaceScope scope,
                                       CancellationToken cancellation) override;
    boost::asio::awaitable<void> release(CloudWorkspaceCollection collection, std::string id,
                                         CloudWorkspaceScope scope, CancellationToken cancellation) override;

    // ---- Inspection ------------------------------------------------------------

    const URL& endpoint() const noexcept;
    // Whether this client resets reusable connections on activation.
    bool reusesTestingConnections() const noexcept;

#if defined(NIMBRA_TESTING_SEAMS)
    // Replaces the pause of the throttled-read retry loop. Call before the
    // first operation.
    void setRetryPauseForTesting(CloudWorkspaceRetryPause pause);
    // The pause in use (the product's own until replaced).
    CloudWorkspaceRetryPause retryPauseForTesting() const;
#endif

    struct Impl;

private:
    explicit CloudWorkspaceClient(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

} // namespace nimbra
