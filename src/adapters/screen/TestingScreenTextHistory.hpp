#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapters/screen/TesseractScreenOCR.hpp"
#include "domain/AssistantContext.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/AssistantRuntime.hpp"
#include "domain/ScreenContext.hpp"
#include "foundation/Date.hpp"
#include "foundation/Locked.hpp"
#include "foundation/UUID.hpp"

namespace nimbra {

// The screen text read in earlier exchanges of a conversation, so that a
// typed follow-up can carry it as evidence. When a request with a screen
// image completes, `remember` keeps a bounded excerpt of its text; before a
// later request of the conversation is sent, `freeze` selects at most two
// excerpts of the prior turns its context includes and renders them once per
// logical request, so that a retry carries the very same message.
//
//     auto frozen = history.freeze(context, configuration);   // before sending
//     ...
//     history.remember(context, image, ocrResult, frozen);    // after it completed
//
// Bounds: 8 excerpts of at most 8,192 bytes each, 32 frozen entries and
// 262,144 message bytes; each message at most 20,480 bytes.
//
// Thread-safety: every member may be called from any thread; the state sits
// behind one mutex, taken once per call and never across a call out.
class TestingScreenTextHistory {
public:
    // The frozen historical evidence of one logical request.
    struct Frozen {
        AssistantRequestIdentity key; // the conversation and the logical root request
        UUID token;                   // new for each entry; `remember` needs the current one
        std::string fingerprint;      // SHA-256 of the context and configuration, lower-case hex
        std::optional<std::string> message;

        bool operator==(const Frozen&) const = default;
    };

    static constexpr std::size_t maximumCaptures = 8;
    static constexpr std::size_t maximumExcerptBytes = 8192;
    static constexpr std::size_t maximumSelectedCaptures = 2;
    static constexpr std::size_t maximumMessageBytes = 20'480;
    static constexpr std::size_t maximumFrozenEntries = 32;
    static constexpr std::size_t maximumFrozenBytes = 262'144;

    TestingScreenTextHistory() = default;
    TestingScreenTextHistory(const TestingScreenTextHistory&) = delete;
    TestingScreenTextHistory& operator=(const TestingScreenTextHistory&) = delete;

    // Nothing unless the action is `ask` in a conversation. Throws
    // AssistantProviderFailure(invalidContext) when the logical request was
    // frozen with another context or configuration, or when a retry that
    // asked for history with a prior screen image finds no entry; a JSON
    // failure passes through. Nothing changes on failure.
    std::optional<Frozen> freeze(const AssistantContextSnapshot& context,
                                 const AssistantModelConfiguration& configuration);

    // Keeps the excerpt of `result` when `frozen` is still the current entry
    // of its logical request; otherwise does nothing. Never fails.
    void remember(const AssistantContextSnapshot& context, const ScreenContextImage& image,
                  const TesseractScreenOCRResult& result, const std::optional<Frozen>& frozen);

    void discard();
    void discard(const AssistantOwner& owner);

private:
    struct Capture {
        AssistantRequestIdentity identity;
        UUID imageID;
        Date capturedAt;
        std::string sourceKind;
        std::string sourceLabel;
        std::string text;
        bool truncated = false;
    };
    struct State {
        std::vector<Capture> captures; // oldest first
        std::vector<Frozen> frozen;    // oldest first
    };

    static std::optional<std::string> message(const std::vector<const Capture*>& captures);

    Locked<State> state_;
};

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds (cut); throws
// std::out_of_range for a date the calendar cannot show.
std::string internetDateTimeSeconds(Date date);

} // namespace nimbra
