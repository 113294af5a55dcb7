/*
 * Checks how the bundle's Info.json is read, by writing that file into a temporary directory and
 * handing the directory to the readers. The fixture owns the directory and its write() replaces
 * the file's text, so a table of bad texts can run through one test. A refused file must give no
 * configuration from readBundleConfiguration and an empty object from readBundleInfo. The last two
 * tests need no temporary file: one looks keys up by type in an object built in memory, the other
 * finds the program's own directory.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "adapters/account/BundleConfiguration.hpp"

namespace nimbra::bundleconfigurationtest {
namespace {

namespace fs = std::filesystem;

const std::string validInfo = R"({"NimbraCognitoDomain":"https://auth.nimbra.example","NimbraCognitoClientID":"abc123",)"
                              R"("NimbraOAuthCallbackURL":"nimbra://auth/callback",)"
                              R"("NimbraAPIBaseURL":"https://api.nimbra.example/v1",)"
                              R"("CFBundleIdentifier":"com.tolvane.Nimbra"})";

class BundleConfigurationTest : public ::testing::Test {
protected:
    // The process id keeps test programs that run at the same time out of each other's directory.
    // Tests in one process share the path, which works because the destructor removes it before
    // the next fixture is built.
    BundleConfigurationTest() {
        directory_ = fs::temp_directory_path() / ("nimbra-bundle-" + std::to_string(::getpid()));
        fs::create_directories(directory_);
    }
    ~BundleConfigurationTest() override { fs::remove_all(directory_); }

    // The stream is a temporary, closed at the end of the statement, so a read that follows sees
    // the whole text. Opening it truncates, so nothing of a longer earlier text remains.
    void write(const std::string& text) { std::ofstream(directory_ / "Info.json", std::ios::binary) << text; }

    fs::path directory_;
};

TEST_F(BundleConfigurationTest, OnlyAReadableAcceptedFileConfiguresSignIn) {
    EXPECT_EQ(readBundleConfiguration(directory_), std::nullopt) << "no file";

    write(validInfo);
    const auto configuration = readBundleConfiguration(directory_);
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->clientID(), "abc123");
    EXPECT_EQ(configuration->cognitoOrigin().string(), "https://auth.nimbra.example");

    struct Row {
        const char* name;
        std::string text;
    };
    // The testing key row cuts validInfo's closing brace, adds a member and closes it again; the
    // value is false, so the key's presence is enough to refuse. The size row appends 1,048,576
    // spaces, which JSON allows after a value, leaving the length as the reason.
    const std::vector<Row> refused{
        {"not JSON", "{\"NimbraCognitoDomain\":"},
        {"not an object", "[]"},
        {"a testing key", validInfo.substr(0, validInfo.size() - 1) + R"(,"NimbraTestingScreenOCR":false})"},
        {"the testing bundle", R"({"CFBundleIdentifier":"com.tolvane.Nimbra.testing"})"},
        {"an http origin", R"({"NimbraCognitoDomain":"http://auth.nimbra.example","NimbraCognitoClientID":"abc123",)"
                           R"("NimbraOAuthCallbackURL":"nimbra://auth/callback",)"
                           R"("NimbraAPIBaseURL":"https://api.nimbra.example/v1"})"},
        {"over 1 MiB", validInfo + std::string(1 << 20, ' ')},
    };
    for (const Row& row : refused) {
        write(row.text);
        EXPECT_EQ(readBundleConfiguration(directory_), std::nullopt) << row.name;
    }

    // A directory in the file's place cannot be read.
    fs::remove(directory_ / "Info.json");
    fs::create_directory(directory_ / "Info.json");
    EXPECT_EQ(readBundleConfiguration(directory_), std::nullopt);
}

// The whole dictionary, for the keys other than the service configuration's:
// only a readable JSON object counts, anything else is an empty dictionary.
TEST_F(BundleConfigurationTest, InfoIsTheFilesObjectOrEmpty) {
    EXPECT_TRUE(readBundleInfo(directory_).empty()) << "no file";

    write(R"({"CFBundleShortVersionString":"1.4.2","CFBundleVersion":"1402",)"
          R"("NimbraTemporaryAccountSession":true,"Nested":{"a":[1,2]}})");
    const json::Object info = readBundleInfo(directory_);
    EXPECT_EQ(info.size(), 4u);
    EXPECT_EQ(bundleString(info, "CFBundleShortVersionString"), "1.4.2");
    EXPECT_EQ(bundleBoolean(info, "NimbraTemporaryAccountSession"), true);
    ASSERT_NE(info.find("Nested"), nullptr);
    EXPECT_TRUE(info.find("Nested")->isObject());

    struct Row {
        const char* name;
        std::string text;
    };
    // A repeated key, or the byte 0xFF that never occurs in UTF-8, costs the whole object and not
    // just the one member.
    const std::vector<Row> empty{
        {"not JSON", "{\"CFBundleVersion\":"},
        {"an array", "[{\"CFBundleVersion\":\"1\"}]"},
        {"a string", "\"CFBundleVersion\""},
        {"a repeated key", R"({"CFBundleVersion":"1","CFBundleVersion":"2"})"},
        {"over 1 MiB", R"({"CFBundleVersion":"1"})" + std::string(1 << 20, ' ')},
        {"not UTF-8", "{\"CFBundleVersion\":\"\xff\"}"},
    };
    for (const Row& row : empty) {
        write(row.text);
        EXPECT_TRUE(readBundleInfo(directory_).empty()) << row.name;
    }
    fs::remove(directory_ / "Info.json");
    fs::create_directory(directory_ / "Info.json");
    EXPECT_TRUE(readBundleInfo(directory_).empty()) << "a directory";
}

// A key of another type reads as absent: the temporary-session switch written
// as text is no switch.
TEST(BundleInfoKeyTest, AValueOfAnotherTypeIsAbsent) {
    json::Object info;
    info.add("NimbraTemporaryAccountSession", "true");
    info.add("CFBundleVersion", std::uint64_t{1402});
    info.add("Flag", false);
    EXPECT_EQ(bundleBoolean(info, "NimbraTemporaryAccountSession"), std::nullopt);
    EXPECT_EQ(bundleString(info, "CFBundleVersion"), std::nullopt);
    // An empty optional does not equal false, so this tells a stored false from a missing key.
    EXPECT_EQ(bundleBoolean(info, "Flag"), false);
    EXPECT_EQ(bundleString(info, "NimbraTemporaryAccountSession"), "true");
    EXPECT_EQ(bundleBoolean(info, "Missing"), std::nullopt);
}

// glibc takes the short name from the last part of argv[0], so the check holds when the program is
// started under its file name.
TEST(BundleConfigurationProgramTest, TheFileIsLookedForBesideTheProgram) {
    const auto directory = programDirectory();
    ASSERT_TRUE(directory);
    // This test program's own directory.
    EXPECT_TRUE(fs::is_regular_file(*directory / ::program_invocation_short_name)) << directory->string();
}

} // namespace
} // namespace nimbra::bundleconfigurationtest
