// Starting a request: the launch that registers its record, ownership and
// flight in one step, and the flight task from its first step to its
// clean-up.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "application/assistant/AssistantCoordinator.hpp"
#include "application/context/ScreenContextFailure.hpp"
#include "application/notes/MeetingRecapStore.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "application/workgate/AssistantWorkError.hpp"

namespace nimbra {

namespace {

// How far a screen image may be from now, and from the context's creation:
// up to five seconds ahead (clocks differ a little), five minutes behind.
constexpr double earliestImageSeconds = -5;
constexpr double latestImageSeconds = 300;

bool withinImageBounds(double seconds) { return seconds >= earliestImageSeconds && seconds <= latestImageSeconds; }

} // namespace

std::pair<AssistantRequestIdentity, std::shared_ptr<AssistantCreationLatch>> AssistantCoordinator::launch(
    PreparedAssistantCommand::Pointer command, ApplicationWorkLease root, bool direct) {
    const auto* submit = std::get_if<AssistantCommandPayload::Submit>(&command->payload().value);
    if (submit == nullptr) throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
    const AssistantContextSnapshot& context = submit->assembly.snapshot;
    const AssistantOwner owner = context.owner();
    requireOwner(owner);
    const AssistantRequestIdentity identity = context.identity();
    if (state_.records.contains(identity) || state_.flights.contains(identity)) {
        throw AssistantCoordinatorError::invalidInput();
    }
    // Notes are generated only for a meeting that has ended.
    if (context.action == AssistantAction::generateNotes) {
        const auto sessionState = context.sessionState();
        if (!context.meeting() || !sessionState || isActive(*sessionState)) {
            throw AssistantCoordinatorError::invalidInput();
        }
    }
    if (submit->image) {
        const Date capturedAt = submit->image->metadata.capturedAt;
        if (!withinImageBounds(clock_.now().secondsSince(capturedAt)) ||
            !withinImageBounds(context.createdAt.secondsSince(capturedAt)) || submit->retryOfRequestID) {
            throw ScreenContextFailure(ScreenContextFailure::Code::expired);
        }
        if (!std::dynamic_pointer_cast<VisualAssistantProvider>(provider_)) {
            throw AssistantProviderFailure(AssistantFailureCode::notConfigured);
        }
    }
    const std::shared_ptr<AssistantOwnership>& ownership = command->ownership();
    const auto& attempt = ownership->identity();
    if (!attempt) throw AssistantWorkError(AssistantWorkError::Code::invalidCommand);
    std::shared_ptr<AssistantCreditScope> writer = ownership->core()->borrow();

    // From here on nothing fails and nothing suspends.
    auto latch = std::make_shared<AssistantCreationLatch>();
    std::optional<ScreenContextImageMetadata> imageMetadata;
    if (submit->image) imageMetadata = submit->image->metadata;
    storeRecord(AssistantRequestRecord(context, submit->configuration, submit->retryOfRequestID, imageMetadata));
    state_.owners.insert_or_assign(identity, ownership);
    Flight flight{attempt->nonce, owner, submit->image, command, root, std::move(writer), latch, direct};
    state_.lastError.reset();
    auto self = shared_from_this();
    const UUID token = flight.token;
    auto body = [self, identity, token](CancellationToken) -> boost::asio::awaitable<void> {
        co_await self->run(identity, token);
    };
    // The task's token is the flight's: a cancel of the request trips it.
    flight.task = spawnTask(strand(), flight.cancellation, std::move(body));
    state_.flights.insert_or_assign(identity, std::move(flight));
    publish();
    return {identity, latch};
}

boost::asio::awaitable<void> AssistantCoordinator::run(AssistantRequestIdentity identity, UUID token) {
    Flight* flight = liveFlight(identity, token);
    // A task whose flight was replaced no longer owns anything.
    if (flight == nullptr) co_return;
    const Flight held = *flight; // what the clean-up gives back, whatever happens meanwhile
    std::shared_ptr<const AssistantRequestRecord> launched = state_.records.contains(identity)
                                                                 ? state_.records.at(identity)
                                                                 : nullptr;
    if (!launched) {
        // The owner was forgotten before this task's first step: the flight
        // still holds its reservation, credit and latch, so it ends as any
        // flight of a deleted owner does.
        endFlight(identity, held);
        co_return;
    }
    FlightRun running{identity,           token,
                      *launched,          flight->command,
                      flight->writer->lease(), flight->cancellation,
                      {},                 std::nullopt,
                      false,              false};
    if (testingMeetingRecap_) testingMeetingRecap_->realRequestBegan(clock_.clock().continuousTime());
    if (testingMeetingRecap_ && running.record.context().action == AssistantAction::ask) {
        running.recapMessage = testingMeetingRecap_->message(running.record.context());
    }
    // Screen input is prepared off the actor while the record is created; it
    // stops with the flight.
    auto preparing = std::dynamic_pointer_cast<AssistantLocalInputPreparing>(provider_);
    if (preparing && preparing->localInputPreparationEnabled() && flight->image) {
        auto prepare = [preparing, context = running.record.context(), configuration = running.record.configuration(),
                        image = *flight->image, scope = running.command->ownership()->native()](
                           CancellationToken cancellation)
            -> boost::asio::awaitable<std::shared_ptr<AssistantPreparedLocalInput>> {
            co_return co_await preparing->prepareLocalInput(context, configuration, image, scope,
                                                            std::move(cancellation));
        };
        running.localInput = spawnTask(executor_, running.cancellation.child(), std::move(prepare));
    }
    co_await flightBody(running);
    if (testingMeetingRecap_) testingMeetingRecap_->realRequestEnded(clock_.clock().continuousTime());
    endFlight(identity, held);
}

void AssistantCoordinator::endFlight(const AssistantRequestIdentity& identity, const Flight& held) {
    // A waiter still waiting learns that nothing was stored.
    held.created->complete(AssistantCreationOutcome{
        std::make_exception_ptr(AssistantProviderFailure(AssistantFailureCode::storage)), std::nullopt, std::nullopt});
    const std::shared_ptr<AssistantOwnership>& ownership = held.command->ownership();
    ownership->close();
    ownership->core()->returned(held.writer->token(), held.writer->lease());
    if (held.direct) workGate_->finish(held.root);
    if (liveFlight(identity, held.token) != nullptr) {
        state_.flights.erase(identity);
        publish();
    }
}

} // namespace nimbra
