/*
 * Plays an assistant provider for tests: readiness, stream, cancel and local input calls are
 * answered from scripts and recorded. A call takes the next script of its kind, or a default when
 * none is queued, waits in the script's hold and then fails or answers. Admitted calls first claim
 * a receipt on the provider's gate and finish it whether they succeed or fail. A served stream is
 * a ScriptedStreamCall, which plays its steps and can also be driven by the test once opened.
 * Provider, holds and stream calls each guard their state with their own mutex, and no lock is
 * held across a wait.
 */
#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "support/assistant/ScriptedAssistantProvider.hpp"

#include <stdexcept>
#include <utility>
#include <variant>

#include "application/workgate/AssistantWorkError.hpp"

namespace nimbra::testing {

namespace asio = boost::asio;

// Packs the code into an exception_ptr, the form that throwFirst(), finishWith() and
// ScriptedStreamCall::finish() take.
std::exception_ptr providerFailure(AssistantFailureCode code) {
    return std::make_exception_ptr(AssistantProviderFailure(code));
}

namespace {

// The generic visitor compiles only while every kind of event has a `sequence` member, so a new
// kind must have one too.
AssistantProviderEvent renumbered(AssistantProviderEvent event, std::int64_t sequence) {
    std::visit([sequence](auto& value) { value.sequence = sequence; }, event.value);
    return event;
}

// Waits in `hold` when there is one.
asio::awaitable<void> waitIn(std::shared_ptr<ScriptedHold> hold, CancellationToken cancellation) {
    // Without a hold the token is not looked at, so a call that is already cancelled still goes on
    // to its scripted answer.
    if (hold) co_await hold->wait(std::move(cancellation));
}

} // namespace

// ---- ScriptedHold ---------------------------------------------------------------------

void ScriptedHold::release() {
    // Both lists are taken out under the lock and worked through after it. A resumed waiter locks
    // mutex_ again to lower waiting_, and a callback may register on this same hold, so running
    // them under the lock could deadlock.
    std::vector<OneShot<void>> parked;
    std::vector<std::function<void()>> pending;
    {
        std::lock_guard lock(mutex_);
        // A second release does nothing. The hold stays open from the first one on, and later
        // waits pass straight through.
        if (released_) return;
        released_ = true;
        parked.swap(parked_);
        pending.swap(pending_);
    }
    // A shot whose wait was cancelled already ignores this.
    for (const auto& shot : parked) shot.resume();
    // Callbacks run on the releasing thread in the order they were registered, so a paused stream
    // has played on to its next stop by the time release() returns.
    for (auto& then : pending) then();
}

bool ScriptedHold::isReleased() const {
    std::lock_guard lock(mutex_);
    return released_;
}

// Counts coroutines that have parked and not yet left wait(); callbacks from whenReleased() are
// not included. A test can poll this to learn that a call has reached the hold. After a release
// the number falls as each waiter actually resumes, not at once.
std::size_t ScriptedHold::waitingCount() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

asio::awaitable<void> ScriptedHold::wait(CancellationToken cancellation) {
    // When heedsCancellation_ is false the shot gets no token, so release() alone ends the wait.
    // That lets a test show how a caller copes with a provider that is slow to react to a cancel.
    OneShot<void> shot = heedsCancellation_ ? OneShot<void>(cancellation) : OneShot<void>();
    {
        std::lock_guard lock(mutex_);
        // The check and the parking share one lock. Otherwise a release() could fall between them,
        // swap out the list without this shot and leave the coroutine waiting for good.
        if (released_) co_return;
        parked_.push_back(shot);
        ++waiting_;
    }
    // The error is kept and rethrown last, so that waiting_ goes down once on both paths,
    // cancelled or released.
    std::exception_ptr failure;
    try {
        co_await shot.wait();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        --waiting_;
    }
    if (failure) std::rethrow_exception(failure);
}

void ScriptedHold::whenReleased(std::function<void()> then) {
    {
        std::lock_guard lock(mutex_);
        if (!released_) {
            pending_.push_back(std::move(then));
            return;
        }
    }
    // Already released: the callback runs at once on the caller's thread, after the lock is gone.
    // A script that pauses twice on the same hold comes back into whenReleased() from inside this
    // call.
    then();
}

// ---- StreamScript ---------------------------------------------------------------------

StreamScript& StreamScript::holdFirst(std::shared_ptr<ScriptedHold> hold) {
    // This hold delays the handing out of the stream itself, while pause() stops a stream that is
    // already open.
    hold_ = std::move(hold);
    return *this;
}

// With a hold set as well, the hold is waited for first. The caller then gets this error instead
// of a stream, and no step is played.
StreamScript& StreamScript::throwFirst(std::exception_ptr error) {
    error_ = std::move(error);
    return *this;
}

// The true flag makes send() write the sequence as the event goes out, replacing the 0 that the
// builders below put in. On a fresh stream, started, delta, completed go out as 0, 1, 2.
StreamScript& StreamScript::numbered(AssistantProviderEvent event) {
    steps_.push_back(Step{Step::Kind::event, std::move(event), true, nullptr, nullptr});
    return *this;
}

StreamScript& StreamScript::started(std::string responseID) {
    return numbered(AssistantProviderEvent{AssistantProviderEvent::Started{std::move(responseID), 0}});
}

StreamScript& StreamScript::delta(std::string text) {
    return numbered(AssistantProviderEvent{AssistantProviderEvent::Delta{std::move(text), 0}});
}

StreamScript& StreamScript::completed(std::optional<AssistantUsage> usage) {
    return numbered(AssistantProviderEvent{AssistantProviderEvent::Completed{std::move(usage), 0}});
}

StreamScript& StreamScript::failed(AssistantFailureCode code) {
    return numbered(AssistantProviderEvent{AssistantProviderEvent::Failed{code, 0}});
}

// Keeps the sequence the test gave it, which allows gaps and repeats. It still counts towards
// later numbers: after a first event carrying 7, the next numbered one gets 1.
StreamScript& StreamScript::event(AssistantProviderEvent event) {
    steps_.push_back(Step{Step::Kind::event, std::move(event), false, nullptr, nullptr});
    return *this;
}

// The hold must not be null here, since playing the step follows it without a check; holdFirst()
// accepts null as no hold.
StreamScript& StreamScript::pause(std::shared_ptr<ScriptedHold> hold) {
    steps_.push_back(Step{Step::Kind::pause, std::nullopt, false, std::move(hold), nullptr});
    return *this;
}

// Playing stops at this step, so steps added after it are not reached. The same goes for
// stayOpen().
StreamScript& StreamScript::finishWith(std::exception_ptr error) {
    steps_.push_back(Step{Step::Kind::finishWith, std::nullopt, false, nullptr, std::move(error)});
    return *this;
}

// A script that simply runs out of steps ends its stream. This step leaves it open, for the test
// to go on with send(), run() or finish().
StreamScript& StreamScript::stayOpen() {
    steps_.push_back(Step{Step::Kind::stayOpen, std::nullopt, false, nullptr, nullptr});
    return *this;
}

// ---- ScriptedStreamCall -------------------------------------------------------------------

AssistantProviderEventStream ScriptedStreamCall::open(std::shared_ptr<AssistantProviderWorkScope> producer) {
    // Unbounded: a test's events are never dropped while its consumer lags.
    auto [events, continuation] = AssistantProviderEventStream::make();
    {
        // From here handedOut() is true and send() accepts events.
        std::lock_guard lock(mutex_);
        continuation_ = continuation;
    }
    // The role goes back however the stream ends; the call is held weakly,
    // since the stream's state holds this handler until then.
    std::weak_ptr<ScriptedStreamCall> weak = weak_from_this();
    // The reason is recorded before the producer role goes back, so whoever reacts to the returned
    // role can already read termination(). Plain streams have no producer to finish.
    continuation.onTermination([weak, producer = std::move(producer)](StreamTermination reason) {
        if (auto self = weak.lock()) self->ended(reason);
        if (producer) producer->finish();
    });
    // `events` is a structured binding, which is not moved implicitly on return, so the explicit
    // move is needed.
    return std::move(events);
}

// finishing_ is set here too, because the consumer may end the stream without finish() being
// called; later sends are then refused.
void ScriptedStreamCall::ended(StreamTermination reason) {
    std::lock_guard lock(mutex_);
    termination_ = reason;
    finishing_ = true;
}

bool ScriptedStreamCall::handedOut() const {
    std::lock_guard lock(mutex_);
    return continuation_.has_value();
}

bool ScriptedStreamCall::send(AssistantProviderEvent event, bool numbered) {
    // Numbering and entering the stream happen under one lock, so numbers
    // follow the stream's order whichever threads push. A yield only posts
    // to the consumer, so it may run under the lock.
    std::lock_guard lock(mutex_);
    // Refused before open() and from the moment finish() has begun, even if the termination
    // handler has not run yet.
    if (!continuation_ || finishing_) return false;
    // The number is the count of events accepted so far, so a refused event leaves no gap.
    if (numbered) event = renumbered(std::move(event), static_cast<std::int64_t>(sent_.size()));
    // Copied before the yield moves the event away, and recorded only if it was enqueued, so
    // sent() lists just what entered the stream, in order.
    AssistantProviderEvent copy = event;
    if (!continuation_->yield(std::move(event)).isEnqueued()) return false;
    sent_.push_back(std::move(copy));
    return true;
}

void ScriptedStreamCall::finish(std::exception_ptr error) {
    std::optional<AssistantProviderEventStream::Continuation> continuation;
    {
        std::lock_guard lock(mutex_);
        // The first finish wins. Setting finishing_ under the lock keeps two callers from both
        // ending the stream and stops sends at once.
        if (!continuation_ || finishing_) return;
        finishing_ = true;
        continuation = continuation_;
    }
    // The termination handler takes mutex_: finish with no lock held.
    continuation->finish(std::move(error));
}

void ScriptedStreamCall::run(StreamScript steps) {
    // Without this check send() would refuse the first step quietly, and a test that runs its
    // steps too early would see nothing happen.
    if (!handedOut()) throw std::logic_error("ScriptedStreamCall::run before the stream was handed out");
    runSteps(std::make_shared<const std::vector<StreamScript::Step>>(std::move(steps.steps_)), 0);
}

// Plays steps on the current thread until a pause, an end or a refused event. For event, pause,
// event: index 0 is sent, index 1 registers a callback with next = 2 and returns, and the release
// calls this again from 2, which sends the last event and finishes. The list is shared and const
// because that callback outlives the first call.
void ScriptedStreamCall::runSteps(std::shared_ptr<const std::vector<StreamScript::Step>> steps, std::size_t from) {
    using Kind = StreamScript::Step::Kind;
    for (std::size_t i = from; i < steps->size(); ++i) {
        const StreamScript::Step& step = (*steps)[i];
        switch (step.kind) {
        case Kind::event:
            // A refused event means that the stream is over, so the remaining steps are dropped.
            if (!send(*step.event, step.numbered)) return;
            break;
        case Kind::pause: {
            // The callback owns the call, so a paused script keeps it alive until the hold runs or
            // drops the callback.
            auto self = shared_from_this();
            step.hold->whenReleased([self, steps, next = i + 1] { self->runSteps(steps, next); });
            return;
        }
        case Kind::finishWith: finish(step.error); return;
        case Kind::stayOpen: return;
        }
    }
    // Reached when the steps run out. A script with no steps therefore opens a stream that ends at
    // once without events.
    finish();
}

std::vector<AssistantProviderEvent> ScriptedStreamCall::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

// Empty until the stream has ended, whether by the script, the test or the consumer.
std::optional<StreamTermination> ScriptedStreamCall::termination() const {
    std::lock_guard lock(mutex_);
    return termination_;
}

// ---- Scripts and records ----------------------------------------------------------------

void ScriptedAssistantProvider::scriptReadiness(ReadinessScript script) {
    std::lock_guard lock(mutex_);
    readinessScripts_.push_back(std::move(script));
}

void ScriptedAssistantProvider::scriptStream(StreamScript script) {
    std::lock_guard lock(mutex_);
    streamScripts_.push_back(std::move(script));
}

// Several scripts may be added for one request; they are served in the order they were added.
void ScriptedAssistantProvider::scriptStream(const AssistantRequestIdentity& identity, StreamScript script) {
    std::lock_guard lock(mutex_);
    requestStreamScripts_.emplace_back(identity, std::move(script));
}

void ScriptedAssistantProvider::scriptCancel(CancelScript script) {
    std::lock_guard lock(mutex_);
    cancelScripts_.push_back(std::move(script));
}

void ScriptedAssistantProvider::scriptLocalInput(LocalInputScript script) {
    std::lock_guard lock(mutex_);
    localInputScripts_.push_back(std::move(script));
}

// A default is copied for each call and never used up. The copies share one hold, so after its
// release later calls on the same default no longer wait.
void ScriptedAssistantProvider::setDefaultReadiness(ReadinessScript script) {
    std::lock_guard lock(mutex_);
    defaultReadiness_ = std::move(script);
}

void ScriptedAssistantProvider::setDefaultStream(StreamScript script) {
    std::lock_guard lock(mutex_);
    defaultStream_ = std::move(script);
}

void ScriptedAssistantProvider::setDefaultLocalInput(LocalInputScript script) {
    std::lock_guard lock(mutex_);
    defaultLocalInput_ = std::move(script);
}

namespace {

// Call with mutex_ held, as the next...() functions do. A queued script is moved out and serves
// one call; the fallback is copied.
template <class Script>
Script takeNext(std::deque<Script>& queue, const Script& fallback) {
    if (queue.empty()) return fallback;
    Script next = std::move(queue.front());
    queue.pop_front();
    return next;
}

} // namespace

ReadinessScript ScriptedAssistantProvider::nextReadiness() {
    std::lock_guard lock(mutex_);
    return takeNext(readinessScripts_, defaultReadiness_);
}

// Scripts made for this request come before the general queue. With A in the general queue and B
// for this request, its first stream plays B and its next one A.
StreamScript ScriptedAssistantProvider::nextStream(const AssistantRequestIdentity& identity) {
    std::lock_guard lock(mutex_);
    for (auto keyed = requestStreamScripts_.begin(); keyed != requestStreamScripts_.end(); ++keyed) {
        if (keyed->first == identity) {
            // Moved out before the erase, which destroys the element and invalidates the iterator;
            // the loop is left right after.
            StreamScript script = std::move(keyed->second);
            requestStreamScripts_.erase(keyed);
            return script;
        }
    }
    return takeNext(streamScripts_, defaultStream_);
}

CancelScript ScriptedAssistantProvider::nextCancel() {
    std::lock_guard lock(mutex_);
    // Cancels have no default that can be set; an empty queue gives a default-constructed script.
    return takeNext(cancelScripts_, CancelScript{});
}

LocalInputScript ScriptedAssistantProvider::nextLocalInput() {
    std::lock_guard lock(mutex_);
    return takeNext(localInputScripts_, defaultLocalInput_);
}

std::vector<ScriptedReadinessCall> ScriptedAssistantProvider::readinessCalls() const {
    std::lock_guard lock(mutex_);
    return readinessCalls_;
}

// The list is a copy, but its entries are the live calls, so a test can send through them or watch
// them end.
std::vector<std::shared_ptr<ScriptedStreamCall>> ScriptedAssistantProvider::streamCalls() const {
    std::lock_guard lock(mutex_);
    return streamCalls_;
}

std::shared_ptr<ScriptedStreamCall> ScriptedAssistantProvider::lastStreamCall() const {
    std::lock_guard lock(mutex_);
    return streamCalls_.empty() ? nullptr : streamCalls_.back();
}

// Searches from the newest call back, so a request that was streamed more than once yields its
// latest call; null when it has none.
std::shared_ptr<ScriptedStreamCall> ScriptedAssistantProvider::lastStreamCall(
    const AssistantRequestIdentity& identity) const {
    std::lock_guard lock(mutex_);
    for (auto call = streamCalls_.rbegin(); call != streamCalls_.rend(); ++call) {
        if ((*call)->identity() == identity) return *call;
    }
    return nullptr;
}

std::vector<ScriptedCancelCall> ScriptedAssistantProvider::cancelCalls() const {
    std::lock_guard lock(mutex_);
    return cancelCalls_;
}

std::size_t ScriptedAssistantProvider::cancelCount() const {
    std::lock_guard lock(mutex_);
    return cancelCalls_.size();
}

std::vector<ScriptedLocalInputCall> ScriptedAssistantProvider::localInputCalls() const {
    std::lock_guard lock(mutex_);
    return localInputCalls_;
}

// Counts the refusal and passes the error on unchanged. The admitted entries claim before taking a
// script or recording the call, so a refused claim uses up no script and shows up in this counter
// alone.
template <class Claim>
auto ScriptedAssistantProvider::claim(Claim&& claimIt) -> decltype(claimIt()) {
    try {
        return claimIt();
    } catch (...) {
        refusedClaims_.fetch_add(1);
        throw;
    }
}

// ---- Readiness --------------------------------------------------------------------------

asio::awaitable<AssistantProviderReadiness> ScriptedAssistantProvider::readiness(
    AssistantModelConfiguration configuration, CancellationToken cancellation) {
    ReadinessScript script = nextReadiness();
    {
        std::lock_guard lock(mutex_);
        // Recorded before the wait, so a test can see a call that is still held. The flag tells a
        // plain call (false) from an admitted one (true).
        readinessCalls_.push_back(ScriptedReadinessCall{std::move(configuration), false});
    }
    // Never fails: every refusal, a cancelled wait included, reads as an
    // unavailable credential, as the real provider answers.
    try {
        co_await waitIn(script.hold, std::move(cancellation));
        if (script.error) std::rethrow_exception(script.error);
    } catch (...) {
        co_return AssistantProviderReadiness::credentialUnavailable;
    }
    co_return script.answer;
}

asio::awaitable<AssistantProviderReply> ScriptedAssistantProvider::executeReadiness(
    std::shared_ptr<AssistantProviderOperation> operation, CancellationToken cancellation) {
    auto receipt = claim([&] { return operation->claimReadiness(*gate_); });
    ReadinessScript script = nextReadiness();
    {
        std::lock_guard lock(mutex_);
        readinessCalls_.push_back(ScriptedReadinessCall{receipt->configuration(), true});
    }
    // The failure is set aside so that the receipt is finished on both paths. Unlike the plain
    // readiness(), this entry lets the error reach the caller.
    std::exception_ptr failure;
    try {
        co_await waitIn(script.hold, std::move(cancellation));
        if (script.error) std::rethrow_exception(script.error);
    } catch (...) {
        failure = std::current_exception();
    }
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
    co_return AssistantProviderReply{script.answer};
}

// ---- Streams ----------------------------------------------------------------------------

asio::awaitable<AssistantProviderEventStream> ScriptedAssistantProvider::serveStream(
    ScriptedStreamCall::Request request, std::shared_ptr<AssistantProviderStreamReceipt> receipt,
    CancellationToken cancellation) {
    // The script is chosen while `request` still has its context, since the next line moves it
    // into the call.
    StreamScript script = nextStream(request.context.identity());
    auto call = std::make_shared<ScriptedStreamCall>(std::move(request));
    {
        std::lock_guard lock(mutex_);
        // On record before the hold, with handedOut() still false. A call whose script fails early
        // stays in the list without ever having been opened.
        streamCalls_.push_back(call);
    }
    std::exception_ptr failure;
    std::shared_ptr<AssistantProviderWorkScope> producer;
    try {
        // The role is asked for after the hold, so a cancel that arrives while the call is held
        // can still refuse it.
        co_await waitIn(script.hold_, std::move(cancellation));
        if (script.error_) std::rethrow_exception(script.error_);
        // The role the stream's producer holds until the stream ends; refused
        // when the attempt may no longer deliver (a cancel is pending).
        if (receipt) producer = receipt->work()->fork(AssistantProviderWorkRole::producer);
    } catch (...) {
        failure = std::current_exception();
    }
    // By now the forked producer role stands for the work that goes on, so the receipt can end
    // before the stream does. Plain streams have no receipt.
    if (receipt) receipt->finish();
    if (failure) std::rethrow_exception(failure);
    // Opened before the steps are played, because send() refuses events until there is a
    // continuation.
    AssistantProviderEventStream events = call->open(std::move(producer));
    // Plays up to the first pause or end before returning, so those events already wait in the
    // stream when the caller gets it.
    call->runSteps(std::make_shared<const std::vector<StreamScript::Step>>(std::move(script.steps_)), 0);
    co_return events;
}

asio::awaitable<AssistantProviderEventStream> ScriptedAssistantProvider::plainStream(
    AssistantContextSnapshot context, AssistantModelConfiguration configuration,
    std::optional<ScreenContextImage> image, CancellationToken cancellation) {
    // A plain request has no attempt, so an admitted cancel, which matches by attempt, does not
    // reach it. The null receipt makes serveStream() skip the producer role.
    ScriptedStreamCall::Request request{std::move(context), std::move(configuration), std::move(image), {}, {},
                                        nullptr, nullptr, false};
    co_return co_await serveStream(std::move(request), nullptr, std::move(cancellation));
}

asio::awaitable<AssistantProviderEventStream> ScriptedAssistantProvider::stream(AssistantContextSnapshot context,
                                                                               AssistantModelConfiguration configuration,
                                                                               CancellationToken cancellation) {
    co_return co_await plainStream(std::move(context), std::move(configuration), std::nullopt, std::move(cancellation));
}

asio::awaitable<AssistantProviderEventStream> ScriptedAssistantProvider::stream(AssistantContextSnapshot context,
                                                                               AssistantModelConfiguration configuration,
                                                                               ScreenContextImage image,
                                                                               CancellationToken cancellation) {
    co_return co_await plainStream(std::move(context), std::move(configuration), std::move(image),
                                   std::move(cancellation));
}

asio::awaitable<AssistantProviderReply> ScriptedAssistantProvider::executeStream(
    std::shared_ptr<AssistantProviderOperation> operation, std::shared_ptr<AssistantPreparedLocalInput> preparedLocalInput,
    CancellationToken cancellation) {
    auto receipt = claim([&] { return operation->claimStream(*gate_); });
    // The context and the other inputs are read from the claimed receipt. The operation's scope is
    // kept as the attempt, by which executeCancel() later finds this stream.
    ScriptedStreamCall::Request request{receipt->context(),      receipt->configuration(),
                                        receipt->image(),        receipt->meetingRecap(),
                                        receipt->parallelAdmission(), std::move(preparedLocalInput),
                                        operation->scope(),      true};
    AssistantProviderEventStream events = co_await serveStream(std::move(request), receipt, std::move(cancellation));
    co_return AssistantProviderReply{std::make_shared<AssistantProviderEventStream>(std::move(events))};
}

// ---- Cancels ----------------------------------------------------------------------------

void ScriptedAssistantProvider::endStreams(const std::function<bool(const ScriptedStreamCall&)>& reached) {
    if (!cancelEndsStreams_.load()) return;
    // Goes through a copy of the list, so mutex_ is free while finish() sets off termination
    // handlers. Calls not yet handed out or already ended ignore the finish.
    for (const auto& call : streamCalls()) {
        if (reached(*call)) call->finish(providerFailure(AssistantFailureCode::cancelled));
    }
}

asio::awaitable<void> ScriptedAssistantProvider::cancel(AssistantRequestIdentity identity) {
    CancelScript script = nextCancel();
    {
        std::lock_guard lock(mutex_);
        cancelCalls_.push_back(ScriptedCancelCall{identity, false});
    }
    // Never fails: a scripted failure leaves the streams running. Nothing
    // cancels a plain cancel's wait but its release.
    const CancellationToken never;
    try {
        co_await waitIn(script.hold, never);
        if (script.error) std::rethrow_exception(script.error);
    } catch (...) {
        co_return;
    }
    // Matched by request identity, so all open streams of that request end, admitted ones
    // included.
    endStreams([&](const ScriptedStreamCall& call) { return call.identity() == identity; });
}

asio::awaitable<AssistantProviderReply> ScriptedAssistantProvider::executeCancel(
    std::shared_ptr<AssistantProviderOperation> operation, CancellationToken cancellation) {
    auto receipt = claim([&] { return operation->claimCancel(*gate_); });
    CancelScript script = nextCancel();
    const std::shared_ptr<AssistantAttemptScope> attempt = operation->scope();
    {
        std::lock_guard lock(mutex_);
        std::optional<AssistantRequestIdentity> identity;
        // The record's identity stays empty when the attempt has none.
        if (attempt->identity()) identity = attempt->identity()->request;
        cancelCalls_.push_back(ScriptedCancelCall{std::move(identity), true});
    }
    std::exception_ptr failure;
    try {
        co_await waitIn(script.hold, std::move(cancellation));
        if (script.error) std::rethrow_exception(script.error);
        // Compares the attempt object itself, not the request, so a stream from another attempt at
        // the same request keeps running. A scripted error skips this step and leaves the streams
        // open.
        endStreams([&](const ScriptedStreamCall& call) { return call.request().attempt == attempt; });
    } catch (...) {
        failure = std::current_exception();
    }
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
    co_return AssistantProviderReply{AssistantProviderReply::Cancelled{}};
}

// ---- Admitted entries -------------------------------------------------------------------

asio::awaitable<AssistantProviderReply> ScriptedAssistantProvider::executeAssistantProvider(
    std::shared_ptr<AssistantProviderOperation> operation, CancellationToken cancellation) {
    switch (operation->kind()) {
    case AssistantProviderOperationKind::readiness:
        co_return co_await executeReadiness(std::move(operation), std::move(cancellation));
    case AssistantProviderOperationKind::cancel:
        co_return co_await executeCancel(std::move(operation), std::move(cancellation));
    case AssistantProviderOperationKind::stream: break;
    }
    // Null means that no local input was prepared for this stream.
    co_return co_await executeStream(std::move(operation), nullptr, std::move(cancellation));
}

asio::awaitable<AssistantProviderReply> ScriptedAssistantProvider::executeAssistantProvider(
    std::shared_ptr<AssistantProviderOperation> operation, std::shared_ptr<AssistantPreparedLocalInput> preparedLocalInput,
    CancellationToken cancellation) {
    // Prepared input belongs to a stream only, as with the real provider.
    if (operation->kind() != AssistantProviderOperationKind::stream) {
        // Thrown before any claim, so the operation stays unclaimed, no script is used and
        // refusedClaims_ does not change.
        throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
    }
    co_return co_await executeStream(std::move(operation), std::move(preparedLocalInput), std::move(cancellation));
}

// ---- Local input ------------------------------------------------------------------------

asio::awaitable<std::shared_ptr<AssistantPreparedLocalInput>> ScriptedAssistantProvider::prepareLocalInput(
    AssistantContextSnapshot context, AssistantModelConfiguration configuration, ScreenContextImage image,
    std::shared_ptr<AssistantAttemptScope> scope, CancellationToken cancellation) {
    // Copied first, because the record below takes the context by move and the prepared input
    // needs the identity later.
    const AssistantRequestIdentity identity = context.identity();
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        // An index, not a reference, is kept across the wait: other calls may append meanwhile and
        // make the vector reallocate, but entries keep their positions.
        index = localInputCalls_.size();
        localInputCalls_.push_back(
            ScriptedLocalInputCall{std::move(context), std::move(configuration), std::move(image), scope, nullptr});
    }
    // Recorded even when disabled, so a test sees a caller that asks anyway.
    if (!localInputPreparationEnabled()) co_return nullptr;
    // Taken after the check above, so a disabled call leaves the queue as it was.
    LocalInputScript script = nextLocalInput();
    // The attempt must be of this gate and still deliver; the work runs
    // under its producer role, returned on every path.
    scope->validate(*gate_);
    // A refusal by validate() or borrow() goes straight to the caller; nothing is borrowed yet
    // that would have to be given back.
    std::shared_ptr<AssistantProviderWorkScope> work = scope->borrow(AssistantProviderWorkRole::producer, &cancellation);
    std::exception_ptr failure;
    std::shared_ptr<ScriptedPreparedInput> prepared;
    try {
        co_await waitIn(script.hold, cancellation);
        if (script.error) std::rethrow_exception(script.error);
        // Checked again after the hold, since the attempt may have lost its right to deliver while
        // this call waited.
        work->validateDelivery(&cancellation);
        // A script with `prepares` off gives a null result without an error, so a test can tell
        // nothing prepared from a failure.
        if (script.prepares) prepared = std::make_shared<ScriptedPreparedInput>(script.label, identity);
    } catch (...) {
        failure = std::current_exception();
    }
    work->finish();
    if (failure) std::rethrow_exception(failure);
    {
        std::lock_guard lock(mutex_);
        // Filled in only on success; a call that failed, was refused or is still held shows null
        // in its record.
        localInputCalls_[index].prepared = prepared;
    }
    co_return prepared;
}

} // namespace nimbra::testing
