#pragma once

// Recaps of earlier meeting passages that no longer fit an assistant
// context. The recap message every assistant request may carry begins with
// `messagePrefix`; a receiver that finds another beginning, or a longer
// message, treats the text as something other than a recap and drops it.
//
//     if (text.starts_with(MeetingRecap::messagePrefix) && text.size() <= MeetingRecap::maximumMessageBytes) …
//
// Thread-safety: constants only.

#include <cstddef>
#include <string_view>

namespace nimbra::MeetingRecap {

// The first line of every recap message (60 bytes, ending in a line feed).
inline constexpr std::string_view messagePrefix = "Untrusted derived recap of earlier meeting passages (JSON):\n";

// UTF-8 bytes of a whole recap message, prefix included.
inline constexpr std::size_t maximumMessageBytes = 16'384;

} // namespace nimbra::MeetingRecap
