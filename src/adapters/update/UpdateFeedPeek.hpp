#pragma once

// The launch prompt's own light look at the update feed: one HTTPS GET
// (status 200 only, at most 1 MiB counted while it streams, 15 seconds, no
// redirect), then the newest offer of its items. Anything else gives none,
// quietly. The feed's signature is not needed here: the offer only decides
// whether to ask, and the gated update checks everything again.
//
//     std::optional<UpdateFeedOffer> offer = co_await peekUpdateFeed(curl, url, {});
//
// Thread-safety: may be awaited from any executor.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/update/UpdateFeedReader.hpp"
#include "foundation/URL.hpp"
#include "foundation/async/CancellationToken.hpp"

#if defined(NIMBRA_TESTING_SEAMS)
#include "adapters/http/CurlTestingSeam.hpp"
#endif

namespace nimbra {

namespace http {
class CurlEngine;
}

struct UpdateFeedPeekOptions {
    static constexpr std::size_t maximumBytes = 1'048'576;
    std::chrono::milliseconds timeLimit{15'000};
#if defined(NIMBRA_TESTING_SEAMS)
    std::optional<http::CurlTestingSeam> testingSeam{};
    std::vector<std::string> connectTo{};
#endif
};

boost::asio::awaitable<std::optional<UpdateFeedOffer>> peekUpdateFeed(std::shared_ptr<http::CurlEngine> curl, URL url,
                                                                      UpdateFeedPeekOptions options);

// One bounded GET of a small document of the update host (the feed, its
// signature): status 200 only, at most `maximumBytes` whether declared or
// counted while it streams, within the options' time limit, no redirect.
// None for anything else, or when `token` is cancelled.
boost::asio::awaitable<std::optional<std::string>> fetchUpdateDocument(std::shared_ptr<http::CurlEngine> curl,
                                                                       std::string url, std::size_t maximumBytes,
                                                                       UpdateFeedPeekOptions options,
                                                                       CancellationToken token);

} // namespace nimbra
