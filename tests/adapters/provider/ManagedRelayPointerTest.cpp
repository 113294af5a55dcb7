// The app's own pointing requests through the local assistant relay to a
// strict Responses upstream that writes guidance markup only when the
// relay's instructions teach it: the provider's v1 and v3 requests reach the
// upstream in a form it accepts, the model is taught the markup the header
// names, and the app's pointer session finds the click step (and, on v3, the
// box drawing) on the screen. Without the header nothing is taught, so the
// reply carries no markup.

#include "adapters/guidance/ScreenPointerChannel.hpp"
#include "adapters/http/CurlGlobal.hpp"
#include "adapters/http/CurlTestingSeam.hpp"
#include "adapters/provider/OpenAIAssistantProvider.hpp"
#include "adapters/provider/PreparedScreenInput.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
#include "services/assistant/AssistantStreamServer.hpp"
#include "services/assistant/ManagedAssistantRelay.hpp"
#include "services/http/CertificateAuthority.hpp"
#include "services/http/LoopbackHttpsServer.hpp"
#include "support/FakeAccountAuthenticating.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "adapters/screen/ScreenTestSupport.hpp"
#include "ProviderRequestTestSupport.hpp"
#include "ProviderTransportTestSupport.hpp"
#include "foundation/Locked.hpp"

namespace nimbra::managedrelaypointertest {
namespace {

using namespace std::chrono_literals;
using providertest::Attempt;
using providertest::IoThread;
using services::CertificateAuthority;
using testing::FakeAccountAuthenticating;
using Event = AssistantProviderEvent;
using Profile = ManagedNativeOptimizationProfile;

// Sends one question per table row through a loopback chain: the provider posts to front_, whose
// handler passes the request to relay_, which calls upstream_ with credentials of its own.
// stream() builds the context, the capture and the prepared reading, drains the reply events and
// returns them beside the exchange the upstream recorded. Meanwhile the pointer channel's callback
// appends to updates_. The test then compares these three views: recorded facts, visible text and
// published targets. A provider's flights must drop to zero before its exchange is read and before
// the fixture lets the provider go.
const AssistantOwner pointerOwner = AssistantOwner::conversation(assistanttest::conversationID);

// What the screen "reads": "Save" in the upper left, a longer line below.
TesseractScreenOCRResult screenText() {
    // Both captions must equal the ones upstream_ is given for its guidance replies, or the markup
    // would name text the pointer cannot find. The y values grow upwards: "Save" at 0.8 lies above
    // the line at 0.6.
    TesseractScreenOCRResult result;
    result.text = "Save\nQuarterly planning";
    result.lineCount = 2;
    result.lines = {{"Save", {0.1, 0.8, 0.1, 0.05}}, {"Quarterly planning", {0.1, 0.6, 0.5, 0.05}}};
    return result;
}

// Joining the deltas in arrival order before searching means that a "[[" split across two of them
// is still found. Other event kinds are skipped.
std::string visibleText(const std::vector<Event>& events) {
    std::string text;
    for (const Event& event : events)
        if (const auto* delta = std::get_if<Event::Delta>(&event.value)) text += delta->text;
    return text;
}

// Member order matters here: upstream_ comes first because relay_ takes its URL, and destruction
// runs in reverse, so io_ goes before the servers.
class ManagedRelayPointerTest : public ::testing::Test {
protected:
    // libcurl's global state belongs to the process, so one instance spans the suite instead of
    // being set up per test.
    static void SetUpTestSuite() { curl_ = new http::CurlGlobal; }
    static void TearDownTestSuite() {
        delete curl_;
        curl_ = nullptr;
    }

    ManagedRelayPointerTest() {
        // Installed in the constructor body, when all members exist. The handler captures this, so
        // it depends on relay_ outliving front_.
        front_.setHandler([this](const services::RecordedRequest& request) { return relay_.answer(request); });
    }

    // Waits up to 3,000 times 5 ms, about 15 seconds, per provider. This has to happen here and
    // not in a destructor, because asking for the flight count needs io_ to be running.
    void TearDown() override {
        for (const auto& provider : providers_) {
            for (int tries = 0; tries < 3'000 && flights(provider) != 0; ++tries) std::this_thread::sleep_for(5ms);
            EXPECT_EQ(flights(provider), 0u) << "a flight was never cleaned up";
        }
        providers_.clear();
    }

    // Each update is appended under the lock, so the last element is the state the pointer session
    // ended with. The callback captures the fixture, so the channel must not publish after the
    // fixture is gone.
    std::shared_ptr<ScreenPointerChannel> makeChannel() {
        return std::make_shared<ScreenPointerChannel>(true, [this](const ScreenPointerUpdate& update) {
            updates_.withLock([&](auto& all) { all.push_back(update); });
        });
    }

    // A null channel gives a provider without a pointer session, which is how the "no guidance"
    // row is made. The provider shares gate_ with stream(), so the reservation made there is known
    // to the gate the provider works with.
    std::shared_ptr<OpenAIAssistantProvider> makeProvider(std::shared_ptr<ScreenPointerChannel> channel,
                                                          Profile profile) {
        OpenAIAssistantProvider::TestingHooks hooks;
        hooks.managedConfiguration =
            providertest::serviceConfiguration(ManagedInteractiveAssistantProfile::claudeSonnetOCRV2, profile);
        hooks.account = account_;
        hooks.workGate = gate_;
        hooks.testingScreenPointer = std::move(channel);
        OpenAIAssistantProviderEnvironment environment;
        // The front server's certificate comes from the test authority, so the client needs that
        // authority's file to accept the TLS connection.
        environment.transport.testingSeam =
            http::CurlTestingSeam{CertificateAuthority::shared().certificateFile().string(), {}, {}};
        environment.managedBaseURLForTesting = URL::parse(front_.url("/"));
        auto provider = OpenAIAssistantProvider::make(io_.executor(), std::move(hooks), std::move(environment));
        providers_.push_back(provider);
        return provider;
    }

    // Events received before a failure are kept, so events and failure can both be filled.
    struct Run {
        std::vector<Event> events;
        std::optional<AssistantFailureCode> failure;
        std::optional<services::AssistantExchange> upstream; // what reached the upstream
    };

    // One question of the conversation with a display capture and its
    // prepared reading, streamed to its end.
    Run stream(const std::shared_ptr<OpenAIAssistantProvider>& provider) {
        // The fixture file carries a fixed request ID. Each call replaces it and names the same
        // new ID as the logical root, so the rows do not share an identity and each request is its
        // own root.
        AssistantContextSnapshot context = providertest::fixtureContext("conversation-context.json");
        context.requestID = RequestID{UUID::random()};
        std::get<AssistantConversationContext>(context.scope.value).logicalRootRequestID = context.requestID;
        // Static, so the picture is decoded once and reused by the later rows.
        static const ScreenBitmap page = screentest::loadFixture("document.png");
        // Dated one second back, so the capture is already in the past when it is validated below.
        const ScreenContextImage image =
            screentest::encodedImage(page, pointerOwner, SystemClock::shared().now().addingSeconds(-1));
        const AssistantModelConfiguration model =
            providertest::managedModel(std::string(providertest::screenContextModel));
        const AssistantRequestIdentity identity = context.identity();
        auto permit = gate_->prepareAssistantReservation(AssistantReservationKind::request,
                                                         ApplicationCommandID{UUID::random()}, identity, false, false);
        const Attempt attempt{identity, AssistantOwnership::make(gate_, std::move(permit), identity)};
        // The recognized text is passed in ready-made, so the result does not depend on an OCR run
        // over the picture. The issuer must be that of the provider which executes the operation.
        auto prepared = std::make_shared<PreparedScreenInput>(
            provider->localPreparationIssuer(), attempt.scope(), context, model,
            ScreenImageCodec::validated(image, pointerOwner, SystemClock::shared().now()),
            TestingScreenOCRMode::accurate, screenText());
        auto operation = AssistantProviderOperation::stream(attempt.scope(), context, model, image);
        // The upstream keeps its record across rows. In the second row this is 1, so exactly 2
        // exchanges must exist afterwards.
        const std::size_t before = upstream_.exchanges().size();

        Run run;
        // A failure inside becomes a code in the result, so the waiting and closing below still
        // take place.
        run.failure = providertest::failureOf([&] {
            AssistantProviderReply reply = providertest::run(
                io_.io(), provider->executeAssistantProvider(std::move(operation), std::move(prepared), {}));
            auto events = std::get<std::shared_ptr<AssistantProviderEventStream>>(reply.value);
            // The coroutine uses the captures stored in this lambda object, so the object has to
            // stay alive until get() returns.
            auto reading = [&]() -> boost::asio::awaitable<void> {
                while (auto event = co_await events->next()) run.events.push_back(std::move(*event));
            };
            providertest::spawn(io_.io(), reading()).get();
        });
        // The attempt is closed after the provider's flights have ended, so its ownership is not
        // withdrawn under running work.
        for (int tries = 0; tries < 3'000 && flights(provider) != 0; ++tries) std::this_thread::sleep_for(5ms);
        attempt.close();
        const auto all = upstream_.exchanges();
        EXPECT_EQ(all.size(), before + 1);
        // Without a new exchange the field stays empty, and the caller's ASSERT stops before
        // reading it.
        if (all.size() > before) run.upstream = all.back();
        return run;
    }

    std::size_t flights(const std::shared_ptr<OpenAIAssistantProvider>& provider) {
        return providertest::run(io_.io(), provider->flightCount());
    }

    services::RelayUpstreamServer upstream_{std::map<std::string, std::string>{{"sk-relay", "relay-account"}},
                                            services::GuidanceReplies{"Save", "Quarterly planning"}};
    // Two credentials are in play: the verifier accepts the app's test token, the one account_
    // hands out, while the upstream knows just the relay's own key. A request that skipped the
    // relay would therefore not be accepted upstream.
    services::ManagedAssistantRelay relay_{services::ManagedAssistantRelayOptions{
        .upstream = services::AssistantUpstream{upstream_.responsesURL(), "sk-relay", "gpt-6.1-sol",
                                                CertificateAuthority::shared().certificateFile().string()},
        .tokenVerifier = [](const std::string& token) {
            return token == providertest::testToken ? std::optional<std::string>("local") : std::nullopt;
        }}};
    // Stopped before the relay its handler calls.
    services::LoopbackHttpsServer front_{CertificateAuthority::shared()};
    IoThread io_;
    std::shared_ptr<ApplicationWorkGate> gate_ = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<FakeAccountAuthenticating> account_ =
        std::make_shared<FakeAccountAuthenticating>(std::string(providertest::testToken), "subject-a");
    Locked<std::vector<ScreenPointerUpdate>> updates_;

private:
    static http::CurlGlobal* curl_;
    std::vector<std::shared_ptr<OpenAIAssistantProvider>> providers_;
};

http::CurlGlobal* ManagedRelayPointerTest::curl_ = nullptr;

TEST_F(ManagedRelayPointerTest, TheModelTaughtByTheRelayGuidesTheAppsPointer) {
    struct Row {
        const char* what;
        Profile profile;
        bool channel;
        std::optional<std::string> markup;            // what the relay taught
        std::vector<ScreenPointerActionKind> targets; // what the app found on the screen
    };
    // The last row uses the same profile as the v3 row, so the absent channel alone accounts for
    // the missing markup.
    const Row rows[] = {
        {"pointer markup (v1)", Profile::latencyFlowV8, true, "v1", {ScreenPointerActionKind::click}},
        {"pointer and drawing markup (v3)",
         Profile::latencyFlowV9,
         true,
         "v3",
         {ScreenPointerActionKind::click, ScreenPointerActionKind::draw}},
        {"no guidance", Profile::latencyFlowV9, false, std::nullopt, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The rows share one fixture. Without clearing, the last row would see the targets of the
        // first two and fail its emptiness check.
        updates_.withLock([](auto& all) { all.clear(); });
        const Run run = stream(makeProvider(row.channel ? makeChannel() : nullptr, row.profile));
        EXPECT_FALSE(run.failure) << (run.failure ? static_cast<int>(*run.failure) : -1);
        ASSERT_TRUE(run.upstream.has_value());
        EXPECT_EQ(run.upstream->status, 200) << run.upstream->breach;
        ASSERT_TRUE(run.upstream->facts.has_value()) << run.upstream->breach;
        EXPECT_TRUE(run.upstream->facts->screenText);
        EXPECT_EQ(run.upstream->facts->screenPointer, row.markup);
        // With a channel the captions must be present, without one they must be absent; the
        // negation covers both cases.
        EXPECT_EQ(run.upstream->facts->pointerCaptions.empty(), !row.channel);

        const std::string visible = visibleText(run.events);
        // Holds for all rows: with a channel the markup has been taken out of the text, without
        // one it was not written.
        EXPECT_EQ(visible.find("[["), std::string::npos) << visible;
        const auto published = updates_.snapshot();
        if (!row.channel) {
            EXPECT_TRUE(published.empty());
            // rfind with position 0 is a prefix test: it yields 0 if the text starts with the
            // phrase and npos otherwise.
            EXPECT_EQ(visible.rfind("Answer (ask): ", 0), 0u) << visible;
            continue;
        }
        ASSERT_FALSE(published.empty());
        const ScreenPointerUpdate& last = published.back();
        EXPECT_TRUE(last.finished);
        EXPECT_EQ(last.unresolvedTags, 0);
        // An ASSERT, because the loop and the lines below index targets by the row's expected
        // size. Rows that get this far expect at least one target.
        ASSERT_EQ(last.targets.size(), row.targets.size());
        for (std::size_t i = 0; i < row.targets.size(); ++i) EXPECT_EQ(last.targets[i].kind, row.targets[i]) << i;
        EXPECT_EQ(last.targets[0].label, "Save");
        EXPECT_EQ(last.targets[0].step, 1);
        if (row.targets.size() == 2) {
            EXPECT_EQ(last.targets[1].shape, ScreenDrawingShape::box);
            EXPECT_EQ(last.targets[1].label, "Quarterly planning");
        }
    }
}

} // namespace
} // namespace nimbra::managedrelaypointertest
