#pragma once

// Moved to src/services/; this header keeps older includes compiling.
#include "services/assistant/AssistantStreamServer.hpp"
#include "support/LoopbackHttpsServer.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/provider/AssistantReplyScript.hpp"
#include "support/provider/AssistantRequestChecks.hpp"

namespace nimbra::testing {
using services::AssistantExchange;
using services::AssistantServerOptions;
using services::AssistantStreamServer;
using services::ResponsesServer;
using services::ManagedAssistantServer;
} // namespace nimbra::testing
