#pragma once

// The ports through which the assistant request coordinator reaches request
// storage and the AI provider. Only declarations live here: the cloud
// repositories implement the store ports, the AI provider connection the
// provider ports.
//
// Two families stand side by side. The plain ports take plain arguments and
// admit their own gate work for each call. The admitted ("scoped") ports take
// one capability that the work gate admitted for a command; the
// implementation claims it exactly once in its own gate, acknowledges it when
// the outcome is known and finishes what it claimed. The coordinator runs its
// own work only through the admitted ports, and only when both its store and
// its provider report the coordinator's own gate object as their `workGate()`.
//
//     auto reply = co_await provider->executeAssistantProvider(operation, cancellation);
//     AssistantRequestRecord stored = co_await store->executeAssistantWrite(write, cancellation);
//
// Every asynchronous member but the provider's `cancel` takes an explicit
// CancellationToken and may fail with CancellationError once it is cancelled;
// a cancel has to reach the provider even while the caller's own work is
// being torn down, so it takes none and never fails. Store failures are
// AssistantRepositoryError (or AssistantMeetingContextPending, or the cloud
// store's own errors); provider refusals are AssistantProviderFailure; a
// capability claimed twice, in another gate or after its reservation ended is
// refused by the gate's own error.
//
// Thread-safety: the ports say nothing about threads; implementations are
// actors that serialise their own state and may be awaited from any executor.
// `workGate()` and `localInputPreparationEnabled()` are plain reads that
// never suspend.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "application/context/AssistantPortTypes.hpp"
#include "domain/AssistantContext.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/AssistantRuntime.hpp"
#include "domain/ScreenContext.hpp"
#include "foundation/Date.hpp"
#include "foundation/async/AsyncStream.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

class ApplicationWorkGate;
// Admitted capabilities and the replies to them; they belong to the work gate.
class AssistantStoreOperation;
class AssistantProviderOperation;
class AssistantAttemptScope;
struct AssistantStoreReadResult;
struct AssistantProviderReply;

// The events of one provider request, ending with completion or a failure.
using AssistantProviderEventStream = AsyncStream<AssistantProviderEvent>;

// ---- Request stores ----------------------------------------------------------

// A request store called with plain arguments.
class AssistantRepository {
public:
    virtual ~AssistantRepository() = default;

    // Stores a new record under its identity. duplicateRequest when the
    // identity exists, parentMissing when its owner does not, invalidRecord
    // when the record fails validation.
    virtual boost::asio::awaitable<void> createAssistantRequest(AssistantRequestRecord record,
                                                                CancellationToken cancellation) = 0;

    // Replaces the stored record when the stored copy is at
    // `expectedRevision`; else revisionConflict (requestMissing when nothing
    // is stored).
    virtual boost::asio::awaitable<void> saveAssistantRequest(AssistantRequestRecord record,
                                                              std::uint64_t expectedRevision,
                                                              CancellationToken cancellation) = 0;

    // The stored record, or nothing (not an error) when there is none.
    virtual boost::asio::awaitable<std::optional<AssistantRequestRecord>> loadAssistantRequest(
        AssistantRequestIdentity identity, CancellationToken cancellation) = 0;

    // Every stored request of the owner.
    virtual boost::asio::awaitable<std::vector<AssistantRequestRecord>> listAssistantRequests(
        AssistantOwner owner, CancellationToken cancellation) = 0;

    // Ends every still-active request of each owner kind the store serves as
    // interrupted (failure code incompleteStream), dated `at`.
    virtual boost::asio::awaitable<AssistantRepositoryRecoveryReport> recoverInterruptedAssistantRequests(
        Date at, CancellationToken cancellation) = 0;
};

// A request store that takes admitted operations; the coordinator's only
// store path.
class ScopedAssistantRepository : public virtual AssistantRepository {
public:
    // The gate whose capabilities the store accepts. Compared by object
    // identity with the coordinator's own gate.
    virtual std::shared_ptr<ApplicationWorkGate> workGate() const = 0;

    // Claims the operation's read once and answers its read payload: a
    // meeting or conversation snapshot (none when the owner does not exist),
    // one request, or an owner's whole history.
    virtual boost::asio::awaitable<AssistantStoreReadResult> executeAssistantRead(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) = 0;

    // Claims the operation's write once, writes its record in the payload's
    // mode (create, createSubmitted, or checkpoint at an expected revision)
    // and returns the record as stored. The receipt is acknowledged only once
    // the store confirmed the write; an unconfirmed write stays an unresolved
    // write issue in the gate.
    virtual boost::asio::awaitable<AssistantRequestRecord> executeAssistantWrite(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) = 0;

    // Claims the operation's recovery once and ends every still-active
    // request of its owner kind as interrupted, acknowledging with the report.
    virtual boost::asio::awaitable<AssistantRepositoryRecoveryReport> executeAssistantRecovery(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) = 0;
};

// ---- AI provider -------------------------------------------------------------

// An AI provider called with plain arguments.
class AssistantProvider {
public:
    virtual ~AssistantProvider() = default;

    // Never fails: ready, notConfigured (configuration or provider not set
    // up) or credentialUnavailable (the needed key cannot be read).
    virtual boost::asio::awaitable<AssistantProviderReadiness> readiness(AssistantModelConfiguration configuration,
                                                                         CancellationToken cancellation) = 0;

    // Starts one request and returns its event stream. Failures before the
    // stream starts are AssistantProviderFailure values; the stream itself
    // may end with one.
    virtual boost::asio::awaitable<AssistantProviderEventStream> stream(AssistantContextSnapshot context,
                                                                        AssistantModelConfiguration configuration,
                                                                        CancellationToken cancellation) = 0;

    // Stops the request of `identity` if the provider still runs it. Never fails.
    virtual boost::asio::awaitable<void> cancel(AssistantRequestIdentity identity) = 0;
};

// A provider that takes admitted operations; the coordinator's provider path.
class ScopedAssistantProvider : public virtual AssistantProvider {
public:
    // Compared by object identity with the coordinator's own gate.
    virtual std::shared_ptr<ApplicationWorkGate> workGate() const = 0;

    // Claims the operation once by its payload and answers: readiness →
    // readiness value, stream → the event stream, cancel → cancelled.
    // Provider sub-work borrows leases of the operation's attempt scope by
    // work role.
    virtual boost::asio::awaitable<AssistantProviderReply> executeAssistantProvider(
        std::shared_ptr<AssistantProviderOperation> operation, CancellationToken cancellation) = 0;
};

// A provider that can also send a screen image with a request. A request
// carrying an image is launched only on such a provider.
class VisualAssistantProvider : public virtual AssistantProvider {
public:
    virtual boost::asio::awaitable<AssistantProviderEventStream> stream(AssistantContextSnapshot context,
                                                                        AssistantModelConfiguration configuration,
                                                                        ScreenContextImage image,
                                                                        CancellationToken cancellation) = 0;
    using AssistantProvider::stream;
};

// Provider input prepared before the request's record exists. Opaque to
// everyone but the provider that made it.
class AssistantPreparedLocalInput {
public:
    virtual ~AssistantPreparedLocalInput() = default;
};

// The provider connection as the application model drives it beside the
// coordinator: title requests through the plain `stream`, meeting recaps
// through `backgroundStream`, `cancel` for either, a keep-alive while a
// meeting runs, and closing what it keeps between requests when the
// workspace is torn down or the application quits.
//
//     std::shared_ptr<BackgroundAssistantProvider> transport = provider;
//     auto recap = co_await transport->backgroundStream(context, configuration, token);
//     bool sent = co_await transport->keepConnectionWarm();      // every 20 s while recording
//     co_await transport->shutdownTestingConnections();          // at sign-out and quit
//
// The model compares the object it holds with the one a loop started with,
// so an implementation is shared by pointer, never copied.
class BackgroundAssistantProvider : public virtual AssistantProvider {
public:
    // As `stream`, for a request the service is told is background work (a
    // meeting recap), so that the user's own requests go first.
    virtual boost::asio::awaitable<AssistantProviderEventStream> backgroundStream(
        AssistantContextSnapshot context, AssistantModelConfiguration configuration,
        CancellationToken cancellation) = 0;

    // Sends one keep-alive request over the connection kept for the next
    // request, when the configuration asks for it and such a connection is
    // open and idle; returns whether one was sent. Never fails.
    virtual boost::asio::awaitable<bool> keepConnectionWarm() = 0;

    // Closes what is kept between requests; where connections are kept, later requests
    // fail as cancelled, so only a workspace teardown or quit calls it. Never fails.
    virtual boost::asio::awaitable<void> shutdownTestingConnections() = 0;
};

// An admitted provider that can prepare a request's screen input ahead of
// time, under the request's attempt scope, while the record is being written.
class AssistantLocalInputPreparing : public ScopedAssistantProvider {
public:
    virtual bool localInputPreparationEnabled() const = 0;

    // Nothing when there is nothing to prepare.
    virtual boost::asio::awaitable<std::shared_ptr<AssistantPreparedLocalInput>> prepareLocalInput(
        AssistantContextSnapshot context, AssistantModelConfiguration configuration, ScreenContextImage image,
        std::shared_ptr<AssistantAttemptScope> scope, CancellationToken cancellation) = 0;

    // As executeAssistantProvider, using the prepared input instead of
    // preparing it again.
    virtual boost::asio::awaitable<AssistantProviderReply> executeAssistantProvider(
        std::shared_ptr<AssistantProviderOperation> operation,
        std::shared_ptr<AssistantPreparedLocalInput> preparedLocalInput, CancellationToken cancellation) = 0;
    using ScopedAssistantProvider::executeAssistantProvider;
};

} // namespace nimbra
