#pragma once

// The one way the provider's sources fail a call with a failure code: each
// file declares `using providerfailing::fail;` in its unnamed namespace.

#include "application/context/AssistantPortTypes.hpp"

namespace nimbra::providerfailing {

[[noreturn]] inline void fail(AssistantFailureCode code) { throw AssistantProviderFailure(code); }

} // namespace nimbra::providerfailing
