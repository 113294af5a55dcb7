// The profiles the local stack hands the app come from local-services.json:
// every name the app knows is passed on as written, none for null, and a
// name the app does not know stops the stack's start with a line that names
// the file, the key and every name it knows (the app's own list).

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "foundation/ManagedProfileNames.hpp"
#include "foundation/json/Json.hpp"
#include "services/local/LocalServiceStack.hpp"

namespace nimbra::services::localserviceprofilestest {
namespace {

class LocalServiceProfilesTest : public ::testing::Test {
protected:
    LocalServiceProfilesTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-profiles-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
    }
    ~LocalServiceProfilesTest() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path file() const { return dir_ / "local-services.json"; }

    void write(const std::string& text) const { std::ofstream(file()) << text; }

    // The bundle keys of a stack started over the file: the interactive and
    // the native profile ("" for none).
    std::pair<std::string, std::string> profilesGiven() const {
        LocalServiceStack stack({.dataDirectory = dir_ / "data", .configurationFile = file()});
        const json::Value entries = json::parse(stack.bundleEntries());
        const auto named = [&](std::string_view key) {
            const json::Value* value = entries.asObject().find(key);
            return value == nullptr ? std::string() : value->asString();
        };
        return {named("NimbraInteractiveAssistantProfile"), named("NimbraNativeOptimizationProfile")};
    }

    // The reason the stack gave for not starting; none when it started.
    std::optional<std::string> refusal() const {
        try {
            LocalServiceStack stack({.dataDirectory = dir_ / "data", .configurationFile = file()});
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::nullopt;
    }

    std::filesystem::path dir_;
};

TEST_F(LocalServiceProfilesTest, EveryNameTheAppKnowsIsPassedOnAsWritten) {
    for (const std::string_view rollout : ManagedProfileNames::rollouts) {
        write(R"({"nativeOptimizationProfile": ")" + std::string(rollout) + R"("})");
        EXPECT_EQ(profilesGiven(), std::make_pair(std::string("claude-sonnet-ocr-v2"), std::string(rollout)));
    }
    for (const std::string_view model : ManagedProfileNames::models) {
        write(R"({"interactiveAssistantProfile": ")" + std::string(model) + R"(", "nativeOptimizationProfile": null})");
        EXPECT_EQ(profilesGiven(), std::make_pair(std::string(model), std::string()));
    }
    write(R"({"interactiveAssistantProfile": null})");
    EXPECT_EQ(profilesGiven(), std::make_pair(std::string(), std::string()));
    write("{}");
    EXPECT_EQ(profilesGiven(), std::make_pair(std::string(LocalServiceProfiles::defaultInteractiveAssistantProfile),
                                              std::string(LocalServiceProfiles::defaultNativeOptimizationProfile)));
}

TEST_F(LocalServiceProfilesTest, ANameTheAppDoesNotKnowStopsTheStartNamingFileKeyAndKnownNames) {
    struct Case {
        const char* settings;
        const char* key;
        const char* mistyped;
        bool rollout;
    };
    const Case cases[] = {
        {R"({"nativeOptimizationProfile": "latency-flow-v99"})", "nativeOptimizationProfile", "latency-flow-v99", true},
        {R"({"nativeOptimizationProfile": "Latency-Flow-V9"})", "nativeOptimizationProfile", "Latency-Flow-V9", true},
        {R"({"interactiveAssistantProfile": "claude-sonnet-ocr-v3"})", "interactiveAssistantProfile",
         "claude-sonnet-ocr-v3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        write(c.settings);
        const std::optional<std::string> why = refusal();
        ASSERT_TRUE(why.has_value()) << "the stack started";
        EXPECT_EQ(why->find('\n'), std::string::npos) << *why;
        for (const std::string& named : {file().string(), std::string(c.key), std::string(c.mistyped)}) {
            EXPECT_NE(why->find(named), std::string::npos) << named << " in " << *why;
        }
        const auto check = [&](const auto& names) {
            for (const std::string_view known : names) {
                EXPECT_NE(why->find(std::string(known)), std::string::npos) << known << " in " << *why;
            }
        };
        if (c.rollout) {
            check(ManagedProfileNames::rollouts);
        } else {
            check(ManagedProfileNames::models);
        }
    }
    // Nothing was left listening: the next start, with a known name, takes
    // the same data folder.
    write(R"({"nativeOptimizationProfile": "latency-flow-v7"})");
    EXPECT_EQ(profilesGiven().second, "latency-flow-v7");
}

} // namespace
} // namespace nimbra::services::localserviceprofilestest
