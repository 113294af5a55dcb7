/*
 * Keeps a JSON object in one file, keyed by subject, in which each entry pairs a writer ID with
 * the process that last claimed it. A claim reads that file, checks the recorded process against
 * /proc, settles on the old ID or a random one, and writes the whole object back with this process
 * as the holder. The parsing helpers answer nullopt for whatever they cannot read in full, so a
 * doubtful record counts as no record. One mutex spans the read, the decision and the write.
 */
#include "adapters/workspace/LocalWriterIdentity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/AtomicFileWriter.hpp"
#include "foundation/json/Json.hpp"
#include "foundation/log/Log.hpp"

namespace nimbra {

namespace fs = std::filesystem;

namespace {

constexpr log::Logger writersLog("com.tolvane.Nimbra", "WorkspaceWriters");
constexpr fs::perms fileMode = static_cast<fs::perms>(0600);

std::optional<std::string> readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // Copies until end of file instead of asking for a size first, because /proc files report a
    // size of zero. An empty file sets the fail bit on `text`, not on `in`, so it comes back as an
    // empty string and not as nullopt.
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

std::string bootID() {
    // The trailing newline is trimmed below so that the ID compares equal to the text stored in
    // the JSON. An unreadable file gives an empty ID.
    std::string id = readText("/proc/sys/kernel/random/boot_id").value_or("");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

// Field 22 of /proc/<pid>/stat, counted after the command name's closing
// parenthesis (the name itself may hold spaces and parentheses).
std::optional<std::uint64_t> startTicksOf(std::int64_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::optional<std::string> stat = readText("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // The last parenthesis is the right one: in "42 (my (x) app) S 1" the rest then starts at "S".
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    // Each of the 20 reads overwrites `field`, so field 22 is what remains after the loop.
    std::string field;
    // After the name: state is field 3, start time field 22.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return std::nullopt;
    }
    std::uint64_t ticks = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return ticks;
}

// Accepts a JSON string made of decimal digits alone: "4120" gives 4120, while "-5", "12x", an
// empty string, a value beyond 64 bits or a JSON number gives nullopt.
std::optional<std::uint64_t> unsignedText(const json::Value* value) {
    if (!value || !value->isString()) return std::nullopt;
    const std::string& text = value->asString();
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return number;
}

// The recorded writer ID and run of one account; none when absent or damaged.
struct Recorded {
    UUID writerID;
    LocalWriterIdentity::Run run;
};

// All four fields must be present and well formed; one bad field discards the entry, and `claim`
// then draws a fresh ID.
std::optional<Recorded> recordedFor(const json::Object& writers, const std::string& subject) {
    const json::Value* entry = writers.find(subject);
    if (!entry || !entry->isObject()) return std::nullopt;
    const json::Object& fields = entry->asObject();
    const json::Value* writer = fields.find("writerID");
    const json::Value* boot = fields.find("bootID");
    if (!writer || !writer->isString() || !boot || !boot->isString()) return std::nullopt;
    const std::optional<UUID> writerID = UUID::parse(writer->asString());
    const std::optional<std::uint64_t> pid = unsignedText(fields.find("pid"));
    const std::optional<std::uint64_t> start = unsignedText(fields.find("processStart"));
    if (!writerID || !pid || !start) return std::nullopt;
    return Recorded{*writerID, {static_cast<std::int64_t>(*pid), *start, boot->asString()}};
}

} // namespace

LocalWriterIdentity::LocalWriterIdentity(fs::path file) : file_(std::move(file)) {}

LocalWriterIdentity::Run LocalWriterIdentity::currentRun() {
    const std::int64_t pid = ::getpid();
    return Run{pid, startTicksOf(pid).value_or(0), bootID()};
}

bool LocalWriterIdentity::isRunning(const Run& run) {
    // Process ids and start ticks begin again with each boot, so they mean something only under
    // the same boot ID.
    if (run.bootID.empty() || run.bootID != bootID()) return false;
    const std::optional<std::uint64_t> start = startTicksOf(run.pid);
    // If pid 4120 was recorded with 900 ticks and now shows 55000, another process has the number
    // and the recorded run is gone.
    return start && *start == run.startTicks;
}

UUID LocalWriterIdentity::claim(const std::string& subject) {
    const std::lock_guard lock(mutex_);
    const Run self = currentRun();

    // Stays empty when the file does not parse or holds something other than an object; the save
    // below then leaves this subject's entry alone in the file.
    json::Object writers;
    if (const std::optional<std::string> text = readText(file_)) {
        try {
            json::Value value = json::parse(*text);
            if (value.isObject()) writers = std::move(value.asObject());
        } catch (const json::JsonError&) {
            writersLog.error("writers_unreadable", {{"reason", "not_json"}});
        }
    }

    UUID writerID = UUID::random();
    // The comparison with `self` matters where /proc cannot be read, since `isRunning` then
    // answers false even for this process. A second claim for the same subject in one run finds
    // its own entry and so returns another random ID.
    if (const std::optional<Recorded> recorded = recordedFor(writers, subject)) {
        // A run of this computer that is gone: its leases are ours to take.
        if (!(recorded->run == self) && !isRunning(recorded->run)) writerID = recorded->writerID;
    }

    // The two numbers are stored as strings, the form `unsignedText` reads back.
    json::Object entry;
    entry.add("writerID", writerID.lowercaseString())
        .add("pid", std::to_string(self.pid))
        .add("processStart", std::to_string(self.startTicks))
        .add("bootID", self.bootID);
    // Replacing the value in place keeps one entry per subject and leaves the other subjects as
    // they were.
    if (json::Value* existing = writers.find(subject)) {
        *existing = json::Value(std::move(entry));
    } else {
        writers.add(subject, json::Value(std::move(entry)));
    }
    // A nonzero result is an errno value. The caller still gets its ID, but a later run will find
    // no record of it to take over.
    if (const int error = makePrivateFolders(file_.parent_path())) {
        writersLog.error("writers_not_saved", {{"reason", "no_folder"}, {"error", std::strerror(error)}});
        return writerID;
    }
    try {
        writeFileAtomically(file_, json::write(json::Value(std::move(writers))), fileMode);
    } catch (const std::exception& failure) {
        writersLog.error("writers_not_saved", {{"reason", "write_failed"}, {"error", failure.what()}});
    }
    return writerID;
}

} // namespace nimbra
