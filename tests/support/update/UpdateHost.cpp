/*
 * Plays the server side of a software update. Publishing turns a list of builds into zip archives
 * held in memory, signs each with the run's key and writes one feed that points to them. The
 * server's handler then answers requests from that stored state, and the chosen fault is applied
 * at that moment, so the stored feed and archives stay intact. The feed's signature is made per
 * request over the document after any change to it. Publish before a client asks, because the
 * handler reads the same members that publishing rewrites.
 */
#include "support/update/UpdateHost.hpp"

#include <memory>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include "foundation/Crypto.hpp"

namespace nimbra::testing {

// Generates the pair through OpenSSL and keeps only the two raw 32-byte halves, from which sign()
// rebuilds a key object on each call.
UpdateTestKey::UpdateTestKey() {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                         &EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1) {
        throw std::runtime_error("no Ed25519 test key");
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, &EVP_PKEY_free);
    std::size_t length = 32;
    privateKey_.resize(32);
    publicKey_.resize(32);
    EVP_PKEY_get_raw_private_key(key, privateKey_.data(), &length);
    // The length is both input and output: the call above stored the size it wrote, so the buffer
    // size is set again for the next one.
    length = 32;
    EVP_PKEY_get_raw_public_key(key, publicKey_.data(), &length);
}

std::string UpdateTestKey::publicKeyBase64() const { return crypto::base64Encode(publicKey_); }

std::string UpdateTestKey::sign(std::string_view bytes) const {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey_.data(), privateKey_.size()), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    // Ed25519 does its own hashing, so the digest argument stays null and the whole message goes
    // through the one-shot call; OpenSSL offers no update and final steps for it. The signature is
    // 64 bytes, which become 88 characters in base64.
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size()) != 1) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return crypto::base64Encode(signature);
}

std::string makeZipArchive(const std::vector<ArchiveEntry>& entries) {
    // The buffer outlives the writer, which writes into it until it is freed.
    std::vector<char> buffer(1 << 22);
    // Declared after the buffer and thus destroyed before it, also when an exception leaves the
    // function. The buffer holds 4,194,304 bytes, which bounds the whole archive, headers
    // included.
    std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
    archive_write_set_format_zip(writer.get());
    std::size_t used = 0;
    if (archive_write_open_memory(writer.get(), buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
        throw std::runtime_error("no zip writer");
    }
    for (const ArchiveEntry& e : entries) {
        std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                                   &archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        switch (e.kind) {
        case ArchiveEntry::Kind::file:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            // The size must be known before the header is written, since libarchive accepts no
            // more data for an entry than its header announced.
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
            break;
        case ArchiveEntry::Kind::directory:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            break;
        case ArchiveEntry::Kind::symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), e.linkTarget.c_str());
            break;
        case ArchiveEntry::Kind::hardlink:
            // A hard link is a regular file entry that names another path, so it gets a target but
            // no size and no data.
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_hardlink(entry.get(), e.linkTarget.c_str());
            break;
        case ArchiveEntry::Kind::fifo:
            archive_entry_set_filetype(entry.get(), AE_IFIFO);
            break;
        }
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
            throw std::runtime_error(std::string("zip entry refused: ") + archive_error_string(writer.get()));
        }
        // Content set on an entry of another kind is ignored; an empty file is complete with its
        // header alone.
        if (e.kind == ArchiveEntry::Kind::file && !e.content.empty()) {
            archive_write_data(writer.get(), e.content.data(), e.content.size());
        }
    }
    // Closing writes the zip's central directory and brings the used count up to its final value,
    // so the result may be copied only after this.
    archive_write_close(writer.get());
    return std::string(buffer.data(), used);
}

UpdateHost::UpdateHost() {
    server_.setHandler([this](const RecordedRequest& request) { return answer(request); });
}

// The handler reads the feed and the archives, which are declared after the server and so
// destroyed before it. Stopping here, while they still exist, keeps a late request from reaching
// dead members.
UpdateHost::~UpdateHost() { server_.stop(); }

std::string UpdateHost::connectTo() const { return "localhost:443:127.0.0.1:" + std::to_string(server_.port()); }

// Replaces whatever was published before: old archives go away and the feed is written anew, with
// items in the order given.
void UpdateHost::publish(std::vector<PublishedBuild> builds) {
    archives_.clear();
    std::string items;
    for (const PublishedBuild& build : builds) {
        const std::string archive = makeZipArchive(build.files);
        const std::string url = build.url.value_or(archiveURL(build.version));
        const std::string target = url.substr(url.find("/releases/"));
        // Substituted bytes change only the download. The length and signature below are still
        // taken from the real archive unless overridden too, which gives a test a mismatch to
        // detect.
        archives_[target] = build.servedBytes.value_or(archive);
        items += "<item><title>Nimbra</title>";
        if (!build.version.empty()) items += "<nimbra:version>" + build.version + "</nimbra:version>";
        if (build.shortVersion) items += "<nimbra:shortVersionString>" + *build.shortVersion + "</nimbra:shortVersionString>";
        if (build.channel) items += "<nimbra:channel>" + *build.channel + "</nimbra:channel>";
        items += "<enclosure url=\"" + url + "\" length=\"" +
                 std::to_string(build.declaredLength.value_or(archive.size())) +
                 "\" type=\"application/zip\" nimbra:edSignature=\"" + build.signature.value_or(key_.sign(archive)) +
                 "\"" +
                 (build.unpackedLength ? " nimbra:unpackedLength=\"" + std::to_string(*build.unpackedLength) + "\""
                                       : std::string()) +
                 "/></item>";
    }
    feed_ = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
            "xmlns:nimbra=\"https://nimbra.example/xml-namespaces/update\"><channel><title>Nimbra</title>" +
            items + "</channel></rss>\n";
}

// Feed faults act on the feed paths and archive faults on the archives, so one of each can be set
// together. Those that return at once, such as a stall or a redirect, hit the feed and its
// signature alike, while the oversize ones spare the signature.
Reply UpdateHost::answer(const RecordedRequest& request) {
    const std::string& target = request.target;
    if (target == "/updates/stable/appcast.xml" || target == "/updates/stable/appcast.xml.sig") {
        const bool signature = target.ends_with(".sig");
        std::string document = feed_;
        switch (feedFault_) {
        case FeedFault::none:
        case FeedFault::badSignature:
            break;
        case FeedFault::notFound:
            return Reply::empty(404);
        case FeedFault::serverError:
            return Reply::empty(500);
        case FeedFault::chunkedOversize:
            // Two chunks of 600,000 spaces make 1,200,000 bytes in all, a total that no single
            // chunk reveals.
            if (!signature) return Reply::chunked(200, {{std::string(600'000, ' ')}, {std::string(600'000, ' ')}});
            break;
        case FeedFault::declaredOversize:
            // One body of 1,048,577 spaces, a single byte more than 1 MiB.
            if (!signature) return Reply::text(200, std::string(1'048'577, ' '), "application/xml");
            break;
        case FeedFault::dtd:
            // Keeps the feed from its root element on and puts a new prologue with a document type
            // before it. The signature below covers this altered text, so it matches and the DTD
            // is the only thing wrong. Needs a published feed, since an empty one has no root
            // element to find.
            document = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [<!ENTITY a \"aaaa\">]>\n" +
                       document.substr(document.find("<rss"));
            break;
        case FeedFault::stall:
            return Reply::stallUntilStop();
        case FeedFault::redirect:
            return Reply::empty(302).withHeader("Location", "https://elsewhere.example/updates/stable/appcast.xml");
        }
        if (!signature) return Reply::text(200, document, "application/xml");
        // The bad signature is a genuine one by the same key, but over the document plus one
        // space, so it decodes properly and fails only when verified.
        const std::string signed_ = feedFault_ == FeedFault::badSignature ? key_.sign(document + " ") : key_.sign(document);
        return Reply::text(200, signed_);
    }
    // The lookup comes before the faults, so a path that was not published gets 404 whichever
    // archive fault is set.
    const auto archive = archives_.find(target);
    if (archive == archives_.end()) return Reply::empty(404);
    switch (archiveFault_) {
    case ArchiveFault::none:
        break;
    case ArchiveFault::notFound:
        return Reply::empty(404);
    case ArchiveFault::truncated:
        // The cut falls at half the size, rounded down: 500 for an archive of 1,001 bytes.
        return Reply::cutMidBody(200, archive->second, archive->second.size() / 2);
    case ArchiveFault::stall:
        return Reply::stallUntilStop();
    }
    return Reply::text(200, archive->second, "application/zip");
}

} // namespace nimbra::testing
