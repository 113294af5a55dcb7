#pragma once

// The program's log sink: each line becomes one systemd journal entry, with
// the logger's subsystem and category as fields of their own so that
// `journalctl NIMBRA_SUBSYSTEM=…` selects them:
//
//     log::installSink(std::make_shared<JournalLogSink>());
//
// Thread-safety: `write` may be called from any thread.

#include <string>
#include <vector>

#include "foundation/log/Log.hpp"

namespace nimbra {

class JournalLogSink final : public log::Sink {
public:
    void write(const log::Record& record) noexcept override;

    // The journal fields written for `record`, in order ("MESSAGE=…", …).
    static std::vector<std::string> fields(const log::Record& record);
};

} // namespace nimbra
