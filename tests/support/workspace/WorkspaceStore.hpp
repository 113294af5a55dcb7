#pragma once

// Moved to src/services/; this header keeps older includes compiling.
#include "services/workspace/WorkspaceStore.hpp"
#include "support/workspace/WorkspaceServer.hpp"

namespace nimbra::testing {
namespace workspace = services::workspace;
} // namespace nimbra::testing
