#include "adapters/log/JournalLogSink.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

// The code location would always be this file: leave it out.
#define SD_JOURNAL_SUPPRESS_LOCATION 1
#include <systemd/sd-journal.h>

namespace nimbra {

namespace {

// syslog(3) priorities.
int priority(log::Level level) {
    switch (level) {
    case log::Level::debug: return 7;
    case log::Level::info: return 6;
    case log::Level::notice: return 5;
    case log::Level::error: return 3;
    case log::Level::fault: return 2;
    }
    return 6;
}

} // namespace

std::vector<std::string> JournalLogSink::fields(const log::Record& record) {
    return {
        "MESSAGE=" + record.line,
        "PRIORITY=" + std::to_string(priority(record.level)),
        "SYSLOG_IDENTIFIER=nimbra",
        "NIMBRA_SUBSYSTEM=" + record.subsystem,
        "NIMBRA_CATEGORY=" + record.category,
    };
}

std::string JournalLogSink::copyLine(const log::Record& record, long long unixSeconds) {
    const std::time_t seconds = static_cast<std::time_t>(unixSeconds);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = std::string(stamp) + " nimbra " + std::string(log::levelName(record.level)) + " " + record.category + ": ";
    // One record, one line: a line break inside it would read as another.
    for (const char c : record.line) line += (c == '\n' || c == '\r') ? ' ' : c;
    return line + "\n";
}

int JournalLogSink::standardErrorIfFile() noexcept {
    struct stat info {};
    return ::fstat(STDERR_FILENO, &info) == 0 && S_ISREG(info.st_mode) ? STDERR_FILENO : -1;
}

void JournalLogSink::write(const log::Record& record) noexcept {
    if (copyDescriptor_ >= 0) {
        try {
            const std::string line = copyLine(record, static_cast<long long>(std::time(nullptr)));
            std::lock_guard lock(copyMutex_);
            for (std::size_t written = 0; written < line.size();) {
                const ssize_t n = ::write(copyDescriptor_, line.data() + written, line.size() - written);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break; // a full disk loses the copy, never the work
                written += static_cast<std::size_t>(n);
            }
        } catch (...) {
        }
    }
    try {
        // Fields go as iovecs, never through a format string: a line is data.
        auto entries = fields(record);
        std::vector<iovec> vectors;
        vectors.reserve(entries.size());
        for (auto& entry : entries) {
            vectors.push_back(iovec{entry.data(), entry.size()});
        }
        // A journal that cannot be reached loses the line; logging never fails
        // the work that logs.
        (void)sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size()));
    } catch (...) {
    }
}

} // namespace nimbra
