/*
 * Counts live instances under a mutex, so libcurl's global set-up runs when the count leaves zero
 * and its clean-up when it returns there.
 */
#include "adapters/http/CurlGlobal.hpp"

#include <curl/curl.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace nimbra::http {
namespace {

std::mutex mutex;
int holders = 0; // guarded by mutex

} // namespace

CurlGlobal::CurlGlobal() {
    std::lock_guard lock(mutex);
    if (holders == 0) {
        if (const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT); result != CURLE_OK) {
            throw std::runtime_error(std::string("libcurl could not be set up: ") + curl_easy_strerror(result));
        }
    }
    // Skipped when set-up throws, so the count stays zero and the next instance tries again.
    ++holders;
}

CurlGlobal::~CurlGlobal() {
    std::lock_guard lock(mutex);
    if (--holders == 0) curl_global_cleanup();
}

} // namespace nimbra::http
