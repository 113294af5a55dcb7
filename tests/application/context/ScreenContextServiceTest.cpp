#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "application/context/ScreenContextFailure.hpp"
#include "application/context/ScreenContextService.hpp"

namespace nimbra::screencontextservicetest {
namespace {

namespace asio = boost::asio;

// An adopter that captures named sources but cannot tell which display the
// user is working on, so it keeps the default for that.
class SourcesOnlyScreen final : public ScreenContextService {
public:
    asio::awaitable<std::vector<ScreenContextSource>> availableSources(CancellationToken) override {
        co_return std::vector<ScreenContextSource>{{ScreenContextSourceKind::display, 1, "Built-in"}};
    }
    asio::awaitable<ScreenContextImage> capture(ScreenContextSource, AssistantOwner, CancellationToken) override {
        (void)co_await asio::this_coro::executor;
        throw ScreenContextFailure(ScreenContextFailure::Code::ownWindow);
    }
};

TEST(ScreenContextServiceTest, DefaultCurrentDisplayCaptureFailsAsSourceUnavailable) {
    SourcesOnlyScreen screen;
    ScreenContextService& port = screen;
    asio::io_context io;
    std::optional<ScreenContextFailure> failure;
    std::size_t sourceCount = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Named, not a temporary inside co_await (g++ 12 destroys those twice).
            const CancellationToken token;
            sourceCount = (co_await port.availableSources(token)).size();
            const AssistantOwner owner = AssistantOwner::meeting(SessionID::make());
            // Even a cancelled token gets the same answer: the default has nothing to stop.
            CancellationToken cancelled;
            cancelled.cancel();
            try {
                (void)co_await port.captureCurrentDisplay(owner, cancelled);
            } catch (const ScreenContextFailure& e) {
                failure = e;
            }
        },
        asio::detached);
    io.run();

    EXPECT_EQ(sourceCount, 1u);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), ScreenContextFailure::Code::sourceUnavailable);
    EXPECT_EQ(failure->description(), "The selected screen source is no longer available. Choose a source again.");
}

} // namespace
} // namespace nimbra::screencontextservicetest
