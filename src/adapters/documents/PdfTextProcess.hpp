#pragma once

// One run of the PDF text program (nimbra-pdf-text) on the bytes of one PDF.
// The constructor starts it with posix_spawn (no shell, an empty
// environment, every descriptor but its three standard ones closed, standard
// error discarded) and hands it the bytes on a pipe; `next()` returns its
// frames one at a time while the reader decides how many it needs.
//
//     PdfTextProcess child(bytes, PdfTextProgramOptions::standard());
//     while (auto frame = child.next(token)) { ... }
//     child.stop();                        // also done by the destructor
//
// The parent enforces a wall-clock limit over the whole run and a cap on
// the output it accepts; the program limits its own memory and processor
// time. A time-out, a crash, a malformed frame or too much output is
// ModeDocumentReadFailure invalidPDF, a page over the page limit
// limitExceeded, a cancelled token CancellationError (within about 50 ms).
// On every way out the child is killed by its PID and reaped: nothing is
// left running or unreaped.
//
// Thread-safety: one object is used by one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapters/documents/PdfTextFrames.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

struct PdfTextProgramOptions {
    std::filesystem::path program;
    std::chrono::milliseconds wallLimit{30'000};
    std::size_t maximumOutputBytes = 64 * 1024 * 1024;
#ifdef NIMBRA_TESTING_SEAMS
    // One extra argument for the program's misbehaving modes.
    std::optional<std::string> argumentForTesting;
#endif

    // The installed program beside the running executable, with the
    // standard limits.
    static PdfTextProgramOptions standard();
};

class PdfTextProcess {
public:
    // Throws invalidPDF when the program cannot be started.
    PdfTextProcess(std::span<const std::uint8_t> pdf, const PdfTextProgramOptions& options);
    ~PdfTextProcess();

    PdfTextProcess(const PdfTextProcess&) = delete;
    PdfTextProcess& operator=(const PdfTextProcess&) = delete;

    // The next frame; nothing once the program closed its output after whole
    // frames. Throws as the header says.
    std::optional<pdftext::Frame> next(const CancellationToken& cancellation);

    // Kills the program if it still runs, and reaps it. Idempotent.
    void stop() noexcept;

    pid_t pid() const noexcept { return pid_; }

private:
    void pump(const CancellationToken& cancellation);
    [[noreturn]] void failInvalid();

    pid_t pid_ = -1;
    int input_ = -1;  // our end of the program's standard input
    int output_ = -1; // our end of its standard output
    std::span<const std::uint8_t> pending_;
    std::chrono::steady_clock::time_point deadline_;
    std::size_t maximumOutputBytes_;
    std::size_t received_ = 0;
    bool outputClosed_ = false;
    pdftext::FrameReader frames_;
};

} // namespace nimbra
