#pragma once

// The developer instructions the local assistant relay gives the model: the
// app's own fixed rules for the owner and action, then what only a managed
// request brings: how to read the screen text evidence recognised on the
// device, and, on the screen pointer header, the pointer markup ("v1") or
// the pointer and drawing markup ("v3") the app parses out of the reply.
//
//     ManagedRelayInstructions::developerInstructions("meeting", "ask", true, ScreenPointerMarkup::pointerAndDrawing)
//
// Every tag the markup sections show as an example is one the app records
// with the kind (and drawing shape) its keyword names; the guidance tests
// hold the sections to that.
//
// Thread-safety: constants and pure functions, callable from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace nimbra::services {

enum class ScreenPointerMarkup {
    pointer,           // "v1": pointer tags
    pointerAndDrawing, // "v3": pointer and drawing tags
};

namespace ManagedRelayInstructions {

// The markup a screen pointer header's value asks for; nothing for a value
// other than "v1" and "v3".
std::optional<ScreenPointerMarkup> markupFor(std::string_view headerValue);

// Follows the rules when the request carries screen text evidence (current
// or historical).
std::string_view screenTextSection();
// Follows the rules (and the screen text section) for a request on the
// pointer header.
std::string_view markupSection(ScreenPointerMarkup markup);

std::string developerInstructions(std::string_view owner, std::string_view action, bool screenText,
                                  std::optional<ScreenPointerMarkup> markup);

} // namespace ManagedRelayInstructions
} // namespace nimbra::services
