#pragma once

// The text a user sees for a failure the assistant models turn into a notice:
// a Nimbra error's own description, a standard exception's message, or a
// generic sentence for anything else (the stores' errors without a text of
// their own read as their developer text).
//
// Thread-safety: a pure function.

#include <exception>
#include <string>

namespace nimbra {

std::string assistantErrorText(const std::exception_ptr& error);

// True for a CancellationError.
bool isCancellationError(const std::exception_ptr& error);

} // namespace nimbra
