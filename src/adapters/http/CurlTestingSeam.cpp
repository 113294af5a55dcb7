#include "adapters/http/CurlTestingSeam.hpp"

// Without the seams this translation unit is empty on purpose.
#if defined(NIMBRA_TESTING_SEAMS)

#include <curl/curl.h>

#include <cassert>
#include <stdexcept>

namespace nimbra::http {
namespace {

void require(CURLcode result, const char* option) {
    if (result != CURLE_OK) {
        throw std::runtime_error(std::string("testing seam: libcurl refused ") + option + ": " +
                                 curl_easy_strerror(result));
    }
}

long milliseconds(std::chrono::milliseconds duration) {
    return static_cast<long>(duration.count());
}

} // namespace

void applyCurlTestingSeam(CURL* easy, const CurlTestingSeam& seam) {
    assert(easy != nullptr);
    if (!seam.extraCertificateAuthorityFile.empty()) {
        require(curl_easy_setopt(easy, CURLOPT_CAINFO, seam.extraCertificateAuthorityFile.c_str()), "CURLOPT_CAINFO");
    }
    if (seam.timeLimit) {
        assert(seam.timeLimit->count() > 0); // 0 would mean "no limit" to libcurl
        require(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, milliseconds(*seam.timeLimit)), "CURLOPT_TIMEOUT_MS");
    }
    if (seam.connectTimeLimit) {
        assert(seam.connectTimeLimit->count() > 0);
        require(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(*seam.connectTimeLimit)),
                "CURLOPT_CONNECTTIMEOUT_MS");
    }
}

} // namespace nimbra::http

#endif // NIMBRA_TESTING_SEAMS
