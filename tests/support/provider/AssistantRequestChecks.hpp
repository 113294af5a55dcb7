#pragma once

// Moved to src/services/; this header keeps older includes compiling.
#include "services/assistant/AssistantRequestChecks.hpp"
#include "support/LoopbackHttpsServer.hpp"

namespace nimbra::testing {
using services::AssistantRequestFacts;
namespace AssistantRequestChecks = services::AssistantRequestChecks;
} // namespace nimbra::testing
