// The checks the update engine makes before it trusts anything: the Ed25519
// signatures, the feed reader, the archive's extraction and the switch of
// the `current` link.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/update/UpdateArchive.hpp"
#include "adapters/update/UpdateFeedReader.hpp"
#include "adapters/update/UpdateInstallation.hpp"
#include "adapters/update/UpdateSignature.hpp"
#include "support/update/UpdateHost.hpp"

namespace nimbra::updateverificationtest {

using testing::ArchiveEntry;
using testing::UpdateTestKey;
namespace fs = std::filesystem;

// Puts the update code through its paces on real files and literal strings: signature checks, feed
// reading, archive extraction and switching the installed version. Small builders make the input:
// `feedOf` wraps what `itemOf` produces, and archive bytes from `makeZipArchive` are written to
// disk before the code under test opens them. A test that needs the disk holds its own
// TemporaryFolder, named after the process and the running test and deleted when the test ends, so
// no files pass from one test to another. Most checks are tables whose case name is printed on
// failure.
class TemporaryFolder {
public:
    TemporaryFolder() {
        // The process id keeps parallel runs apart and the test name keeps the tests of one
        // process apart. GoogleTest has a current test only while one is running, so the folder
        // can be built only inside a test.
        path_ = fs::temp_directory_path() /
                ("nimbra-update-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so a run that died early may have left a folder of this
        // name. Removing a missing path is no error.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    // `remove_all` deletes symbolic links themselves and does not follow them, so the links these
    // tests create cannot lead the cleanup out of the folder.
    ~TemporaryFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Opening truncates, so writing to the same path again replaces the file. The stream closes on
// return, which flushes the bytes before the code under test opens the file.
void write(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
}

// Opening follows links, so reading `lib/libnimbra.so` gives the content of the library it points
// to. A missing file reads as an empty string and then fails the comparison with the expected
// text.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Signatures ------------------------------------------------------------------------------

TEST(UpdateSignatureTest, OnlyTheExactBytesUnderTheRightKeyVerify) {
    const UpdateTestKey key;
    const UpdateTestKey other;
    const std::string message = "<rss>feed</rss>";
    const std::string signature = key.sign(message);
    struct Case {
        const char* name;
        // A reference, so a row holds no copy of the key: both keys are declared before the table
        // and must outlive it.
        const std::vector<std::uint8_t>& publicKey;
        std::string message;
        std::string signature;
        bool valid;
    };
    // An Ed25519 signature has 64 bytes, which padded base64 writes as 88 characters. The first 84
    // still decode, to 63 bytes, so "cut short" tests the length check and "not base64" the
    // decoder. The line break row is the one deviation that is accepted.
    const std::vector<Case> cases = {
        {"as signed", key.publicKey(), message, signature, true},
        {"with a trailing line break on the signature", key.publicKey(), message, signature + "\n", true},
        {"one byte more", key.publicKey(), message + " ", signature, false},
        {"another key", other.publicKey(), message, signature, false},
        {"a signature of another message", key.publicKey(), message, key.sign("other"), false},
        {"not base64", key.publicKey(), message, "not a signature", false},
        {"cut short", key.publicKey(), message, signature.substr(0, 84), false},
        {"empty", key.publicKey(), message, "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verifyUpdateSignature(c.publicKey, c.message, c.signature), c.valid) << c.name;
    }
    // An Ed25519 public key has 32 bytes. One of 31 must give a plain false, with no exception and
    // no read past its end.
    EXPECT_FALSE(verifyUpdateSignature(std::vector<std::uint8_t>(31), message, signature));
}

TEST(UpdateSignatureTest, AFileVerifiesOverItsExactBytesWithinItsLimit) {
    const TemporaryFolder folder;
    const UpdateTestKey key;
    const std::string bytes = testing::makeZipArchive({{.name = "nimbra", .content = "program"}});
    write(folder.path() / "update.zip", bytes);
    // The limit is inclusive: a file of exactly that many bytes passes, while one byte less
    // refuses the same file and signature.
    EXPECT_TRUE(verifyUpdateFileSignature(key.publicKey(), folder.path() / "update.zip", bytes.size(), key.sign(bytes)));
    EXPECT_FALSE(
        verifyUpdateFileSignature(key.publicKey(), folder.path() / "update.zip", bytes.size() - 1, key.sign(bytes)));
    // The limit grows by one along with the file, so size is no reason to refuse it and the extra
    // byte under the old signature is what fails.
    write(folder.path() / "update.zip", bytes + "x");
    EXPECT_FALSE(verifyUpdateFileSignature(key.publicKey(), folder.path() / "update.zip", bytes.size() + 1,
                                           key.sign(bytes)));
    // A file that cannot be opened counts as not verified; the caller gets false, not an
    // exception.
    EXPECT_FALSE(verifyUpdateFileSignature(key.publicKey(), folder.path() / "missing.zip", 100, key.sign(bytes)));
}

// ---- The feed --------------------------------------------------------------------------------

std::string feedOf(const std::string& items) {
    return "<?xml version=\"1.0\"?><rss xmlns:nimbra=\"https://nimbra.example/ns\"><channel>" + items +
           "</channel></rss>";
}

// An empty argument leaves the element out altogether, which is how the table makes items without
// a version. Nothing is escaped, so `&v;` reaches the parser as an entity reference.
std::string itemOf(const std::string& version, const std::string& shortVersion = "") {
    std::string item = "<item>";
    if (!version.empty()) item += "<nimbra:version>" + version + "</nimbra:version>";
    if (!shortVersion.empty()) item += "<nimbra:shortVersionString>" + shortVersion + "</nimbra:shortVersionString>";
    return item + "</item>";
}

TEST(UpdateFeedReaderTest, TheNewestOfferIsTheGreatestUsableBuild) {
    struct Case {
        const char* name;
        std::string feed;
        std::optional<UpdateFeedOffer> newest;
    };
    // The build number decides, not the position or the short version: of 120, 130 and 125 the
    // middle item wins, although "1.25" could be read as later than "1.3". A tie keeps the earlier
    // item, and " +42 " is read as 42 and shown that way. Unusable input gives an empty result,
    // not an exception.
    const std::vector<Case> cases = {
        {"greatest build", feedOf(itemOf("120", "1.2") + itemOf("130", "1.3") + itemOf("125", "1.25")),
         UpdateFeedOffer{"1.3", 130}},
        {"first of equal builds", feedOf(itemOf("130", "first") + itemOf("130", "second")),
         UpdateFeedOffer{"first", 130}},
        {"version 0 and missing versions ignored", feedOf(itemOf("0", "zero") + itemOf("", "none") + itemOf("7", "7.0")),
         UpdateFeedOffer{"7.0", 7}},
        {"no short version shows the build", feedOf(itemOf(" +42 ")), UpdateFeedOffer{"42", 42}},
        {"nothing usable", feedOf(itemOf("x", "bad") + itemOf("0")), std::nullopt},
        {"not XML", "<rss><item>", std::nullopt},
        {"a document type", "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY v \"130\">]>" + feedOf(itemOf("&v;")),
         std::nullopt},
        {"a document type without entities", "<!DOCTYPE rss>" + feedOf(itemOf("130")), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(newestUpdateOffer(c.feed), c.newest) << c.name;
}

TEST(UpdateFeedReaderTest, ItemsCarryTheirEnclosureAndRules) {
    const std::string feed = feedOf(
        "<item><nimbra:version>131</nimbra:version><nimbra:shortVersionString>1.3.1</nimbra:shortVersionString>"
        "<nimbra:minimumUpdateVersion>120</nimbra:minimumUpdateVersion>"
        "<enclosure url=\"https://localhost/releases/stable/131/Nimbra.zip\" length=\"4096\" nimbra:edSignature=\"sig\"/>"
        "</item>"
        "<item><nimbra:version>140</nimbra:version><nimbra:channel>beta</nimbra:channel>"
        "<nimbra:minimumUpdateVersion>125</nimbra:minimumUpdateVersion><nimbra:informationalUpdate/>"
        "<enclosure url=\"https://localhost/releases/beta/140/Nimbra.zip\" length=\"1\" nimbra:deltaFrom=\"131\"/>"
        "</item>"
        "<item><nimbra:version>150</nimbra:version></item>");
    // The second argument is held against each item's minimum version: 121 meets the first item's
    // 120 but not the second's 125. The second item is still returned, with the flag false, so the
    // caller has to look at it.
    const auto items = readUpdateFeed(feed, 121);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2U) << "an item without an enclosure offers nothing";
    const UpdateFeedItem& first = (*items)[0];
    EXPECT_EQ(first.versionText, "131");
    EXPECT_EQ(first.displayVersion, "1.3.1");
    EXPECT_EQ(first.download, URL::parse("https://localhost/releases/stable/131/Nimbra.zip"));
    EXPECT_EQ(first.contentLength, 4096U);
    EXPECT_EQ(first.archiveSignature, "sig");
    EXPECT_TRUE(first.minimumUpdatableSatisfied);
    EXPECT_FALSE(first.feedSignatureVerified) << "only the engine marks a checked feed";
    const UpdateFeedItem& second = (*items)[1];
    // The reader reports the channel and does not filter by it: the beta item is in the list
    // although no channel was asked for.
    EXPECT_EQ(second.channel, "beta");
    EXPECT_FALSE(second.minimumUpdatableSatisfied);
    EXPECT_TRUE(second.informationOnly);
    EXPECT_TRUE(second.deltaUpdate);
    EXPECT_FALSE(readUpdateFeed("<!DOCTYPE rss>" + feed, 121));
}

// ---- The archive -----------------------------------------------------------------------------

TEST(UpdateArchiveTest, AnInstallTreeUnpacksWithItsInsideLinks) {
    const TemporaryFolder folder;
    write(folder.path() / "update.zip",
          testing::makeZipArchive({
              {.name = "nimbra", .content = "#!/bin/sh\necho new\n", .mode = 04755},
              {.name = "lib/", .kind = ArchiveEntry::Kind::directory, .mode = 0755},
              {.name = "lib/libnimbra.so.1", .content = "library"},
              {.name = "lib/libnimbra.so", .kind = ArchiveEntry::Kind::symlink, .linkTarget = "libnimbra.so.1"},
              {.name = "Info.json", .content = "{}"},
          }));
    // The target must not exist yet; extraction creates it, and an existing directory is refused.
    const fs::path target = folder.path() / "1.3.1";
    extractUpdateArchive(folder.path() / "update.zip", target);
    EXPECT_EQ(read(target / "nimbra"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(read(target / "lib/libnimbra.so"), "library");
    // The link keeps its relative text, so it still points inside the tree if the whole tree is
    // moved.
    EXPECT_EQ(fs::read_symlink(target / "lib/libnimbra.so"), "libnimbra.so.1");
    // The entry was packed with mode 04755: the 0755 part must keep the program executable, while
    // the 04000 part, the set-user bit, must be dropped.
    const fs::perms perms = fs::status(target / "nimbra").permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(perms & fs::perms::set_uid, fs::perms::none) << "no set-user bit survives";
}

TEST(UpdateArchiveTest, EveryEscapeIsRefusedAndLeavesNothing) {
    const TemporaryFolder folder;
    struct Case {
        const char* name;
        std::vector<ArchiveEntry> entries;
    };
    // The first row puts a good entry before the bad one, so a refusal must also clear away or
    // hold back what was fine. In "link upwards inside", `b/../../x` seen from `a/` works out to
    // `x` within the tree and is refused all the same. In "write through a link", `lib` points at
    // the tree itself, so `lib/file` would land at `file`.
    const std::vector<Case> cases = {
        {"..", {{.name = "ok", .content = "a"}, {.name = "../escaped", .content = "b"}}},
        {"inner ..", {{.name = "lib/../../escaped", .content = "b"}}},
        {"absolute path", {{.name = "/tmp/escaped", .content = "b"}}},
        {"absolute link", {{.name = "link", .kind = ArchiveEntry::Kind::symlink, .linkTarget = "/etc"}}},
        {"link upwards", {{.name = "link", .kind = ArchiveEntry::Kind::symlink, .linkTarget = "../.."}}},
        {"link upwards inside", {{.name = "a/link", .kind = ArchiveEntry::Kind::symlink, .linkTarget = "b/../../x"}}},
        {"write through a link",
         {{.name = "lib", .kind = ArchiveEntry::Kind::symlink, .linkTarget = "."},
          {.name = "lib/file", .content = "through"}}},
        {"a file twice", {{.name = "a", .content = "x"}, {.name = "a", .content = "y"}}},
    };
    for (const Case& c : cases) {
        const fs::path archive = folder.path() / "update.zip";
        fs::remove(archive);
        write(archive, testing::makeZipArchive(c.entries));
        // The target lies two levels down so that an escape stays inside the temporary folder and
        // can be seen: from `tree/2.0`, both `../escaped` and `lib/../../escaped` would land at
        // `tree/escaped`.
        const fs::path target = folder.path() / "tree" / "2.0";
        fs::create_directories(target.parent_path());
        EXPECT_THROW(extractUpdateArchive(archive, target), UpdateArchiveError) << c.name;
        // `symlink_status` does not follow links, so even a dangling link left at the target would
        // count as something left behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << c.name << ": files were left";
        EXPECT_FALSE(fs::exists(folder.path() / "tree" / "escaped")) << c.name;
        EXPECT_FALSE(fs::exists(folder.path() / "escaped")) << c.name;
    }
}

TEST(UpdateArchiveTest, SizesBeyondTheLimitAndDamagedArchivesAreRefused) {
    const TemporaryFolder folder;
    const std::string zip = testing::makeZipArchive({{.name = "big", .content = std::string(4096, 'x')}});
    write(folder.path() / "update.zip", zip);
    // The single entry unpacks to 4096 bytes, so a limit of 4095 is exceeded by one.
    EXPECT_THROW(extractUpdateArchive(folder.path() / "update.zip", folder.path() / "a", {.maximumTotalBytes = 4095}),
                 UpdateArchiveError);
    EXPECT_FALSE(fs::exists(folder.path() / "a"));
    // A ZIP file keeps its directory at the end, so the first half has entry data but no directory
    // to read it by.
    write(folder.path() / "cut.zip", zip.substr(0, zip.size() / 2));
    EXPECT_THROW(extractUpdateArchive(folder.path() / "cut.zip", folder.path() / "b"), UpdateArchiveError);
    EXPECT_FALSE(fs::exists(folder.path() / "b"));
    fs::create_directories(folder.path() / "exists");
    // This is the undamaged archive under the default limit, so the existing target is the reason
    // for the refusal.
    EXPECT_THROW(extractUpdateArchive(folder.path() / "update.zip", folder.path() / "exists"), UpdateArchiveError);
    EXPECT_TRUE(fs::exists(folder.path() / "exists")) << "an existing directory is never removed";
}

// ---- The installation ------------------------------------------------------------------------

TEST(UpdateInstallationTest, SwitchingReplacesTheLinkAndFindsFreshNames) {
    const TemporaryFolder folder;
    const fs::path root = folder.path() / "lib" / "nimbra";
    fs::create_directories(root / "1.0");
    fs::create_directory_symlink("1.0", root / "current");
    const std::optional<UpdateInstallation> installation = UpdateInstallation::of(root / "1.0");
    ASSERT_TRUE(installation);
    // A folder that is not a version inside such a layout gives an empty result, not an exception.
    EXPECT_FALSE(UpdateInstallation::of(folder.path()));

    // `1.1` is free at this point because its directory is made further down; creating it earlier
    // would break this expectation. A name that is taken, would leave the root or is `current`
    // falls back to the second argument with a suffix, of which only the start is checked.
    EXPECT_EQ(installation->freshVersionName("1.1", "110"), "1.1");
    EXPECT_TRUE(installation->freshVersionName("1.0", "100").starts_with("100-")) << "an existing name is not reused";
    EXPECT_TRUE(installation->freshVersionName("../x", "100").starts_with("100-"));
    EXPECT_TRUE(installation->freshVersionName("current", "100").starts_with("100-"));

    fs::create_directories(root / "1.1");
    installation->switchCurrentVersion("1.1");
    EXPECT_EQ(fs::read_symlink(root / "current"), "1.1");
    // The program's path goes through `current`, so it stays the same across a switch and leads to
    // whichever version the link names.
    EXPECT_EQ(installation->program(), root / "current" / "nimbra");
    // The three entries are `1.0`, `1.1` and `current`; the iterator skips the dot entries.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root)) ++entries;
    EXPECT_EQ(entries, 3U) << "no staged link is left beside current";
}

} // namespace nimbra::updateverificationtest
