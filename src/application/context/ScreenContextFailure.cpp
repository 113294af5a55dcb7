/*
 * Turns a screen-capture refusal's code into the sentence shown to the user, built afresh on each
 * call from code_ alone.
 */
#include "application/context/ScreenContextFailure.hpp"

namespace nimbra {

std::string ScreenContextFailure::description() const {
    switch (code_) {
    case Code::permissionUnavailable:
        // The two adjacent literals join into one string; the space ending the first keeps "the"
        // and "source" apart.
        return "Screen capture is unavailable. Check that the desktop session allows screen capture, then choose the "
               "source again.";
    case Code::sourceUnavailable:
        return "The selected screen source is no longer available. Choose a source again.";
    case Code::ownWindow:
        return "Nimbra windows cannot be attached as screen evidence. Choose another window or a display.";
    case Code::invalidImage:
        return "The selected screen image could not be validated. Capture a new image explicitly.";
    case Code::limitExceeded:
        return "The screen image exceeds the supported size. Choose a smaller window.";
    case Code::expired:
        return "The screen image has expired or was released. Capture and review a new image explicitly.";
    case Code::busy:
        return "Another screen capture is still finishing.";
    }
    // A code outside the enumerators reads as invalidImage. A new enumerator without its own case
    // would also land here and show that text.
    return "The selected screen image could not be validated. Capture a new image explicitly.";
}

} // namespace nimbra
