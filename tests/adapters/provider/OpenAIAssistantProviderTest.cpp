// The provider's checks and entries: readiness, configuration checks, gates,
// kept connections and keep-warm, shutting down, and the flights' entries
// and cancel paths, on scripted replies.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "adapters/provider/ProviderFlightTestSupport.hpp"
#include "adapters/screen/ScreenTestSupport.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
#include "adapters/screen/TestingScreenImageHandoff.hpp"
#include "adapters/screen/TestingScreenTextHistory.hpp"
#include "application/assistant/AssistantDirectCalls.hpp"
#include "application/assistant/AssistantTestSupport.hpp"

namespace nimbra::openaiassistantprovidertest {
namespace {

using namespace providertest;
using namespace std::chrono_literals;

// The tests share the fixture's state: the gate, the managed base address, the context and the
// list of transports. A provider picks these up when it is built, so a test that replaces the gate
// or the base does so first and builds its provider afterwards. Most tests finish by checking that
// the gate is empty, which shows that each path gave back what it had been admitted for.
class OpenAIAssistantProviderTest : public ProviderFlightFixture {};

// ---- Checks, readiness and upkeep ----------------------------------------------------

TEST_F(OpenAIAssistantProviderTest, ReadinessOfTheHookedProvider) {
    auto provider = managedProvider();
    // Readiness is asynchronous. await runs it to its end, so the answers below are final values
    // and not a state that is still changing.
    EXPECT_EQ(await(provider->readiness(managedModel(), CancellationToken{})), AssistantProviderReadiness::ready);
    // It has no personal-key path at all.
    EXPECT_FALSE(provider->validConfiguration(providerModel()));
    EXPECT_EQ(await(provider->readiness(providerModel(), CancellationToken{})),
              AssistantProviderReadiness::notConfigured);
    // A model the service does not offer, or out of bounds.
    EXPECT_EQ(await(provider->readiness(managedModel("managed-unknown"), CancellationToken{})),
              AssistantProviderReadiness::notConfigured);
    EXPECT_EQ(await(provider->readiness(managedModel("managed-default", 900, 0.5), CancellationToken{})),
              AssistantProviderReadiness::notConfigured);
    // Signed out.
    account->setToken(std::string(testToken), std::nullopt);
    // The token is removed after the provider was built, and the configuration that was ready at
    // the top no longer is. Readiness therefore asks for the account's state at each call and
    // keeps no earlier answer.
    EXPECT_EQ(await(provider->readiness(managedModel(), CancellationToken{})),
              AssistantProviderReadiness::notConfigured);
    // Readiness needs an admission from the gate, as the test with a full gate shows, so the calls
    // above must have returned theirs whether they ended ready or notConfigured.
    assistanttest::expectEmptyGate(*gate);

    // Without a managed configuration nothing is configured.
    auto bare = managedProvider(std::nullopt);
    EXPECT_EQ(await(bare->readiness(managedModel(), CancellationToken{})), AssistantProviderReadiness::notConfigured);
}

TEST_F(OpenAIAssistantProviderTest, ARecognitionProfileOrOverlapRejectsEveryConfiguration) {
    // One plain managed configuration, one for the personal-key path and one managed with the OCR
    // model. The refusal below must come from the hooks, whichever path or model is asked for.
    const std::vector<AssistantModelConfiguration> configurations{managedModel(), providerModel(),
                                                                  managedModel(std::string(ocrV2Model))};
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        // Fresh hooks on each pass, so exactly one switch is set at a time: fast for variant 0,
        // accurate for variant 1, the overlap for variant 2. Each of them alone has to be enough
        // to reject.
        auto given = hooks(serviceConfiguration());
        if (variant == 0) given.testingScreenOCR = TestingScreenOCRMode::fast;
        if (variant == 1) given.testingScreenOCR = TestingScreenOCRMode::accurate;
        if (variant == 2) given.testingScreenOCROverlap = true;
        auto provider = hookedProvider(std::move(given));
        for (const auto& configuration : configurations) {
            EXPECT_FALSE(provider->validConfiguration(configuration));
            EXPECT_EQ(await(provider->readiness(configuration, CancellationToken{})),
                      AssistantProviderReadiness::notConfigured);
            // Opening a stream fails with the same code that readiness returns as a value, and it
            // does so before asking the gate for anything.
            EXPECT_EQ(failureOf([&] { (void)open(provider, context, configuration); }), Code::notConfigured);
        }
        // Nothing was admitted for any of them.
        EXPECT_TRUE(gate->snapshot().activeLeaseIDs.empty());
    }
    assistanttest::expectEmptyGate(*gate);
}

TEST_F(OpenAIAssistantProviderTest, AGateThatRefusesTheAdmissionReadsCredentialUnavailable) {
    // The gate has to be replaced before the provider is built, because the provider stays on the
    // gate it was given.
    gate = std::make_shared<ApplicationWorkGate>(ApplicationWorkGateLimits(1, 1, 1, 1));
    auto provider = managedProvider();
    // With the configuration known to be valid, the two refusals below can only come from the
    // gate. If this did not hold, readiness would read notConfigured and the test would say
    // nothing about admission.
    ASSERT_TRUE(provider->validConfiguration(managedModel()));
    // The same refusal has two faces: readiness turns it into a returned value, while the stream
    // below throws it as a failure code.
    EXPECT_EQ(await(provider->readiness(managedModel(), CancellationToken{})),
              AssistantProviderReadiness::credentialUnavailable);
    // A plain stream the gate refuses is rate-limited, and sends nothing.
    EXPECT_EQ(failureOf([&] { (void)open(provider, context, managedModel()); }), Code::rateLimited);
    EXPECT_TRUE(transport().requests().empty());
    assistanttest::expectEmptyGate(*gate);
}

TEST_F(OpenAIAssistantProviderTest, AnInteractiveProfileLeavesOnlyTheManagedService) {
    const std::string key = "sk-" + std::string(24, 'k');
    // The provider has a key here, so the personal-key configuration is turned down because of the
    // interactive profile and not because a key is missing.
    auto interactive = keyProvider(key, serviceConfiguration(ManagedInteractiveAssistantProfile::claudeSonnetOCRV2,
                                                             std::nullopt));
    EXPECT_FALSE(interactive->validConfiguration(providerModel()));
    EXPECT_TRUE(interactive->validConfiguration(managedModel()));
    EXPECT_EQ(await(interactive->readiness(providerModel(), CancellationToken{})),
              AssistantProviderReadiness::notConfigured);
    EXPECT_EQ(failureOf([&] { (void)open(interactive, context, providerModel()); }), Code::notConfigured);

    // Without one, the key store serves the personal-key path.
    auto plain = keyProvider(key, serviceConfiguration(std::nullopt, std::nullopt));
    // Same key and same missing optimisation profile as above. Only the interactive profile is
    // gone, and with that both paths are valid on one provider.
    EXPECT_TRUE(plain->validConfiguration(providerModel()));
    EXPECT_TRUE(plain->validConfiguration(managedModel()));
    EXPECT_EQ(await(plain->readiness(providerModel(), CancellationToken{})), AssistantProviderReadiness::ready);
    assistanttest::expectEmptyGate(*gate);
}

TEST_F(OpenAIAssistantProviderTest, ComponentsOnAnotherGateFailEveryAdmittedOperation) {
    // Each pass puts one component on a second gate and leaves the provider itself on the
    // fixture's. The configuration is the managed one in both passes, so a key store on the wrong
    // gate fails managed operations as well.
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant == 0 ? "the key store's gate" : "the managed transport's gate");
        auto other = std::make_shared<ApplicationWorkGate>();
        std::shared_ptr<OpenAIAssistantProvider> provider;
        if (variant == 0) {
            provider = keyProvider("sk-" + std::string(24, 'k'), plainService(), other);
        } else {
            transportGate = other;
            provider = managedProvider();
            // Set back straight after the build, so that this one provider's transport is the only
            // thing made on the other gate.
            transportGate = nullptr;
        }
        // The rest depends on this: the provider and the attempt agree on a gate, which leaves the
        // component as the only mismatch.
        ASSERT_EQ(provider->workGate(), gate);
        // One attempt serves all three operations. None of them gets as far as a flight, so the
        // first does not stand in the way of the next.
        const Attempt attempt = makeAttempt(gate);
        auto readiness = AssistantProviderOperation::readiness(attempt.scope(), managedModel());
        EXPECT_EQ(assistanttest::outcomeOf([&] {
                      (void)await(provider->executeAssistantProvider(readiness, CancellationToken{}));
                  }),
                  assistanttest::work(AssistantWorkError::Code::incompatibleGate));
        auto stream = AssistantProviderOperation::stream(attempt.scope(), contextOf(attempt.identity), managedModel(),
                                                         std::nullopt);
        EXPECT_EQ(assistanttest::outcomeOf([&] {
                      (void)await(provider->executeAssistantProvider(stream, CancellationToken{}));
                  }),
                  assistanttest::work(AssistantWorkError::Code::incompatibleGate));
        // A cancel is checked like the others. It throws instead of replying Cancelled, although
        // there would be no flight for it to stop.
        auto cancelling = AssistantProviderOperation::cancel(attempt.scope());
        EXPECT_EQ(assistanttest::outcomeOf([&] {
                      (void)await(provider->executeAssistantProvider(cancelling, CancellationToken{}));
                  }),
                  assistanttest::work(AssistantWorkError::Code::incompatibleGate));
        EXPECT_EQ(await(provider->flightCount()), 0u);
        // The plain entries: readiness never fails, a stream does.
        EXPECT_EQ(await(provider->readiness(managedModel(), CancellationToken{})),
                  AssistantProviderReadiness::credentialUnavailable);
        // This is a work error and not an assistant failure code, hence outcomeOf here where other
        // tests use failureOf.
        EXPECT_EQ(assistanttest::outcomeOf([&] { (void)open(provider, context, managedModel()); }),
                  assistanttest::work(AssistantWorkError::Code::incompatibleGate));
        // The attempt holds a reservation on the fixture's gate, so it must be closed before that
        // gate can be found empty. The other gate must be empty too: a refused operation leaves
        // nothing on either side.
        attempt.close();
        assistanttest::expectEmptyGate(*gate);
        assistanttest::expectEmptyGate(*other);
    }
}

TEST_F(OpenAIAssistantProviderTest, ConnectionsAreKeptOnlyOnAnHttpsServiceThatAsksForThem) {
    // Connections are kept when three things hold together: an https base, hooks that ask for it
    // and an interactive profile. The first row has all three and each later row takes one away.
    struct Row {
        const char* base;
        bool asked;
        std::optional<ManagedInteractiveAssistantProfile> interactive;
        bool reuses;
    };
    const std::vector<Row> rows{
        {"https://127.0.0.1:8443/api", true, ManagedInteractiveAssistantProfile::claudeSonnetOCRV2, true},
        {"http://127.0.0.1:8080/api", true, ManagedInteractiveAssistantProfile::claudeSonnetOCRV2, false},
        {"https://127.0.0.1:8443/api", false, ManagedInteractiveAssistantProfile::claudeSonnetOCRV2, false},
        {"https://127.0.0.1:8443/api", true, std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.base) + (row.asked ? " asked" : "") + (row.interactive ? " interactive" : ""));
        // The base is read while the provider is built, so it is set at the top of each pass. The
        // parse result is dereferenced unchecked, which works because the rows hold well-formed
        // addresses.
        managedBase = *URL::parse(row.base);
        // The optimisation profile goes with the interactive one, so the last row drops both at
        // once.
        auto given = hooks(serviceConfiguration(
            row.interactive, row.interactive ? std::optional(ManagedNativeOptimizationProfile::latencyFlowV3) : std::nullopt));
        given.reusesTestingConnections = row.asked;
        auto provider = hookedProvider(std::move(given));
        // Provider and transport are asked separately, because the provider's answer would mean
        // little if its transport had been set up differently.
        EXPECT_EQ(provider->reusesManagedConnections(), row.reuses);
        EXPECT_EQ(transport().reuses(), row.reuses);
        // The service path is appended to the base's own path and does not replace it: a base
        // ending in /api gives /api/v1/assistant/requests.
        EXPECT_EQ(transport().destination().url.string(), std::string(row.base) + "/v1/assistant/requests");
    }
}

TEST_F(OpenAIAssistantProviderTest, KeepingWarmNeedsAManagedServiceWithTheSwitch) {
    // Without a managed configuration no transport is even created, so the list is checked here.
    // In the next two cases a transport exists and its keep-alives are counted instead.
    EXPECT_FALSE(await(managedProvider(std::nullopt)->keepConnectionWarm()));
    EXPECT_TRUE(transports.empty());
    // This differs from the successful case below in its optimisation profile, latencyFlowV2
    // against latencyFlowV3. The interactive profile alone does not turn keep-warm on.
    auto before = managedProvider(serviceConfiguration(ManagedInteractiveAssistantProfile::claudeSonnetOCRV2,
                                                       ManagedNativeOptimizationProfile::latencyFlowV2));
    EXPECT_FALSE(await(before->keepConnectionWarm()));
    EXPECT_TRUE(transport().keepAlives().empty());
    auto without = managedProvider(serviceConfiguration(std::nullopt, std::nullopt));
    EXPECT_FALSE(await(without->keepConnectionWarm()));
    EXPECT_TRUE(transport().keepAlives().empty());

    managedBase = *URL::parse("https://127.0.0.1:8443/api");
    // Built after the base was changed, so the keep-alive address below comes from the new one.
    auto warm = managedProvider(serviceConfiguration(ManagedInteractiveAssistantProfile::claudeSonnetOCRV2,
                                                     ManagedNativeOptimizationProfile::latencyFlowV3));
    EXPECT_TRUE(await(warm->keepConnectionWarm()));
    // An assertion and not an expectation, because the next line reads the first element and an
    // empty list would make that undefined.
    ASSERT_EQ(transport().keepAlives().size(), 1u);
    EXPECT_EQ(transport().keepAlives()[0].string(), "https://127.0.0.1:8443/api/v1/connection-keepalive");
    assistanttest::expectEmptyGate(*gate);
}

TEST_F(OpenAIAssistantProviderTest, ShuttingDownEmptiesTheHandoffAndClosesKeptConnections) {
    // The hand-off and the provider share a clock that nobody advances. An image that is gone
    // afterwards was therefore removed by the shutdown and did not expire.
    ManualClock clock(fixtureNow);
    const ScreenContextImage image = fixtureImage();
    const AssistantOwner owner = fixtureContext("conversation-context.json").identity().owner;
    auto handoff = std::make_shared<TestingScreenImageHandoff>(true, clock);
    auto given = hooks(serviceConfiguration(ManagedInteractiveAssistantProfile::claudeSonnetOCRV2,
                                            ManagedNativeOptimizationProfile::latencyFlowV3));
    given.testingImageHandoff = handoff;
    auto provider = hookedProvider(std::move(given), &clock);
    // The image is published for the owner and the moment that the take below asks with, under a
    // generation begun for it.
    handoff->publish(ScreenImageCodec::validated(image, owner, fixtureNow), handoff->beginGeneration());
    await(provider->shutdownTestingConnections());
    // Same image, same owner, same moment as at publishing, so an untouched hand-off has no reason
    // to refuse.
    EXPECT_EQ(handoff->take(image, owner, fixtureNow), std::nullopt);
    EXPECT_EQ(transport().shutdowns(), 1);

    // The text history forgets the screens of earlier exchanges: a follow-up
    // finds none of them, where an untouched history still offers them.
    for (const bool shutDown : {true, false}) {
        // Each pass gets its own history and provider. The pass without a shutdown is the control:
        // if it found no message either, the other pass would prove nothing.
        auto history = std::make_shared<TestingScreenTextHistory>();
        auto withHistory = hooks(serviceConfiguration(ManagedInteractiveAssistantProfile::claudeSonnetOCRV2,
                                                      ManagedNativeOptimizationProfile::screenContextV1));
        withHistory.testingScreenTextHistory = history;
        auto historyProvider = hookedProvider(std::move(withHistory));
        // Turn 1's own request and its window capture.
        AssistantContextSnapshot turn = assistanttest::conversationSnapshot();
        turn.requestID = RequestID(assistanttest::idNumber(0x601));
        // The root is set to the turn's own new request id, which makes this the first request of
        // its exchange and not a follow-up to another.
        std::get<AssistantConversationContext>(turn.scope.value).logicalRootRequestID = turn.requestID;
        ScreenContextImage turnImage =
            screentest::imageOf({0xFF, 0xD8, 0xFF, 0xD9}, 10, 10, screentest::conversationOwner, Date{700000000});
        turnImage.metadata.id = assistanttest::idNumber(0x701);
        turnImage.metadata.source = ScreenContextSource{ScreenContextSourceKind::window, 7, "Editor"};
        TesseractScreenOCRResult recognised;
        recognised.text = "quarterly plan";
        // The last argument is evaluated before remember runs, so the frozen state handed in is
        // that of a history which does not hold this turn yet.
        history->remember(turn, turnImage, recognised, history->freeze(turn, assistanttest::modelConfiguration()));
        if (shutDown) await(historyProvider->shutdownTestingConnections());
        const auto frozen = history->freeze(assistanttest::conversationSnapshot({assistanttest::turnEntry(1, true)}),
                                            assistanttest::modelConfiguration());
        // Freezing still gives a value after a shutdown. What disappears is the message inside it,
        // so the two are checked one after the other.
        ASSERT_TRUE(frozen.has_value());
        EXPECT_EQ(frozen->message.has_value(), !shutDown);
    }

    // Without the scoped start-up switches no connection is kept to close;
    // without a managed configuration there is nothing at all.
    auto unscoped = managedProvider(serviceConfiguration(std::nullopt, std::nullopt));
    await(unscoped->shutdownTestingConnections());
    // transport() is the one of the provider built last, here the unscoped one. The first
    // provider's transport has already counted its own shutdown, and is reached by index below.
    EXPECT_EQ(transport().shutdowns(), 0);
    await(managedProvider(std::nullopt)->shutdownTestingConnections());
    // The provider stays usable.
    transports[0]->script({eventStreamHead(), HTTPEvent::bytes(replyBody(helloScript))}, true);
    // This uses the very first provider, the one shut down at the top of the test. Closing its
    // kept connection did not close the provider: a plain stream runs to a clean end.
    EXPECT_EQ(readAll(provider, context, managedModel()).failure, std::nullopt);
    // The reader can see the end before the flight has left the provider, so this waits and does
    // not check the count directly.
    awaitNoFlights(provider);
}

// ---- Flights ----------------------------------------------------------------------------

TEST_F(OpenAIAssistantProviderTest, AnImageWithANotesRequestIsRefusedBeforeAnyOtherCheck) {
    // A gate that admits nothing and an invalid configuration: the image
    // entry still answers invalidContext, so it looked at nothing else first.
    gate = std::make_shared<ApplicationWorkGate>(ApplicationWorkGateLimits(1, 1, 1, 1));
    auto provider = managedProvider();
    const AssistantContextSnapshot notes = notesContext();
    for (const auto& configuration : {managedModel(), providerModel()}) {
        EXPECT_EQ(failureOf([&] {
                      (void)await(held(provider->stream(notes, configuration, fixtureImage(), CancellationToken{})));
                  }),
                  Code::invalidContext);
    }
    // The same request without an image only fails at the gate.
    EXPECT_EQ(failureOf([&] { (void)open(provider, notes, managedModel()); }), Code::rateLimited);
    assistanttest::expectEmptyGate(*gate);

    // An admitted operation carrying both is refused by begin, with no flight left.
    gate = std::make_shared<ApplicationWorkGate>();
    // A new provider is needed along with the new gate, since the earlier one remains on the gate
    // that admits nothing.
    auto admitted = managedProvider();
    const Attempt attempt = makeAttempt(gate);
    AssistantContextSnapshot attemptNotes = notes;
    // Scope and request id are taken over from the attempt, so a request that does not belong to
    // its attempt cannot be the reason for the refusal. The image has to be.
    attemptNotes.scope = contextOf(attempt.identity).scope;
    std::get<AssistantMeetingContext>(attemptNotes.scope.value).sessionState = SessionState::completed;
    attemptNotes.requestID = attempt.identity.requestID;
    auto operation = AssistantProviderOperation::stream(attempt.scope(), attemptNotes, managedModel(), fixtureImage());
    EXPECT_EQ(failureOf([&] { (void)await(admitted->executeAssistantProvider(operation, CancellationToken{})); }),
              Code::invalidContext);
    // The refusal comes after admission in this case, so it must also be seen to leave no flight
    // and send no request.
    EXPECT_EQ(await(admitted->flightCount()), 0u);
    EXPECT_TRUE(transport().requests().empty());
    attempt.close();
    assistanttest::expectEmptyGate(*gate);
}

TEST_F(OpenAIAssistantProviderTest, ADuplicateIdentityAndAThirdFlightAreRateLimited) {
    auto provider = managedProvider();
    // The gate holds at most two foreground requests; a background one beside
    // them makes three live attempts, so the provider's own limit shows.
    const AssistantRequestIdentity backgroundIdentity(AssistantOwner::meeting(SessionID{UUID::random()}),
                                                      RequestID{UUID::random()});
    // Built by hand, because the two makeAttempt calls below already use up both foreground places
    // on the gate.
    const Attempt first{backgroundIdentity,
                        AssistantOwnership::make(gate,
                                                 gate->prepareAssistantReservation(
                                                     AssistantReservationKind::request, assistanttest::freshCommand(),
                                                     backgroundIdentity, false, true),
                                                 backgroundIdentity)};
    const Attempt second = makeAttempt(gate);
    const Attempt third = makeAttempt(gate);
    auto firstEvents = startAdmitted(provider, first);
    // The same attempt again: its identity is in flight.
    EXPECT_EQ(failureOf([&] { (void)startAdmitted(provider, first); }), Code::rateLimited);
    // The duplicate above was refused while one flight ran and a second place was free, so its
    // identity was the reason. The second attempt now takes that place, and the third is refused
    // for the count, with the same code.
    auto secondEvents = startAdmitted(provider, second);
    EXPECT_EQ(failureOf([&] { (void)startAdmitted(provider, third); }), Code::rateLimited);
    EXPECT_EQ(await(provider->flightCount()), 2u);

    // The first flight was not disturbed: it completes.
    ASSERT_TRUE(transport().waitForExchanges(2));
    // Feeding goes by exchange index, 0 being the first flight's. Exchanges start in the
    // background, so the wait before this makes sure that the index exists.
    transport().feed(0, {eventStreamHead(), HTTPEvent::bytes(replyBody(helloScript))}, true);
    const Ending ending = read(firstEvents);
    EXPECT_EQ(ending.events, testing::openAIReplyProviderEvents(helloScript));
    EXPECT_EQ(ending.failure, std::nullopt);
    // The flight is removed some time after its reader saw the end. The loop polls for up to 2,000
    // times 5 ms, about 10 seconds, and then goes on, so a flight that stays shows up as a failed
    // check and not as a hang.
    for (int i = 0; i < 2'000 && await(provider->flightCount()) != 1; ++i) std::this_thread::sleep_for(5ms);
    // Once one is gone the third is admitted.
    auto thirdEvents = startAdmitted(provider, third);
    EXPECT_EQ(await(provider->flightCount()), 2u);
    secondEvents->cancel();
    thirdEvents->cancel();
    awaitNoFlights(provider);
    // All three reservations are still held by their attempts, even where the flight is over, and
    // the gate is empty only after each is closed.
    for (const Attempt* attempt : {&first, &second, &third}) attempt->close();
    assistanttest::expectEmptyGate(*gate);
}

TEST_F(OpenAIAssistantProviderTest, AnAttemptWithoutIdentityCannotStream) {
    auto provider = managedProvider();
    // A storage reservation is made with no request identity, both when it is prepared and when it
    // is owned. Flights are told apart by identity, so such an attempt has nothing to run under.
    auto storage = AssistantOwnership::make(
        gate,
        gate->prepareAssistantReservation(AssistantReservationKind::storage, assistanttest::freshCommand(),
                                          std::nullopt, false, false),
        std::nullopt);
    // The context brings an identity of its own, but that does not make up for the one the attempt
    // lacks.
    auto operation = AssistantProviderOperation::stream(storage->native(), context, managedModel(), std::nullopt);
    EXPECT_EQ(assistanttest::outcomeOf(
                  [&] { (void)await(provider->executeAssistantProvider(operation, CancellationToken{})); }),
              assistanttest::work(AssistantWorkError::Code::invalidCommand));
    EXPECT_EQ(await(provider->flightCount()), 0u);
    EXPECT_TRUE(transport().requests().empty());
    (void)gate->revokeAssistantAdmission(storage->permit(), storage->permit().admission(), true);
    // The admission is revoked before the ownership is closed, and after both steps the gate holds
    // nothing.
    storage->close();
    assistanttest::expectEmptyGate(*gate);
}

TEST_F(OpenAIAssistantProviderTest, ACancelOfAnotherAttemptLeavesTheFlightRunning) {
    auto provider = managedProvider();
    const Attempt running = makeAttempt(gate);
    auto events = startAdmitted(provider, running);
    // The cancels below must meet a running flight. Without this wait they could arrive before the
    // exchange has started.
    ASSERT_TRUE(transport().waitForExchanges(1));
    // Another attempt of another request, and one of the same owner.
    for (const bool sameOwner : {false, true}) {
        const Attempt other = sameOwner ? makeAttempt(gate, running.identity.owner, true) : makeAttempt(gate);
        auto cancel = AssistantProviderOperation::cancel(other.scope());
        const AssistantProviderReply reply = await(provider->executeAssistantProvider(cancel, CancellationToken{}));
        // The reply is Cancelled although nothing was stopped, so a caller cannot learn from it
        // whether a flight was hit. The flight count and the transport's list of cancels show
        // that.
        EXPECT_TRUE(std::holds_alternative<AssistantProviderReply::Cancelled>(reply.value));
        EXPECT_EQ(await(provider->flightCount()), 1u);
        // The gate holds two foreground requests and the running attempt is one of them. This one
        // must go before the next pass asks for another.
        other.close();
    }
    EXPECT_TRUE(transport().cancels().empty());
    transport().feed(0, {eventStreamHead(), HTTPEvent::bytes(replyBody(helloScript))}, true);
    EXPECT_EQ(read(events).failure, std::nullopt);
    awaitNoFlights(provider);

    // The flight's own attempt cancels it.
    const Attempt cancelled = makeAttempt(gate);
    auto cancelledEvents = startAdmitted(provider, cancelled);
    auto cancel = AssistantProviderOperation::cancel(cancelled.scope());
    const AssistantProviderReply reply = await(provider->executeAssistantProvider(cancel, CancellationToken{}));
    EXPECT_TRUE(std::holds_alternative<AssistantProviderReply::Cancelled>(reply.value));
    // Read without waiting: by the time the cancel replies, its flight is already gone.
    EXPECT_EQ(await(provider->flightCount()), 0u);
    EXPECT_EQ(read(cancelledEvents).failure, Code::cancelled);
    running.close();
    cancelled.close();
    assistanttest::expectEmptyGate(*gate);
}

// Waiting for the flight's time-out would hang these: the clock never moves.
TEST_F(OpenAIAssistantProviderTest, ACancelThatCannotBeAdmittedStillStopsTheFlightAtOnce) {
    ManualClock clock(fixtureNow);
    const char* const variants[] = {"a cancel already pending", "no request control",
                                    "a cancel prepared but not claimed"};
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variants[variant]);
        auto provider = managedProvider(plainService(), &clock);
        // Optional so that the second variant can destroy it while its flight is still running.
        std::optional<Attempt> attempt = makeAttempt(gate);
        // Identity and permit are taken out now, because the second variant destroys the attempt
        // and still needs the one to cancel and the other to close the reservation.
        const AssistantRequestIdentity identity = attempt->identity;
        const AssistantGateReservation permit = attempt->ownership->permit();
        // The run has delivered its first event and waits for the next.
        transport().script({eventStreamHead(), HTTPEvent::bytes(frame({testing::openAIReplyEventData(helloScript)[0]}))},
                           false);
        auto events = startAdmitted(provider, *attempt);
        // Reading exactly one event proves that the run is under way. The script leaves the
        // exchange open, so the flight then waits for something that will not come.
        ASSERT_EQ(read(events, 1).events.size(), 1u);
        PreparedAssistantCommand::Pointer pending;
        std::shared_ptr<AssistantProviderWorkScope> receiverOnLoan;
        if (variant == 0) {
            // The pending command is held until after the checks, so that the provider's own
            // cancel meets one already prepared.
            pending = attempt->scope()->control()->prepareCancel();
        } else if (variant == 1) {
            attempt.reset(); // the owner is gone: the attempt has no control any more
        } else {
            // The cancel's receiver is lent elsewhere: the provider's own
            // cancel is prepared and then refused at its claim.
            receiverOnLoan = attempt->scope()->borrow(AssistantProviderWorkRole::cancelReceiver);
        }
        auto stopped = spawn(io.io(), provider->cancel(identity));
        // The limit is in real time while the flight's time-out follows the manual clock. If the
        // cancel did wait for it, moving that clock an hour ahead lets it end, so the test fails
        // instead of blocking in get.
        if (stopped.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "cancel waited for the time-out";
            clock.advance(1h);
        }
        stopped.get();
        EXPECT_EQ(await(provider->flightCount()), 0u);
        EXPECT_EQ(read(events).failure, Code::cancelled);
        // Every exchange that was started was also cancelled on the transport, so the flight was
        // not merely forgotten by the provider.
        EXPECT_EQ(transport().cancelledExchanges(), transport().exchangeIdentities());
        // The held command is claimed and finished before the attempt is closed, since the gate is
        // expected to be empty after that.
        if (pending) DirectNativeAssistantCall::claimCancel(pending)->finish();
        if (receiverOnLoan) {
            // The refused cancel's command stays with the gate; only the
            // flight's end is checked here.
            receiverOnLoan->finish();
            attempt->close();
            continue;
        }
        if (attempt) {
            attempt->close();
            assistanttest::expectEmptyGate(*gate);
        } else {
            // With the attempt destroyed nobody is left to close the reservation, so the saved
            // permit is used to do it on the gate.
            gate->closeAssistantReservation(permit);
        }
    }
}

TEST_F(OpenAIAssistantProviderTest, AStreamDroppedUnreadEndsItsFlight) {
    ManualClock clock(fixtureNow); // no time-out can end it instead
    auto provider = managedProvider(plainService(), &clock);
    transport().script({eventStreamHead()}, false);
    auto events = open(provider, context, managedModel());
    ASSERT_TRUE(transport().waitForExchanges(1));
    // Destroying the stream is the whole signal here: no event was read and no cancel called.
    events.reset();
    awaitNoFlights(provider);
    EXPECT_EQ(transport().cancelledExchanges(), transport().exchangeIdentities());
    // An exchange ended this way counts as cancelled and not as completed.
    EXPECT_TRUE(transport().completions().empty());
    assistanttest::expectEmptyGate(*gate);
}

TEST_F(OpenAIAssistantProviderTest, CancellingAnUnknownIdentityReturnsAtOnce) {
    ManualClock clock(fixtureNow);
    auto provider = managedProvider(plainService(), &clock);
    transport().script({eventStreamHead()}, false);
    auto events = open(provider, context, managedModel());
    ASSERT_TRUE(transport().waitForExchanges(1));
    // An identity that belongs to no flight. The cancel has nothing to stop or wait for, so it
    // ends although the clock stands still.
    auto stopped = spawn(io.io(), provider->cancel(assistanttest::meetingRequest(9, 9)));
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    // The flight that is there runs on.
    EXPECT_EQ(await(provider->flightCount()), 1u);
    EXPECT_TRUE(transport().cancels().empty());
    events->cancel();
    awaitNoFlights(provider);
    assistanttest::expectEmptyGate(*gate);
}

TEST_F(OpenAIAssistantProviderTest, OnlyTheBackgroundEntryMarksItsRequest) {
    auto provider = managedProvider();
    const std::string header(TestingMeetingRecap::backgroundHeader);
    // Provider, context and model are the same in both passes and only the entry differs. The
    // background pass comes first, so the second also shows that the mark does not stick to the
    // provider.
    for (const bool background : {true, false}) {
        SCOPED_TRACE(background ? "background" : "plain");
        transport().script({eventStreamHead(), HTTPEvent::bytes(replyBody(helloScript))}, true);
        auto events = background ? await(held(provider->backgroundStream(context, managedModel(), CancellationToken{})))
                                 : await(held(provider->stream(context, managedModel(), CancellationToken{})));
        EXPECT_EQ(read(events).failure, std::nullopt);
        // Both passes send the same context. The first flight has to be gone before the second
        // starts, or its identity would still be in flight.
        awaitNoFlights(provider);
        const auto requests = transport().requests();
        // Without the mark the header is absent altogether, not present with an empty value.
        EXPECT_EQ(requests.back().header(header),
                  background ? std::optional<std::string>(std::string(TestingMeetingRecap::backgroundValue))
                             : std::nullopt);
    }
    // Before the profile that marks recaps, nothing is marked.
    auto earlier = managedProvider(serviceConfiguration(ManagedInteractiveAssistantProfile::claudeSonnetOCRV2,
                                                        ManagedNativeOptimizationProfile::latencyFlowV6));
    transport().script({eventStreamHead(), HTTPEvent::bytes(replyBody(helloScript))}, true);
    auto events = await(held(earlier->backgroundStream(context, managedModel(), CancellationToken{})));
    EXPECT_EQ(read(events).failure, std::nullopt);
    awaitNoFlights(earlier);
    // The background entry still works under this profile and its reply is read as usual; only the
    // header is missing.
    EXPECT_EQ(transport().requests().back().header(header), std::nullopt);
    assistanttest::expectEmptyGate(*gate);
}

} // namespace
} // namespace nimbra::openaiassistantprovidertest
