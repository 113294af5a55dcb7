#pragma once

// The result of freezing a request's context, and the budget it was frozen
// under.
//
// An `AssistantContextAssembly` pairs the frozen `AssistantContextSnapshot`
// with its canonical JSON (AssistantRecordPolicy::encode): the bytes that were
// measured against the budget and that the request stores and sends. Whoever
// accepts an assembly re-encodes the snapshot and refuses it when the bytes
// differ, so the pair cannot drift apart unnoticed.
//
//     std::int64_t budget = AssistantContextLimits::encodedBudget(mode, limits.maximumEncodedBytes);
//     AssistantContextAssembly assembly = AssistantContextAssembly::make(snapshot);
//
// Thread-safety: plain values; copies travel freely between threads.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "domain/AssistantContext.hpp"
#include "domain/AssistantModes.hpp"
#include "foundation/Error.hpp"

namespace nimbra {

// The byte and count budget of one request's context. Construction checks
// nothing; `isValid()` says whether the builder accepts the values.
struct AssistantContextLimits {
    // The budget of a context without a large mode.
    static constexpr std::int64_t standardEncodedBytes = 49'152;
    // The largest budget any context may have.
    static constexpr std::int64_t maximumSupportedEncodedBytes = 98'304;
    static constexpr std::int64_t maximumSupportedSegments = 100;
    static constexpr std::int64_t maximumSupportedGaps = 20;
    // A mode whose encoding stays within this many bytes costs the context
    // nothing extra.
    static constexpr std::int64_t includedModeBytes = 24'576;

    std::int64_t maximumEncodedBytes = standardEncodedBytes;
    std::int64_t maximumSegments = maximumSupportedSegments;
    std::int64_t maximumGaps = maximumSupportedGaps;

    // 1...98,304 encoded bytes, 0...100 segments, 0...20 gaps.
    bool isValid() const noexcept;

    // The encoded-byte budget of a context carrying `mode`: 49,152 bytes plus
    // whatever the mode's canonical encoding needs beyond 24,576 bytes, never
    // more than `maximum`. A large mode thus grows the budget instead of
    // crowding out the transcript. Throws only the encoder's error.
    static std::int64_t encodedBudget(const std::optional<AssistantModeContextSnapshot>& mode, std::int64_t maximum);

    bool operator==(const AssistantContextLimits&) const = default;
};

// A frozen context with its canonical JSON.
struct AssistantContextAssembly {
    AssistantContextSnapshot snapshot;
    // The canonical JSON of `snapshot`, exactly as measured against the budget.
    std::string encodedPayload;

    // The snapshot with its own canonical encoding. Throws the encoder's error.
    static AssistantContextAssembly make(AssistantContextSnapshot snapshot);

    bool operator==(const AssistantContextAssembly&) const = default;
};

// Why a context could not be frozen. A user-facing error: one fixed text per
// case; equal when the codes are.
class AssistantContextError : public Error {
public:
    enum class Code {
        invalidLimits,
        questionTooLarge,
        questionRequired,
        invalidMeeting,
        emptyContext,
        payloadBudgetTooSmall,
        invalidMode,
        invalidConversation,
    };

    static constexpr std::array allCodes{Code::invalidLimits,  Code::questionTooLarge,      Code::questionRequired,
                                         Code::invalidMeeting, Code::emptyContext,          Code::payloadBudgetTooSmall,
                                         Code::invalidMode,    Code::invalidConversation};

    explicit AssistantContextError(Code code) noexcept : code_(code) {}

    Code code() const noexcept { return code_; }

    std::string description() const override;

    bool operator==(const AssistantContextError& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

} // namespace nimbra
