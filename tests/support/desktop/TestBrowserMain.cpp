// A stand-in web browser for the desktop sign-in test, run by xdg-open as
// $BROWSER with the authorize URL:
//
//   nimbra-test-browser URL
//
// It loads URL with libcurl (trusting the test CA, the identity provider's
// host mapped to loopback), expects the 302 a signed-in user gets, and hands
// the Location to the desktop with `xdg-open`, as a browser does with a
// scheme it does not handle itself. Its exit status is xdg-open's; it fails
// (status 1) when the page does not redirect.
//
// Settings come from the environment:
//   NIMBRA_TEST_BROWSER_CA_FILE     the CA certificate to trust
//   NIMBRA_TEST_BROWSER_CONNECT_TO  a CURLOPT_CONNECT_TO entry
//   NIMBRA_TEST_BROWSER_LOG         a file that gets one line per step

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <curl/curl.h>

extern char** environ;

namespace {

void logStep(const std::string& line) {
    if (const char* path = std::getenv("NIMBRA_TEST_BROWSER_LOG")) {
        std::ofstream(path, std::ios::app) << line << '\n';
    }
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The Location of the page's redirect; empty when it did not redirect.
std::string follow(const std::string& url) {
    CURL* curl = curl_easy_init();
    if (!curl) return {};
    curl_slist* connectTo = nullptr;
    if (const char* entry = std::getenv("NIMBRA_TEST_BROWSER_CONNECT_TO")) {
        connectTo = curl_slist_append(connectTo, entry);
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
    if (const char* ca = std::getenv("NIMBRA_TEST_BROWSER_CA_FILE")) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    std::string location;
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
        status == 302) {
        char* redirect = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) location = redirect;
    }
    logStep("loaded status=" + std::to_string(status));
    curl_easy_cleanup(curl);
    curl_slist_free_all(connectTo);
    return location;
}

int openWithDesktop(const std::string& url) {
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return 127;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nimbra-test-browser URL\n");
        return 2;
    }
    logStep(std::string("opened ") + argv[1]);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string location = follow(argv[1]);
    curl_global_cleanup();
    if (location.empty()) return 1;
    logStep("redirected " + location);
    const int status = openWithDesktop(location);
    logStep("handed over status=" + std::to_string(status));
    return status;
}
