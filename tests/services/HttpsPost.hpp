#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "services/http/CertificateAuthority.hpp"

namespace nimbra::services::testsupport {

struct Answer {
    long status = 0;
    std::string body;
};

inline std::size_t collectInto(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One POST to a loopback service that trusts the shared test authority, read
// whole, never through a proxy. A transfer that fails leaves the status 0.
inline Answer post(const std::string& url, const std::vector<std::string>& headers, const std::string& body) {
    Answer answer;
    CURL* easy = curl_easy_init();
    curl_slist* list = nullptr;
    for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*"); // a loopback service, whatever the session's proxy
    curl_easy_setopt(easy, CURLOPT_CAINFO, CertificateAuthority::shared().certificateFile().c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collectInto);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
    curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(easy);
    return answer;
}

} // namespace nimbra::services::testsupport
