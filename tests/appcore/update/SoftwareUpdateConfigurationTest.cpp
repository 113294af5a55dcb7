/*
 * Checks how update settings are read from a bundle's JSON object and which offered updates they
 * then admit. completeInfo gives one object that passes, and with copies it with a single entry
 * replaced or removed, so a refusal can be traced to that entry. Config::from yields a
 * configuration or nothing, and the accepts test takes such a configuration and tries versions,
 * download URLs and lengths against it. The last test covers the build number parser on its own.
 */
#include "appcore/update/SoftwareUpdateConfiguration.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nimbra::softwareupdateconfigurationtest {

using Config = SoftwareUpdateConfiguration;

// 32 zero bytes, and the same text with one byte more or less.
const std::string key32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// Padding alone sets the decoded size: the last four characters give one byte with "==", two with
// "=" and three with none. So 31, 32 and 33 bytes all take 44 characters of base64, and only
// decoding the key tells them apart.
const std::string key31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
const std::string key33 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// The types matter as much as the values: the build is text, the flags are JSON booleans. Two
// flags must be true and five false, and the broken-rule cases below turn on exactly these
// settings.
json::Object completeInfo() {
    json::Object info;
    info.add(std::string(Config::feedURLKey), "https://updates.example.com/updates/stable/appcast.xml")
        .add(std::string(Config::publicKeyKey), key32)
        .add(std::string(Config::buildKey), "120")
        .add(std::string(Config::requireSignedFeedKey), true)
        .add(std::string(Config::verifyBeforeExtractionKey), true)
        .add(std::string(Config::automaticallyUpdateKey), false)
        .add(std::string(Config::allowAutomaticUpdatesKey), false)
        .add(std::string(Config::automaticChecksKey), false)
        .add(std::string(Config::sendProfileKey), false)
        .add(std::string(Config::showReleaseNotesKey), false);
    return info;
}

// Returns a changed copy of the complete object; std::nullopt removes the entry. A key that isn't
// in the object changes nothing, so a refusal case with such a key would fail by getting a
// configuration.
json::Object with(std::string_view key, std::optional<json::Value> value) {
    json::Object info = completeInfo();
    std::vector<json::Object::Member>& members = info.members();
    for (auto it = members.begin(); it != members.end(); ++it) {
        if (it->first == key) {
            if (value) {
                it->second = *value;
            } else {
                members.erase(it);
            }
            // Leaving at once is required after the erase, which invalidates the iterator the loop
            // would otherwise advance.
            break;
        }
    }
    return info;
}

TEST(SoftwareUpdateConfigurationTest, ReadsACompleteBundle) {
    const std::optional<Config> configuration = Config::from(completeInfo());
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->feedURL.string(), "https://updates.example.com/updates/stable/appcast.xml");
    EXPECT_EQ(configuration->publicKey, key32);
    EXPECT_EQ(configuration->installedBuild, 120U);
    // An empty object gives no configuration rather than one filled with defaults.
    EXPECT_FALSE(Config::from(json::Object{}));
}

TEST(SoftwareUpdateConfigurationTest, EveryBrokenRuleLeavesNoConfiguration) {
    struct Case {
        const char* name;
        std::string_view key;
        std::optional<json::Value> value; // none: the key is missing
    };
    // Each row breaks one rule and leaves the rest of the object valid. Port 443 is refused
    // although it is the https default, so the URL has to be written without a port. A missing
    // flag is refused even where false is the wanted value, and "false" as text doesn't count as
    // the boolean. 18446744073709551616 is 2^64, one more than 64 bits hold.
    const std::vector<Case> cases = {
        {"port 443", Config::feedURLKey, json::Value("https://updates.example.com:443/updates/stable/appcast.xml")},
        {"trailing slash", Config::feedURLKey, json::Value("https://updates.example.com/updates/stable/appcast.xml/")},
        {"query", Config::feedURLKey, json::Value("https://updates.example.com/updates/stable/appcast.xml?a=1")},
        {"fragment", Config::feedURLKey, json::Value("https://updates.example.com/updates/stable/appcast.xml#x")},
        {"user", Config::feedURLKey, json::Value("https://me@updates.example.com/updates/stable/appcast.xml")},
        {"http", Config::feedURLKey, json::Value("http://updates.example.com/updates/stable/appcast.xml")},
        {"other path", Config::feedURLKey, json::Value("https://updates.example.com/updates/beta/appcast.xml")},
        {"feed missing", Config::feedURLKey, std::nullopt},
        {"key 31 bytes", Config::publicKeyKey, json::Value(key31)},
        {"key 33 bytes", Config::publicKeyKey, json::Value(key33)},
        {"key with a line break", Config::publicKeyKey, json::Value(key32.substr(0, 20) + "\n" + key32.substr(20))},
        {"key as a number", Config::publicKeyKey, json::Value(32)},
        {"build 0", Config::buildKey, json::Value("0")},
        {"build 1.2", Config::buildKey, json::Value("1.2")},
        {"build with a space", Config::buildKey, json::Value(" 7")},
        {"build as a number", Config::buildKey, json::Value(7)},
        {"build too large", Config::buildKey, json::Value("18446744073709551616")},
        {"unsigned feed", Config::requireSignedFeedKey, json::Value(false)},
        {"no verification", Config::verifyBeforeExtractionKey, json::Value(false)},
        {"automatic update missing", Config::automaticallyUpdateKey, std::nullopt},
        {"automatic allowed", Config::allowAutomaticUpdatesKey, json::Value(true)},
        {"automatic checks as text", Config::automaticChecksKey, json::Value("false")},
        {"profile missing", Config::sendProfileKey, std::nullopt},
        {"release notes on", Config::showReleaseNotesKey, json::Value(true)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Config::from(with(c.key, c.value))) << c.name;
    }
}

TEST(SoftwareUpdateConfigurationTest, ABuildWithAPlusSignReads) {
    // The sign is allowed in the bundle's build text and dropped from the number: "+7" is stored
    // as 7, while " 7" in the cases above leaves no configuration.
    const std::optional<Config> configuration = Config::from(with(Config::buildKey, json::Value("+7")));
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->installedBuild, 7U);
}

TEST(SoftwareUpdateConfigurationTest, AcceptsOnlyNewerBuildsFromTheFeedHost) {
    // With build 1233 installed, 1234 is the smallest version that counts as newer. The
    // dereference relies on the changed object still being valid.
    const Config configuration = *Config::from(with(Config::buildKey, json::Value("1233")));
    struct Case {
        const char* version;
        const char* download; // "" for none
        std::uint64_t length;
        bool accepted;
    };
    // The accepted rows fix the limits: a length from 1 to 2'147'483'648 (2^31) bytes, and a .zip
    // or .dmg name in which ".ZIP" also passes. The path needs one segment between "releases" and
    // the version, since none and two are both refused. The version segment is compared as text:
    // "+1234" matches a "+1234" folder but not "1234", though both read as the same number.
    const std::vector<Case> cases = {
        {"1234", "https://updates.example.com/releases/stable/1234/Nimbra.ZIP", 10, true},
        {"1234", "https://updates.example.com/releases/stable/1234/Nimbra.zip", 2'147'483'648ULL, true},
        {"1234", "https://updates.example.com/releases/stable/1234/Nimbra.dmg", 1, true},
        {"+1234", "https://updates.example.com/releases/stable/+1234/Nimbra.zip", 10, true},
        {"1233", "https://updates.example.com/releases/stable/1233/Nimbra.zip", 10, false},
        {"1232", "https://updates.example.com/releases/stable/1232/Nimbra.zip", 10, false},
        {"", "https://updates.example.com/releases/stable//Nimbra.zip", 10, false},
        {"12a4", "https://updates.example.com/releases/stable/12a4/Nimbra.zip", 10, false},
        {"1234", "https://other.example.com/releases/stable/1234/Nimbra.zip", 10, false},
        {"1234", "http://updates.example.com/releases/stable/1234/Nimbra.zip", 10, false},
        {"1234", "", 10, false},
        {"1234", "https://updates.example.com/releases/stable/1234/Nimbra.zip", 0, false},
        {"1234", "https://updates.example.com/releases/stable/1234/Nimbra.zip", 2'147'483'649ULL, false},
        {"1234", "https://updates.example.com/releases/1234/Nimbra.zip", 10, false},
        {"1234", "https://updates.example.com/releases/a/b/1234/Nimbra.zip", 10, false},
        {"1234", "https://updates.example.com/downloads/stable/1234/Nimbra.zip", 10, false},
        {"+1234", "https://updates.example.com/releases/stable/1234/Nimbra.zip", 10, false},
        {"1234", "https://updates.example.com/releases/stable/1234/Nimbra.tar.gz", 10, false},
        {"1234", "https://updates.example.com/releases/stable/1234/zip", 10, false},
        {"1234", "https://updates.example.com:8443/releases/stable/1234/Nimbra.zip", 10, false},
        {"1234", "https://updates.example.com/releases/stable/1234/Nimbra.zip?x=1", 10, false},
        {"1234", "https://updates.example.com/releases/stable/1234/Nimbra.zip#x", 10, false},
        {"1234", "https://u@updates.example.com/releases/stable/1234/Nimbra.zip", 10, false},
    };
    for (const Case& c : cases) {
        // An empty text stands for an update without a download and skips the parser. Any other
        // text must parse, so that a refused row is refused by accepts and not because its URL
        // never came to be.
        const std::optional<URL> download = *c.download ? URL::parse(c.download) : std::nullopt;
        if (*c.download) {
            ASSERT_TRUE(download) << c.download;
        }
        EXPECT_EQ(configuration.accepts(c.version, download, c.length), c.accepted) << c.version << " " << c.download
                                                                                   << " " << c.length;
    }
}

TEST(SoftwareUpdateConfigurationTest, BuildNumbersFollowTheIntegerRules) {
    // One leading sign is read, and a minus passes only when the result is zero: "-0" gives 0,
    // "-7" nothing. A sign alone, a second sign or a trailing space gives nothing. The largest
    // 64-bit value still reads, and one more is refused instead of wrapping to 0.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"7", 7},   {"+7", 7},   {"-0", 0},  {"-7", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"++7", std::nullopt}, {"7 ", std::nullopt}, {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseUpdateBuildNumber(text), expected) << text;
}

} // namespace nimbra::softwareupdateconfigurationtest
