// nimbra-pdf-text: reads one PDF from standard input and writes its page
// texts as frames (see PdfTextFrames.hpp) on standard output.
//
// The PDF parser never runs inside the application: a malformed or hostile
// file can at worst crash or exhaust this short-lived program, which the
// reader then kills and reaps. Before it reads a byte of input the program
// limits itself (512 MiB of address space, 20 seconds of processor time, no
// new processes, a handful of descriptors), erases its environment and
// closes every descriptor but its standard three. Once the input is in
// memory, and before the parser sees it, it confines itself: no new
// privileges, and a system-call filter that lets the parser read files and
// memory and write its result, and kills the process at anything else (a
// socket, an open for writing, an exec, ptrace, a new process).
//
// Exit status 0 after the end frame; any other status means the input could
// not be read or parsed (the reader does not need to know which).

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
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
#include <seccomp.h>

#include "adapters/documents/PdfTextFrames.hpp"

#ifdef NIMBRA_TESTING_SEAMS
#include <sys/socket.h>

#include <chrono>
#include <new>
#include <thread>
#include <vector>
#endif

extern char** environ;

namespace {

using namespace nimbra;

constexpr rlim_t addressSpaceBytes = 512ull * 1024 * 1024;
constexpr rlim_t processorSeconds = 20;
// Standard input, output and error, and what the parser may open meanwhile
// (its configuration and encoding tables).
constexpr rlim_t openDescriptors = 16;
// The reader never sends more than its source limit.
constexpr std::size_t maximumInputBytes = 4 * 1024 * 1024;

void limitSelf() {
    const rlimit memory{addressSpaceBytes, addressSpaceBytes};
    const rlimit cpu{processorSeconds, processorSeconds};
    const rlimit processes{0, 0};
    const rlimit descriptors{openDescriptors, openDescriptors};
    if (setrlimit(RLIMIT_AS, &memory) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0 ||
        setrlimit(RLIMIT_NPROC, &processes) != 0 || setrlimit(RLIMIT_NOFILE, &descriptors) != 0) {
        std::_Exit(5);
    }
}

// The reader starts the program with an empty environment and only its three
// standard descriptors; the program does not rely on that. Variables could
// steer the parser's libraries (their configuration files) or hold secrets
// an exploit could read, so their text is erased, not only unlinked from
// `environ`. Anything else inherited is closed.
void isolateSelf() {
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        for (char* c = *variable; *c != '\0'; ++c) *c = '\0';
    }
    if (::clearenv() != 0 || ::close_range(3, ~0U, 0) != 0) std::_Exit(5);
}

// Adds one rule; a filter that cannot be built is not run without.
void allow(scmp_filter_ctx filter, int call) {
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) != 0) std::_Exit(5);
}

// No new privileges, then the system-call filter. Everything not allowed
// here kills the process (SIGSYS): sockets, opening for writing or creating,
// exec, ptrace, fork and clone, changing file names or modes, ioctl.
void confineSelf() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) std::_Exit(5);
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr) std::_Exit(5);
    // Reading files and the input already in memory; the parser may read
    // its configuration and encoding tables.
    for (const int call : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(lseek), SCMP_SYS(close),
                           SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(statx),
                           SCMP_SYS(fstatfs), SCMP_SYS(statfs), SCMP_SYS(access), SCMP_SYS(faccessat),
                           SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(getdents64),
                           SCMP_SYS(getcwd), SCMP_SYS(fcntl)}) {
        allow(filter, call);
    }
    // Memory, time, locks and the process's own bookkeeping.
    // (glibc's qsort asks sysinfo for the memory size.)
    for (const int call : {SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect),
                           SCMP_SYS(madvise), SCMP_SYS(futex), SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres),
                           SCMP_SYS(gettimeofday), SCMP_SYS(getrandom), SCMP_SYS(sched_yield), SCMP_SYS(sysinfo),
                           SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask),
                           SCMP_SYS(rt_sigreturn), SCMP_SYS(exit), SCMP_SYS(exit_group)}) {
        allow(filter, call);
    }
    // Opening read-only, never creating or truncating (O_RDONLY is 0).
    const scmp_datum_t writing = O_ACCMODE | O_CREAT | O_TRUNC;
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, writing, 0)) != 0 ||
        seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(open), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, writing, 0)) != 0) {
        std::_Exit(5);
    }
    // openat2 keeps its flags where a filter cannot look; callers fall back
    // to openat when it is missing.
    if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0) != 0) std::_Exit(5);
    // Writing only the result, on standard output.
    for (const int call : {SCMP_SYS(write), SCMP_SYS(writev)}) {
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, SCMP_A0(SCMP_CMP_EQ, STDOUT_FILENO)) != 0) std::_Exit(5);
    }
    // abort() signals the process itself, and nothing else.
    const auto self = static_cast<scmp_datum_t>(::getpid());
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, self)) != 0) std::_Exit(5);
    if (seccomp_load(filter) != 0) std::_Exit(5);
    seccomp_release(filter);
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
        // Address space runs out at the limit without a page being touched,
        // so the limit, not the reader's clock, ends this quickly even on a
        // loaded machine. Status 8 says the limit held.
        std::vector<std::unique_ptr<char[]>> hoard;
        try {
            for (;;) hoard.emplace_back(new char[16 * 1024 * 1024]);
        } catch (const std::bad_alloc&) {
            std::_Exit(8);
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

// Attempts, once confined, what the filter must refuse. "confined" on
// standard output tells the test that the filter is in place; an attempt
// that is not refused ends with status 0.
[[noreturn]] void attemptConfined(std::string_view what) {
    confineSelf();
    writeAll("confined");
    if (what == "socket") {
        (void)::socket(AF_INET, SOCK_STREAM, 0);
    } else if (what == "open-write") {
        (void)::open("/tmp/nimbra-pdf-text-confined", O_WRONLY | O_CREAT, 0600);
    } else if (what == "open-create") {
        (void)::open("/tmp/nimbra-pdf-text-confined", O_RDONLY | O_CREAT, 0600);
    } else if (what == "exec") {
        char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
        char* const none[] = {nullptr};
        (void)::execve("/bin/true", argv, none);
    } else if (what == "fork") {
        if (::fork() == 0) std::_Exit(0);
    } else if (what == "write-stderr") {
        (void)::write(STDERR_FILENO, "x", 1);
    } else if (what == "hold") {
        // Waits for the end of its input while the test looks at it.
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
    } else {
        std::_Exit(7);
    }
    std::_Exit(0);
}
#endif

} // namespace

int main(int argc, char** argv) {
    limitSelf();
    isolateSelf();
    std::signal(SIGPIPE, SIG_DFL);
#ifdef NIMBRA_TESTING_SEAMS
    constexpr std::string_view flag = "--misbehave=";
    constexpr std::string_view attempt = "--attempt-confined=";
    if (argc == 2 && std::string_view(argv[1]).substr(0, flag.size()) == flag) {
        misbehave(std::string_view(argv[1]).substr(flag.size()));
        return 7;
    }
    if (argc == 2 && std::string_view(argv[1]).substr(0, attempt.size()) == attempt) {
        attemptConfined(std::string_view(argv[1]).substr(attempt.size()));
    }
#endif
    if (argc != 1) return 7;
    (void)argv;

    std::string input;
    if (!readInput(input)) return 2;
    ::close(STDIN_FILENO);
    poppler::set_debug_error_function(quiet, nullptr);
    confineSelf();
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
