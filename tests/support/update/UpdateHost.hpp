#pragma once

// The update host of the tests: a loopback HTTPS server (test CA, name
// "localhost") serving a signed feed, its detached signature and archives
// signed with a per-run test key, with switches for everything a host may do
// wrong. Clients reach it as https://localhost/… through a connect-to entry,
// since a feed address may not carry a port.
//
//     UpdateHost host;
//     host.publish({{.version = "101", .files = {{"nimbra", "#!/bin/sh\n"}}}});
//     settings.feedURL = host.feedURL(); settings.connectTo = {host.connectTo()};
//     … host.requests() …
//
// Thread-safety: configure before the client runs; `requests()` from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/LoopbackHttpsServer.hpp"

namespace nimbra::testing {

// An Ed25519 key made for one run.
class UpdateTestKey {
public:
    UpdateTestKey();
    const std::vector<std::uint8_t>& publicKey() const { return publicKey_; }
    std::string publicKeyBase64() const;
    // The detached signature of `bytes`, base64.
    std::string sign(std::string_view bytes) const;

private:
    std::vector<std::uint8_t> privateKey_;
    std::vector<std::uint8_t> publicKey_;
};

// One entry of a test archive.
struct ArchiveEntry {
    enum class Kind { file, directory, symlink, hardlink, fifo };
    std::string name;
    std::string content{};
    Kind kind = Kind::file;
    std::string linkTarget{};
    unsigned mode = 0644;
};

// A zip of the entries, byte for byte.
std::string makeZipArchive(const std::vector<ArchiveEntry>& entries);

// One published build.
struct PublishedBuild {
    std::string version;                       // the build number ("" leaves the element out)
    std::optional<std::string> shortVersion{}; // the displayed version
    std::vector<ArchiveEntry> files{};
    // Overrides of what the feed says and what the host serves.
    std::optional<std::uint64_t> declaredLength{};
    std::optional<std::string> servedBytes{};
    std::optional<std::string> signature{};
    std::optional<std::string> channel{};
    std::optional<std::string> url{};
    // The unpacked size the feed declares (none: not said).
    std::optional<std::uint64_t> unpackedLength{};
};

class UpdateHost {
public:
    enum class FeedFault { none, badSignature, notFound, serverError, chunkedOversize, declaredOversize, dtd, stall, redirect };
    enum class ArchiveFault { none, notFound, truncated, stall };

    UpdateHost();
    ~UpdateHost();

    void publish(std::vector<PublishedBuild> builds);
    void setFeedFault(FeedFault fault) { feedFault_ = fault; }
    void setArchiveFault(ArchiveFault fault) { archiveFault_ = fault; }

    const UpdateTestKey& key() const { return key_; }
    std::string feedURL() const { return "https://localhost/updates/stable/appcast.xml"; }
    std::string connectTo() const;
    // The feed document as served (before faults).
    const std::string& feed() const { return feed_; }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    LoopbackHttpsServer& server() { return server_; }

    static std::string archiveURL(const std::string& version) {
        return "https://localhost/releases/stable/" + version + "/Nimbra.zip";
    }

private:
    Reply answer(const RecordedRequest& request);

    UpdateTestKey key_;
    LoopbackHttpsServer server_;
    std::string feed_;
    std::map<std::string, std::string> archives_; // target → bytes
    FeedFault feedFault_ = FeedFault::none;
    ArchiveFault archiveFault_ = ArchiveFault::none;
};

} // namespace nimbra::testing
