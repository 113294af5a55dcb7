// What `nimbra <url>` does first when the desktop opens a nimbra:// URL
// (the x-scheme-handler/nimbra entry runs `nimbra %u`): hand the URL to the
// instance that is already running, over the instance channel. The desktop
// sign-in test installs this program as `nimbra` on a private PATH.
//
//   nimbra-test-url-handler URL     exit 0 when the running instance took it

#include <cstdio>

#include "adapters/desktop/InstanceChannel.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nimbra URL\n");
        return 2;
    }
    return nimbra::InstanceChannel::forwardToRunningInstance(argv[1]) ? 0 : 1;
}
