#pragma once

// This computer's record of the workspace writer ID each run of the program
// used, per account: one JSON object in a private file beside the settings.
// A run that ended without giving its meetings back (a crash, a kill) leaves
// their leases live under its writer ID for a while; the next run that finds
// that run gone takes the same writer ID, so those leases are its own and its
// meetings can be recovered at once. A writer ID of a run that is still going
// (another instance) or of another computer is never taken.
//
//     LocalWriterIdentity writers(folder / "workspace-writers.json");
//     client->setWriterIdentity([&writers](const std::string& subject) { return writers.claim(subject); });
//
// A process counts as the same run only while both its id and its start time
// match, so a process id used again by another program is not mistaken for it.
// A missing, unreadable or damaged file reads as empty; a write that fails is
// logged and the fresh writer ID still holds for this run.
//
// Thread-safety: `claim` may be called from any thread (one mutex).

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/UUID.hpp"

namespace nimbra {

class LocalWriterIdentity {
public:
    // One run of the program: its process id and the kernel's start time of
    // that process (clock ticks after boot), with the boot it belongs to.
    struct Run {
        std::int64_t pid = 0;
        std::uint64_t startTicks = 0;
        std::string bootID;

        bool operator==(const Run&) const = default;
    };

    explicit LocalWriterIdentity(std::filesystem::path file);

    // The writer ID for `subject` in this run: the recorded one when the run
    // that recorded it is gone, else a fresh one; recorded as this run's.
    UUID claim(const std::string& subject);

    // This process, as a run.
    static Run currentRun();
    // Whether `run` still runs on this computer.
    static bool isRunning(const Run& run);

private:
    const std::filesystem::path file_;
    std::mutex mutex_;
};

} // namespace nimbra
