// nimbra-pdf-text: reads one PDF from standard input and writes its page
// texts as frames (see PdfTextFrames.hpp) on standard output.
//
// The PDF parser never runs inside the application: a malformed or hostile
// file can at worst crash or exhaust this short-lived program, which the
// reader then kills and reaps. The program limits itself before it reads a
// byte of input: 512 MiB of address space and 20 seconds of processor time.
//
// Exit status 0 after the end frame; any other status means the input could
// not be read or parsed (the reader does not need to know which).

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "adapters/documents/PdfTextFrames.hpp"

#ifdef NIMBRA_TESTING_SEAMS
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>
#endif

namespace {

using namespace nimbra;

constexpr rlim_t addressSpaceBytes = 512ull * 1024 * 1024;
constexpr rlim_t processorSeconds = 20;
// The reader never sends more than its source limit.
constexpr std::size_t maximumInputBytes = 4 * 1024 * 1024;

void limitSelf() {
    const rlimit memory{addressSpaceBytes, addressSpaceBytes};
    const rlimit cpu{processorSeconds, processorSeconds};
    if (setrlimit(RLIMIT_AS, &memory) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0) std::_Exit(5);
}

void writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::_Exit(6);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool readInput(std::string& input) {
    char chunk[32768];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        input.append(chunk, static_cast<std::size_t>(n));
        if (input.size() > maximumInputBytes) return false;
    }
}

void quiet(const std::string&, void*) {}

#ifdef NIMBRA_TESTING_SEAMS
// Ways to misbehave, so the reader's limits can be proven against a real
// process. Returns only for an unknown mode.
void misbehave(std::string_view mode) {
    using namespace std::chrono_literals;
    if (mode == "hang") {
        for (;;) std::this_thread::sleep_for(1h);
    }
    if (mode == "allocate") {
        std::vector<std::unique_ptr<char[]>> hoard;
        for (;;) {
            hoard.emplace_back(new char[16 * 1024 * 1024]);
            std::memset(hoard.back().get(), 1, 16 * 1024 * 1024);
        }
    }
    if (mode == "crash") {
        writeAll(pdftext::encodeHeader({false, false, 3}));
        std::abort();
    }
    if (mode == "bad-frame") {
        writeAll(pdftext::encodeHeader({false, false, 3}));
        writeAll(pdftext::encodeFrame(static_cast<pdftext::FrameKind>('Z'), "junk"));
        std::_Exit(0);
    }
    if (mode == "stalled-frame") {
        writeAll(pdftext::encodeHeader({false, false, 3}));
        writeAll(std::string(1, 'P') + std::string("\x00\x00\x10\x00", 4) + "only the start");
        for (;;) std::this_thread::sleep_for(1h);
    }
    if (mode == "huge-page") {
        writeAll(pdftext::encodeHeader({false, false, 1}));
        writeAll(std::string(1, 'P') + std::string("\x00\x00\x90\x00", 4));
        for (;;) std::this_thread::sleep_for(1h);
    }
    if (mode == "flood") {
        writeAll(pdftext::encodeHeader({false, false, 1}));
        writeAll(pdftext::encodeFrame(pdftext::FrameKind::page, std::string(8 * 1024 * 1024, ' ')));
        std::_Exit(0);
    }
}
#endif

} // namespace

int main(int argc, char** argv) {
    limitSelf();
    std::signal(SIGPIPE, SIG_DFL);
#ifdef NIMBRA_TESTING_SEAMS
    constexpr std::string_view flag = "--misbehave=";
    if (argc == 2 && std::string_view(argv[1]).substr(0, flag.size()) == flag) {
        misbehave(std::string_view(argv[1]).substr(flag.size()));
        return 7;
    }
#endif
    if (argc != 1) return 7;
    (void)argv;

    std::string input;
    if (!readInput(input)) return 2;
    poppler::set_debug_error_function(quiet, nullptr);
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(input.data(), static_cast<int>(input.size())));
    if (!document) return 3;

    // A locked document answers nothing else safely (poppler 22.12 crashes
    // asking it whether it is encrypted, or for its pages): it is reported
    // as locked with no pages, which the reader refuses before anything else.
    if (document->is_locked()) {
        writeAll(pdftext::encodeHeader({false, true, 0}));
        return 0;
    }
    const int pages = document->pages();
    const bool encrypted = document->is_encrypted();
    writeAll(pdftext::encodeHeader({encrypted, false, static_cast<std::uint32_t>(pages < 0 ? 0 : pages)}));
    if (encrypted) return 0;
    const int toRead = pages < static_cast<int>(pdftext::maximumPages) ? pages : static_cast<int>(pdftext::maximumPages);
    for (int i = 0; i < toRead; ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        if (!page) return 4;
        // A page over the page limit is still written: the reader refuses it
        // by its frame head.
        const poppler::byte_array utf8 = page->text().to_utf8();
        // The text layout ends every page with a form feed: a page break of
        // the extraction, not text of the document.
        std::size_t length = utf8.size();
        while (length > 0 && utf8[length - 1] == '\f') --length;
        writeAll(pdftext::encodeFrame(pdftext::FrameKind::page, std::string_view(utf8.data(), length)));
    }
    writeAll(pdftext::encodeFrame(pdftext::FrameKind::end, {}));
    return 0;
}
