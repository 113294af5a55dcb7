#pragma once

// Moved to src/services/; this header keeps older includes compiling.
#include "services/assistant/AssistantReplyScript.hpp"
#include "support/LoopbackHttpsServer.hpp"

namespace nimbra::testing {
using services::ServerEvent;
namespace AssistantEvents = services::AssistantEvents;
using services::AssistantReplyScript;
using services::errorBodyFor;
using services::ReplyBasis;
using services::scriptedEvents;
using services::framedBody;
using services::scriptedReply;
} // namespace nimbra::testing
