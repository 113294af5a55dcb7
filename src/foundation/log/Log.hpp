#pragma once

// Nimbra's diagnostic log: few events, one key=value line each, public fields
// only. A logger names its subsystem and category; each line is an event name
// followed by its fields:
//
//     constexpr log::Logger signInLog("com.tolvane.Nimbra", "SignIn");
//     signInLog.notice("callback_rejected", {{"reason", "state"}, {"length", 412}});
//     // → callback_rejected reason=state length=412
//
// Lines go to the one installed `log::Sink`: the program installs the systemd
// journal's, tests install a `RecordingSink` and read what was written. With no
// sink installed lines are dropped.
//
// Only public values may become fields: text, numbers, booleans. A type that
// holds a secret (an access token, a personal key) declares
// `using NeverLogged = void;`, and building a field from it does not compile.
//
// Thread-safety: loggers are immutable and may be used from any thread;
// installing a sink is thread-safe, and a sink's `write` may be called from
// several threads at once.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nimbra::log {

enum class Level { debug, info, notice, error, fault };

std::string_view levelName(Level level) noexcept;

// A type whose values must never reach a log line.
template <class T>
concept NeverLogged = requires { typename std::remove_cvref_t<T>::NeverLogged; };

// One key=value pair of a line. Keys are lower-case words with underscores;
// values are written bare when they are plain, quoted with escapes otherwise.
class Field {
public:
    Field(std::string_view key, std::string_view value) : key_(key), value_(value) {}
    Field(std::string_view key, const char* value) : key_(key), value_(value) {}
    Field(std::string_view key, const std::string& value) : key_(key), value_(value) {}
    Field(std::string_view key, bool value) : key_(key), value_(value ? "true" : "false") {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Field(std::string_view key, I value) : key_(key), value_(std::to_string(value)) {}
    Field(std::string_view key, double value);

    template <class T>
        requires NeverLogged<T>
    Field(std::string_view key, const T& secret) = delete;

    std::string_view key() const noexcept { return key_; }
    std::string_view value() const noexcept { return value_; }

private:
    std::string key_;
    std::string value_;
};

// One written line with where it came from.
struct Record {
    std::string subsystem;
    std::string category;
    Level level = Level::info;
    std::string line;

    bool operator==(const Record&) const = default;
};

// Formats an event and its fields as the line that is written.
std::string formatLine(std::string_view event, std::initializer_list<Field> fields);

class Sink {
public:
    virtual ~Sink() = default;
    // Must not throw and must not log.
    virtual void write(const Record& record) noexcept = 0;
};

// Installs `sink` for the whole process (nullptr drops every line) and
// returns the one it replaces.
std::shared_ptr<Sink> installSink(std::shared_ptr<Sink> sink);

class Logger {
public:
    constexpr Logger(std::string_view subsystem, std::string_view category) noexcept
        : subsystem_(subsystem), category_(category) {}

    void log(Level level, std::string_view event, std::initializer_list<Field> fields = {}) const;
    void debug(std::string_view event, std::initializer_list<Field> fields = {}) const { log(Level::debug, event, fields); }
    void info(std::string_view event, std::initializer_list<Field> fields = {}) const { log(Level::info, event, fields); }
    void notice(std::string_view event, std::initializer_list<Field> fields = {}) const { log(Level::notice, event, fields); }
    void error(std::string_view event, std::initializer_list<Field> fields = {}) const { log(Level::error, event, fields); }
    void fault(std::string_view event, std::initializer_list<Field> fields = {}) const { log(Level::fault, event, fields); }

    std::string_view subsystem() const noexcept { return subsystem_; }
    std::string_view category() const noexcept { return category_; }

private:
    std::string_view subsystem_;
    std::string_view category_;
};

// Keeps every record it is given, for tests to read.
class RecordingSink final : public Sink {
public:
    void write(const Record& record) noexcept override;
    std::vector<Record> records() const;
    // The lines of one subsystem and category, in the order written.
    std::vector<std::string> lines(std::string_view subsystem, std::string_view category) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_; // guarded by mutex_
};

// Installs a sink for its lifetime and puts the previous one back after.
class ScopedSink {
public:
    explicit ScopedSink(std::shared_ptr<Sink> sink) : previous_(installSink(std::move(sink))) {}
    ~ScopedSink() { installSink(std::move(previous_)); }
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

private:
    std::shared_ptr<Sink> previous_;
};

} // namespace nimbra::log
