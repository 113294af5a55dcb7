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
// with the kind (and drawing shape) its keyword names, and the limits they
// state are the reader's (`MarkupLimits`); the guidance tests hold the
// sections to both. The screen text section names the evidence prefixes of
// EvidencePrefixes.hpp.
//
// Thread-safety: constants and pure functions, callable from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::services {

enum class ScreenPointerMarkup {
    pointer,           // "v1": pointer tags
    pointerAndDrawing, // "v3": pointer and drawing tags
};

namespace ManagedRelayInstructions {

// The limits of the app's markup reader that the markup sections teach the
// model: characters between a tag's keyword and "]]", tags in a reply,
// characters of a tag's instruction, and the points of a sketch. The
// guidance tests hold them to the reader's own.
namespace MarkupLimits {
inline constexpr std::size_t tagCharacters = 200;
inline constexpr std::size_t tags = 24;
inline constexpr std::size_t hintCharacters = 60;
inline constexpr std::size_t minimumSketchPoints = 2;
inline constexpr std::size_t maximumSketchPoints = 24;
} // namespace MarkupLimits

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
