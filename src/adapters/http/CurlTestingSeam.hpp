#pragma once

// Test-only transport settings for the HTTPS clients: trust the per-run test
// certificate authority and run with shorter time limits. Compiled only when
// NIMBRA_TESTING_SEAMS is defined (builds that also build the tests), so a
// release build has no way to load an extra authority.
#if defined(NIMBRA_TESTING_SEAMS)

#include <chrono>
#include <optional>
#include <string>
#include <vector>

typedef void CURL; // as <curl/curl.h> declares it; the header stays out of here

namespace nimbra::http {

// Carried by a client's configuration and applied to every easy handle it
// makes, after the client's own options, so the seam wins.
struct CurlTestingSeam {
    // PEM file of an authority to trust (CURLOPT_CAINFO). It replaces the
    // bundle file for that handle; the system certificate directory stays in
    // use. Empty: leave the handle's trust alone.
    std::string extraCertificateAuthorityFile;
    // Limit for the whole transfer (CURLOPT_TIMEOUT_MS).
    std::optional<std::chrono::milliseconds> timeLimit;
    // Limit for connecting, TLS handshake included (CURLOPT_CONNECTTIMEOUT_MS).
    std::optional<std::chrono::milliseconds> connectTimeLimit;
    // Where connections go instead of the named host and port
    // (CURLOPT_CONNECT_TO, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"), so a
    // client whose rules allow only port 443 can reach a loopback server.
    std::vector<std::string> connectTo{};

    bool operator==(const CurlTestingSeam&) const = default;
};

// Sets the seam's options on `easy`. Throws std::runtime_error naming the
// option when libcurl refuses one, so a test never runs with half a seam.
// Precondition: `easy` is a valid easy handle; limits are positive.
void applyCurlTestingSeam(CURL* easy, const CurlTestingSeam& seam);

} // namespace nimbra::http

#endif // NIMBRA_TESTING_SEAMS
