// A request's screen input on the provider: preparation ahead of the stream
// (who gets one, the order of its refusals, the hand-off, cancellation, the
// real text recognition), the acceptance of a prepared input by the stream,
// and what the request run makes of it against the loopback managed service:
// the screen text it sends and the text history it keeps.

#include "adapters/http/CurlGlobal.hpp"
#include "adapters/http/CurlTestingSeam.hpp"
#include "adapters/provider/OpenAIAssistantProvider.hpp"
#include "adapters/provider/PreparedScreenInput.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
#include "adapters/screen/ScreenImageProcessing.hpp"
#include "adapters/screen/ScreenTextLayout.hpp"
#include "adapters/screen/TestingScreenImageHandoff.hpp"
#include "support/FakeAccountAuthenticating.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/provider/AssistantStreamServer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "ProviderRequestTestSupport.hpp"
#include "ProviderTransportTestSupport.hpp"
#include "adapters/screen/ScreenTestSupport.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "foundation/Locked.hpp"

namespace nimbra::openaiproviderscreeninputtest {
namespace {

using namespace std::chrono_literals;
using providertest::Attempt;
using providertest::IoThread;
using testing::AssistantReplyScript;
using testing::FakeAccountAuthenticating;
using testing::ManagedAssistantServer;
using testing::TestCertificateAuthority;
using Code = AssistantFailureCode;
using Phase = TestingNativeLatencyMetric::Phase;
using Role = AssistantProviderWorkRole;
using WorkCode = AssistantWorkError::Code;

const AssistantOwner conversationOwner = AssistantOwner::conversation(assistanttest::conversationID);
const AssistantOwner meetingOwner = AssistantOwner::meeting(assistanttest::meetingID);
// No request in this file belongs to this owner. An image captured for it has sound bytes and a
// fresh time, so when it is refused, the owner alone is the reason.
const AssistantOwner otherMeeting = AssistantOwner::meeting(SessionID{assistanttest::idNumber(0x77)});

// The request a later follow-up of the conversation looks back to, and the
// image that request carried.
const RequestID firstRequest{assistanttest::idNumber(0x6f1)};
const UUID firstImageID = assistanttest::idNumber(0x7f1);

// The model whose requests read the screen as text and keep a text history.
AssistantModelConfiguration screenModel() {
    return providertest::managedModel(std::string(providertest::screenContextModel));
}

// An image just captured now, so the provider's own clock finds it fresh.
ScreenContextImage capture(const ScreenBitmap& bitmap, const AssistantOwner& owner, UUID id = firstImageID) {
    // The capture time is put one second back, so it lies in the past when the provider compares
    // it with its own clock. The default id is the one followUp() names as its prior image, which
    // lets a test find the history kept for this image. A test that needs a second, different
    // capture must pass another id.
    ScreenContextImage image = screentest::encodedImage(bitmap, owner, SystemClock::shared().now().addingSeconds(-1));
    image.metadata.id = id;
    return image;
}

// The rendered page of ten lines, read once and kept.
const ScreenBitmap& documentPage() {
    static const ScreenBitmap page = screentest::loadFixture("document.png");
    return page;
}

// Every metadata field right, but one byte of the JPEG changed.
ScreenContextImage corrupted(ScreenContextImage image) {
    // XOR with a non-zero value changes the byte whatever it was, for example 0xff becomes 0xa5,
    // and the length stays the same. The parameter is a copy, so the caller can go on using the
    // intact image beside the broken one. The JPEG data must not be empty, or the index would be
    // out of range.
    image.jpegData[image.jpegData.size() / 2] ^= 0x5a;
    return image;
}

// A question of the conversation fixture, as its own logical request.
AssistantContextSnapshot conversationRequest(RequestID id = firstRequest) {
    AssistantContextSnapshot context = providertest::fixtureContext("conversation-context.json");
    context.requestID = id;
    // The logical root moves together with the request id, which makes this a question that starts
    // its own chain. The fixture must hold a conversation scope, because std::get throws on any
    // other alternative.
    std::get<AssistantConversationContext>(context.scope.value).logicalRootRequestID = id;
    return context;
}

// The fixture's question as a follow-up whose last prior turn is the first
// request, with its image.
AssistantContextSnapshot followUp() {
    AssistantContextSnapshot context = providertest::fixtureContext("conversation-context.json");
    // This is a reference into the local snapshot, so the ids written through it are part of what
    // is returned. The fixture needs at least one prior turn, since back() on an empty list is
    // undefined. The three ids must match those of conversationRequest() and capture(), or the
    // history lookup has nothing to match.
    AssistantConversationTurnContext& turn =
        std::get<AssistantConversationContext>(context.scope.value).priorTurns.back();
    turn.sourceRequestID = firstRequest;
    turn.logicalRootRequestID = firstRequest;
    turn.priorImageID = firstImageID;
    return context;
}

AssistantContextSnapshot meetingRequest() { return providertest::fixtureContext("meeting-context.json"); }

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The stream of a request read to its end.
struct Outcome {
    std::vector<AssistantProviderEvent> events;
    std::optional<Code> failure;
    // A stream that simply ends, with no failure and no Completed event at the end, does not count
    // as completed. The check for an empty list has to come before back().
    bool completed() const {
        return !failure && !events.empty() &&
               std::holds_alternative<AssistantProviderEvent::Completed>(events.back().value);
    }
};

using screentest::ImagePoolBlock;

class ProviderScreenInputTest : public ::testing::Test {
protected:
    // One instance serves the whole suite. It is deleted after the last TearDown, by which time
    // the fixtures have dropped their providers.
    static void SetUpTestSuite() { curl_ = new http::CurlGlobal; }
    static void TearDownTestSuite() {
        delete curl_;
        curl_ = nullptr;
    }

    void TearDown() override {
        // The idle wait runs its query on io_, so it has to happen while the io thread is still
        // running. The attempts are closed after it, once no flight is left that could be working
        // for them. Some tests have already closed their own copy of an attempt, so close() is
        // called on those a second time here.
        for (const auto& provider : providers_) waitUntilIdle(provider);
        for (const Attempt& attempt : attempts_) attempt.close();
        // A std::thread that is destroyed while still joinable ends the process, so the threads
        // started by a sample hook are joined before the fixture goes away.
        for (std::thread& thread : threads_) thread.join();
        // The transports end their work on the io thread before it stops.
        providers_.clear();
        std::this_thread::sleep_for(20ms);
    }

    // The provider shares the fixture's account, gate, hand-off and history, so a test can fill or
    // inspect them from outside. The pointers are copied at this call: replacing handoff_
    // afterwards affects later providers, not this one.
    std::shared_ptr<OpenAIAssistantProvider> makeProvider(
        std::optional<ManagedServiceConfiguration> configuration = providertest::serviceConfiguration(),
        bool withSink = true) {
        OpenAIAssistantProvider::TestingHooks hooks;
        hooks.managedConfiguration = std::move(configuration);
        hooks.account = account_;
        hooks.workGate = gate_;
        hooks.testingImageHandoff = handoff_;
        hooks.testingScreenTextHistory = history_;
        if (withSink) {
            // The sample is stored first and the lock is given up before onSample_ runs, so a hook
            // may read samples_ without blocking itself. onSample_ has no lock of its own and must
            // be set before the request that is to trigger it. The sink holds this fixture's
            // pointer, which is one more reason why TearDown waits for the flights to end.
            hooks.testingLatencyMetrics = [this](const TestingNativeLatencyMetric& sample) {
                samples_.withLock([&](auto& all) { all.push_back(sample); });
                if (onSample_) onSample_(sample);
            };
        }
        OpenAIAssistantProviderEnvironment environment;
        environment.transport.testingSeam =
            http::CurlTestingSeam{TestCertificateAuthority::shared().certificateFile().string(), {}, {}};
        environment.managedBaseURLForTesting = URL::parse(server_.managedBaseURL());
        auto provider = OpenAIAssistantProvider::make(io_.executor(), std::move(hooks), std::move(environment));
        // The fixture keeps its own reference, so TearDown can wait for the flights of a provider
        // even after the test body has let go of it.
        providers_.push_back(provider);
        return provider;
    }

    // A provider, a question of the conversation with a readable image just
    // captured, and the request's attempt.
    struct Setup {
        std::shared_ptr<OpenAIAssistantProvider> provider;
        AssistantContextSnapshot context;
        ScreenContextImage image;
        Attempt attempt;
    };
    // Image owner, context and attempt are made to fit together here: the attempt takes its
    // identity from the same context that the test later presents. The image's freshness counts
    // from this call, so a test should not linger long before using it.
    Setup conversationSetup() {
        const AssistantContextSnapshot context = conversationRequest();
        return Setup{makeProvider(), context, capture(documentPage(), conversationOwner), attemptFor(context)};
    }

    // Reserves a permit at the gate for the context's identity and wraps it in an ownership that
    // the attempt carries. The command id is new on each call, so the same request can be
    // attempted again; the tests that need a further attempt close the earlier one first. A copy
    // goes to attempts_ so that TearDown closes it even when an assertion leaves the test early.
    Attempt attemptFor(const AssistantContextSnapshot& context) {
        const AssistantRequestIdentity identity = context.identity();
        auto permit = gate_->prepareAssistantReservation(AssistantReservationKind::request,
                                                         ApplicationCommandID{UUID::random()}, identity, false, false);
        Attempt attempt{identity, AssistantOwnership::make(gate_, std::move(permit), identity)};
        attempts_.push_back(attempt);
        return attempt;
    }

    std::shared_ptr<AssistantPreparedLocalInput> prepare(const std::shared_ptr<OpenAIAssistantProvider>& provider,
                                                         const AssistantContextSnapshot& context,
                                                         const AssistantModelConfiguration& configuration,
                                                         const ScreenContextImage& image, const Attempt& attempt,
                                                         CancellationToken cancellation = {}) {
        // Runs the coroutine on the io thread and blocks the test thread until it has finished; a
        // failure inside it comes out here as an exception. A null result is not a failure: it
        // means that nothing is prepared for this model.
        return providertest::run(io_.io(), provider->prepareLocalInput(context, configuration, image, attempt.scope(),
                                                                       std::move(cancellation)));
    }

    // The failure code of a preparation; nothing when it succeeded.
    std::optional<Code> preparationFailure(const std::shared_ptr<OpenAIAssistantProvider>& provider,
                                           const AssistantContextSnapshot& context,
                                           const AssistantModelConfiguration& configuration,
                                           const ScreenContextImage& image, const Attempt& attempt) {
        return providertest::failureOf([&] { (void)prepare(provider, context, configuration, image, attempt); });
    }

    // Opens the stream of an admitted operation, with or without prepared input.
    std::shared_ptr<AssistantProviderEventStream> open(const std::shared_ptr<OpenAIAssistantProvider>& provider,
                                                       std::shared_ptr<AssistantProviderOperation> operation,
                                                       std::shared_ptr<AssistantPreparedLocalInput> prepared = {}) {
        // The two overloads are separate entry points of the provider, and a null input selects
        // the one without a preparation. A null pointer is therefore never presented as a prepared
        // input.
        AssistantProviderReply reply =
            prepared ? providertest::run(io_.io(), provider->executeAssistantProvider(std::move(operation),
                                                                                      std::move(prepared), {}))
                     : providertest::run(io_.io(), provider->executeAssistantProvider(std::move(operation), {}));
        auto* stream = std::get_if<std::shared_ptr<AssistantProviderEventStream>>(&reply.value);
        // The reply is a variant, and an operation other than a stream may answer with something
        // else. This error is neither a provider failure nor a work error, so a test that expects
        // a refusal does not mistake it for one.
        if (stream == nullptr) throw std::runtime_error("the reply holds no stream");
        return *stream;
    }

    std::optional<Code> openFailure(const std::shared_ptr<OpenAIAssistantProvider>& provider,
                                    std::shared_ptr<AssistantProviderOperation> operation,
                                    std::shared_ptr<AssistantPreparedLocalInput> prepared = {}) {
        return providertest::failureOf([&] { (void)open(provider, std::move(operation), std::move(prepared)); });
    }

    Outcome read(const std::shared_ptr<AssistantProviderEventStream>& stream) {
        Outcome outcome;
        outcome.failure = providertest::failureOf([&] {
            // The closure needs a name and must outlive the coroutine, because the coroutine
            // reaches outcome and stream through the closure's captures. The get() below blocks
            // until the reading has ended, which keeps both alive long enough. Events are appended
            // as they come, so those that arrived before a failure are still in the outcome. An
            // empty next() ends the loop.
            auto reading = [&]() -> boost::asio::awaitable<void> {
                while (auto event = co_await stream->next()) outcome.events.push_back(std::move(*event));
            };
            providertest::spawn(io_.io(), reading()).get();
        });
        return outcome;
    }

    std::size_t flights(const std::shared_ptr<OpenAIAssistantProvider>& provider) {
        return providertest::run(io_.io(), provider->flightCount());
    }

    void waitUntilIdle(const std::shared_ptr<OpenAIAssistantProvider>& provider) {
        // Polls for at least 15 seconds, 3,000 tries of 5 ms, before it gives up. The assertion
        // then leaves this helper alone, so the calling test or TearDown carries on with the
        // failure recorded.
        for (int tries = 0; tries < 3'000 && flights(provider) != 0; ++tries) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(flights(provider), 0u) << "a flight was never cleaned up";
    }

    // The image the hand-off holds now, taken out; nothing when it is empty.
    std::optional<ValidatedScreenImage> takeHandoff(const ScreenContextImage& image, const AssistantOwner& owner) {
        return handoff_->take(image, owner, SystemClock::shared().now());
    }

    void publish(const ScreenContextImage& image, const AssistantOwner& owner) {
        // An image has to pass validation here before it can enter the hand-off. Tests therefore
        // publish a sound capture and give the corrupted copy to the provider.
        handoff_->publish(ScreenImageCodec::validated(image, owner, SystemClock::shared().now()),
                          handoff_->beginGeneration());
    }

    std::vector<Phase> phases() const {
        std::vector<Phase> all;
        for (const auto& sample : samples_.snapshot()) all.push_back(sample.phase);
        return all;
    }

    // The server also records exchanges of other kinds. A test that expects no traffic whatsoever
    // must look at server_.exchanges() itself, since an empty result here rules out managed
    // requests and nothing more.
    std::vector<testing::AssistantExchange> managedRequests() const {
        std::vector<testing::AssistantExchange> found;
        for (auto& exchange : server_.exchanges()) {
            if (exchange.kind == testing::AssistantExchange::Kind::managedRequest) found.push_back(exchange);
        }
        return found;
    }

    // The historical evidence a follow-up of the conversation would carry now.
    std::optional<std::string> historyForFollowUp() {
        // Two cases give nothing: no frozen history for this follow-up, or a frozen one without a
        // message. The lookup works for a request made with the default ids of
        // conversationRequest() and capture(), because followUp() refers to those.
        const auto frozen = history_->freeze(followUp(), screenModel());
        return frozen ? frozen->message : std::nullopt;
    }

    // The server knows the same token that account_ hands out below, so the two must change
    // together. Members are destroyed from the last to the first, which means the io thread goes
    // before the server it talks to, and what remains of the providers goes before both.
    ManagedAssistantServer server_{{{std::string(providertest::testToken), "account-a"}}};
    IoThread io_;
    std::shared_ptr<ApplicationWorkGate> gate_ = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<FakeAccountAuthenticating> account_ =
        std::make_shared<FakeAccountAuthenticating>(std::string(providertest::testToken), "subject-a");
    std::shared_ptr<TestingScreenImageHandoff> handoff_ = std::make_shared<TestingScreenImageHandoff>(true);
    std::shared_ptr<TestingScreenTextHistory> history_ = std::make_shared<TestingScreenTextHistory>();
    // Locked because the provider's sink appends to it while the test thread may be taking a
    // snapshot.
    Locked<std::vector<TestingNativeLatencyMetric>> samples_;
    std::function<void(const TestingNativeLatencyMetric&)> onSample_;
    std::vector<std::thread> threads_;

private:
    static http::CurlGlobal* curl_;
    std::vector<Attempt> attempts_;
    std::vector<std::shared_ptr<OpenAIAssistantProvider>> providers_;
};

http::CurlGlobal* ProviderScreenInputTest::curl_ = nullptr;

// ---- Who gets a preparation ------------------------------------------------------

TEST_F(ProviderScreenInputTest, WithoutAnInteractiveProfileNothingIsPreparedAndTheImageIsUntouched) {
    // A held producer role and a held hand-off image: a preparation that went
    // any further than its first check would trip over one or the other.
    const auto context = conversationRequest();
    const ScreenContextImage held = capture(documentPage(), conversationOwner);
    const ScreenContextImage broken = corrupted(held);
    publish(held, conversationOwner);

    const auto plain = makeProvider(providertest::serviceConfiguration(std::nullopt, std::nullopt));
    EXPECT_FALSE(plain->localInputPreparationEnabled());
    const Attempt attempt = attemptFor(context);
    auto producer = attempt.borrow(Role::producer);
    // The broken image is a further trap: a preparation that validated it would throw
    // invalidContext, so a plain null shows that the image was not examined.
    EXPECT_EQ(prepare(plain, context, providertest::managedModel(), broken, attempt), nullptr);
    EXPECT_EQ(prepare(plain, context, screenModel(), broken, attempt), nullptr);
    producer->finish();

    // With the profile, a model that maps to none is not prepared either.
    const auto profiled = makeProvider();
    EXPECT_TRUE(profiled->localInputPreparationEnabled());
    EXPECT_EQ(profiled->screenOCRProfile(providertest::managedModel()), std::nullopt);
    // The producer role is free again by now. In this half it is the broken image, the hand-off
    // that must still be full and the empty sample list that would give away a preparation that
    // went too far.
    EXPECT_EQ(prepare(profiled, context, providertest::managedModel(), broken, attempt), nullptr);

    EXPECT_TRUE(takeHandoff(held, conversationOwner));
    EXPECT_TRUE(samples_.snapshot().empty());
}

TEST_F(ProviderScreenInputTest, AnInteractiveModelIsReadAccuratelyFromTheRealImage) {
    const auto [provider, context, image, attempt] = conversationSetup();
    const auto idleBefore = attempt.scope()->idleRoles();

    for (const auto& model : {std::string(providertest::screenContextModel), std::string(providertest::ocrV2Model)}) {
        SCOPED_TRACE(model);
        const auto configuration = providertest::managedModel(model);
        EXPECT_EQ(provider->screenOCRProfile(configuration), TestingScreenOCRMode::accurate);
        // The provider returns the general type; the cast to the concrete one opens its contents
        // to the checks. A null from the provider and an input of another type both end at the
        // assertion below.
        const auto prepared = std::dynamic_pointer_cast<PreparedScreenInput>(
            prepare(provider, context, configuration, image, attempt));
        ASSERT_NE(prepared, nullptr);
        // Issuer, scope, context, configuration and image are what a stream is matched against
        // when the input is presented.
        // APreparedInputIsAcceptedOnlyForItsOwnProviderAttemptAndRequest changes them one at a
        // time and expects a refusal.
        EXPECT_EQ(prepared->issuer(), provider->localPreparationIssuer());
        EXPECT_EQ(prepared->scope(), attempt.scope());
        EXPECT_EQ(prepared->context(), context);
        EXPECT_EQ(prepared->configuration(), configuration);
        EXPECT_EQ(prepared->validatedImage().image(), image);
        EXPECT_EQ(prepared->profile(), TestingScreenOCRMode::accurate);
        EXPECT_EQ(prepared->result().profile, TestingScreenOCRMode::accurate);
        EXPECT_TRUE(contains(prepared->result().text, "Quarterly planning")) << prepared->result().text;
        EXPECT_TRUE(contains(prepared->result().text, "Maria")) << prepared->result().text;
        EXPECT_FALSE(prepared->isConsumed());
    }
    // The producer lease went back each time.
    EXPECT_EQ(attempt.scope()->idleRoles(), idleBefore);
    // Each preparation timed its two stages, in order.
    EXPECT_EQ(phases(), (std::vector<Phase>{Phase::screenValidation, Phase::screenOCR, Phase::screenValidation,
                                            Phase::screenOCR}));
    const auto samples = samples_.snapshot();
    ASSERT_EQ(samples.size(), 4u);
    for (const auto& sample : samples) EXPECT_GE(sample.milliseconds, 0);
    // Index 1 is the first model's recognition sample, as the phase order above has just
    // established. Validation may be too quick to measure, so for the other samples zero is
    // accepted.
    EXPECT_GT(samples[1].milliseconds, 0) << "recognition takes time";
}

// ---- Refusals, in their order ---------------------------------------------------

TEST_F(ProviderScreenInputTest, RefusalsBeforeTheImageWorkBorrowNothing) {
    const auto provider = makeProvider();
    const ScreenContextImage image = capture(documentPage(), meetingOwner);
    AssistantContextSnapshot meeting = meetingRequest();
    AssistantContextSnapshot notes = meeting;
    notes.action = AssistantAction::generateNotes;
    notes.mode = std::nullopt;
    AssistantContextSnapshot otherRequest = meeting;
    // Everything but the request id is still the meeting's, so the row tests the attempt's
    // identity and nothing else.
    otherRequest.requestID = RequestID{UUID::random()};

    struct Row {
        const char* name;
        AssistantContextSnapshot context;
        ScreenContextImage image;
        Code expected;
    };
    // The expected code shows which check came first. A broken image gives invalidContext when it
    // is validated, so notConfigured in the first two rows means that the action and the attempt
    // were checked before it. The third image is sound, and only its owner is wrong.
    const Row rows[] = {
        // Notes fail before the image is looked at, even a broken one.
        {"notes", notes, corrupted(image), Code::notConfigured},
        // The attempt belongs to `meeting`'s request, not to this one.
        {"attempt of another request", otherRequest, corrupted(image), Code::notConfigured},
        {"image of another meeting", meeting, capture(documentPage(), otherMeeting), Code::invalidContext},
    };
    const Attempt attempt = attemptFor(meeting);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // With the producer role on loan, a borrow would fail with a work
        // error instead of the refusal.
        const auto idleBefore = attempt.scope()->idleRoles();
        auto producer = attempt.borrow(Role::producer);
        EXPECT_EQ(preparationFailure(provider, row.context, screenModel(), row.image, attempt), row.expected);
        // The role must be returned before the comparison below, because idleBefore was taken
        // while it was free. The next row also borrows it again.
        producer->finish();
        EXPECT_EQ(attempt.scope()->idleRoles(), idleBefore);
    }
    // Validation reports a sample when it is done, so an empty list confirms that none of the rows
    // got that far.
    EXPECT_TRUE(samples_.snapshot().empty());

    // The same refusals with the role free still borrow nothing and leave the
    // attempt as it was.
    const auto idleBefore = attempt.scope()->idleRoles();
    EXPECT_EQ(preparationFailure(provider, meeting, screenModel(), capture(documentPage(), otherMeeting), attempt),
              Code::invalidContext);
    EXPECT_EQ(attempt.scope()->idleRoles(), idleBefore);
}

TEST_F(ProviderScreenInputTest, ImagesThatCannotBeReadAreInvalidContextAndReturnTheLease) {
    const auto [provider, context, image, attempt] = conversationSetup();
    const auto idleBefore = attempt.scope()->idleRoles();

    struct Row {
        const char* name;
        ScreenContextImage image;
    };
    // Built without capture(), which would stamp it as one second old. The image is sound apart
    // from its age of 600 seconds.
    ScreenContextImage stale = screentest::encodedImage(documentPage(), conversationOwner,
                                                        SystemClock::shared().now().addingSeconds(-600));
    const Row rows[] = {
        {"a changed byte", corrupted(capture(documentPage(), conversationOwner))},
        {"captured ten minutes ago", stale},
        {"no readable text", capture(screentest::loadFixture("blank.png"), conversationOwner)},
    };
    // All rows share one attempt. That works only if each failed preparation gives the producer
    // lease back; a lease that was kept would make the next row fail with a work error instead of
    // invalidContext. The blank page gets the furthest: it is a valid image that fails after
    // recognition has found no text.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(preparationFailure(provider, context, screenModel(), row.image, attempt), Code::invalidContext);
        EXPECT_EQ(attempt.scope()->idleRoles(), idleBefore);
    }
}

TEST_F(ProviderScreenInputTest, CancellingDuringRecognitionIsACancellationNotARefusal) {
    const auto [provider, context, page, attempt] = conversationSetup();
    const auto idleBefore = attempt.scope()->idleRoles();
    // A full screen of text takes seconds to read; the cancel comes once
    // validation has been reported, while the engine is reading.
    const ScreenContextImage fullScreen = capture(screentest::loadFixture("screen.png"), conversationOwner);
    CancellationToken cancellation;
    // The hook starts a thread instead of waiting itself, so the provider can move on from
    // validation to recognition while the 150 ms run. The thread holds a copy of the token, and
    // cancelling the copy cancels the preparation. It is stored in threads_ so that TearDown joins
    // it.
    onSample_ = [&](const TestingNativeLatencyMetric& sample) {
        if (sample.phase != Phase::screenValidation) return;
        threads_.emplace_back([cancellation] {
            std::this_thread::sleep_for(150ms);
            cancellation.cancel();
        });
    };
    EXPECT_THROW((void)prepare(provider, context, screenModel(), fullScreen, attempt, cancellation),
                 CancellationError);
    // The reading that was cut short reports no recognition sample. The one validation sample also
    // shows that the cancellation came after validation and not before the work began.
    EXPECT_EQ(phases(), std::vector<Phase>{Phase::screenValidation});
    EXPECT_EQ(attempt.scope()->idleRoles(), idleBefore);
}

// ---- The hand-off ---------------------------------------------------------------

TEST_F(ProviderScreenInputTest, AMatchingHandoffImageSparesTheDecode) {
    const auto [provider, context, image, attempt] = conversationSetup();
    publish(image, conversationOwner);

    // With the image pool busy, only an image that needs no decode gets as
    // far as its validation sample, which then frees the pool for the reading.
    ImagePoolBlock block;
    std::atomic<bool> validatedWhileBlocked{false};
    onSample_ = [&](const TestingNativeLatencyMetric& sample) {
        if (sample.phase != Phase::screenValidation) return;
        // Whether the pool was still blocked has to be noted before release() is called. If the
        // fallback thread had already opened it, the value stays false and the check at the end
        // fails.
        validatedWhileBlocked = !block.released();
        block.release();
    };
    // Waits up to 10 seconds, 200 times 50 ms, and then opens the pool. Without it, a provider
    // that waits for a decode would hang the test instead of failing it.
    std::thread fallback([&block] {
        // A provider that decodes anyway is let go after a while and fails below.
        for (int i = 0; i < 200 && !block.released(); ++i) std::this_thread::sleep_for(50ms);
        block.release();
    });
    std::shared_ptr<PreparedScreenInput> prepared;
    std::exception_ptr failure;
    // An exception is held back until the pool is open and the fallback thread is joined. Leaving
    // the scope with that thread still joinable would end the process and hide the real failure.
    try {
        prepared =
            std::dynamic_pointer_cast<PreparedScreenInput>(prepare(provider, context, screenModel(), image, attempt));
    } catch (...) {
        failure = std::current_exception();
    }
    block.release();
    fallback.join();
    if (failure) std::rethrow_exception(failure);
    ASSERT_NE(prepared, nullptr);
    EXPECT_TRUE(validatedWhileBlocked);
    EXPECT_TRUE(contains(prepared->result().text, "Quarterly planning")) << prepared->result().text;
    // A preparation takes the image out of the hand-off, so the same capture cannot be used from
    // there a second time.
    EXPECT_FALSE(takeHandoff(image, conversationOwner));
}

TEST_F(ProviderScreenInputTest, AHandoffHoldingAnotherCaptureLeavesTheOwnImageToFullValidation) {
    const auto [provider, context, own, attempt] = conversationSetup();
    // Another picture under another id, but with the same owner. Only the capture tells it apart
    // from the request's own image.
    const ScreenContextImage earlier =
        capture(screentest::loadFixture("button.png"), conversationOwner, assistanttest::idNumber(0x7ff));

    // The request's own image is read; the earlier capture is gone.
    publish(earlier, conversationOwner);
    const auto prepared =
        std::dynamic_pointer_cast<PreparedScreenInput>(prepare(provider, context, screenModel(), own, attempt));
    ASSERT_NE(prepared, nullptr);
    EXPECT_EQ(prepared->validatedImage().image(), own);
    EXPECT_TRUE(contains(prepared->result().text, "Quarterly planning")) << prepared->result().text;
    EXPECT_FALSE(takeHandoff(earlier, conversationOwner));

    // Validated in full: a broken own image is refused all the same, and the
    // hand-off is left empty whatever the outcome.
    publish(earlier, conversationOwner);
    EXPECT_EQ(preparationFailure(provider, context, screenModel(), corrupted(own), attempt), Code::invalidContext);
    EXPECT_FALSE(takeHandoff(earlier, conversationOwner));
}

TEST_F(ProviderScreenInputTest, StreamWithAHandoffOfAnotherCaptureReadsItsOwnImage) {
    const auto provider = makeProvider();
    const auto context = conversationRequest();
    const ScreenContextImage own = capture(documentPage(), conversationOwner);
    const ScreenContextImage earlier =
        capture(screentest::loadFixture("button.png"), conversationOwner, assistanttest::idNumber(0x7ff));

    {
        const Attempt attempt = attemptFor(context);
        publish(earlier, conversationOwner);
        // No prepared input is given here, so the stream itself has to validate and read the image
        // before it can send the request.
        auto operation = AssistantProviderOperation::stream(attempt.scope(), context, screenModel(), own);
        const Outcome outcome = read(open(provider, operation));
        EXPECT_TRUE(outcome.completed()) << (outcome.failure ? static_cast<int>(*outcome.failure) : -1);
        EXPECT_FALSE(takeHandoff(earlier, conversationOwner));
        const auto sent = managedRequests();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_TRUE(sent[0].facts) << sent[0].breach;
        EXPECT_TRUE(sent[0].facts->screenText);
        EXPECT_TRUE(contains(sent[0].request.body, "Quarterly planning"));
        // The flight may outlast the last event that was read, so the attempt is closed only after
        // the provider has become idle.
        waitUntilIdle(provider);
        attempt.close();
    }
    {
        // A broken own image behind such a hand-off is still refused, before
        // anything is sent, and the hand-off is emptied.
        const Attempt attempt = attemptFor(conversationRequest(RequestID{UUID::random()}));
        // The context is rebuilt with the id of the attempt's identity, because an attempt is
        // accepted only for its own request.
        AssistantContextSnapshot second = conversationRequest(attempt.identity.requestID);
        publish(earlier, conversationOwner);
        auto operation = AssistantProviderOperation::stream(attempt.scope(), second, screenModel(), corrupted(own));
        EXPECT_EQ(openFailure(provider, operation), Code::invalidContext);
        EXPECT_FALSE(takeHandoff(earlier, conversationOwner));
        // The one request is that of the first block; the refused stream has added none.
        EXPECT_EQ(managedRequests().size(), 1u);
    }
}

TEST_F(ProviderScreenInputTest, ADisplayCaptureIsReadWindowByWindowWithOrWithoutTheHandoff) {
    // A dark terminal on a light desktop, as the capture leaves it: its
    // image with where it saw the terminal. Read as one page, the desktop's
    // ground tips the terminal's lines and most of them are lost; read
    // window by window, they are all there. The image brings its layout
    // itself: no hand-off, or one holding another capture, must not cost it.
    const ScreenBitmap desktop = screentest::loadFixture("desktop-terminal.png");
    const std::vector<std::string> words = screentest::wordsOf(screentest::fixtureText("terminal.txt"));
    // The terminal's words found in order in what was sent (the text's line
    // breaks come escaped twice: as evidence, then in the request).
    const auto recall = [&](std::string body) {
        // Matches two backslashes followed by an n and turns the n into a space, then goes on
        // behind it. Left as it is, the n would stick to the next word, so that "bar" at the start
        // of a line would be compared as "nbar".
        for (std::size_t at = body.find("\\\\n"); at != std::string::npos; at = body.find("\\\\n", at + 3))
            body[at + 2] = ' ';
        const std::vector<std::string> sent = screentest::wordsOf(body);
        // Longest common subsequence over words, with two rows in place of a full table. Column 0
        // stays zero, and the swap leaves the finished row in previous. With the expected words a
        // b c and a x c sent, the last row ends in 2, so the recall is 2/3. Extra words in the
        // request, such as its JSON keys, do not lower the result, but lost or reordered ones do.
        // The expected text must not be empty, as its word count is the divisor.
        std::vector<std::size_t> row(sent.size() + 1, 0), previous(sent.size() + 1, 0);
        for (const std::string& e : words) {
            for (std::size_t j = 1; j <= sent.size(); ++j)
                row[j] = e == sent[j - 1] ? previous[j - 1] + 1 : std::max(row[j - 1], previous[j]);
            std::swap(row, previous);
        }
        return static_cast<double>(previous[sent.size()]) / static_cast<double>(words.size());
    };
    struct Row {
        const char* name;
        bool handoff;  // the provider has a hand-off...
        bool earlier;  // ...holding another capture
        bool prepared; // read ahead of the stream, or by the stream itself
    };
    const Row rows[] = {
        {"no hand-off, read ahead", false, false, true},
        {"no hand-off, read by the stream", false, false, false},
        {"a hand-off of another capture, read ahead", true, true, true},
        {"a hand-off of another capture, read by the stream", true, true, false},
    };
    std::size_t requests = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Has to be set before makeProvider(), which copies the pointer. A null pointer gives a
        // provider without any hand-off, so a row may ask for an earlier capture only if it also
        // has a hand-off, because publish() uses the pointer unchecked.
        handoff_ = row.handoff ? std::make_shared<TestingScreenImageHandoff>(true) : nullptr;
        const auto provider = makeProvider();
        const Attempt attempt = attemptFor(conversationRequest(RequestID{UUID::random()}));
        const AssistantContextSnapshot context = conversationRequest(attempt.identity.requestID);
        ScreenContextImage image = capture(desktop, conversationOwner, UUID::random());
        // The layout travels on the image itself and lists the terminal as its single window. The
        // capture put into the hand-off below gets no layout, so one that reaches the reading can
        // only have come from here.
        image.textLayout = std::make_shared<const ScreenTextLayout>(ScreenTextLayoutPolicy::layout(
            {{11, {200, 120, 760, 420}}}, {}, {}, {0, 0, 1280, 720}, 1280, 720, std::nullopt));
        if (row.earlier)
            publish(capture(screentest::loadFixture("button.png"), conversationOwner, UUID::random()),
                    conversationOwner);

        std::shared_ptr<AssistantPreparedLocalInput> prepared;
        if (row.prepared) {
            prepared = prepare(provider, context, screenModel(), image, attempt);
            ASSERT_NE(prepared, nullptr);
        }
        auto operation = AssistantProviderOperation::stream(attempt.scope(), context, screenModel(), image);
        const Outcome outcome = read(open(provider, operation, prepared));
        EXPECT_TRUE(outcome.completed()) << (outcome.failure ? static_cast<int>(*outcome.failure) : -1);
        const auto sent = managedRequests();
        // The server keeps its exchanges across the rows, so the expected count rises from 1 to 4
        // and the newest request is the last in the list.
        ASSERT_EQ(sent.size(), ++requests);
        ASSERT_TRUE(sent.back().facts) << sent.back().breach;
        EXPECT_TRUE(sent.back().facts->screenText);
        // At least nine in ten of the terminal's words must arrive in order. The margin allows for
        // single misread words, but not for whole lines that are lost.
        EXPECT_GE(recall(sent.back().request.body), 0.9) << sent.back().request.body;
        waitUntilIdle(provider);
        attempt.close();
    }
}

TEST_F(ProviderScreenInputTest, WithoutARecognitionProfileAnInvalidImageStillFailsTheStream) {
    const auto provider = makeProvider(providertest::serviceConfiguration(std::nullopt, std::nullopt));
    const auto context = conversationRequest();
    const AssistantModelConfiguration configuration = providertest::managedModel();
    ASSERT_EQ(provider->screenOCRProfile(configuration), std::nullopt);
    const Attempt attempt = attemptFor(context);
    // One attempt serves both images, since a refused stream must leave it usable. The first image
    // fails by its bytes, the second by its owner.
    for (const auto& image :
         {corrupted(capture(documentPage(), conversationOwner)), capture(documentPage(), otherMeeting)}) {
        auto operation = AssistantProviderOperation::stream(attempt.scope(), context, configuration, image);
        EXPECT_EQ(openFailure(provider, operation), Code::invalidContext);
    }
    EXPECT_EQ(flights(provider), 0u);
    // This looks at the exchanges of every kind, so the refusal has to come before the provider
    // contacts the server at all.
    EXPECT_TRUE(server_.exchanges().empty());
}

// ---- A prepared input on the stream ------------------------------------------------

TEST_F(ProviderScreenInputTest, APreparedInputIsSentAsScreenTextAndKeptInTheHistoryOnCompletion) {
    const auto [provider, context, image, attempt] = conversationSetup();
    // A prepared text the image itself does not show: a run that read the
    // image again would send the page's words instead.
    TesseractScreenOCRResult marked;
    marked.text = "Zephyr ledger marker 4711";
    marked.lineCount = 1;
    // Built by hand with the provider's own issuer and the attempt's scope, so the stream accepts
    // it like a real preparation. Context, configuration and image must equal those of the
    // operation below, or it would be refused as invalidContext.
    auto prepared = std::make_shared<PreparedScreenInput>(
        provider->localPreparationIssuer(), attempt.scope(), context, screenModel(),
        ScreenImageCodec::validated(image, conversationOwner, SystemClock::shared().now()),
        TestingScreenOCRMode::accurate, marked);

    auto operation = AssistantProviderOperation::stream(attempt.scope(), context, screenModel(), image);
    const Outcome outcome = read(open(provider, operation, prepared));
    EXPECT_TRUE(outcome.completed());
    EXPECT_TRUE(prepared->isConsumed());

    const auto sent = managedRequests();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].facts) << sent[0].breach;
    EXPECT_TRUE(sent[0].facts->screenText);
    EXPECT_TRUE(contains(sent[0].request.body, "Zephyr ledger marker 4711"));
    EXPECT_FALSE(contains(sent[0].request.body, "Quarterly"));
    // The run did no reading of its own: only the credential, request and
    // first-text samples follow.
    for (Phase phase : phases()) EXPECT_NE(phase, Phase::screenOCR);

    // The follow-up names this request and image by the default ids from conversationSetup(). That
    // the marker turns up here shows that the history keeps the prepared text, not a new reading
    // of the image.
    const auto history = historyForFollowUp();
    ASSERT_TRUE(history);
    EXPECT_TRUE(contains(*history, "Zephyr ledger marker 4711")) << *history;
}

TEST_F(ProviderScreenInputTest, ARealPreparationReachesTheServiceButAFailedRunKeepsNoHistory) {
    const auto [provider, context, image, attempt] = conversationSetup();
    auto prepared = prepare(provider, context, screenModel(), image, attempt);
    ASSERT_NE(prepared, nullptr);

    // Text arrives, then the connection is cut in the middle of an event.
    AssistantReplyScript cut;
    cut.chunking = AssistantReplyScript::Chunking::perEvent;
    cut.ending = AssistantReplyScript::Ending::cutMidEvent;
    cut.eventsBeforeEnding = 5;
    // The script has to be in place before the stream is opened, because the server answers the
    // request that follows with it.
    server_.scriptReplies({cut});
    auto operation = AssistantProviderOperation::stream(attempt.scope(), context, screenModel(), image);
    const Outcome outcome = read(open(provider, operation, prepared));
    ASSERT_TRUE(outcome.failure);
    EXPECT_FALSE(outcome.completed());

    const auto sent = managedRequests();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].facts) << sent[0].breach;
    EXPECT_TRUE(sent[0].facts->screenText);
    EXPECT_TRUE(contains(sent[0].request.body, "Quarterly planning"));
    // The screen text did reach the service, as the checks above show, so sending alone does not
    // put it into the history. The run has to complete.
    EXPECT_EQ(historyForFollowUp(), std::nullopt);
}

TEST_F(ProviderScreenInputTest, APreparedInputServesOneStreamOnly) {
    const auto [provider, context, image, attempt] = conversationSetup();
    auto prepared = prepare(provider, context, screenModel(), image, attempt);
    ASSERT_NE(prepared, nullptr);

    auto first = AssistantProviderOperation::stream(attempt.scope(), context, screenModel(), image);
    EXPECT_TRUE(read(open(provider, first, prepared)).completed());
    // With the first flight gone, the refusal below can only be due to the consumed input and not
    // to a stream that is still running on the attempt.
    waitUntilIdle(provider);

    auto second = AssistantProviderOperation::stream(attempt.scope(), context, screenModel(), image);
    try {
        (void)open(provider, second, prepared);
        ADD_FAILURE() << "a consumed input opened a second stream";
    } catch (const AssistantWorkError& error) {
        // Using an input twice is reported as a work error with its own code type. openFailure()
        // returns an AssistantFailureCode, so the error is caught by hand here.
        EXPECT_EQ(error.code(), WorkCode::alreadyClaimed);
    }
    EXPECT_EQ(flights(provider), 0u);
    EXPECT_EQ(managedRequests().size(), 1u);
}

TEST_F(ProviderScreenInputTest, APreparedInputIsAcceptedOnlyForItsOwnProviderAttemptAndRequest) {
    const auto provider = makeProvider();
    // Shares account, gate, hand-off, history and configuration with the first provider, which
    // leaves the issuer as the difference that the first row tests.
    const auto otherProvider = makeProvider();
    const auto context = conversationRequest();
    const ScreenContextImage image = capture(documentPage(), conversationOwner);
    const Attempt attempt = attemptFor(context);
    auto prepared = prepare(provider, context, screenModel(), image, attempt);
    ASSERT_NE(prepared, nullptr);
    // A second pointer to the same object, kept as the concrete type so that isConsumed() can be
    // asked after each refusal.
    const auto input = std::dynamic_pointer_cast<PreparedScreenInput>(prepared);

    AssistantModelConfiguration longer = screenModel();
    // Model and all other settings stay the same; ten more seconds of timeout are enough to make
    // it another configuration.
    longer.timeoutSeconds += 10;
    AssistantContextSnapshot reworded = context;
    // The request id is kept, so the snapshot still claims to be the same request. The comparison
    // has to cover the content of the context and not just its id.
    reworded.question = AssistantQuestion{"And what then?"};
    const ScreenContextImage recaptured =
        capture(documentPage(), conversationOwner, assistanttest::idNumber(0x7fe));

    struct Row {
        const char* name;
        std::shared_ptr<OpenAIAssistantProvider> provider;
        AssistantContextSnapshot context;
        AssistantModelConfiguration configuration;
        std::optional<ScreenContextImage> image;
    };
    const Row rows[] = {
        {"another provider", otherProvider, context, screenModel(), image},
        {"another configuration", provider, context, longer, image},
        {"another question", provider, reworded, screenModel(), image},
        {"another image", provider, context, screenModel(), recaptured},
        {"no image", provider, context, screenModel(), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto operation = AssistantProviderOperation::stream(attempt.scope(), row.context, row.configuration,
                                                            row.image);
        EXPECT_EQ(openFailure(row.provider, operation, prepared), Code::invalidContext);
        // A refusal must not use up the input. This is also what allows one input to go through
        // all the rows: once consumed, it would give alreadyClaimed instead of invalidContext.
        EXPECT_FALSE(input->isConsumed());
    }

    // Not for a stream at all.
    for (auto operation : {AssistantProviderOperation::readiness(attempt.scope(), screenModel()),
                           AssistantProviderOperation::cancel(attempt.scope())}) {
        try {
            (void)open(provider, operation, prepared);
            ADD_FAILURE() << "a prepared input was taken by a non-stream operation";
        } catch (const AssistantWorkError& error) {
            // Presenting an input to a readiness or cancel operation is a misuse of the call and
            // gives a work error, unlike the mismatches above, which are provider failures.
            EXPECT_EQ(error.code(), WorkCode::invalidPurpose);
        }
        EXPECT_FALSE(input->isConsumed());
    }
    EXPECT_TRUE(managedRequests().empty());
    EXPECT_EQ(flights(provider), 0u);

    // A retried attempt of the same request is another attempt.
    attempt.close();
    // The identity is the same, as it comes from the same context, but the ownership scope is new.
    // The input is tied to the scope, so a retry has to prepare the image again.
    const Attempt retried = attemptFor(context);
    auto operation = AssistantProviderOperation::stream(retried.scope(), context, screenModel(), image);
    EXPECT_EQ(openFailure(provider, operation, prepared), Code::invalidContext);
    EXPECT_FALSE(input->isConsumed());
    EXPECT_TRUE(managedRequests().empty());
}

TEST_F(ProviderScreenInputTest, ARejectedPresentationLeavesTheInputForItsOwnStream) {
    const auto [provider, context, image, attempt] = conversationSetup();
    auto prepared = prepare(provider, context, screenModel(), image, attempt);
    ASSERT_NE(prepared, nullptr);

    AssistantModelConfiguration longer = screenModel();
    longer.timeoutSeconds += 10;
    EXPECT_EQ(openFailure(provider, AssistantProviderOperation::stream(attempt.scope(), context, longer, image),
                          prepared),
              Code::invalidContext);
    // The same input and the same attempt are used again after the refusal, so neither may have
    // been claimed by it. The single request counted below belongs to this stream.
    const Outcome outcome =
        read(open(provider, AssistantProviderOperation::stream(attempt.scope(), context, screenModel(), image),
                  prepared));
    EXPECT_TRUE(outcome.completed());
    EXPECT_EQ(managedRequests().size(), 1u);
}

} // namespace
} // namespace nimbra::openaiproviderscreeninputtest
