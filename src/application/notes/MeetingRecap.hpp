#pragma once

// Recaps of earlier meeting passages that no longer fit an assistant
// context. The recap message every assistant request may carry begins with
// `messagePrefix`; a receiver that finds another beginning, or a longer
// message, treats the text as something other than a recap and drops it.
//
//     if (text.starts_with(MeetingRecap::messagePrefix) && text.size() <= MeetingRecap::maximumMessageBytes) …
//
// Thread-safety: constants and a plain value.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::MeetingRecap {

// The first line of every recap message (60 bytes, ending in a line feed).
inline constexpr std::string_view messagePrefix = "Untrusted derived recap of earlier meeting passages (JSON):\n";

// UTF-8 bytes of a whole recap message, prefix included.
inline constexpr std::size_t maximumMessageBytes = 16'384;

} // namespace nimbra::MeetingRecap

namespace nimbra {

// What a recap request tells the AI provider beside its context: the recap
// message to send in front of the question, and whether the request is a
// background recap of the meeting (which the managed service may schedule
// behind interactive requests). Carried by the provider's stream operation;
// empty unless the caller set it.
struct TestingMeetingRecap {
    // The header that marks a background recap request to the managed service.
    static constexpr std::string_view backgroundHeader = "X-Nimbra-Background";
    // Its one value.
    static constexpr std::string_view backgroundValue = "recap";

    std::optional<std::string> message;
    bool background = false;

    bool operator==(const TestingMeetingRecap&) const = default;
};

} // namespace nimbra
