#pragma once

// The application's port to screen capture: the displays and windows that
// may be captured, and one JPEG of a chosen source (or of the display the
// user is working on) for a meeting or a conversation. The screen capture
// adapter implements it; the screen-context model uses it.
//
//     std::vector<ScreenContextSource> sources = co_await screen->availableSources(cancellation);
//     ScreenContextImage image = co_await screen->capture(sources.front(), owner, cancellation);
//
// Every failure is a ScreenContextFailure, whose description is the text the
// user sees, or CancellationError once `cancellation` is cancelled. A returned
// image's metadata satisfies ScreenContextLimits and names `owner`.
//
// Thread-safety: the port says nothing about threads; implementations are
// actors whose operations may be awaited from any executor. The default
// `captureCurrentDisplay` touches no state and runs wherever it is awaited.
// `holdCurrentDisplay` and `releaseHeldDisplay` are called on the main
// executor only.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/AssistantOwnership.hpp"
#include "domain/ScreenContext.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

class ScreenContextService {
public:
    virtual ~ScreenContextService() = default;

    // The displays and windows that may be captured now.
    virtual boost::asio::awaitable<std::vector<ScreenContextSource>> availableSources(
        CancellationToken cancellation) = 0;

    // One image of `source`, owned by `owner`.
    virtual boost::asio::awaitable<ScreenContextImage> capture(ScreenContextSource source, AssistantOwner owner,
                                                               CancellationToken cancellation) = 0;

    // One image of the display the user is working on. An adopter that cannot
    // tell which display that is keeps this default, which always fails with
    // ScreenContextFailure sourceUnavailable.
    virtual boost::asio::awaitable<ScreenContextImage> captureCurrentDisplay(AssistantOwner owner,
                                                                             CancellationToken cancellation);

    // Keeps the display the user is working on as it shows at this moment,
    // for the next `captureCurrentDisplay`: a key press asks about what the
    // user saw when pressing it, and by the time its capture runs our own
    // windows may have changed in answer to the press (a panel grown over
    // what lay beside it). Called synchronously on the main executor, at the
    // press, before anything of ours reacts to it. A newer hold replaces an
    // older one; `releaseHeldDisplay` drops one the press did not use. The
    // default holds nothing: the capture then shows the screen as it is.
    virtual void holdCurrentDisplay() {}
    virtual void releaseHeldDisplay() {}
};

} // namespace nimbra
