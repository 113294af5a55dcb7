#pragma once

// Moved to src/services/; this header keeps older includes compiling.
#include "services/workspace/WorkspaceServer.hpp"
#include "support/LoopbackHttpsServer.hpp"
#include "support/TestCertificateAuthority.hpp"

namespace nimbra::testing {
using services::WorkspaceFault;
using services::WorkspaceExchange;
using services::StoredWorkspaceDocument;
using services::WorkspaceServerOptions;
using services::WorkspaceServer;
} // namespace nimbra::testing
