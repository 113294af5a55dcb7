#include "adapters/log/JournalLogSink.hpp"

#include <sys/uio.h>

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

void JournalLogSink::write(const log::Record& record) noexcept {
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
