#pragma once

// Moved to src/services/; this header keeps older includes compiling.
#include "services/identity/IdentityProviderServer.hpp"
#include "support/LoopbackHttpsServer.hpp"
#include "support/TestCertificateAuthority.hpp"

namespace nimbra::testing {
using services::IdentityFault;
using services::IdentityProviderOptions;
using services::IdentityProviderServer;
} // namespace nimbra::testing
