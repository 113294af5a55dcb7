#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/documents/DocumentTestSupport.hpp"
#include "adapters/documents/NativeModeDocumentReader.hpp"
#include "foundation/Text.hpp"
#include "support/documents/PdfWriter.hpp"

namespace nimbra {
namespace {

using namespace documenttest;
using Code = ModeDocumentReadFailure::Code;
using testing::PdfDamage;
using testing::textPdf;
namespace asio = boost::asio;

const UUID modeID = UUID::random();

std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

ModeDocumentExtraction extract(const std::string& pdf, const PdfTextProgramOptions& options = pdfProgram()) {
    return ModeDocumentImport::extractPDF(bytesOf(pdf), options, CancellationToken());
}

// True once `pid` is neither running nor waiting to be reaped by us.
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }
bool noChildLeft() { return reaped(-1); }

TEST(ModeDocumentPdfTest, PageTexts) {
    const ModeDocumentExtraction two = extract(textPdf({"Alpha page", "", "Gamma page"}));
    EXPECT_EQ(text::trimmedWhitespace(two.text).find("Alpha page"), 0u);
    const std::size_t joint = two.text.find("\n\nGamma");
    ASSERT_NE(joint, std::string::npos) << two.text;
    EXPECT_EQ(two.provenance.extractor, "Poppler page text v1");
    EXPECT_EQ(two.provenance.pageCount, 3);
    EXPECT_EQ(two.provenance.processedPageCount, 3);
    EXPECT_EQ(two.provenance.omittedPageCount, 0);
    EXPECT_FALSE(two.provenance.truncated);

    std::vector<std::string> sixty;
    for (int i = 1; i <= 60; ++i) sixty.push_back("Page " + std::to_string(i));
    const ModeDocumentExtraction many = extract(textPdf(sixty));
    EXPECT_EQ(many.provenance.pageCount, 60);
    EXPECT_EQ(many.provenance.processedPageCount, 50);
    EXPECT_EQ(many.provenance.omittedPageCount, 10);
    EXPECT_TRUE(many.provenance.truncated);
    EXPECT_NE(many.text.find("Page 50"), std::string::npos);
    EXPECT_EQ(many.text.find("Page 51"), std::string::npos);

    // 40,000 characters on one page: the budget cuts it.
    std::string dense;
    for (int line = 0; line < 400; ++line) dense += std::string(99, static_cast<char>('a' + line % 26)) + "\n";
    const ModeDocumentExtraction cut = extract(textPdf({dense, "second page"}));
    EXPECT_EQ(cut.text.size(), 32'768u);
    EXPECT_TRUE(cut.provenance.truncated);
    EXPECT_EQ(cut.provenance.processedPageCount, 1);
    EXPECT_EQ(cut.provenance.omittedPageCount, 1);
}

TEST(ModeDocumentPdfTest, RefusedDocuments) {
    struct Row {
        const char* name;
        std::string pdf;
        std::vector<Code> allowed;
    };
    std::vector<std::string> blank60(60, "");
    const std::vector<Row> rows{
        {"junk before the signature", textPdf({"x"}, PdfDamage{.junkBeforeHeader = true}), {Code::invalidPDF}},
        {"not a PDF", "%PDF-1.4 and then nothing at all", {Code::invalidPDF}},
        {"ten pages without text (returned blank, refused by the import)", textPdf(std::vector<std::string>(10, "")),
         {}},
        {"sixty pages without text", textPdf(blank60), {Code::limitExceeded}},
        // Damaged structure: whatever poppler makes of it, the outcome is a
        // refusal or a document, never a crash of the application.
        {"self-referencing page tree", textPdf({"loop"}, PdfDamage{.selfReferencingPageTree = true}),
         {Code::invalidPDF, Code::noExtractableText}},
    };
    for (const Row& row : rows) {
        const std::optional<Code> failure = failureOf([&] { (void)extract(row.pdf); });
        if (row.allowed.empty()) {
            EXPECT_EQ(failure, std::nullopt) << row.name;
        } else {
            ASSERT_TRUE(failure.has_value()) << row.name;
            EXPECT_NE(std::find(row.allowed.begin(), row.allowed.end(), *failure), row.allowed.end()) << row.name;
        }
    }
    // A cut cross-reference table is rebuilt by the parser or refused.
    std::optional<ModeDocumentExtraction> rebuilt;
    const auto failure = failureOf([&] { rebuilt = extract(textPdf({"kept text"}, PdfDamage{.cutCrossReference = true})); });
    if (!failure) {
        EXPECT_NE(rebuilt->text.find("kept text"), std::string::npos);
    } else {
        EXPECT_EQ(failure, Code::invalidPDF);
    }
}

TEST(ModeDocumentPdfTest, ImportOfAPdfFile) {
    TempDirectory dir;
    const AssistantModeDocument d = ModeDocumentImport::read(fileURL(dir.write("Brief.PDF", textPdf({"Brief text"}))),
                                                             modeID, testHooks(), CancellationToken());
    EXPECT_EQ(d.format, AssistantModeDocumentFormat::pdfText);
    EXPECT_NE(d.extractedText.find("Brief text"), std::string::npos);
    EXPECT_EQ(d.extraction.pageCount, 1);

    const auto blank = fileURL(dir.write("scan.pdf", textPdf(std::vector<std::string>(10, ""))));
    EXPECT_EQ(failureOf([&] { (void)ModeDocumentImport::read(blank, modeID, testHooks(), CancellationToken()); }),
              Code::noExtractableText);
}

TEST(ModeDocumentPdfTest, EncryptedPdfIsRefused) {
    if (std::system("command -v qpdf >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "qpdf is not installed (scripts/install-deps installs it)";
    }
    TempDirectory dir;
    const auto plain = dir.write("plain.pdf", textPdf({"secret"}));
    const auto locked = dir.path() / "locked.pdf";
    const auto open = dir.path() / "open.pdf";
    // One with a user password, one that opens without any password.
    ASSERT_EQ(std::system(("qpdf --encrypt user owner 256 -- " + plain.string() + " " + locked.string()).c_str()), 0);
    ASSERT_EQ(std::system(("qpdf --encrypt '' owner 256 -- " + plain.string() + " " + open.string()).c_str()), 0);
    for (const auto& file : {locked, open}) {
        const auto url = fileURL(file);
        EXPECT_EQ(failureOf([&] { (void)ModeDocumentImport::read(url, modeID, testHooks(), CancellationToken()); }),
                  Code::encryptedPDF)
            << file;
    }
}

TEST(ModeDocumentPdfTest, MisbehavingProgramIsStoppedAndReaped) {
    const std::string pdf = textPdf({"fine"});
    struct Row {
        const char* mode;
        Code expected;
    };
    const std::vector<Row> rows{
        {"hang", Code::invalidPDF},          {"allocate", Code::invalidPDF},   {"crash", Code::invalidPDF},
        {"bad-frame", Code::invalidPDF},     {"stalled-frame", Code::invalidPDF}, {"huge-page", Code::limitExceeded},
        {"flood", Code::invalidPDF},
    };
    for (const Row& row : rows) {
        PdfTextProgramOptions options = pdfProgram();
        options.argumentForTesting = std::string("--misbehave=") + row.mode;
        options.wallLimit = std::chrono::milliseconds(1'500);
        options.maximumOutputBytes = 1024 * 1024;
        const auto started = std::chrono::steady_clock::now();
        const std::optional<Code> failure = failureOf([&] { (void)extract(pdf, options); });
        // Killed and reaped on the way out: no child of this process is left
        // running or waiting to be reaped.
        EXPECT_TRUE(noChildLeft()) << row.mode;
        EXPECT_EQ(failure, row.expected) << row.mode;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << row.mode;
        // The next import is unaffected.
        EXPECT_NE(extract(pdf).text.find("fine"), std::string::npos) << row.mode;
    }
}

// Runs `body` on a private loop until it finishes.
void runLoop(const std::function<asio::awaitable<void>()>& body) {
    asio::io_context io;
    asio::co_spawn(io, body, asio::detached);
    io.run();
}

TEST(ModeDocumentPdfTest, ReaderAdmitsOneImportAndCancelsIt) {
    TempDirectory dir;
    const URL pdfURL = fileURL(dir.write("slow.pdf", textPdf({"slow"})));
    const URL textURL = fileURL(dir.write("quick.txt", "quick words"));

    // A PDF extraction that hangs in the real program until cancelled.
    std::atomic<pid_t> childPid{-1};
    ModeDocumentReaderHooks hooks = testHooks();
    hooks.extractPDF = [&childPid](std::span<const std::uint8_t> bytes, const CancellationToken& token) {
        PdfTextProgramOptions options = pdfProgram();
        options.argumentForTesting = "--misbehave=hang";
        PdfTextProcess child(bytes, options);
        childPid = child.pid();
        while (child.next(token)) {
        }
        return ModeDocumentExtraction{};
    };
    auto reader = std::make_shared<NativeModeDocumentReader>(hooks);

    bool cancelledFirst = false;
    std::optional<Code> second;
    std::optional<std::string> afterwards;
    runLoop([&]() -> asio::awaitable<void> {
        CancellationToken token;
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor,
            [&, token]() -> asio::awaitable<void> {
                try {
                    (void)co_await reader->read(pdfURL, modeID, token);
                } catch (const CancellationError&) {
                    cancelledFirst = true;
                }
            },
            asio::detached);
        asio::steady_timer timer(executor, std::chrono::milliseconds(300));
        co_await timer.async_wait(asio::use_awaitable);
        // Tokens are named, not temporaries inside co_await (g++ 12 destroys
        // those twice).
        const CancellationToken other;
        try {
            (void)co_await reader->read(textURL, modeID, other);
        } catch (const ModeDocumentReadFailure& e) {
            second = e.code();
        }
        token.cancel();
        // Once the cancelled import has ended, the reader takes the next one.
        for (int i = 0; i < 100 && !cancelledFirst; ++i) {
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::use_awaitable);
        }
        afterwards = (co_await reader->read(textURL, modeID, other)).extractedText;
    });
    EXPECT_EQ(second, Code::busy);
    EXPECT_TRUE(cancelledFirst);
    ASSERT_GT(childPid.load(), 0);
    EXPECT_TRUE(reaped(childPid.load()));
    EXPECT_EQ(afterwards, "quick words");
}

} // namespace
} // namespace nimbra
