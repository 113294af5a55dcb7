/*
 * Reads the update settings from the parsed bundle object, refusing them as a whole when one rule
 * fails, and then judges offered downloads against them. `from` fixes the feed address, key and
 * installed build; `accepts` compares an offer with that build and the feed's host. Both use the
 * same number parser and address check, so the two sides follow equal rules. A refusal is an empty
 * optional or false and does not say which rule failed.
 */
#include "appcore/update/SoftwareUpdateConfiguration.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "foundation/Crypto.hpp"

namespace nimbra {

namespace {

const json::Value* updateBundleMember(const json::Object& info, std::string_view key) { return info.find(key); }

// A missing key and a value of another type look alike to the caller. A build number stored as a
// JSON number is therefore refused; it has to be a string.
std::optional<std::string> updateBundleText(const json::Object& info, std::string_view key) {
    const json::Value* value = updateBundleMember(info, key);
    if (!value || !value->isString()) return std::nullopt;
    return value->asString();
}

// Fails for an absent or non-boolean value whichever state is required, so the string "true" does
// not count as true.
bool updateSwitchIs(const json::Object& info, std::string_view key, bool required) {
    const json::Value* value = updateBundleMember(info, key);
    return value && value->isBool() && value->asBool() == required;
}

// No user, password, port, query or fragment: the address names one resource
// on one host and nothing else.
bool plainUpdateAddress(const URL& url) {
    // The '@' search covers the whole text, so one in the path is refused too.
    return !url.user() && !url.password() && !url.port() && !url.query() && !url.fragment() &&
           url.string().find('@') == std::string::npos;
}

std::string lowercaseExtension(std::string_view text) {
    std::string out(text);
    // The parameter is `unsigned char` because `std::tolower` is undefined for negative values,
    // which a plain `char` may hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

} // namespace

// "+42" gives 42, "007" gives 7 and "-0" gives 0, while "-5", "+-5" and "4 2" give none.
std::optional<std::uint64_t> parseUpdateBuildNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Tested after the sign is removed, so a lone "+" is refused as well as empty text.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, since unsigned arithmetic would wrap silently. With the value
        // at 1844674407370955161, a next digit of 5 reaches exactly the 64-bit maximum and passes;
        // a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative && value != 0) return std::nullopt;
    return value;
}

std::optional<SoftwareUpdateConfiguration> SoftwareUpdateConfiguration::from(const json::Object& info) {
    if (info.empty()) return std::nullopt;
    // The feed: an https address and nothing more.
    const std::optional<std::string> feedText = updateBundleText(info, feedURLKey);
    if (!feedText) return std::nullopt;
    const std::optional<URL> feed = URL::parse(*feedText);
    if (!feed || feed->scheme() != "https" || !plainUpdateAddress(*feed)) return std::nullopt;
    // The host must be present because `accepts` compares optional hosts, and two absent ones
    // would be equal.
    if (!feed->host() || feed->host()->empty() || feed->percentEncodedPath() != feedPath) return std::nullopt;
    // Strict base64: a key with a line break inside is not this key.
    const std::optional<std::string> key = updateBundleText(info, publicKeyKey);
    if (!key) return std::nullopt;
    const std::optional<crypto::Bytes> keyBytes = crypto::base64Decode(*key);
    // The decoded bytes serve only this length check; the configuration keeps the bundle's text.
    if (!keyBytes || keyBytes->size() != 32) return std::nullopt;
    // The installed build, a positive number.
    const std::optional<std::string> buildText = updateBundleText(info, buildKey);
    if (!buildText) return std::nullopt;
    const std::optional<std::uint64_t> build = parseUpdateBuildNumber(*buildText);
    if (!build || *build == 0) return std::nullopt;
    // Missing is not the same as false.
    if (!updateSwitchIs(info, requireSignedFeedKey, true) || !updateSwitchIs(info, verifyBeforeExtractionKey, true)) {
        return std::nullopt;
    }
    // Each key listed here must be present and false, so adding one disables updates for bundles
    // that lack it.
    for (const std::string_view off : {automaticallyUpdateKey, allowAutomaticUpdatesKey, automaticChecksKey,
                                       sendProfileKey, showReleaseNotesKey}) {
        if (!updateSwitchIs(info, off, false)) return std::nullopt;
    }
    return SoftwareUpdateConfiguration{.feedURL = *feed, .publicKey = *key, .installedBuild = *build};
}

bool SoftwareUpdateConfiguration::accepts(std::string_view version, const std::optional<URL>& download,
                                          std::uint64_t length) const {
    // An equal or older build is no update.
    if (version.empty()) return false;
    const std::optional<std::uint64_t> offered = parseUpdateBuildNumber(version);
    // With build 120 installed, "121" goes on to the next checks, while "120" and "v121" are
    // refused.
    if (!offered || *offered <= installedBuild) return false;
    // Only from the feed's own host.
    if (!download || download->scheme() != "https" || download->host() != feedURL.host()) return false;
    if (!plainUpdateAddress(*download)) return false;
    // The limit itself is still accepted.
    if (length < 1 || length > maximumDownloadLength) return false;
    // "/" releases / segment / version / file name.
    const std::string path = download->path();
    if (path.empty() || path.front() != '/') return false;
    std::vector<std::string_view> segments;
    std::string_view rest = std::string_view(path).substr(1);
    // Empty pieces are kept, so a doubled or trailing slash changes the count or leaves an empty
    // segment, and both are refused. "/releases/stable/121/Nimbra.zip" gives four.
    while (true) {
        const std::size_t slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (segments.size() != 4) return false;
    if (std::any_of(segments.begin(), segments.end(), [](std::string_view s) { return s.empty(); })) return false;
    // The version is compared as text, not as a number: an offer of "0121" needs "0121" in the
    // path. The second segment may be any non-empty name.
    if (segments[0] != "releases" || segments[2] != version) return false;
    // The file name's extension.
    const std::string_view file = segments[3];
    const std::size_t dot = file.rfind('.');
    // A name that is only an extension, such as ".zip", is refused. The last dot counts, so
    // "Nimbra.1.zip" is a zip.
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string extension = lowercaseExtension(file.substr(dot + 1));
    return extension == "dmg" || extension == "zip";
}

} // namespace nimbra
