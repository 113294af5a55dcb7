#pragma once

// Moved to src/services/; this header keeps older includes compiling.
#include "services/http/CertificateAuthority.hpp"

namespace nimbra::testing {
using TestCertificateAuthority = services::CertificateAuthority;
} // namespace nimbra::testing
