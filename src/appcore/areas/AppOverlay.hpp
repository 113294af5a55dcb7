#pragma once

// The overlay panel and the Assist: its visibility, the composer, screen
// awareness, capture privacy and the keyboard Assist's announcement. What the
// overlay's views and the controls that show or hide it read and call. Its
// reads also depend on the shortcut recording, the account, an update in
// preparation and the assistant's overlay target, so `overlayWillChange()`
// fires for those too.
//
// Thread-safety: main executor only.

#include <memory>
#include <optional>

#include "appcore/areas/AppModelPorts.hpp"
#include "domain/AssistantContext.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/WorkGate.hpp"
#include "foundation/UUID.hpp"

namespace nimbra {

class ObjectWillChange;

// Announces to the overlay view that a keyboard Assist started.
struct OverlayKeyboardAskEvent {
    UUID id;
    ApplicationCommandID intentID;
    std::optional<AssistantRequestIdentity> identity;
    std::optional<AssistantOwner> owner;
    UUID targetEpoch;
    UUID visibilityEpoch;
    bool operator==(const OverlayKeyboardAskEvent&) const = default;
};

class AppOverlay {
public:
    virtual ~AppOverlay() = default;

    virtual ObjectWillChange& overlayWillChange() = 0;

    virtual bool overlayIsVisible() const = 0;
    // Renewed on every showing and hiding of the overlay.
    virtual const UUID& overlayVisibilityEpoch() const = 0;
    virtual void showOverlay() = 0;
    virtual void hideOverlay() = 0;
    virtual void toggleOverlay() = 0;

    virtual bool screenPointerVisible() const = 0;
    virtual bool overlayConversationPreparing() const = 0;
    virtual bool overlayAssistPreparing() const = 0;
    virtual const std::optional<UUID>& overlayComposerFocusRequest() const = 0;
    virtual const std::optional<OverlayKeyboardAskEvent>& overlayKeyboardAskEvent() const = 0;
    virtual bool canFocusOverlayComposer() const = 0;

    // The conversation or meeting the overlay asks about.
    virtual void useInOverlay(const std::optional<AssistantOwner>& owner) = 0;
    virtual void prepareOverlayConversationIfNeeded() = 0;
    // Starts a fresh temporary chat for the overlay.
    virtual void newChat() = 0;
    // Submits the overlay target's question draft; whether it was accepted.
    virtual bool dispatchOverlaySubmission(AssistantAction action) = 0;

    virtual bool overlayScreenAwarenessEnabled() const = 0;
    virtual void setOverlayScreenAwarenessEnabled(bool enabled) = 0;

    // The overlay's privacy button: asks for the opposite of the current
    // state and mirrors what the controller then reports.
    virtual bool capturePrivacyEnabled() const = 0;
    virtual void toggleCapturePrivacy() = 0;
    virtual const std::shared_ptr<WindowCapturePrivacyController>& windowCapturePrivacy() const = 0;
};

} // namespace nimbra
