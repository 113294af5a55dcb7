#pragma once

// The pure rules of the mode library: the four built-in presets, validation
// of a library, a mode, a document and a frozen mode context, the revision
// rule of a save, freezing one mode for a request, and the library's JSON.
//
//     AssistantModePolicy::validateTransition(stored, edited);        // before a save
//     AssistantModeContextSnapshot mode = AssistantModePolicy::contextSnapshot(active);
//
// Every rule fails with the first AssistantModePolicyError in the order the
// rules are listed; nothing is repaired. Only `contextSnapshot` shortens text,
// and only the excerpts. Byte caps on a library or a context are measured on
// its stored form: keys sorted, "/" escaped.
//
// Thread-safety: pure functions over values, callable from any thread.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "domain/AssistantModes.hpp"
#include "foundation/Date.hpp"
#include "foundation/Error.hpp"

namespace nimbra {

// A mode rule that failed. A user-facing error with one fixed text per case;
// equal when the codes are.
class AssistantModePolicyError : public Error {
public:
    enum class Code {
        unsupportedVersion,
        limitExceeded,
        invalidName,
        duplicateName,
        invalidInstructions,
        invalidDocument,
        invalidOwnership,
        invalidRevision,
        invalidDate,
        invalidActiveMode,
        invalidPayload,
        invalidContext,
    };

    static constexpr std::array allCodes{
        Code::unsupportedVersion, Code::limitExceeded,    Code::invalidName,     Code::duplicateName,
        Code::invalidInstructions, Code::invalidDocument, Code::invalidOwnership, Code::invalidRevision,
        Code::invalidDate,        Code::invalidActiveMode, Code::invalidPayload, Code::invalidContext};

    explicit AssistantModePolicyError(Code code) noexcept : code_(code) {}

    Code code() const noexcept { return code_; }
    std::string description() const override;

    bool operator==(const AssistantModePolicyError& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

namespace AssistantModePolicy {

// A new library (version 1, revision 0, no active mode) of the four presets
// "Interview", "Behavioral Interview", "Coding Interview" and "System Design",
// each a fresh id at revision 1 dated `at`, without documents.
AssistantModeLibrary defaultPresets(Date at);

// Whole-library rules: version 1, at most 20 modes, each mode valid with an
// id, a name key and document ids used once, an existing active mode, and at
// most 4 MiB encoded. The library's own revision is free.
void validate(const AssistantModeLibrary& library);

// One mode: revision ≥ 1, name, instructions, dates, at most five documents
// it owns under distinct ids, each valid, at most 128 KiB of text together.
void validateMode(const AssistantModeRecord& mode);

// One document: metadata, non-blank text without control characters (tab,
// line feed and carriage return aside), at most 32 KiB and, for a text file,
// no more bytes than the file had.
void validateDocument(const AssistantModeDocument& document);

// A frozen mode context as a request carries it.
void validateContext(const AssistantModeContextSnapshot& context);

// A save of `candidate` over `stored`: both valid, the library revision one
// step up, kept documents unchanged but for `included`, a changed mode one
// revision step up with its creation date kept, a new mode at revision 1.
void validateTransition(const AssistantModeLibrary& stored, const AssistantModeLibrary& candidate);

// Freezes `mode` for a request: its included documents, each with an excerpt
// from a 16 KiB budget (at most 8 KiB each, the unused share passing on),
// halving the budget until the encoded context fits its cap.
AssistantModeContextSnapshot contextSnapshot(const AssistantModeRecord& mode);

// The validated stored form of a library; more than 4 MiB is limitExceeded.
std::string encode(const AssistantModeLibrary& library);

// A library from its stored form: more than 4 MiB is limitExceeded before
// parsing, anything that does not decode is invalidPayload, and the result
// must be valid.
AssistantModeLibrary decode(std::string_view data);

} // namespace AssistantModePolicy

} // namespace nimbra
