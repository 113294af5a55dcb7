/*
 * Lets curl requests reach services on the same machine under an extra certificate authority and a
 * connect mapping. A setting parsed from the bundle's info is only a value until it is installed;
 * installing puts it, with a ready-built curl list, into one process-wide state guarded by a
 * mutex. Each handle is then configured from that state by the host in its URL, and only a
 * loopback host gets the authority and the mapping. An install does not touch handles by itself: a
 * handle sees the new state at its next apply call.
 */
#include "adapters/http/LocalServiceTrust.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "foundation/URL.hpp"

namespace nimbra::http {
namespace {

// "HOST:PORT:ADDRESS:PORT" with both hosts loopback; an IPv6 host is
// bracketed, as libcurl wants it.
bool isLoopbackConnectTo(std::string_view entry) {
    // Cuts the host and the colon after it off the front of the rest. A bracketed host ends at its
    // bracket, because the colons inside belong to the address; a missing bracket or colon gives
    // nullopt.
    const auto takeHost = [](std::string_view& rest) -> std::optional<std::string_view> {
        std::string_view host;
        if (rest.starts_with('[')) {
            const std::size_t close = rest.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = rest.substr(0, close + 1);
            rest.remove_prefix(close + 1);
        } else {
            host = rest.substr(0, rest.find(':'));
            rest.remove_prefix(host.size());
        }
        if (!rest.starts_with(':')) return std::nullopt;
        rest.remove_prefix(1);
        return host;
    };
    // The last port takes the whole rest, so in "8443:1" parsing stops at the colon and the entry
    // is refused. The end check also refuses "80a", and the range check refuses 0 and 65536; a
    // number too big for unsigned comes back as an error.
    const auto takePort = [](std::string_view& rest, bool last) {
        const std::size_t colon = last ? std::string_view::npos : rest.find(':');
        const std::string_view port = rest.substr(0, colon);
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        return !port.empty() && error == std::errc() && end == port.data() + port.size() && value >= 1 &&
               value <= 65535;
    };
    std::string_view rest = entry;
    const auto host = takeHost(rest);
    if (!host || !LocalServiceTrustPolicy::isLoopbackHost(*host) || !takePort(rest, false)) return false;
    const auto address = takeHost(rest);
    if (!address || !LocalServiceTrustPolicy::isLoopbackHost(*address)) return false;
    return takePort(rest, true) && rest.empty();
}

struct TrustListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct InstalledTrust {
    std::mutex mutex;
    std::optional<LocalServiceTrust> trust;                 // guarded by mutex
    // libcurl keeps the list it is given: it lives as long as the process.
    std::vector<std::unique_ptr<curl_slist, TrustListFree>> lists; // guarded by mutex
    // Points into `lists`, or is null when no trust is installed or it has no connect entries.
    curl_slist* current = nullptr;                          // guarded by mutex
    // libcurl's own bundle file, put back on a handle reused for another host.
    std::optional<std::string> defaultAuthority;            // guarded by mutex
};

InstalledTrust& installedTrust() {
    static InstalledTrust state;
    return state;
}

void requireTrustOption(CURLcode result, const char* option) {
    if (result != CURLE_OK) {
        throw std::runtime_error(std::string("local services: libcurl refused ") + option + ": " +
                                 curl_easy_strerror(result));
    }
}

} // namespace

bool LocalServiceTrustPolicy::isLoopbackHost(std::string_view host) { return nimbra::isLoopbackHost(host); }

// An unparsable URL and one with a missing or empty host both give nullopt, which
// applyLocalServiceTrust treats as not loopback.
std::optional<std::string> LocalServiceTrustPolicy::hostOf(std::string_view url) {
    const std::optional<URL> parsed = URL::parse(std::string(url));
    if (!parsed) return std::nullopt;
    std::optional<std::string> host = parsed->host();
    if (!host || host->empty()) return std::nullopt;
    return host;
}

// All or nothing: one malformed part discards the whole setting rather than keeping the valid
// rest. The authority path is required and must be absolute, though the file is not opened here;
// the connect entries and the page may be absent.
std::optional<LocalServiceTrust> LocalServiceTrustPolicy::fromBundle(const json::Object& info) {
    const json::Value* value = info.find(bundleKey);
    if (value == nullptr || !value->isObject()) return std::nullopt;
    const json::Object& object = value->asObject();
    LocalServiceTrust trust;
    const json::Value* authority = object.find("certificateAuthorityFile");
    if (authority == nullptr || !authority->isString() || !authority->asString().starts_with('/')) return std::nullopt;
    trust.certificateAuthorityFile = authority->asString();
    if (const json::Value* connectTo = object.find("connectTo")) {
        if (!connectTo->isArray()) return std::nullopt;
        for (const json::Value& entry : connectTo->asArray()) {
            if (!entry.isString() || !isLoopbackConnectTo(entry.asString())) return std::nullopt;
            trust.connectTo.push_back(entry.asString());
        }
    }
    if (const json::Value* page = object.find("authorizePage")) {
        if (!page->isString()) return std::nullopt;
        const std::optional<URL> url = URL::parse(page->asString());
        const std::optional<std::string> host = url ? url->host() : std::nullopt;
        if (!url || url->scheme() != "http" || !host || !isLoopbackHost(*host) || url->query() || url->fragment() ||
            url->user() || url->password()) {
            return std::nullopt;
        }
        trust.authorizePage = page->asString();
    }
    return trust;
}

void installLocalServiceTrust(std::optional<LocalServiceTrust> trust) {
    InstalledTrust& state = installedTrust();
    std::lock_guard lock(state.mutex);
    curl_slist* list = nullptr;
    if (trust) {
        for (const std::string& entry : trust->connectTo) {
            curl_slist* grown = curl_slist_append(list, entry.c_str());
            if (grown == nullptr) {
                curl_slist_free_all(list);
                throw std::bad_alloc();
            }
            list = grown;
        }
    }
    // Added to the earlier lists instead of replacing them, since a handle configured before this
    // install may still point at an older one.
    if (list != nullptr) state.lists.emplace_back(list);
    // A fresh handle reports the path libcurl was built with, untouched by options set on other
    // handles. If none is reported, the stored default stays as it was.
    if (CURL* probe = curl_easy_init()) {
        char* path = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) {
            state.defaultAuthority = path;
        }
        curl_easy_cleanup(probe);
    }
    // Changed last and under the same lock, so a failed list allocation leaves the previous
    // setting in force, and no handle gets one setting's authority with another's list.
    state.current = list;
    state.trust = std::move(trust);
}

std::optional<LocalServiceTrust> installedLocalServiceTrust() {
    InstalledTrust& state = installedTrust();
    std::lock_guard lock(state.mutex);
    return state.trust;
}

// The proxy choice comes first because it applies even with no trust installed: "*" bypasses
// proxies for every host, and null undoes that on a reused handle. The lock is held while options
// are set, so a concurrent install cannot replace the strings being read.
void applyLocalServiceTrust(CURL* easy, std::string_view url) {
    const std::optional<std::string> host = LocalServiceTrustPolicy::hostOf(url);
    const bool loopback = host && LocalServiceTrustPolicy::isLoopbackHost(*host);
    // A proxy would be asked to CONNECT to its own loopback (or, another
    // user's, be refused by the stack at accept); without the option curl
    // reads no_proxy from the environment, as a hosted service should.
    requireTrustOption(curl_easy_setopt(easy, CURLOPT_NOPROXY, loopback ? "*" : static_cast<const char*>(nullptr)),
                       "CURLOPT_NOPROXY");
    InstalledTrust& state = installedTrust();
    std::lock_guard lock(state.mutex);
    if (!state.trust) return;
    if (!loopback) {
        // A handle that served a loopback request before keeps nothing of it.
        if (state.defaultAuthority) {
            requireTrustOption(curl_easy_setopt(easy, CURLOPT_CAINFO, state.defaultAuthority->c_str()),
                               "CURLOPT_CAINFO");
        }
        requireTrustOption(curl_easy_setopt(easy, CURLOPT_CONNECT_TO, static_cast<curl_slist*>(nullptr)),
                           "CURLOPT_CONNECT_TO");
        return;
    }
    requireTrustOption(curl_easy_setopt(easy, CURLOPT_CAINFO, state.trust->certificateAuthorityFile.c_str()),
                       "CURLOPT_CAINFO");
    if (state.current != nullptr) {
        requireTrustOption(curl_easy_setopt(easy, CURLOPT_CONNECT_TO, state.current), "CURLOPT_CONNECT_TO");
    }
}

} // namespace nimbra::http
