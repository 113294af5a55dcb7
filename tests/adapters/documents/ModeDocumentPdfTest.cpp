/*
 * Tests PDF import at three levels: the extraction function alone, the reader with its one-import
 * rule, and the separate program that parses the PDF. Generated PDFs go through extract() or a
 * whole import to check page limits, the text budget and refusals. A test argument makes the
 * program hang, crash or flood its output, and the tests then check that it was stopped and
 * reaped. The sandbox tests start the program through DirectPdfTextRun, wait for it to report that
 * it is confined, and then read its exit status or its entries under /proc.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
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

namespace nimbra::modedocumentpdftest {
namespace {

using namespace documenttest;
using Code = ModeDocumentReadFailure::Code;
using testing::PdfDamage;
using testing::textPdf;
namespace asio = boost::asio;
using namespace std::chrono_literals;

const UUID modeID = UUID::random();

// A view without a copy: the string must outlive the span, as it does for the length of the call
// in extract().
std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Skips the file handling and the import's refusal of blank text, so a blank document comes back
// here as a result.
ModeDocumentExtraction extract(const std::string& pdf, const PdfTextProgramOptions& options = pdfProgram()) {
    return ModeDocumentImport::extractPDF(bytesOf(pdf), options, CancellationToken());
}

// True once `pid` is neither running nor waiting to be reaped by us.
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }
// With -1, waitpid looks at all children of the test process, and ECHILD means there are none. A
// running child gives 0 and an ended one its pid, so both count as left over. A child leaked by an
// earlier test would fail this check too.
bool noChildLeft() { return reaped(-1); }

TEST(ModeDocumentPdfTest, PageTexts) {
    const ModeDocumentExtraction two = extract(textPdf({"Alpha page", "", "Gamma page"}));
    EXPECT_EQ(text::trimmedWhitespace(two.text).find("Alpha page"), 0u);
    // Pages are set apart by a blank line, also across the page without text.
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
    // Only the first 50 pages are read: 60 - 50 = 10 are omitted, and that alone marks the result
    // as truncated.
    EXPECT_EQ(many.provenance.pageCount, 60);
    EXPECT_EQ(many.provenance.processedPageCount, 50);
    EXPECT_EQ(many.provenance.omittedPageCount, 10);
    EXPECT_TRUE(many.provenance.truncated);
    EXPECT_NE(many.text.find("Page 50"), std::string::npos);
    EXPECT_EQ(many.text.find("Page 51"), std::string::npos);

    // 40,000 characters on one page: the budget cuts it.
    std::string dense;
    // 400 lines of 99 letters and a line break are 40,000 characters, more than the budget of
    // 32,768 bytes. The first page uses it up, so the second is counted as omitted.
    for (int line = 0; line < 400; ++line) dense += std::string(99, static_cast<char>('a' + line % 26)) + "\n";
    const ModeDocumentExtraction cut = extract(textPdf({dense, "second page"}));
    EXPECT_EQ(cut.text.size(), 32'768u);
    EXPECT_TRUE(cut.provenance.truncated);
    EXPECT_EQ(cut.provenance.processedPageCount, 1);
    EXPECT_EQ(cut.provenance.omittedPageCount, 1);
}

TEST(ModeDocumentPdfTest, RefusedDocuments) {
    struct Row {
        // An empty list of allowed codes means that the extraction must succeed; otherwise it must
        // fail with one of the codes listed.
        const char* name;
        std::string pdf;
        std::vector<Code> allowed;
    };
    // Sixty pages pass the limit of 50, so ten stay unread and might hold text. That is why this
    // row expects limitExceeded, while ten blank pages are read in full and returned blank.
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
    // Both outcomes are accepted, but a rebuilt document must still contain its text.
    if (!failure) {
        EXPECT_NE(rebuilt->text.find("kept text"), std::string::npos);
    } else {
        EXPECT_EQ(failure, Code::invalidPDF);
    }
}

TEST(ModeDocumentPdfTest, ImportOfAPdfFile) {
    TempDirectory dir;
    // The upper-case extension is part of the test: the format is recognised regardless of case.
    const AssistantModeDocument d = ModeDocumentImport::read(fileURL(dir.write("Brief.PDF", textPdf({"Brief text"}))),
                                                             modeID, testHooks(), CancellationToken());
    EXPECT_EQ(d.format, AssistantModeDocumentFormat::pdfText);
    EXPECT_NE(d.extractedText.find("Brief text"), std::string::npos);
    EXPECT_EQ(d.extraction.pageCount, 1);

    // The same ten blank pages that extract() returns without an error; here the import turns the
    // blank text into a refusal.
    const auto blank = fileURL(dir.write("scan.pdf", textPdf(std::vector<std::string>(10, ""))));
    EXPECT_EQ(failureOf([&] { (void)ModeDocumentImport::read(blank, modeID, testHooks(), CancellationToken()); }),
              Code::noExtractableText);
}

TEST(ModeDocumentPdfTest, EncryptedPdfIsRefused) {
    // The shell returns a non-zero status when it finds no qpdf, and the test is then skipped
    // rather than failed.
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
    // Both files get the same refusal: encryption alone decides, whether or not a password is
    // needed to read the text.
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
        // Short enough that a program which never answers ends soon, and far below the ten seconds
        // allowed further down, which leave room for a slow machine.
        options.wallLimit = std::chrono::milliseconds(1'500);
        // 1024 x 1024 bytes, or 1 MiB, so that the flooding program meets a small limit.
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
    // run() returns once no work is left, so locals that the body captured by reference stay valid
    // throughout. The detached token drops an exception that leaves the body, so a test notices
    // one only through results that were never set.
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
    // Replaces the extraction but still starts the real program. The loop throws away what next()
    // returns and is left by the exception that next() throws on cancellation; the unwinding then
    // destroys the child object. The pid is atomic because this hook must run off the loop's
    // thread, or the loop could not go on while it hangs.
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

    // A plain bool is enough: both coroutines run on the one thread that drives the loop.
    bool cancelledFirst = false;
    std::optional<Code> second;
    std::optional<std::string> afterwards;
    runLoop([&]() -> asio::awaitable<void> {
        CancellationToken token;
        auto executor = co_await asio::this_coro::executor;
        // The first import gets its own coroutine so that this one can go on while it hangs. The
        // captured token is a copy, and the test relies on copies sharing their state: the
        // cancel() below has to reach it.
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
        // Gives the first import 300 ms to be admitted and to start its child. Without the pause
        // the second import might not find the reader busy.
        asio::steady_timer timer(executor, std::chrono::milliseconds(300));
        co_await timer.async_wait(asio::use_awaitable);
        // Tokens are named, not temporaries inside co_await (g++ 12 destroys
        // those twice).
        const CancellationToken other;
        // A text file needs no PDF program, yet it is refused as well: one import at a time holds
        // for all formats.
        try {
            (void)co_await reader->read(textURL, modeID, other);
        } catch (const ModeDocumentReadFailure& e) {
            second = e.code();
        }
        token.cancel();
        // Once the cancelled import has ended, the reader takes the next one.
        for (int i = 0; i < 100 && !cancelledFirst; ++i) {
            // Together with the loop this waits at most 100 x 20 ms = 2 s, so a cancellation that
            // never arrives fails the test instead of hanging it.
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::use_awaitable);
        }
        afterwards = (co_await reader->read(textURL, modeID, other)).extractedText;
    });
    EXPECT_EQ(second, Code::busy);
    EXPECT_TRUE(cancelledFirst);
    // Checked first because waitpid gives -1 a special meaning: it would ask about any child, not
    // about this one.
    ASSERT_GT(childPid.load(), 0);
    EXPECT_TRUE(reaped(childPid.load()));
    EXPECT_EQ(afterwards, "quick words");
}

// The PDF text program run directly (not through the reader), so a test sees
// how it ended and can look at it from outside while it runs.
class DirectPdfTextRun {
public:
    // Starts the program with `argument`, the given environment and, open
    // without close-on-exec, whatever descriptors this process holds.
    DirectPdfTextRun(const std::string& argument, std::vector<std::string> environment) {
        // Both pipes close on exec, and only the copies that dup2 makes on 0 and 1 survive in the
        // program. If it kept the write end of its own input, closeInput() could never give it an
        // end of file.
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        std::string program = NIMBRA_PDF_TEXT_PROGRAM;
        // posix_spawn takes pointers to mutable characters, so the strings are copied into locals
        // that live until the call is over.
        std::string arg = argument;
        std::vector<char*> argv{program.data(), arg.data(), nullptr};
        std::vector<char*> envp;
        for (std::string& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        // This process keeps one end of each pipe. Its copies of the program's ends are closed by
        // now, or read() would not see the output end when the program exits.
        input_ = input[1];
        output_ = output[0];
        if (spawned != 0) throw std::runtime_error("posix_spawn");
    }

    ~DirectPdfTextRun() {
        closeInput();
        if (output_ >= 0) ::close(output_);
        // wait() sets pid_ to -1 once it has reaped the program. The guard matters because kill
        // with -1 signals every process it may reach.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    DirectPdfTextRun(const DirectPdfTextRun&) = delete;
    DirectPdfTextRun& operator=(const DirectPdfTextRun&) = delete;

    pid_t pid() const { return pid_; }
    // Gives the program an end of file on its standard input. It may be called again, since input_
    // becomes -1.
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    // Output until `expected` bytes arrived, the output ended or the time
    // ran out.
    std::string read(std::size_t expected, std::chrono::milliseconds limit) {
        // Text gathers in output_text_ across calls, so a later call returns the earlier output
        // too. As chunks hold up to 4,096 bytes, the result can be longer than expected.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (output_ >= 0 && output_text_.size() < expected) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            pollfd fd{output_, POLLIN, 0};
            // A timeout and an interrupted poll both go back to the loop head, where the deadline
            // decides.
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            // End of file or a read error: closing here makes later calls return the gathered text
            // at once.
            if (n <= 0) {
                ::close(output_);
                output_ = -1;
                break;
            }
            output_text_.append(chunk, static_cast<std::size_t>(n));
        }
        return output_text_;
    }

    // The wait status once the program ended within `limit`; nothing when it
    // still runs then (it is killed by the destructor).
    std::optional<int> wait(std::chrono::milliseconds limit) {
        // Polls every 5 ms instead of blocking, because waitpid has no time limit of its own.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // The pid is free for reuse after reaping, so it is forgotten here and the
                // destructor leaves it alone.
                pid_ = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            ::usleep(5'000);
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string output_text_;
};

std::string sandboxFileText(const std::filesystem::path& path) {
    // Reads up to the end of the stream, as files under /proc report a size of 0 and cannot be
    // measured first.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string sandboxRunEnding(std::optional<int> status) {
    if (!status) return "still running";
    if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
    return "exit status " + std::to_string(WEXITSTATUS(*status));
}

// Once confined, the program is killed (SIGSYS) at each thing an exploited
// parser could use to reach further: the network, the user's files, other
// programs, new processes, any output but its result.
TEST(PdfTextSandboxTest, ConfinedProgramIsKilledAtEveryForbiddenCall) {
    const std::filesystem::path target = "/tmp/nimbra-pdf-text-confined";
    // Clears what an earlier run may have left, so the last check speaks only of this run.
    std::filesystem::remove(target);
    for (const char* attempt : {"socket", "open-write", "open-create", "exec", "fork", "write-stderr"}) {
        DirectPdfTextRun run(std::string("--attempt-confined=") + attempt, {});
        run.closeInput();
        // "confined" comes once the filter is in place: the kill is the
        // attempt's, not an earlier step's.
        EXPECT_EQ(run.read(8, 10s), "confined") << attempt;
        // A program that got past the forbidden call would exit normally or still be running, and
        // both fail the check below.
        const std::optional<int> status = run.wait(10s);
        ASSERT_TRUE(status.has_value()) << attempt;
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSYS) << attempt << ": " << sandboxRunEnding(status);
    }
    EXPECT_FALSE(std::filesystem::exists(target));
}

// What the confined program holds, seen from outside: no inherited
// descriptor, no environment text, no new privileges, the filter, and the
// limits on processes and descriptors.
TEST(PdfTextSandboxTest, ConfinedProgramHoldsOnlyItsStandardDescriptors) {
    // Inherited on purpose: no close-on-exec.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Must lie above the standard descriptors 0 to 2, which the program is meant to hold.
    ASSERT_GE(leaked, 3);
    DirectPdfTextRun run("--attempt-confined=hold", {"NIMBRA_PDF_TEST_SECRET=hunter2", "FONTCONFIG_FILE=/tmp/x"});
    ::close(leaked);
    // Waits for the report before looking, since /proc would otherwise show the state before
    // confinement. The input stays open, which keeps the program running meanwhile.
    ASSERT_EQ(run.read(8, 10s), "confined");

    const std::filesystem::path proc = "/proc/" + std::to_string(run.pid());
    std::vector<int> descriptors;
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd")) {
        descriptors.push_back(std::stoi(entry.path().filename().string()));
    }
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<int>{0, 1, 2}));

    const std::string environment = sandboxFileText(proc / "environ");
    // /proc shows the memory where the environment was first placed, so removing the variables
    // would not be enough: the text itself must be overwritten. Only NUL bytes may remain.
    EXPECT_EQ(environment.find_first_not_of('\0'), std::string::npos) << environment;

    const std::string status = sandboxFileText(proc / "status");
    EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos) << status;
    // Mode 2 is the kernel's value for a system call filter, as against 1 for strict mode.
    EXPECT_NE(status.find("Seccomp:\t2\n"), std::string::npos) << status;

    const std::string limits = sandboxFileText(proc / "limits");
    EXPECT_NE(limits.find("Max processes             0                    0 "), std::string::npos) << limits;
    EXPECT_NE(limits.find("Max open files            16                   16 "), std::string::npos) << limits;
    // 512 x 1024 x 1024 = 536,870,912 bytes. The two columns are the soft and the hard limit; as
    // they are equal, the program cannot raise its own limit. The search strings depend on the
    // column widths the kernel prints.
    EXPECT_NE(limits.find("Max address space         536870912            536870912 "), std::string::npos) << limits;

    // The end of the input releases the holding program, which must then exit normally, not by a
    // signal.
    run.closeInput();
    const std::optional<int> ended = run.wait(10s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << sandboxRunEnding(ended);
}

// The allocating program ends by its address-space limit (status 8), well
// within the reader's 1.5 s limit of the misbehaviour rows, even on a
// loaded machine.
TEST(PdfTextSandboxTest, AllocationEndsAtTheMemoryLimit) {
    DirectPdfTextRun run("--misbehave=allocate", {});
    run.closeInput();
    // The misbehaviour rows cannot tell a memory limit from a timeout, as both give invalidPDF.
    // Here no reader is present to kill the program, so it must end by itself.
    const std::optional<int> status = run.wait(1'500ms);
    ASSERT_TRUE(status.has_value()) << "the memory limit did not end it within the reader's limit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 8) << sandboxRunEnding(status);
}

} // namespace
} // namespace nimbra::modedocumentpdftest
