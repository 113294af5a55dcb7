#pragma once

// Small rules shared by the meeting, live-transcript and conversation halves
// of the context builder. Not part of its interface.

#include <cmath>
#include <string_view>

#include "application/context/AssistantContextAssembly.hpp"
#include "domain/Identity.hpp"
#include "foundation/Date.hpp"
#include "foundation/Text.hpp"

namespace nimbra::AssistantContextBuilder::internal {

[[noreturn]] inline void fail(AssistantContextError::Code code) { throw AssistantContextError(code); }

inline void require(bool condition, AssistantContextError::Code code) {
    if (!condition) fail(code);
}

inline bool isFinite(Date date) { return std::isfinite(date.secondsSinceReferenceDate); }

// Blank: nothing left after trimming white space and line breaks.
inline bool isBlank(std::string_view s) { return text::trimmedWhitespace(s).empty(); }

// The order of ids' upper-case texts: the fixed-width text sorts exactly as
// the id's bytes do, so no text is built.
template <class Kind>
bool textOrderLess(const Identifier<Kind>& a, const Identifier<Kind>& b) noexcept {
    return a.rawValue < b.rawValue;
}
inline bool textOrderLess(const UUID& a, const UUID& b) noexcept { return a < b; }

} // namespace nimbra::AssistantContextBuilder::internal
