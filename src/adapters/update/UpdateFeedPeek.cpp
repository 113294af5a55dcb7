/*
 * Fetches one small document into memory under a byte limit, and builds the feed peek on top of
 * that. The limit is applied twice, to the declared length when the head arrives and to the bytes
 * as they stream, since a server may declare no length or a wrong one. peekUpdateFeed passes the
 * fetched text on to newestUpdateOffer.
 */
#include "adapters/update/UpdateFeedPeek.hpp"

#include <utility>

#include "adapters/http/CurlEngine.hpp"
#include "adapters/http/CurlExchange.hpp"

namespace nimbra {

boost::asio::awaitable<std::optional<std::string>> fetchUpdateDocument(std::shared_ptr<http::CurlEngine> curl,
                                                                       std::string url, std::size_t maximumBytes,
                                                                       UpdateFeedPeekOptions options,
                                                                       CancellationToken token) {
    http::CurlRequest request;
    request.url = std::move(url);
    request.timeout = options.timeLimit;
    request.connectTimeout = options.timeLimit;
    request.freshConnection = true;
#if defined(NIMBRA_TESTING_SEAMS)
    request.testingSeam = options.testingSeam;
    request.connectTo = options.connectTo;
#endif
    // Shared between this coroutine and the chunk callback, so the buffer lives as long as either
    // needs it.
    auto body = std::make_shared<std::string>();
    http::CurlStreamConsumer consumer;
    consumer.onHead = [maximumBytes](const http::CurlHead& head) {
        if (head.status != 200) return false;
        const std::optional<std::string> length = head.header("Content-Length");
        if (!length) return true;
        // A declared length above the bound (or unreadable) ends it at once.
        if (length->empty() || length->size() > 19) return false;
        // At most 19 digits get here, and the largest such number is below 2^64, so the sum cannot
        // overflow.
        std::uint64_t value = 0;
        for (const char c : *length) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value <= maximumBytes;
    };
    // A byte arriving while the bound is already held ends it.
    consumer.onChunk = [body, maximumBytes](std::string_view chunk) {
        // The body never outgrows the limit, so the subtraction cannot wrap. With a limit of 10
        // and 8 bytes held, a chunk of 2 is taken and one of 3 ends the transfer.
        if (chunk.size() > maximumBytes - body->size()) return false;
        body->append(chunk);
        return true;
    };
    const http::CurlOutcome outcome =
        co_await http::performStreamingExchange(std::move(curl), std::move(request), std::move(consumer), token);
    // Bytes gathered before a failure are dropped; a partial document is never returned.
    if (outcome.kind != http::CurlOutcomeKind::reply || outcome.head.status != 200) co_return std::nullopt;
    co_return std::move(*body);
}

boost::asio::awaitable<std::optional<UpdateFeedOffer>> peekUpdateFeed(std::shared_ptr<http::CurlEngine> curl, URL url,
                                                                      UpdateFeedPeekOptions options) {
    const CancellationToken uncancelled;
    const std::optional<std::string> feed = co_await fetchUpdateDocument(
        std::move(curl), url.string(), UpdateFeedPeekOptions::maximumBytes, std::move(options), uncancelled);
    // A failed fetch and a feed without a usable offer look the same to the caller.
    if (!feed) co_return std::nullopt;
    co_return newestUpdateOffer(*feed);
}

} // namespace nimbra
