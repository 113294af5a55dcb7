/*
 * Checks what the import of one local file accepts, refuses and records. The tests write files
 * into a temporary directory, turn paths into URLs and call import(), and failureOf() turns a
 * refusal into a code that a table row can hold, with nullopt for success. The last two tests also
 * replace the reader's hooks, which run in the middle of an import, to change the file under the
 * reader or to throw. The tests share only the random modeID, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapters/documents/DocumentTestSupport.hpp"
#include "foundation/Crypto.hpp"

namespace nimbra::modedocumentimporttest {
namespace {

using namespace documenttest;
using Code = ModeDocumentReadFailure::Code;

const UUID modeID = UUID::random();

// The token is fresh and nobody cancels it, so a failure seen through this helper comes from the
// file, the URL or a hook.
AssistantModeDocument import(const URL& url, const ModeDocumentReaderHooks& hooks = testHooks()) {
    return ModeDocumentImport::read(url, modeID, hooks, CancellationToken());
}

TEST(ModeDocumentImportTest, OnlyPlainLocalFileURLs) {
    TempDirectory dir;
    dir.write("notes.txt", "Ten years of C++.");
    const std::string path = (dir.path() / "notes.txt").string();
    struct Row {
        std::string url;
        std::optional<Code> expected;
    };
    // The host, query and fragment rows all name the existing notes.txt, so they are refused for
    // the form of the URL and not for a missing file. The %00 row would also reach notes.txt if
    // the decoded path were cut at its NUL byte. The long name has 252 + 4 = 256 bytes, one more
    // than the longest name that NamesAndExtensions imports.
    const std::vector<Row> rows{
        {"file://" + path, std::nullopt},
        {"file://localhost" + path, std::nullopt},
        {"https://example.com" + path, Code::unreadable},
        {"file://example.com" + path, Code::unreadable},
        {"file://" + path + "?x=1", Code::unreadable},
        {"file://" + path + "#top", Code::unreadable},
        {"file://" + path + "%00.txt", Code::unreadable},
        {"file://" + dir.path().string() + "/", Code::unreadable},
        {"file://" + dir.path().string() + "/.", Code::unreadable},
        {"file://" + dir.path().string() + "/..", Code::unreadable},
        {"file://" + dir.path().string() + "/a%5Cb.txt", Code::unreadable},
        {"file://" + dir.path().string() + "/a%09b.txt", Code::unreadable},
        {"file://" + dir.path().string() + "/" + std::string(252, 'n') + ".txt", Code::unreadable},
        // The format is decided before the file is opened.
        {"file://" + dir.path().string() + "/missing.markdown", Code::unsupportedFormat},
        {"file://" + dir.path().string() + "/missing.docx", Code::unsupportedFormat},
        {"file://" + dir.path().string() + "/missing", Code::unsupportedFormat},
        {"file://" + dir.path().string() + "/.txt", Code::unsupportedFormat},
        {"file://" + dir.path().string() + "/missing.txt", Code::unreadable},
    };
    for (const Row& row : rows) {
        const std::optional<URL> url = URL::parse(row.url);
        // Each URL must parse, so that the refusal checked next is the import's and not the
        // parser's.
        ASSERT_TRUE(url) << row.url;
        EXPECT_EQ(failureOf([&] { (void)import(*url); }), row.expected) << row.url;
    }
}

TEST(ModeDocumentImportTest, NamesAndExtensions) {
    TempDirectory dir;
    // 251 + 4 = 255 bytes, the longest file name that common Linux file systems take.
    const std::string longest = std::string(251, 'n') + ".txt";
    for (const std::string& name : {longest, std::string("CV.TXT"), std::string("plan.Md"), std::string("x.md")}) {
        const AssistantModeDocument d = import(fileURL(dir.write(name, "Some words")));
        EXPECT_EQ(d.fileName, name);
        EXPECT_EQ(d.format, AssistantModeDocumentFormat::utf8Text);
    }
}

TEST(ModeDocumentImportTest, OnlyRegularFilesAreOpened) {
    TempDirectory dir;
    const auto target = dir.write("real.txt", "Some words");
    // The link points to a readable text file, so only its being a link can explain the refusal.
    std::filesystem::create_symlink(target, dir.path() / "link.txt");
    std::filesystem::create_directory(dir.path() / "folder.txt");
    // A pipe without a writer blocks a plain open for reading, so a reader that opened it that way
    // would hang here instead of failing.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.txt").c_str(), 0600), 0);
    for (const char* name : {"link.txt", "folder.txt", "pipe.txt"}) {
        EXPECT_EQ(failureOf([&] { (void)import(fileURL(dir.path() / name)); }), Code::unreadable) << name;
    }
}

TEST(ModeDocumentImportTest, SizesAndTexts) {
    TempDirectory dir;
    const std::string bom = "\xEF\xBB\xBF";
    struct Row {
        const char* name;
        std::string bytes;
        std::optional<Code> expected;
        std::size_t textBytes = 0;
        bool truncated = false;
    };
    // The text budget is 32,768 bytes. After 32,767 letters only the first byte of the three-byte
    // character would fit, so the cut moves back to 32,767 and keeps the text valid UTF-8.
    std::string straddling = std::string(32'767, 'a') + "\xE2\x82\xAC" + "tail";
    // The size limit is 4 x 1024 x 1024 = 4,194,304 bytes, inclusive. Content is checked beyond
    // the part that is kept: the NUL at offset 40,000 is refused although the text would end at
    // 32,768. Blank text is noExtractableText only when the whole file is blank; with words after
    // 32,768 spaces it is limitExceeded, as the text exists but does not fit.
    const std::vector<Row> rows{
        {"empty", "", Code::noExtractableText},
        {"exactly 4 MiB", std::string(4'194'304, 'w'), std::nullopt, 32'768, true},
        {"one byte more", std::string(4'194'305, 'w'), Code::limitExceeded},
        {"tabs and line breaks", "a\tb\r\nc\n", std::nullopt, 7, false},
        {"NUL beyond 32 KiB", std::string(40'000, 'a') + std::string(1, '\0'), Code::invalidText},
        {"escape", "esc\x1B", Code::invalidText},
        {"delete", "del\x7F", Code::invalidText},
        {"C1 control", "c1\xC2\x85", Code::invalidText},
        {"not UTF-8", "caf\xE9", Code::invalidText},
        {"format characters pass", "zero\xE2\x80\x8Bwidth", std::nullopt, 12, false},
        {"40,000 letters", std::string(40'000, 'a'), std::nullopt, 32'768, true},
        {"exactly 32,768 letters", std::string(32'768, 'a'), std::nullopt, 32'768, false},
        {"3-byte character across the cut", straddling, std::nullopt, 32'767, true},
        {"only spaces and newlines", " \n \n", Code::noExtractableText},
        {"words only beyond the budget", std::string(32'768, ' ') + "words", Code::limitExceeded},
        {"byte-order mark", bom + "Hello", std::nullopt, 5, false},
    };
    for (const Row& row : rows) {
        const URL url = fileURL(dir.write("file.txt", row.bytes));
        std::optional<AssistantModeDocument> d;
        EXPECT_EQ(failureOf([&] { d = import(url); }), row.expected) << row.name;
        if (!d) continue;
        EXPECT_EQ(d->extractedText.size(), row.textBytes) << row.name;
        EXPECT_EQ(d->extraction.truncated, row.truncated) << row.name;
        // Size and hash describe the file as stored, not the extracted text: the byte-order mark
        // row counts 8 source bytes but 5 text bytes.
        EXPECT_EQ(d->sourceByteCount, static_cast<std::int64_t>(row.bytes.size())) << row.name;
        EXPECT_EQ(d->sourceSHA256, crypto::sha256Hex(row.bytes)) << row.name;
        EXPECT_EQ(d->extraction.extractor, "UTF-8 text v1") << row.name;
        EXPECT_FALSE(d->included);
        EXPECT_EQ(d->modeID, modeID);
        EXPECT_EQ(d->extractedText.find(bom), std::string::npos) << row.name;
    }
}

TEST(ModeDocumentImportTest, TwoImportsOfOneFile) {
    TempDirectory dir;
    const URL url = fileURL(dir.write("cv.md", "# CV\nTen years of C++."));
    const AssistantModeDocument a = import(url);
    const AssistantModeDocument b = import(url);
    // Each import gets its own id, so equal content shows only in the hash.
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.sourceSHA256, b.sourceSHA256);
    EXPECT_EQ(a.extractedText, "# CV\nTen years of C++.");
}

TEST(ModeDocumentImportTest, ChangesBetweenOpenAndRecheck) {
    TempDirectory dir;
    const std::string original(100'000, 'o');
    struct Row {
        const char* name;
        std::function<void(const std::filesystem::path&)> afterOpen;
        std::function<void(const std::filesystem::path&)> afterRead;
    };
    const auto nothing = [](const std::filesystem::path&) {};
    // The first two rows change the file right after it is opened, the others once it has been
    // read. Both replacement rows put the same bytes back, so comparing sizes or contents would
    // miss them.
    const std::vector<Row> rows{
        {"grows", [](const auto& p) { std::ofstream(p, std::ios::app) << "more"; }, nothing},
        {"shrinks", [](const auto& p) { std::filesystem::resize_file(p, 10); }, nothing},
        {"replaced under its name",
         nothing,
         [&](const auto& p) {
             // The temporary stream closes at the end of this statement, so the new file is
             // complete before the rename puts it in place.
             std::ofstream(p.string() + ".new") << original;
             std::filesystem::rename(p.string() + ".new", p);
         }},
        {"replaced by a link",
         nothing,
         [&](const auto& p) {
             std::ofstream(p.string() + ".other") << original;
             std::filesystem::remove(p);
             std::filesystem::create_symlink(p.string() + ".other", p);
         }},
        {"touched",
         nothing,
         [](const auto& p) {
             // Sets the access time to now and the modification time to 1,000,000,000 seconds
             // after the epoch; the bytes and the size stay as they were.
             const timespec times[2] = {{0, UTIME_NOW}, {1'000'000'000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         }},
    };
    for (const Row& row : rows) {
        const auto path = dir.write("moving.txt", original);
        ModeDocumentReaderHooks hooks = testHooks();
        hooks.afterOpen = [&] { row.afterOpen(path); };
        hooks.afterRead = [&] { row.afterRead(path); };
        EXPECT_EQ(failureOf([&] { (void)import(fileURL(path), hooks); }), Code::sourceChanged) << row.name;
        // Removes the link itself in the link row. Otherwise the next write would go through it
        // and the next import would be refused for opening a link.
        std::filesystem::remove(path);
    }
}

TEST(ModeDocumentImportTest, AccessIsStoppedAndHookErrorsPassThrough) {
    TempDirectory dir;
    const URL url = fileURL(dir.write("cv.txt", "words"));
    int started = 0;
    int stopped = 0;
    ModeDocumentReaderHooks hooks = testHooks();
    // The comma expression counts the call and then reports that access was granted.
    hooks.startAccess = [&](const URL&) { return ++started, true; };
    hooks.stopAccess = [&](const URL&) { ++stopped; };
    hooks.afterOpen = [] { throw std::runtime_error("seam"); };
    EXPECT_THROW((void)import(url, hooks), std::runtime_error);
    EXPECT_EQ(started, 1);
    // Access is given back even while a foreign exception leaves the import.
    EXPECT_EQ(stopped, 1);

    hooks.afterOpen = [] {};
    EXPECT_EQ(failureOf([&] { (void)import(fileURL(dir.path() / "missing.txt"), hooks); }), Code::unreadable);
    // Access starts before the file is opened, so a missing file needs its stop as well.
    EXPECT_EQ(stopped, 2);
    (void)import(url, hooks);
    EXPECT_EQ(stopped, 3);

    // An access that does not start is no error and is never stopped.
    hooks.startAccess = [](const URL&) { return false; };
    (void)import(url, hooks);
    EXPECT_EQ(stopped, 3);

    CancellationToken cancelled;
    cancelled.cancel();
    // Cancellation has its own exception type and is not reported as a read failure with a code.
    EXPECT_THROW((void)ModeDocumentImport::read(url, modeID, testHooks(), cancelled), CancellationError);
}

} // namespace
} // namespace nimbra::modedocumentimporttest
