// The opening of a flight: the durable creation of its record, the
// provider's readiness, the prepared screen input, and the hand-over of the
// stream operation, one after the other or, for a meeting question under
// parallel admission, with the creation and the provider call side by side.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "application/assistant/AssistantAdmissionPolicy.hpp"
#include "application/assistant/AssistantCoordinator.hpp"
#include "application/assistant/AssistantProviderOperation.hpp"
#include "application/assistant/AssistantStoreOperation.hpp"
#include "application/notes/MeetingRecapStore.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/AssistantWorkError.hpp"

namespace nimbra {

namespace {

using WorkCode = AssistantWorkError::Code;

// The session id and the request id as lower-case UUID strings, joined by
// ".": how the managed service tells a parallel admission's request apart.
std::string admissionDocument(const AssistantContextSnapshot& context) {
    // Dereferences the session id, so the context passed in must have one. Two 36-character UUIDs
    // and the dot make a 73-character document.
    return context.sessionID()->rawValue.lowercaseString() + "." + context.requestID.rawValue.lowercaseString();
}

} // namespace

// Runs a flight's two halves and sends an exception from either to endAfterError. When streamPhase
// returns normally the request is already completed and nothing is left to do here.
boost::asio::awaitable<void> AssistantCoordinator::flightBody(FlightRun& run) {
    std::exception_ptr failure;
    try {
        AssistantProviderEventStream events = co_await openFlight(run);
        co_await streamPhase(run, std::move(events));
    } catch (...) {
        // Only kept here: C++ allows no co_await inside a catch handler, and the ending has to
        // suspend.
        failure = std::current_exception();
    }
    if (failure) co_await endAfterError(run, failure);
}

// Takes the request from its launched record to a live event stream, one step at a time. A
// conversation is checked, created, projected and then checkpointed as submitted; a meeting is
// created as submitted at once. A throw before created() leaves recordCreated false, which makes
// endAfterError answer the waiting submit itself.
boost::asio::awaitable<AssistantProviderEventStream> AssistantCoordinator::openFlight(FlightRun& run) {
    // Repeated after the awaits below, because other work on the strand may end or replace this
    // flight while the coroutine is suspended.
    requireDelivery(run.identity, run.token);
    AssistantRequestRecord record = run.record;
    const bool meeting = record.context().meeting() != nullptr;
    // Changes the local copy only; the held record follows when created() stores what the store
    // returned. Creating it as submitted spares a meeting the extra checkpoint further down.
    if (meeting) record.state = AssistantRequestState::submitted;
    // All four conditions must hold. Without a scoped provider the sequential path is taken, and
    // checkReadiness refuses it after the creation.
    if (meeting && testingParallelAdmission_ && record.context().action == AssistantAction::ask && scopedProvider_) {
        co_return co_await openInParallel(run, std::move(record));
    }
    const AssistantOwner owner = run.identity.owner;
    if (!meeting) {
        // The conversation must still exist before anything is written.
        if (!scopedRepository_) throw AssistantWorkError(WorkCode::incompatibleGate);
        // The result is dropped: only a throw counts, and it stops the flight before the first
        // write.
        FinishingStoreOperation read{AssistantStoreOperation::read(
            AssistantStoreReadPayload{AssistantStoreReadPayload::Context{owner}}, run.command, run.writeLease)};
        // A fresh token rather than the flight's, so cancelling the flight does not interrupt the
        // read; the delivery check after it takes notice instead.
        const CancellationToken storeCalls;
        (void)co_await scopedRepository_->executeAssistantRead(read.operation, storeCalls);
        requireDelivery(run.identity, run.token);
    }
    const AssistantRequestRecord stored = co_await createRecord(
        run, record, meeting ? AssistantStoreWriteMode::createSubmitted() : AssistantStoreWriteMode::create());
    std::optional<AssistantStoreReadResult> projection;
    std::optional<std::string> projectionError;
    if (!meeting) {
        try {
            projection = co_await refreshProjection(owner, run.command, run.writeLease);
        } catch (const std::exception& refused) {
            // The request goes on; the caller learns why the view is stale.
            projectionError = refused.what();
        }
    }
    // Comes before readiness, so that a waiting submit is answered as soon as the record is
    // durable. A later failure is then written to the record and no longer reported through the
    // latch.
    created(run, stored, std::move(projection), std::move(projectionError));
    requireDelivery(run.identity, run.token);
    co_await checkReadiness(run);
    std::shared_ptr<AssistantPreparedLocalInput> prepared = co_await awaitLocalInput(run);
    if (!meeting) {
        // Read again from the held records, since created() put the store's version there; the
        // local copy from before the creation may carry an older revision.
        AssistantRequestRecord submitted = *current(run.identity);
        submitted.state = AssistantRequestState::submitted;
        // Taken before the record is moved away, as the checkpoint names the revision it expects
        // to replace.
        const std::uint64_t expected = submitted.revision;
        co_await checkpoint(std::move(submitted), expected, false);
        requireDelivery(run.identity, run.token);
    }
    if (testingMeetingRecap_) {
        (void)co_await testingMeetingRecap_->waitForRecapIdle();
        requireDelivery(run.identity, run.token);
    }
    // Set before the call: once it starts, an exception no longer proves that the provider did not
    // receive the request. endAfterError copies the flag into the record's outcomeUnknown.
    run.providerOutcomeUnknown = true;
    // No admission document here, because the creation has already finished.
    auto operation = streamOperation(run, std::nullopt);
    AssistantProviderReply reply = co_await callProvider(std::move(operation), std::move(prepared), run.cancellation);
    auto* events = std::get_if<std::shared_ptr<AssistantProviderEventStream>>(&reply.value);
    // A reply of another kind and a null stream are refused alike.
    if (events == nullptr || !*events) throw AssistantWorkError(WorkCode::invalidPurpose);
    requireDelivery(run.identity, run.token);
    // Moves the stream out of its shared holder, so the reply must not be read for events
    // afterwards.
    co_return std::move(**events);
}

// Starts the durable creation, then goes through readiness, local input and the provider call
// without waiting for it. Both outcomes are collected before either is judged: an opening failure
// is reported first, then a creation failure, and only then is the provider's reply awaited.
boost::asio::awaitable<AssistantProviderEventStream> AssistantCoordinator::openInParallel(FlightRun& run,
                                                                                         AssistantRequestRecord record) {
    // The creation runs on the actor while the provider is asked.
    auto self = shared_from_this();
    // Holds run by reference, so this function must not leave before the creation has been joined.
    // That is why the block below catches everything and why the join comes before each rethrow.
    auto create = [self, &run, record](CancellationToken) -> boost::asio::awaitable<AssistantRequestRecord> {
        co_return co_await self->createRecord(run, record, AssistantStoreWriteMode::createSubmitted());
    };
    // Has its own token: a cancel of the flight does not stop a creation that is under way.
    Task<AssistantRequestRecord> creation = spawnTask(strand(), CancellationToken{}, std::move(create));

    std::exception_ptr opening;
    // Stays empty when a step before the call throws. It is touched below only after opening has
    // been found empty.
    Task<AssistantProviderReply> providerCall;
    try {
        co_await checkReadiness(run);
        std::shared_ptr<AssistantPreparedLocalInput> prepared = co_await awaitLocalInput(run);
        // Built here on the strand because streamOperation reads the flight table, which the call
        // spawned on the executor must not do.
        auto operation = streamOperation(run, admissionDocument(record.context()));
        if (testingMeetingRecap_) {
            (void)co_await testingMeetingRecap_->waitForRecapIdle();
            requireDelivery(run.identity, run.token);
        }
        // Captures shared pointers and not run, so the call does not depend on this frame while it
        // is off the strand.
        auto call = [self, operation, prepared](CancellationToken cancellation)
            -> boost::asio::awaitable<AssistantProviderReply> {
            co_return co_await self->callProvider(operation, prepared, std::move(cancellation));
        };
        // Off the actor, stopped with the flight.
        providerCall = spawnTask(executor_, run.cancellation.child(), std::move(call));
    } catch (...) {
        opening = std::current_exception();
    }

    std::optional<AssistantRequestRecord> stored;
    std::exception_ptr creationFailure;
    try {
        // Joined even when the opening failed, both for the reference to run and to learn whether
        // a record now exists.
        stored = co_await creation.join();
    } catch (...) {
        creationFailure = std::current_exception();
    }
    if (opening) {
        // Readiness, local input or delivery failed first: a record that was
        // created meanwhile is still shown and handed to a waiting submit.
        if (stored) created(run, *stored, std::nullopt, std::nullopt);
        std::rethrow_exception(opening);
    }
    // With no stored record the answer has no use: the provider call is cancelled and waited for,
    // and whatever it returns or throws is dropped. recordCreated stays false, so endAfterError
    // passes the creation's error to the waiting submit.
    if (creationFailure) {
        providerCall.cancel();
        try {
            (void)co_await providerCall.join();
        } catch (...) {
        }
        // Unless the store plainly refused the request, the provider may
        // have received it.
        run.providerOutcomeUnknown = !AssistantAdmissionPolicy::definiteAdmissionRefusal(creationFailure);
        std::rethrow_exception(creationFailure);
    }
    // Answers the submit before the provider's reply is awaited, so a slow provider does not hold
    // the caller back.
    created(run, *stored, std::nullopt, std::nullopt);
    // The call has been running since before the creation ended, so from here a failure may follow
    // a request that was received.
    run.providerOutcomeUnknown = true;
    AssistantProviderReply reply = co_await providerCall.join();
    auto* events = std::get_if<std::shared_ptr<AssistantProviderEventStream>>(&reply.value);
    if (events == nullptr || !*events) throw AssistantWorkError(WorkCode::invalidPurpose);
    requireDelivery(run.identity, run.token);
    co_return std::move(**events);
}

// Sends the first write of a record and returns the store's version of it. Both openings use it;
// it leaves the held records alone, which is the job of created() on the caller's side.
boost::asio::awaitable<AssistantRequestRecord> AssistantCoordinator::createRecord(const FlightRun& run,
                                                                                  AssistantRequestRecord record,
                                                                                  AssistantStoreWriteMode mode) {
    if (!scopedRepository_) throw AssistantWorkError(WorkCode::incompatibleGate);
    co_return co_await sendWrite(std::move(record), mode, run.command, run.writeLease);
}

// Makes a stored record visible and then wakes the submit. The order matters: a caller woken by
// the latch already finds the record in the published snapshot.
void AssistantCoordinator::created(FlightRun& run, const AssistantRequestRecord& stored,
                                   std::optional<AssistantStoreReadResult> projection,
                                   std::optional<std::string> projectionError) {
    // Set even when the owner was deleted or the flight replaced, since it states a fact about the
    // store.
    run.recordCreated = true;
    // An owner deleted while the write ran must not have its record brought back into memory.
    if (!state_.deletedOwners.contains(run.identity.owner)) {
        storeRecord(stored);
        publish();
    }
    Flight* flight = liveFlight(run.identity, run.token);
    if (flight == nullptr) return;
    flight->created->complete(AssistantCreationOutcome{stored, std::move(projection), std::move(projectionError)});
    // A direct submit's caller has its answer: the root lease goes back now.
    if (flight->direct) workGate_->finish(flight->root);
}

// Returns only when the provider reports itself ready; other answers become exceptions that end
// the flight. A value added to the enum needs its own case, since falling out of the switch counts
// as ready.
boost::asio::awaitable<void> AssistantCoordinator::checkReadiness(FlightRun& run) {
    if (!scopedProvider_) throw AssistantWorkError(WorkCode::invalidPurpose);
    auto operation =
        AssistantProviderOperation::readiness(run.command->ownership()->native(), run.record.configuration());
    const AssistantProviderReply reply = co_await scopedProvider_->executeAssistantProvider(operation, run.cancellation);
    const auto* readiness = std::get_if<AssistantProviderReadiness>(&reply.value);
    if (readiness == nullptr) throw AssistantWorkError(WorkCode::invalidPurpose);
    // Checked before the answer is judged, so a flight that has lost its delivery is not reported
    // as unconfigured.
    requireDelivery(run.identity, run.token);
    switch (*readiness) {
    case AssistantProviderReadiness::ready: co_return;
    case AssistantProviderReadiness::notConfigured: throw AssistantProviderFailure(AssistantFailureCode::notConfigured);
    case AssistantProviderReadiness::credentialUnavailable:
        throw AssistantProviderFailure(AssistantFailureCode::credentialUnavailable);
    }
}

// Waits for the preparation that run() may have started. Null means none was started, and
// callProvider then takes the plain path. The join uses the flight's token, so a cancel need not
// wait for the preparation.
boost::asio::awaitable<std::shared_ptr<AssistantPreparedLocalInput>> AssistantCoordinator::awaitLocalInput(
    FlightRun& run) {
    std::shared_ptr<AssistantPreparedLocalInput> prepared;
    if (run.localInput.isValid()) prepared = co_await run.localInput.join(run.cancellation);
    requireDelivery(run.identity, run.token);
    co_return prepared;
}

// Gathers the provider's input from the run and from the flight table, so it must be called on the
// strand.
std::shared_ptr<AssistantProviderOperation> AssistantCoordinator::streamOperation(
    const FlightRun& run, std::optional<std::string> admissionDocument) const {
    // Stays empty when the flight is gone or was launched without an image.
    std::optional<ScreenContextImage> image;
    if (auto found = state_.flights.find(run.identity); found != state_.flights.end()) image = found->second.image;
    return AssistantProviderOperation::stream(run.command->ownership()->native(), run.record.context(),
                                              run.record.configuration(), std::move(image),
                                              TestingMeetingRecap{run.recapMessage, false},
                                              TestingParallelAdmission{std::move(admissionDocument)});
}

// Picks the entry point: prepared input goes to the provider that can take it, the rest to the
// scoped provider, which checkReadiness has already found present. It reads neither state_ nor the
// run, which lets the parallel opening run it off the strand.
boost::asio::awaitable<AssistantProviderReply> AssistantCoordinator::callProvider(
    std::shared_ptr<AssistantProviderOperation> operation, std::shared_ptr<AssistantPreparedLocalInput> prepared,
    CancellationToken cancellation) const {
    if (prepared) {
        if (auto preparing = std::dynamic_pointer_cast<AssistantLocalInputPreparing>(provider_)) {
            co_return co_await preparing->executeAssistantProvider(std::move(operation), std::move(prepared),
                                                                   std::move(cancellation));
        }
    }
    co_return co_await scopedProvider_->executeAssistantProvider(std::move(operation), std::move(cancellation));
}

} // namespace nimbra
