#include "application/context/ScreenContextService.hpp"

#include <boost/asio/this_coro.hpp>

#include "application/context/ScreenContextFailure.hpp"

namespace nimbra {

boost::asio::awaitable<ScreenContextImage> ScreenContextService::captureCurrentDisplay(AssistantOwner,
                                                                                       CancellationToken) {
    // A coroutine (the executor query never suspends), so the failure reaches
    // the awaiter like any other asynchronous failure rather than escaping
    // from the call itself.
    (void)co_await boost::asio::this_coro::executor;
    throw ScreenContextFailure(ScreenContextFailure::Code::sourceUnavailable);
}

} // namespace nimbra
