#include "adapters/http/CurlTestingSeam.hpp"

// Without the seams this translation unit is empty on purpose.
#if defined(NIMBRA_TESTING_SEAMS)

#include <curl/curl.h>

#include <cassert>
#include <map>
#include <memory>
#include <mutex>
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

// libcurl keeps the list a handle is given, so each distinct list is made
// once and kept until the process ends: a test build has a handful of them.
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

curl_slist* connectToList(const std::vector<std::string>& entries) {
    static std::mutex mutex;
    static std::map<std::vector<std::string>, std::unique_ptr<curl_slist, SlistFree>> lists;
    std::lock_guard lock(mutex);
    std::unique_ptr<curl_slist, SlistFree>& list = lists[entries];
    if (!list) {
        curl_slist* made = nullptr;
        for (const std::string& entry : entries) {
            curl_slist* grown = curl_slist_append(made, entry.c_str());
            if (grown == nullptr) {
                curl_slist_free_all(made);
                throw std::bad_alloc();
            }
            made = grown;
        }
        list.reset(made);
    }
    return list.get();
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
    if (!seam.connectTo.empty()) {
        require(curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectToList(seam.connectTo)), "CURLOPT_CONNECT_TO");
    }
}

} // namespace nimbra::http

#endif // NIMBRA_TESTING_SEAMS
