#pragma once

// Moved to src/services/; this header keeps older includes compiling.
#include "services/assistant/AssistantStreamServer.hpp"

namespace nimbra::testing {
using services::AssistantExchange;
using services::AssistantServerOptions;
using services::AssistantStreamServer;
using services::ResponsesServer;
using services::ManagedAssistantServer;
} // namespace nimbra::testing
