// On-screen guidance on the provider's request run, against the loopback
// managed service: who gets a pointer session and the request header, the
// pointing screenshot appended to the request, and the reply's tags taken out
// of the streamed text and published as pointer updates.

#include "adapters/guidance/ScreenPointerChannel.hpp"
#include "adapters/http/CurlGlobal.hpp"
#include "adapters/http/CurlTestingSeam.hpp"
#include "adapters/provider/OpenAIAssistantProvider.hpp"
#include "adapters/provider/OpenAIPointerPath.hpp"
#include "adapters/provider/PreparedScreenInput.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
#include "support/FakeAccountAuthenticating.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/provider/AssistantStreamServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "adapters/screen/ScreenTestSupport.hpp"
#include "ProviderRequestTestSupport.hpp"
#include "ProviderTransportTestSupport.hpp"
#include "foundation/Locked.hpp"

namespace nimbra::openaiproviderpointertest {
namespace {

using namespace std::chrono_literals;
using providertest::Attempt;
using providertest::IoThread;
using testing::AssistantReplyScript;
using testing::FakeAccountAuthenticating;
using testing::ManagedAssistantServer;
using testing::TestCertificateAuthority;
using Event = AssistantProviderEvent;
using Profile = ManagedNativeOptimizationProfile;

// Captures are encoded for this owner and validated against the same one in stream, so the two
// uses must not drift apart.
const AssistantOwner pointerOwner = AssistantOwner::conversation(assistanttest::conversationID);

AssistantModelConfiguration pointerModel() {
    return providertest::managedModel(std::string(providertest::screenContextModel));
}

// The function-local static loads the fixture on first use and shares that one bitmap with later
// tests, so nobody may need a modified page.
const ScreenBitmap& pointerPage() {
    static const ScreenBitmap page = screentest::loadFixture("document.png");
    return page;
}

// What the screen "reads": "Save" in the upper left, a longer line below.
TesseractScreenOCRResult pointerScreenText(bool withLines = true) {
    // The text and line count are filled in whether or not boxes are wanted, so withLines = false
    // stands for a reading that has words but no known place for them.
    TesseractScreenOCRResult result;
    result.text = "Save\nQuarterly planning";
    result.lineCount = 2;
    if (withLines) {
        // The boxes are fractions of the screen with y growing upwards: "Save" at y 0.8 lies above
        // "Quarterly planning" at y 0.6.
        result.lines = {{"Save", {0.1, 0.8, 0.1, 0.05}}, {"Quarterly planning", {0.1, 0.6, 0.5, 0.05}}};
    }
    return result;
}

// The generic visitor compiles only while each alternative of the event variant has a sequence
// member.
std::int64_t sequenceOf(const Event& event) {
    return std::visit([](const auto& value) { return value.sequence; }, event.value);
}

// Only delta events add text. Started, completed and other kinds are skipped, so the result is
// what a reader of the stream would see.
std::string visibleText(const std::vector<Event>& events) {
    std::string text;
    for (const Event& event : events)
        if (const auto* delta = std::get_if<Event::Delta>(&event.value)) text += delta->text;
    return text;
}

class ProviderPointerTest : public ::testing::Test {
protected:
    // Curl's global state is set up once for the suite, before the first fixture object exists,
    // and released after the last one is gone. No provider may outlive the suite.
    static void SetUpTestSuite() { curl_ = new http::CurlGlobal; }
    static void TearDownTestSuite() {
        delete curl_;
        curl_ = nullptr;
    }

    void TearDown() override {
        for (const auto& provider : providers_) {
            // Waits up to 3,000 times 5 ms, about 15 seconds, for each provider. The flights must
            // end while the server, the io thread and the gate still exist, because fixture
            // members are destroyed only after this body.
            for (int tries = 0; tries < 3'000 && flights(provider) != 0; ++tries) std::this_thread::sleep_for(5ms);
            EXPECT_EQ(flights(provider), 0u) << "a flight was never cleaned up";
        }
        providers_.clear();
        std::this_thread::sleep_for(20ms);
    }

    // A channel that records what it delivers.
    std::shared_ptr<ScreenPointerChannel> makeChannel(bool enabled = true) {
        // The callback keeps a plain pointer to the fixture, so a channel must not deliver after
        // the fixture is destroyed. The list is changed under its lock and read through a
        // snapshot.
        return std::make_shared<ScreenPointerChannel>(enabled, [this](const ScreenPointerUpdate& update) {
            updates_.withLock([&](auto& all) { all.push_back(update); });
        });
    }

    // Builds a provider that talks to the loopback server and shares the fixture's account and
    // gate. A null channel is passed on as it is and stands for a provider without pointing. The
    // profile defaults to one that points.
    std::shared_ptr<OpenAIAssistantProvider> makeProvider(std::shared_ptr<ScreenPointerChannel> channel,
                                                          Profile profile = Profile::latencyFlowV9) {
        OpenAIAssistantProvider::TestingHooks hooks;
        hooks.managedConfiguration = providertest::serviceConfiguration(
            ManagedInteractiveAssistantProfile::claudeSonnetOCRV2, profile);
        hooks.account = account_;
        hooks.workGate = gate_;
        hooks.testingScreenPointer = std::move(channel);
        OpenAIAssistantProviderEnvironment environment;
        environment.transport.testingSeam =
            http::CurlTestingSeam{TestCertificateAuthority::shared().certificateFile().string(), {}, {}};
        environment.managedBaseURLForTesting = URL::parse(server_.managedBaseURL());
        auto provider = OpenAIAssistantProvider::make(io_.executor(), std::move(hooks), std::move(environment));
        // The fixture keeps a reference because tests often pass a temporary provider to stream,
        // and TearDown must still be able to ask it for its open flights.
        providers_.push_back(provider);
        return provider;
    }

    // Events received before a failure stay in the list, so a test can check both the partial text
    // and the failure code. An empty failure means the stream ended normally.
    struct Run {
        std::vector<Event> events;
        std::optional<AssistantFailureCode> failure;
        testing::AssistantExchange exchange;
    };

    // One question of the conversation with a capture of `kind` and a
    // prepared reading of it, streamed to its end.
    Run stream(const std::shared_ptr<OpenAIAssistantProvider>& provider, TesseractScreenOCRResult screenText,
               ScreenContextSourceKind kind = ScreenContextSourceKind::display) {
        // The fixture's request ID is replaced by a fresh one for each run, and the logical root
        // is set to the same ID, so the question is its own root. Both must be set before
        // identity() is taken below, as the reservation and the ownership are made from that
        // identity.
        AssistantContextSnapshot context = providertest::fixtureContext("conversation-context.json");
        context.requestID = RequestID{UUID::random()};
        std::get<AssistantConversationContext>(context.scope.value).logicalRootRequestID = context.requestID;
        // The capture is dated one second in the past, so it already exists at the time used to
        // validate it further down.
        ScreenContextImage image =
            screentest::encodedImage(pointerPage(), pointerOwner, SystemClock::shared().now().addingSeconds(-1));
        // Only the metadata changes here: a window capture and a display capture carry the same
        // pixels, so a different result comes from the source kind alone.
        image.metadata.source.kind = kind;
        const AssistantRequestIdentity identity = context.identity();
        auto permit = gate_->prepareAssistantReservation(AssistantReservationKind::request,
                                                         ApplicationCommandID{UUID::random()}, identity, false, false);
        const Attempt attempt{identity, AssistantOwnership::make(gate_, std::move(permit), identity)};
        // The prepared reading and the operation below must describe the same attempt, context,
        // model and image. The issuer is taken from the provider that will run the request, so a
        // reading prepared for one provider is not given to another.
        auto prepared = std::make_shared<PreparedScreenInput>(
            provider->localPreparationIssuer(), attempt.scope(), context, pointerModel(),
            ScreenImageCodec::validated(image, pointerOwner, SystemClock::shared().now()),
            TestingScreenOCRMode::accurate, std::move(screenText));
        auto operation = AssistantProviderOperation::stream(attempt.scope(), context, pointerModel(), image);
        // The server keeps its exchanges across the runs of one test, so this count marks where
        // the new run's entries begin.
        const std::size_t before = server_.exchanges().size();

        Run run;
        // An error from starting the request or from reading the stream ends up in failure. The
        // events are pushed straight into run, so those read before the error are kept.
        run.failure = providertest::failureOf([&] {
            AssistantProviderReply reply = providertest::run(
                io_.io(), provider->executeAssistantProvider(std::move(operation), std::move(prepared), {}));
            auto stream = std::get<std::shared_ptr<AssistantProviderEventStream>>(reply.value);
            // The coroutine uses the closure's captures after its first suspension, so the closure
            // needs a name and must live until reading has finished. Waiting with get() below
            // ensures that and brings a stream error back to this thread.
            auto reading = [&]() -> boost::asio::awaitable<void> {
                while (auto event = co_await stream->next()) run.events.push_back(std::move(*event));
            };
            providertest::spawn(io_.io(), reading()).get();
        });
        // The next run of the test needs the gate's admission back.
        for (int tries = 0; tries < 3'000 && flights(provider) != 0; ++tries) std::this_thread::sleep_for(5ms);
        // The attempt is closed only after the wait for the flights, since a flight may still be
        // using its scope.
        attempt.close();
        // A failed run may add its remote cancel after the request.
        const auto all = server_.exchanges();
        // Counts the managed requests made by this run and keeps the last one. Other exchanges,
        // such as a remote cancel, are skipped, so they neither replace the request nor raise the
        // count.
        std::size_t requests = 0;
        for (std::size_t i = before; i < all.size(); ++i) {
            if (all[i].kind != testing::AssistantExchange::Kind::managedRequest) continue;
            run.exchange = all[i];
            ++requests;
        }
        // Both a request that was never sent and a second one sent for the same question make this
        // check fail.
        EXPECT_EQ(requests, 1u);
        return run;
    }

    // The count is read by a coroutine on the io context while the caller waits for it, so call
    // this from the test thread and not from the io thread.
    std::size_t flights(const std::shared_ptr<OpenAIAssistantProvider>& provider) {
        return providertest::run(io_.io(), provider->flightCount());
    }

    std::vector<ScreenPointerUpdate> updates() const { return updates_.snapshot(); }

    void script(std::vector<std::string> deltas) {
        server_.scriptReplies({AssistantReplyScript::given(testing::AssistantEvents::replyOfDeltas("resp_p", deltas))});
    }

    // The server knows the same token that the fake account below is built with. Change both
    // together, or the provider's requests will carry a token the server was not given.
    ManagedAssistantServer server_{testing::AssistantServerOptions{
        .tokens = {{std::string(providertest::testToken), "account-a"}}, .testingEnvironment = false}};
    IoThread io_;
    // One gate serves both the providers and the reservations made in stream. A scope borrowed
    // under one gate does not fit a provider built on another.
    std::shared_ptr<ApplicationWorkGate> gate_ = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<FakeAccountAuthenticating> account_ =
        std::make_shared<FakeAccountAuthenticating>(std::string(providertest::testToken), "subject-a");
    // Collects over the whole test, so tests that loop over rows clear it before each run.
    Locked<std::vector<ScreenPointerUpdate>> updates_;

private:
    static http::CurlGlobal* curl_;
    // Declared last and therefore destroyed first, ahead of the account, gate, io thread and
    // server that the providers use.
    std::vector<std::shared_ptr<OpenAIAssistantProvider>> providers_;
};

http::CurlGlobal* ProviderPointerTest::curl_ = nullptr;

// The header's value depends on the rollout profile: V9 sends "v3" and V8 sends "v1". No reply is
// scripted because only the request is examined.
TEST_F(ProviderPointerTest, PointingRequestCarriesTheHeaderAndTheScreenshot) {
    struct Row {
        Profile profile;
        const char* value;
    };
    for (const Row row : {Row{Profile::latencyFlowV9, "v3"}, Row{Profile::latencyFlowV8, "v1"}}) {
        SCOPED_TRACE(row.value);
        const Run run = stream(makeProvider(makeChannel(), row.profile), pointerScreenText());
        EXPECT_FALSE(run.failure);
        // The facts are optional and dereferenced below, so the test must stop here if they are
        // missing. The breach text then tells why.
        ASSERT_TRUE(run.exchange.facts) << run.exchange.breach;
        EXPECT_EQ(run.exchange.facts->screenPointer, row.value);
        // The value is checked twice, once as the server understood it and once in the raw request
        // header.
        EXPECT_EQ(run.exchange.request.header(std::string(OpenAIPointerPath::header)), row.value);
        // The grid screenshot, no crop (the channel's preferred options).
        ASSERT_EQ(run.exchange.facts->pointerCaptions.size(), 1u);
        // rfind with position 0 can match only at the start, so a result of 0 means the caption
        // begins with this text.
        EXPECT_EQ(run.exchange.facts->pointerCaptions[0].rfind("Current screenshot for screen pointing", 0), 0u);
        EXPECT_NE(run.exchange.facts->pointerCaptions[0].find("Faint grid lines"), std::string::npos);
        EXPECT_LE(run.exchange.request.body.size(), OpenAIPointerPath::maximumBodyBytes);
    }
}

TEST_F(ProviderPointerTest, RequestsThatCannotPointGetNoSessionAndNoHeader) {
    struct Row {
        const char* name;
        bool channel;
        bool enabled;
        Profile profile;
        ScreenContextSourceKind kind;
        bool lines;
    };
    // Each row differs from the pointing case (display capture, text boxes, enabled channel, V9)
    // in exactly one respect, so a failing row names the condition that was not honoured.
    const Row rows[] = {
        {"window capture", true, true, Profile::latencyFlowV9, ScreenContextSourceKind::window, true},
        {"screen without text", true, true, Profile::latencyFlowV9, ScreenContextSourceKind::display, false},
        {"switched-off channel", true, false, Profile::latencyFlowV9, ScreenContextSourceKind::display, true},
        {"no channel", false, true, Profile::latencyFlowV9, ScreenContextSourceKind::display, true},
        {"rollout profile without pointing", true, true, Profile::latencyFlowV7, ScreenContextSourceKind::display, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        updates_.withLock([](auto& all) { all.clear(); });
        script({"Click [[click:Save]] now."});
        // Without a channel the row's enabled value is not used.
        const auto provider = makeProvider(row.channel ? makeChannel(row.enabled) : nullptr, row.profile);
        const Run run = stream(provider, pointerScreenText(row.lines), row.kind);
        EXPECT_FALSE(run.failure);
        ASSERT_TRUE(run.exchange.facts) << run.exchange.breach;
        EXPECT_FALSE(run.exchange.facts->screenPointer);
        EXPECT_FALSE(run.exchange.request.header(std::string(OpenAIPointerPath::header)));
        EXPECT_FALSE(run.exchange.request.header(std::string(OpenAIPointerPath::testingHeader)));
        EXPECT_TRUE(run.exchange.facts->pointerCaptions.empty());
        // Without a session the tag stays in the text and nothing is published.
        EXPECT_EQ(visibleText(run.events), "Click [[click:Save]] now.");
        EXPECT_TRUE(updates().empty());
    }
}

TEST_F(ProviderPointerTest, TagsLeaveTheTextAndTheEventsAreNumberedWithoutGaps) {
    struct Row {
        const char* name;
        std::vector<std::string> deltas;
        std::string visible;
        std::vector<std::string> deltaEvents; // the deltas the consumer sees, in order
        std::size_t targets;
    };
    // In the split row "Press [" shows only "Press ", because the bracket may open a tag.
    // "[click:Sa" shows nothing yet, and "ve]] ok" completes the tag and releases "Save ok": three
    // deltas in, two out. In the tail row "[[" is held in the same way, but no tag follows, so
    // completion releases it as plain text.
    const Row rows[] = {
        {"a delta of only a tag", {"Click ", "[[click:Save]]", " now."}, "Click Save now.", {"Click ", "Save", " now."}, 1},
        {"an opener split across deltas", {"Press [", "[click:Sa", "ve]] ok"}, "Press Save ok", {"Press ", "Save ok"}, 1},
        {"a held-back tail at completion", {"Done ", "[["}, "Done [[", {"Done ", "[["}, 0},
        {"no tags", {"Just text."}, "Just text.", {"Just text."}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        updates_.withLock([](auto& all) { all.clear(); });
        script(row.deltas);
        const Run run = stream(makeProvider(makeChannel()), pointerScreenText());
        EXPECT_FALSE(run.failure);
        ASSERT_TRUE(run.exchange.facts) << run.exchange.breach;
        EXPECT_EQ(visibleText(run.events), row.visible);
        std::vector<std::string> deltas;
        for (std::size_t i = 0; i < run.events.size(); ++i) {
            // Numbers must follow the events the consumer gets. The middle delta of the split row
            // shows nothing, so passing on the service's own numbers would leave a gap here.
            EXPECT_EQ(sequenceOf(run.events[i]), static_cast<std::int64_t>(i));
            if (const auto* delta = std::get_if<Event::Delta>(&run.events[i].value)) deltas.push_back(delta->text);
        }
        EXPECT_EQ(deltas, row.deltaEvents);
        ASSERT_FALSE(run.events.empty());
        EXPECT_TRUE(std::holds_alternative<Event::Started>(run.events.front().value));
        EXPECT_TRUE(std::holds_alternative<Event::Completed>(run.events.back().value));

        // One update per delta that resolved tags, then exactly one finished.
        const auto published = updates();
        ASSERT_FALSE(published.empty());
        // The rows hold at most one tag, so the target count equals the number of deltas with a
        // tag: one tag gives 1 + 1 = 2 updates, and no tags gives just the finished one.
        EXPECT_EQ(published.size(), row.targets + 1);
        for (std::size_t i = 0; i + 1 < published.size(); ++i) EXPECT_FALSE(published[i].finished);
        EXPECT_TRUE(published.back().finished);
        EXPECT_EQ(published.back().targets.size(), row.targets);
        EXPECT_EQ(published.back().displayID, 1u);
        if (row.targets == 1) {
            EXPECT_EQ(published.back().targets[0].label, "Save");
            EXPECT_EQ(published.back().highestStep, 0); // no numbered line
        }
    }
}

TEST_F(ProviderPointerTest, UpdatesReachTheTapInOrderAndTheSessionMatchesTheScreenshot) {
    const auto channel = makeChannel();
    Locked<std::vector<ScreenPointerUpdate>> tapped;
    // The tap refers to a local list, while the provider keeps the channel until TearDown. No
    // update may therefore arrive after this test body ends.
    channel->setMeasurementTap([&tapped](const ScreenPointerUpdate& update) {
        tapped.withLock([&](auto& all) { all.push_back(update); });
    });
    // "Quarterly" is only part of its line on the screen and still resolves. The third label is
    // nowhere in the reading, so its tag stays unresolved.
    script({"1. [[click:Save]]\n", "2. [[click:Quarterly]]\n", "3. [[click:Nowhere to be seen]]"});
    const Run run = stream(makeProvider(channel), pointerScreenText());
    EXPECT_FALSE(run.failure);
    const auto delivered = updates();
    EXPECT_EQ(tapped.snapshot(), delivered);
    // Three deltas plus the finished update make four, so a delta whose tag finds nothing
    // publishes an update as well.
    ASSERT_EQ(delivered.size(), 4u);
    const ScreenPointerUpdate& last = delivered.back();
    EXPECT_TRUE(last.finished);
    ASSERT_EQ(last.targets.size(), 2u);
    EXPECT_EQ(last.targets[0].label, "Save");
    EXPECT_EQ(last.targets[0].step, 1);
    EXPECT_EQ(last.targets[1].step, 2);
    EXPECT_EQ(last.unresolvedTags, 1);
    EXPECT_EQ(last.unresolvedReasons.size(), 1u);
    // The numbered line counts even though its tag was not found: the targets stop at step 2 while
    // the highest step is 3.
    EXPECT_EQ(last.highestStep, 3);
    // Each update holds everything found so far.
    for (std::size_t i = 1; i < delivered.size(); ++i)
        EXPECT_GE(delivered[i].targets.size(), delivered[i - 1].targets.size());
}

TEST_F(ProviderPointerTest, CropFollowsTheScreenshotWithinItsShareOfTheBudget) {
    const auto channel = makeChannel();
    // Options and crop centre are set before the run, because the images are made while the
    // request is built.
    channel->setImageOptions({true, true});
    channel->setCropCenter(ScreenPoint{0.25, 0.25});
    const Run run = stream(makeProvider(channel), pointerScreenText());
    EXPECT_FALSE(run.failure);
    ASSERT_TRUE(run.exchange.facts) << run.exchange.breach;
    const auto& facts = *run.exchange.facts;
    ASSERT_EQ(facts.pointerCaptions.size(), 2u);
    EXPECT_EQ(facts.pointerCaptions[1].rfind("Zoomed crop for screen pointing", 0), 0u);
    EXPECT_LE(run.exchange.request.body.size(), OpenAIPointerPath::maximumBodyBytes);
    // The screenshot took at most 55% of the room the body had left.
    const std::int64_t added = static_cast<std::int64_t>(facts.pointerImageBytes[0] + facts.pointerImageBytes[1]);
    // Estimates the body without the images. Base64 turns 3 bytes into 4 characters, so 300,000
    // image bytes take 400,000 characters. The sizes are cast to signed values first, so a
    // subtraction below zero cannot wrap round.
    const std::int64_t before = static_cast<std::int64_t>(run.exchange.request.body.size()) - added * 4 / 3 - 2'000;
    // Turns the room left in the body from Base64 characters back into image bytes: 400,000
    // characters of room give 300,000 bytes, of which the screenshot may take 165,000. The 2,000
    // taken off above raises this by 1,500 bytes, so the limit below is about 825 bytes looser.
    const std::int64_t c = (OpenAIPointerPath::bodyBudgetBase - before) * 3 / 4;
    EXPECT_LE(static_cast<std::int64_t>(facts.pointerImageBytes[0]), c * 55 / 100);
}

TEST_F(ProviderPointerTest, FailedReplyPublishesNoFinalUpdateAndShowsNoHeldText) {
    // One delta carries a complete tag and then an opener that never closes, so the failure
    // arrives while "[[" is still held back.
    server_.scriptReplies({AssistantReplyScript::given(
        {testing::AssistantEvents::created(0, "resp_f"), testing::AssistantEvents::delta(1, "Go [[click:Save]] then [["),
         testing::AssistantEvents::failed(2, "resp_f", "dailyLimit")})});
    const Run run = stream(makeProvider(makeChannel()), pointerScreenText());
    EXPECT_TRUE(run.failure);
    // The held "[[" is dropped here, whereas a completed reply would release it as text.
    EXPECT_EQ(visibleText(run.events), "Go Save then ");
    const auto published = updates();
    // The resolved tag was published before the failure, and that update stays the last one. A
    // consumer cannot count on a finished update after a failed reply.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_FALSE(published[0].finished);
    EXPECT_EQ(published[0].targets.size(), 1u);
}

} // namespace
} // namespace nimbra::openaiproviderpointertest
