#pragma once

// Moved to src/services/; this header keeps older includes compiling.
#include "services/workspace/WorkspaceActions.hpp"
#include "support/workspace/WorkspaceStore.hpp"

namespace nimbra::testing {
namespace workspace = services::workspace;
} // namespace nimbra::testing
