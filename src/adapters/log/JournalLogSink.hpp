#pragma once

// The program's log sink: each line becomes one systemd journal entry, with
// the logger's subsystem and category as fields of their own so that
// `journalctl NIMBRA_SUBSYSTEM=…` selects them. With a copy descriptor every
// line is also written there as one text line (`copyLine`): scripts/run
// sends the program's standard error to nimbra.log, and a log file that
// stayed empty while the journal had every line would mislead.
//
//     log::installSink(std::make_shared<JournalLogSink>(JournalLogSink::standardErrorIfFile()));
//
// Thread-safety: `write` may be called from any thread; copies of lines
// written at once do not interleave.

#include <mutex>
#include <string>
#include <vector>

#include "foundation/log/Log.hpp"

namespace nimbra {

class JournalLogSink final : public log::Sink {
public:
    // `copyDescriptor` < 0: the journal only. Not owned.
    explicit JournalLogSink(int copyDescriptor = -1) : copyDescriptor_(copyDescriptor) {}

    void write(const log::Record& record) noexcept override;

    // The journal fields written for `record`, in order ("MESSAGE=…", …).
    static std::vector<std::string> fields(const log::Record& record);
    // The copy's line for `record` at `unixSeconds`:
    // "2026-12-17T17:40:00Z nimbra notice MeetingRecap: merge_attempt …\n".
    static std::string copyLine(const log::Record& record, long long unixSeconds);
    // Standard error when it is a regular file (a log file kept by whoever
    // started the program), else -1: a terminal or the journal's own stream
    // already shows the journal's lines or has no use for a second copy.
    static int standardErrorIfFile() noexcept;

private:
    const int copyDescriptor_;
    std::mutex copyMutex_; // orders the copy's writes
};

} // namespace nimbra
