#pragma once

// An in-process AI provider for the assistant coordinator's tests: the plain,
// visual, admitted and local-input facets of the provider port, bound to one
// work gate. Every call follows a script the test queued for its kind (or the
// kind's default) and is recorded with what the caller sent, including the
// recap and parallel-admission marks of a stream operation.
//
//     auto provider = std::make_shared<ScriptedAssistantProvider>(gate);
//     auto pause = std::make_shared<ScriptedHold>();
//     provider->scriptStream(StreamScript().started().delta("Hel").pause(pause).delta("lo").completed());
//     …                                  // the coordinator applies "Hel" and waits for more
//     pause->release();                  // any thread: "lo" and the completion follow from it
//
// Admitted operations are claimed once in the provider's own gate, as the
// real provider claims them: a claim the gate refuses (another gate, a second
// claim, a retired attempt) reaches the caller unchanged, is counted in
// `refusedClaimCount()` and uses up no script. Receipts are finished on every
// path. An admitted stream holds its attempt's `producer` role until the
// stream ends (finished by its script, cancelled, or let go by its consumer),
// so a caller that leaves a stream open keeps a lease in the gate, as it
// would with a real provider. Local input is prepared under a `producer` role
// borrowed from the given attempt and returned before the call ends.
//
// A cancel (plain or admitted) is counted and recorded; unless
// `setCancelEndsStreams(false)`, it then ends the open streams of its request
// (plain: by identity; admitted: of the operation's attempt) with the
// `cancelled` provider failure, as a provider that stops its flight does. A
// stream call still waiting in its hold is not reached: its caller's token
// ends that wait.
//
// Thread-safety: every member of the provider, of a hold and of a stream
// call may be called from any thread (one mutex for the provider, one per
// hold and per stream call); scripts are plain values. The provider has no executor of its
// own: a call runs on its caller's executor, and a call waiting in a hold
// resumes by a post to that executor. Script steps after a pause run on the
// thread that releases the pause; events pushed through a stream call are
// numbered in the order they enter the stream, whichever thread pushes them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "application/assistant/AssistantCredits.hpp"
#include "application/assistant/AssistantPorts.hpp"
#include "application/assistant/AssistantProviderOperation.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "foundation/async/AsyncStream.hpp"
#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra::testing {

// The error a provider refusal throws, ready for a script.
std::exception_ptr providerFailure(AssistantFailureCode code);

// A point where scripted work waits until the test lets it through. Once
// released it stays open: later waits pass at once. A hold that does not heed
// cancellation keeps a call waiting after its caller's token tripped, as a
// provider that is slow to notice; the caller must not wait for it.
class ScriptedHold {
public:
    explicit ScriptedHold(bool heedsCancellation = true) : heedsCancellation_(heedsCancellation) {}

    // Lets every waiting and later call through. Any thread.
    void release();
    bool isReleased() const;
    // Calls waiting here now (a test's way to know a call reached its hold).
    std::size_t waitingCount() const;

    // Returns once released; CancellationError when `cancellation` trips
    // first and the hold heeds it.
    boost::asio::awaitable<void> wait(CancellationToken cancellation);
    // Runs `then` once released: at once, on this thread, when it already is;
    // otherwise on the thread that releases.
    void whenReleased(std::function<void()> then);

private:
    const bool heedsCancellation_;
    mutable std::mutex mutex_;
    bool released_ = false;                      // guarded by mutex_
    std::size_t waiting_ = 0;                    // guarded by mutex_
    std::vector<OneShot<void>> parked_;          // guarded by mutex_
    std::vector<std::function<void()>> pending_; // guarded by mutex_
};

// ---- Scripts ---------------------------------------------------------------------

// A readiness call: waits for `hold` when one is given, then throws `error`
// or answers. The plain entry never throws: an error or a cancelled wait
// answers credentialUnavailable there.
struct ReadinessScript {
    AssistantProviderReadiness answer = AssistantProviderReadiness::ready;
    std::exception_ptr error{};
    std::shared_ptr<ScriptedHold> hold{};
};

// A cancel call: waits for `hold` (the admitted entry's token ends the wait),
// then throws `error` (swallowed by the plain entry, which never fails) or
// ends the request's streams.
struct CancelScript {
    std::exception_ptr error{};
    std::shared_ptr<ScriptedHold> hold{};
};

// A local-input preparation: waits for `hold` (cancellable), then throws
// `error`, or returns a ScriptedPreparedInput labelled `label`, or none when
// `prepares` is false.
struct LocalInputScript {
    bool prepares = true;
    std::string label = "prepared";
    std::exception_ptr error{};
    std::shared_ptr<ScriptedHold> hold{};
};

// One stream call: what happens before the stream is handed out, then the
// steps run on the stream, in order. Events added with started/delta/
// completed/failed are numbered by their place in the stream (0, 1, 2…,
// counting every event sent on it before them); `event` sends an event with
// the sequence number it carries, for deliberately mis-numbered sequences.
// A script that runs out of steps finishes its stream normally, as a
// provider does after its last event; without a `completed` step that is an
// early end. `stayOpen` leaves the stream open for the test to continue.
class StreamScript {
public:
    // Before hand-out: the call waits for `hold` (cancellable by its token)…
    StreamScript& holdFirst(std::shared_ptr<ScriptedHold> hold);
    // …then throws `error` instead of handing out a stream.
    StreamScript& throwFirst(std::exception_ptr error);

    StreamScript& started(std::string responseID = "response-1");
    StreamScript& delta(std::string text);
    StreamScript& completed(std::optional<AssistantUsage> usage = std::nullopt);
    StreamScript& failed(AssistantFailureCode code);
    StreamScript& event(AssistantProviderEvent event);
    // The steps after it run once `hold` is released, on the releasing thread.
    StreamScript& pause(std::shared_ptr<ScriptedHold> hold);
    // Ends the stream with `error` (the consumer's next read throws it).
    StreamScript& finishWith(std::exception_ptr error);
    StreamScript& stayOpen();

private:
    friend class ScriptedStreamCall;
    friend class ScriptedAssistantProvider;

    struct Step {
        enum class Kind { event, pause, finishWith, stayOpen };
        Kind kind = Kind::event;
        std::optional<AssistantProviderEvent> event{};
        bool numbered = false;
        std::shared_ptr<ScriptedHold> hold{};
        std::exception_ptr error{};
    };
    StreamScript& numbered(AssistantProviderEvent event);

    std::shared_ptr<ScriptedHold> hold_;
    std::exception_ptr error_;
    std::vector<Step> steps_;
};

// ---- Recorded calls ----------------------------------------------------------------

// The input a ScriptedAssistantProvider prepared, as the coordinator hands it back.
class ScriptedPreparedInput final : public AssistantPreparedLocalInput {
public:
    ScriptedPreparedInput(std::string label, AssistantRequestIdentity request)
        : label_(std::move(label)), request_(std::move(request)) {}

    const std::string& label() const noexcept { return label_; }
    const AssistantRequestIdentity& request() const noexcept { return request_; }

private:
    std::string label_;
    AssistantRequestIdentity request_;
};

struct ScriptedReadinessCall {
    AssistantModelConfiguration configuration;
    bool admitted = false;
};

struct ScriptedCancelCall {
    // Plain: the identity asked for; admitted: the request of the attempt
    // (none for an attempt without identity).
    std::optional<AssistantRequestIdentity> identity;
    bool admitted = false;
};

struct ScriptedLocalInputCall {
    AssistantContextSnapshot context;
    AssistantModelConfiguration configuration;
    ScreenContextImage image;
    std::shared_ptr<AssistantAttemptScope> scope;
    // What the call returned; none while it runs, when it failed or prepared nothing.
    std::shared_ptr<ScriptedPreparedInput> prepared;
};

// One stream call as received (recorded before its script runs, so a call
// that hangs or throws is listed too) and, once handed out, its stream.
class ScriptedStreamCall : public std::enable_shared_from_this<ScriptedStreamCall> {
public:
    struct Request {
        AssistantContextSnapshot context;
        AssistantModelConfiguration configuration;
        std::optional<ScreenContextImage> image;
        TestingMeetingRecap meetingRecap;
        TestingParallelAdmission parallelAdmission;
        std::shared_ptr<AssistantPreparedLocalInput> preparedInput;
        // The operation's attempt; none on the plain entries.
        std::shared_ptr<AssistantAttemptScope> attempt;
        bool admitted = false;
    };

    explicit ScriptedStreamCall(Request request) : request_(std::move(request)) {}

    const Request& request() const noexcept { return request_; }
    AssistantRequestIdentity identity() const { return request_.context.identity(); }

    // Whether the stream was handed out (false while the call hangs or once it threw).
    bool handedOut() const;
    // Runs more steps on the stream from this thread, numbered after the
    // events sent so far; its holdFirst and throwFirst are ignored. Throws
    // logic_error before hand-out.
    void run(StreamScript steps);
    // Ends the stream now, normally or with `error`; nothing once it ended.
    void finish(std::exception_ptr error = nullptr);

    // Events that entered the stream, in order.
    std::vector<AssistantProviderEvent> sent() const;
    // How the stream ended: none while open; cancelled when the consumer let
    // go of it first.
    std::optional<StreamTermination> termination() const;

private:
    friend class ScriptedAssistantProvider;

    // Makes the stream; `producer` is returned when it ends.
    AssistantProviderEventStream open(std::shared_ptr<AssistantProviderWorkScope> producer);
    void runSteps(std::shared_ptr<const std::vector<StreamScript::Step>> steps, std::size_t from);
    // False once the stream has ended.
    bool send(AssistantProviderEvent event, bool numbered);
    void ended(StreamTermination reason);

    const Request request_;
    mutable std::mutex mutex_;
    std::optional<AssistantProviderEventStream::Continuation> continuation_; // guarded by mutex_
    std::vector<AssistantProviderEvent> sent_;                               // guarded by mutex_
    bool finishing_ = false;                                                 // guarded by mutex_
    std::optional<StreamTermination> termination_;                           // guarded by mutex_
};

// ---- The provider ----------------------------------------------------------------------

class ScriptedAssistantProvider final : public AssistantLocalInputPreparing, public VisualAssistantProvider {
public:
    explicit ScriptedAssistantProvider(std::shared_ptr<ApplicationWorkGate> gate) : gate_(std::move(gate)) {}

    // Queue the script of the next call of that kind; once a queue is empty
    // the kind's default applies (ready; an open stream without events; a
    // cancel that succeeds; a prepared input labelled "prepared").
    void scriptReadiness(ReadinessScript script);
    void scriptStream(StreamScript script);
    // The next stream call of that request takes this script before any
    // queued without a request, whatever order concurrent calls arrive in.
    void scriptStream(const AssistantRequestIdentity& identity, StreamScript script);
    void scriptCancel(CancelScript script);
    void scriptLocalInput(LocalInputScript script);
    void setDefaultReadiness(ReadinessScript script);
    void setDefaultStream(StreamScript script);
    void setDefaultLocalInput(LocalInputScript script);

    void setLocalInputPreparationEnabled(bool enabled) noexcept { localInputEnabled_.store(enabled); }
    void setCancelEndsStreams(bool ends) noexcept { cancelEndsStreams_.store(ends); }

    // What was received, in order.
    std::vector<ScriptedReadinessCall> readinessCalls() const;
    std::vector<std::shared_ptr<ScriptedStreamCall>> streamCalls() const;
    // The latest stream call (of `identity`), or none.
    std::shared_ptr<ScriptedStreamCall> lastStreamCall() const;
    std::shared_ptr<ScriptedStreamCall> lastStreamCall(const AssistantRequestIdentity& identity) const;
    std::vector<ScriptedCancelCall> cancelCalls() const;
    std::size_t cancelCount() const;
    std::vector<ScriptedLocalInputCall> localInputCalls() const;
    // Admitted operations whose claim the gate refused.
    std::size_t refusedClaimCount() const noexcept { return refusedClaims_.load(); }

    // ---- Ports ----------------------------------------------------------------
    std::shared_ptr<ApplicationWorkGate> workGate() const override { return gate_; }
    boost::asio::awaitable<AssistantProviderReadiness> readiness(AssistantModelConfiguration configuration,
                                                                 CancellationToken cancellation) override;
    boost::asio::awaitable<AssistantProviderEventStream> stream(AssistantContextSnapshot context,
                                                                AssistantModelConfiguration configuration,
                                                                CancellationToken cancellation) override;
    boost::asio::awaitable<AssistantProviderEventStream> stream(AssistantContextSnapshot context,
                                                                AssistantModelConfiguration configuration,
                                                                ScreenContextImage image,
                                                                CancellationToken cancellation) override;
    boost::asio::awaitable<void> cancel(AssistantRequestIdentity identity) override;
    boost::asio::awaitable<AssistantProviderReply> executeAssistantProvider(
        std::shared_ptr<AssistantProviderOperation> operation, CancellationToken cancellation) override;

    bool localInputPreparationEnabled() const override { return localInputEnabled_.load(); }
    boost::asio::awaitable<std::shared_ptr<AssistantPreparedLocalInput>> prepareLocalInput(
        AssistantContextSnapshot context, AssistantModelConfiguration configuration, ScreenContextImage image,
        std::shared_ptr<AssistantAttemptScope> scope, CancellationToken cancellation) override;
    boost::asio::awaitable<AssistantProviderReply> executeAssistantProvider(
        std::shared_ptr<AssistantProviderOperation> operation,
        std::shared_ptr<AssistantPreparedLocalInput> preparedLocalInput, CancellationToken cancellation) override;

private:
    template <class Claim>
    auto claim(Claim&& claimIt) -> decltype(claimIt());

    boost::asio::awaitable<AssistantProviderReply> executeReadiness(std::shared_ptr<AssistantProviderOperation> operation,
                                                                    CancellationToken cancellation);
    boost::asio::awaitable<AssistantProviderReply> executeStream(
        std::shared_ptr<AssistantProviderOperation> operation,
        std::shared_ptr<AssistantPreparedLocalInput> preparedLocalInput, CancellationToken cancellation);
    boost::asio::awaitable<AssistantProviderReply> executeCancel(std::shared_ptr<AssistantProviderOperation> operation,
                                                                 CancellationToken cancellation);
    // The plain entries' stream, with or without an image.
    boost::asio::awaitable<AssistantProviderEventStream> plainStream(AssistantContextSnapshot context,
                                                                     AssistantModelConfiguration configuration,
                                                                     std::optional<ScreenContextImage> image,
                                                                     CancellationToken cancellation);
    // Records the call, waits and throws as scripted, opens the stream and
    // starts the steps. `receipt` (admitted calls) is finished on every path.
    boost::asio::awaitable<AssistantProviderEventStream> serveStream(
        ScriptedStreamCall::Request request, std::shared_ptr<AssistantProviderStreamReceipt> receipt,
        CancellationToken cancellation);
    // Ends the open streams a cancel reaches.
    void endStreams(const std::function<bool(const ScriptedStreamCall&)>& reached);

    ReadinessScript nextReadiness();
    StreamScript nextStream(const AssistantRequestIdentity& identity);
    CancelScript nextCancel();
    LocalInputScript nextLocalInput();

    const std::shared_ptr<ApplicationWorkGate> gate_;
    std::atomic<bool> localInputEnabled_{true};
    std::atomic<bool> cancelEndsStreams_{true};
    std::atomic<std::size_t> refusedClaims_{0};

    mutable std::mutex mutex_;
    std::deque<ReadinessScript> readinessScripts_;                 // guarded by mutex_
    std::deque<StreamScript> streamScripts_;                       // guarded by mutex_
    std::deque<std::pair<AssistantRequestIdentity, StreamScript>> requestStreamScripts_; // guarded by mutex_
    std::deque<CancelScript> cancelScripts_;                       // guarded by mutex_
    std::deque<LocalInputScript> localInputScripts_;               // guarded by mutex_
    ReadinessScript defaultReadiness_;                             // guarded by mutex_
    StreamScript defaultStream_ = StreamScript().stayOpen();       // guarded by mutex_
    LocalInputScript defaultLocalInput_;                           // guarded by mutex_
    std::vector<ScriptedReadinessCall> readinessCalls_;            // guarded by mutex_
    std::vector<std::shared_ptr<ScriptedStreamCall>> streamCalls_; // guarded by mutex_
    std::vector<ScriptedCancelCall> cancelCalls_;                  // guarded by mutex_
    std::vector<ScriptedLocalInputCall> localInputCalls_;          // guarded by mutex_
};

} // namespace nimbra::testing
