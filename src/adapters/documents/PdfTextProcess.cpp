#include "adapters/documents/PdfTextProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "application/context/ModeDocumentReading.hpp"
#include "foundation/ChildSpawn.hpp"
#include "foundation/log/Log.hpp"

namespace nimbra {

namespace {

using Failure = ModeDocumentReadFailure;
using namespace std::chrono_literals;

constexpr log::Logger documentLog("com.tolvane.Nimbra", "ModeDocuments");

// How often a waiting read looks at the cancellation token.
constexpr auto pollSlice = 50ms;

void closeQuietly(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::filesystem::path runningProgramDirectory() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path();
}

} // namespace

PdfTextProgramOptions PdfTextProgramOptions::standard() {
    PdfTextProgramOptions options;
    options.program = runningProgramDirectory() / "nimbra-pdf-text";
    return options;
}

PdfTextProcess::PdfTextProcess(std::span<const std::uint8_t> pdf, const PdfTextProgramOptions& options)
    : pending_(pdf), deadline_(std::chrono::steady_clock::now() + options.wallLimit),
      maximumOutputBytes_(options.maximumOutputBytes) {
    // The input goes over a socket pair rather than a pipe, so that a child
    // that exits early makes `send` fail with EPIPE instead of raising
    // SIGPIPE in this process.
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toChild) != 0) throw Failure(Failure::Code::invalidPDF);
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        throw Failure(Failure::Code::invalidPDF);
    }

    ChildSpawn how;
    how.input = toChild[0];
    how.output = fromChild[1];
    const std::string program = options.program.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
#ifdef NIMBRA_TESTING_SEAMS
    if (options.argumentForTesting) argv.push_back(const_cast<char*>(options.argumentForTesting->c_str()));
#endif
    argv.push_back(nullptr);
    const int spawned = spawnChild(argv.data(), how, pid_);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
    if (spawned != 0) {
        // The user only sees that the PDF could not be parsed; a missing or
        // non-executable program is an installation fault, so say which.
        const char* error = strerrorname_np(spawned); // ENOENT, EACCES…
        documentLog.error("pdf_helper_not_started", {{"program", program}, {"error", error ? error : "unknown"}});
        pid_ = -1;
        closeQuietly(input_);
        closeQuietly(output_);
        throw Failure(Failure::Code::invalidPDF);
    }
    ::fcntl(input_, F_SETFL, O_NONBLOCK);
    ::fcntl(output_, F_SETFL, O_NONBLOCK);
    if (pending_.empty()) closeQuietly(input_);
}

PdfTextProcess::~PdfTextProcess() { stop(); }

void PdfTextProcess::stop() noexcept {
    closeQuietly(input_);
    closeQuietly(output_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

void PdfTextProcess::failInvalid() {
    stop();
    throw Failure(Failure::Code::invalidPDF);
}

std::optional<pdftext::Frame> PdfTextProcess::next(const CancellationToken& cancellation) {
    for (;;) {
        if (auto frame = frames_.next()) return frame;
        switch (frames_.problem()) {
        case pdftext::FrameReader::Problem::none:
            break;
        case pdftext::FrameReader::Problem::badFrame:
            failInvalid();
        case pdftext::FrameReader::Problem::pageTooLarge:
            stop();
            throw Failure(Failure::Code::limitExceeded);
        }
        if (outputClosed_) {
            // The program ended; a frame cut short is a malformed stream.
            if (frames_.pendingBytes() != 0) failInvalid();
            return std::nullopt;
        }
        pump(cancellation);
    }
}

// Moves bytes both ways until some output arrived, the output ended, the
// token was cancelled or the wall-clock limit passed.
void PdfTextProcess::pump(const CancellationToken& cancellation) {
    std::array<char, 65536> chunk{};
    for (;;) {
        if (cancellation.isCancelled()) {
            stop();
            cancellation.throwIfCancelled();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline_) failInvalid();
        const auto wait = std::min<std::chrono::steady_clock::duration>(pollSlice, deadline_ - now);
        std::array<pollfd, 2> fds{pollfd{output_, POLLIN, 0}, pollfd{input_, POLLOUT, 0}};
        const nfds_t count = input_ >= 0 ? 2 : 1;
        const int ready = ::poll(fds.data(), count,
                                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1);
        if (ready < 0 && errno != EINTR) failInvalid();
        if (ready <= 0) continue;

        if (input_ >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = ::send(input_, pending_.data(), std::min<std::size_t>(pending_.size(), 65536),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                pending_ = pending_.subspan(static_cast<std::size_t>(n));
                // Closing our end is the child's end of input.
                if (pending_.empty()) closeQuietly(input_);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // The program stopped reading (it may have given up on the
                // input); its output decides.
                closeQuietly(input_);
            }
        }
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = ::read(output_, chunk.data(), chunk.size());
            if (n > 0) {
                received_ += static_cast<std::size_t>(n);
                if (received_ > maximumOutputBytes_) failInvalid();
                frames_.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
                return;
            }
            if (n == 0) {
                outputClosed_ = true;
                return;
            }
            if (errno != EAGAIN && errno != EINTR) failInvalid();
        }
    }
}

} // namespace nimbra
