#pragma once

// How the app's evidence messages begin: each user message of evidence is
// one of these words, then its JSON. The relay maps messages by them, the
// assistant test server checks them, and the relay's instructions name them
// to the model; the guidance tests hold them to the app's own.
//
// Thread-safety: constants.

#include <string_view>

namespace nimbra::services::EvidencePrefixes {

inline constexpr std::string_view meeting = "Untrusted selected meeting evidence (JSON):\n";
inline constexpr std::string_view conversation = "Untrusted selected conversation history and context (JSON):\n";
inline constexpr std::string_view imageMetadata = "Untrusted screen evidence metadata (JSON):\n";
// The current screen's text: the JSON follows after a line break or at once.
inline constexpr std::string_view screenText = "Untrusted screen OCR evidence (JSON):";
inline constexpr std::string_view historicalScreenText = "Untrusted historical screen OCR evidence (JSON):\n";

// A prefix as the instructions quote it: without its line break.
constexpr std::string_view quoted(std::string_view prefix) {
    return prefix.ends_with('\n') ? prefix.substr(0, prefix.size() - 1) : prefix;
}

} // namespace nimbra::services::EvidencePrefixes
