/*
 * Checks that an assistant port can be held by its plain base while narrower interfaces stay
 * reachable by dynamic cast, and that request store errors read as app sentences. The stub
 * provider implements the scoped and the visual interface, the stub repository just the plain
 * store. The main test runs one coroutine on an io_context: it asks for readiness, drains a
 * stream, recovers requests and tries a save, writing into locals captured by reference. Those are
 * checked after run() returns.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/assistant/AssistantPorts.hpp"
#include "application/assistant/AssistantProviderOperation.hpp"
#include "application/assistant/AssistantWriteIssue.hpp"

namespace nimbra::assistantportstest {
namespace {

namespace asio = boost::asio;

// A provider that is both admitted and visual: the two refinements share one
// plain provider, so the coordinator can see it as either.
class TwoFacedProvider final : public ScopedAssistantProvider, public VisualAssistantProvider {
public:
    explicit TwoFacedProvider(std::shared_ptr<ApplicationWorkGate> gate) : gate_(std::move(gate)) {}

    std::shared_ptr<ApplicationWorkGate> workGate() const override { return gate_; }

    asio::awaitable<AssistantProviderReadiness> readiness(AssistantModelConfiguration configuration,
                                                          CancellationToken) override {
        // Readiness follows from the model identifier alone, so a default configuration, as the
        // port test passes, comes out as notConfigured.
        co_return configuration.modelIdentifier.empty() ? AssistantProviderReadiness::notConfigured
                                                        : AssistantProviderReadiness::ready;
    }

    asio::awaitable<AssistantProviderEventStream> stream(AssistantContextSnapshot context, AssistantModelConfiguration,
                                                         CancellationToken) override {
        // Echoes the question text, while the image overload below echoes the source label; the
        // text a reader receives therefore shows which overload ran.
        co_return streamOf(context.question.text);
    }

    asio::awaitable<AssistantProviderEventStream> stream(AssistantContextSnapshot, AssistantModelConfiguration,
                                                         ScreenContextImage image, CancellationToken) override {
        co_return streamOf(image.metadata.source.label);
    }

    asio::awaitable<void> cancel(AssistantRequestIdentity identity) override {
        cancelled.push_back(identity);
        co_return;
    }

    asio::awaitable<AssistantProviderReply> executeAssistantProvider(std::shared_ptr<AssistantProviderOperation>,
                                                                     CancellationToken) override {
        co_return AssistantProviderReply{AssistantProviderReply::Cancelled{}};
    }

    std::vector<AssistantRequestIdentity> cancelled;

private:
    // Builds a stream that is already complete when the caller gets it: one delta and then a
    // failing end are queued before reading starts. A reader receives the text first and meets the
    // failure on a later next().
    static AssistantProviderEventStream streamOf(const std::string& text) {
        auto [stream, continuation] = AssistantProviderEventStream::make();
        continuation.yield(AssistantProviderEvent{AssistantProviderEvent::Delta{text, 1}});
        continuation.finish(std::make_exception_ptr(AssistantProviderFailure(AssistantFailureCode::incompleteStream)));
        // A structured binding is not moved implicitly on return, so without std::move this would
        // ask for a copy of the stream.
        return std::move(stream);
    }

    std::shared_ptr<ApplicationWorkGate> gate_;
};

// A plain store: never seen as an admitted one.
class PlainRepository final : public AssistantRepository {
public:
    asio::awaitable<void> createAssistantRequest(AssistantRequestRecord, CancellationToken) override { co_return; }
    asio::awaitable<void> saveAssistantRequest(AssistantRequestRecord, std::uint64_t, CancellationToken) override {
        // The co_return after the throw is never reached, but it makes this function a coroutine.
        // Without it the error would leave the call itself rather than the co_await on the
        // returned awaitable.
        throw AssistantRepositoryError::requestMissing();
        co_return;
    }
    asio::awaitable<std::optional<AssistantRequestRecord>> loadAssistantRequest(AssistantRequestIdentity,
                                                                                CancellationToken) override {
        co_return std::nullopt;
    }
    asio::awaitable<std::vector<AssistantRequestRecord>> listAssistantRequests(AssistantOwner,
                                                                               CancellationToken) override {
        co_return std::vector<AssistantRequestRecord>{};
    }
    asio::awaitable<AssistantRepositoryRecoveryReport> recoverInterruptedAssistantRequests(Date,
                                                                                          CancellationToken) override {
        co_return AssistantRepositoryRecoveryReport{{{AssistantOwnerKind::meeting, 2}}, {}};
    }
};

// A store failure reaches the user as it is: every one reads as a sentence
// of the app, never the store's own terms.
TEST(AssistantPorts, EveryRequestStoreFailureHasAUserSentence) {
    const std::vector<AssistantRepositoryError> failures{
        AssistantRepositoryError::backendUnavailable(AssistantOwnerKind::meeting),
        AssistantRepositoryError::backendUnavailable(AssistantOwnerKind::conversation),
        AssistantRepositoryError::parentMissing(),
        AssistantRepositoryError::requestMissing(),
        AssistantRepositoryError::duplicateRequest(),
        AssistantRepositoryError::revisionConflict(),
        AssistantRepositoryError::invalidRecord(),
    };
    for (const auto& failure : failures) {
        const std::string text = failure.description();
        SCOPED_TRACE(text);
        // An assertion rather than an expectation: front() and back() on an empty string are
        // undefined, so the test has to stop here.
        ASSERT_GE(text.size(), 2u);
        // std::isupper is undefined for negative values other than EOF, which a plain char can
        // hold for non-ASCII bytes; hence the cast.
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text.front())));
        EXPECT_EQ(text.back(), '.');
        // The searches are case-sensitive and match inside words: "restore" would fail the last
        // one, a leading "Store" would pass.
        EXPECT_EQ(text.find("assistant request"), std::string::npos);
        EXPECT_EQ(text.find("record"), std::string::npos);
        EXPECT_EQ(text.find("store"), std::string::npos);
    }
}

TEST(AssistantPorts, RefinementsAreFoundThroughThePlainPort) {
    auto gate = std::make_shared<ApplicationWorkGate>();
    auto provider = std::make_shared<TwoFacedProvider>(gate);
    // The conversion compiles because both refinements share a single AssistantProvider base; two
    // separate copies would make it ambiguous. The casts below start from this pointer, as a
    // caller that knows just the plain port would.
    std::shared_ptr<AssistantProvider> plain = provider;
    auto scoped = std::dynamic_pointer_cast<ScopedAssistantProvider>(plain);
    auto visual = std::dynamic_pointer_cast<VisualAssistantProvider>(plain);
    ASSERT_NE(scoped, nullptr);
    ASSERT_NE(visual, nullptr);
    EXPECT_EQ(scoped->workGate().get(), gate.get());
    EXPECT_EQ(std::dynamic_pointer_cast<AssistantLocalInputPreparing>(plain), nullptr);

    std::shared_ptr<AssistantRepository> store = std::make_shared<PlainRepository>();
    EXPECT_EQ(std::dynamic_pointer_cast<ScopedAssistantRepository>(store), nullptr);

    asio::io_context io;
    // Empty optionals stand for steps not reached. That matters because asio::detached drops an
    // exception that escapes the coroutine, so an early failure shows up as missing values in the
    // checks after run().
    std::optional<AssistantProviderReadiness> readiness;
    std::vector<std::string> texts;
    std::optional<AssistantFailureCode> ending;
    std::optional<AssistantRepositoryRecoveryReport> report;
    bool saveRefused = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            AssistantModelConfiguration configuration;
            readiness = co_await plain->readiness(configuration, CancellationToken());
            ScreenContextImage image{ScreenContextImageMetadata(UUID::random(), SessionID::make(), Date{},
                                                                ScreenContextSource{ScreenContextSourceKind::window,
                                                                                    7, "Editor"},
                                                                10, 10, 10, std::string(64, '0')),
                                     {}};
            // Arguments are named first: g++ 12 destroys a braced temporary
            // handed to a coroutine twice.
            const AssistantContextSnapshot context;
            AssistantProviderEventStream events =
                co_await visual->stream(context, configuration, image, CancellationToken());
            // The loop has two ways out: an empty result for a normal end, or a thrown failure.
            // This stream takes the second after one delta, leaving "Editor" in texts and
            // incompleteStream in ending.
            try {
                while (auto event = co_await events.next()) {
                    texts.push_back(std::get<AssistantProviderEvent::Delta>(event->value).text);
                }
            } catch (const AssistantProviderFailure& failure) {
                ending = failure.code();
            }
            const CancellationToken token;
            report = co_await store->recoverInterruptedAssistantRequests(Date{}, token);
            try {
                const AssistantRequestRecord record(context, configuration, std::nullopt, std::nullopt);
                co_await store->saveAssistantRequest(record, 0, CancellationToken());
            } catch (const AssistantRepositoryError& e) {
                saveRefused = e == AssistantRepositoryError::requestMissing();
            }
        },
        asio::detached);
    // Runs the coroutine on this thread and returns once no work is left, so the captured locals
    // outlive it and need no locking.
    io.run();

    EXPECT_EQ(readiness, AssistantProviderReadiness::notConfigured);
    EXPECT_EQ(texts, std::vector<std::string>{"Editor"});
    EXPECT_EQ(ending, AssistantFailureCode::incompleteStream);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->recoveredCount(), 2);
    EXPECT_TRUE(saveRefused);
}

} // namespace
} // namespace nimbra::assistantportstest
