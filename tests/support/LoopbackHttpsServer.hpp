#pragma once

// Moved to src/services/; this header keeps older includes compiling.
#include "services/http/LoopbackHttpsServer.hpp"
#include "support/TestCertificateAuthority.hpp"

namespace nimbra::testing {
using services::HttpHeaders;
using services::RecordedRequest;
using services::Chunk;
using services::ChunkStream;
using services::Reply;
using services::LoopbackHttpsServer;
} // namespace nimbra::testing
