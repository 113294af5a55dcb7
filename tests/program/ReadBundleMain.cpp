// Reads an installed app's Info.json with the app's own bundle reader and
// prints what configuration the app would start with, one line:
//
//     nimbra-test-read-bundle DIRECTORY
//     configured interactive=claude-sonnet-ocr-v2 native=latency-flow-v9
//
// "none" when the bundle holds no configuration, "refused" when it names
// one the app refuses (the app then says the configuration is invalid).
// For the scripts that test what scripts/run and scripts/install leave.

#include <iostream>
#include <string>

#include "adapters/account/BundleConfiguration.hpp"
#include "appcore/app/AppModelEnvironment.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: nimbra-test-read-bundle DIRECTORY" << std::endl;
        return 2;
    }
    const nimbra::json::Object info = nimbra::readBundleInfo(std::filesystem::path(argv[1]));
    const nimbra::AppBundleSettings settings = nimbra::appBundleSettings(info);
    if (settings.configurationRefused) {
        std::cout << "refused" << std::endl;
    } else if (!settings.configuration) {
        std::cout << "none" << std::endl;
    } else {
        const auto& configuration = *settings.configuration;
        const auto interactive = configuration.interactiveAssistantProfile();
        const auto native = configuration.nativeOptimizationProfile();
        std::cout << "configured interactive=" << (interactive ? std::string(nimbra::rawValue(*interactive)) : "none")
                  << " native=" << (native ? std::string(nimbra::rawValue(*native)) : "none") << std::endl;
    }
    return 0;
}
