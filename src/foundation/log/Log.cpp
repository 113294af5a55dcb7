/*
 * Formats an event name and its fields as one line of text and hands it to a single process-wide
 * sink. Logger::log takes its own reference to the installed sink under sinkMutex, then formats
 * and writes with that lock released; with no sink installed it returns before formatting.
 * RecordingSink keeps records in memory behind a separate mutex, so they can be read back while
 * other threads log.
 */
#include "foundation/log/Log.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

namespace nimbra::log {

namespace {

std::mutex sinkMutex;
std::shared_ptr<Sink> installedSink; // guarded by sinkMutex

// Returning a shared_ptr copy keeps the sink alive through a write even if installSink replaces it
// meanwhile, and lets that write run without holding sinkMutex.
std::shared_ptr<Sink> currentSink() {
    std::lock_guard lock(sinkMutex);
    return installedSink;
}

bool isPlainKeyCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// A value needs quotes when a reader could not split the line on spaces and
// the first '=' without them.
bool needsQuotes(std::string_view value) {
    // The bytes must be unsigned: as negative chars, UTF-8 bytes from 0x80 up would pass the c <=
    // 0x20 test. An empty value gets no quotes and is written as "key=".
    for (unsigned char c : value) {
        if (c <= 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '=') {
            return true;
        }
    }
    return false;
}

void appendQuoted(std::string& out, std::string_view value) {
    out.push_back('"');
    for (unsigned char c : value) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                // Room for the backslash, the x, two hex digits and the terminating null: byte 7
                // becomes \x07.
                char buffer[5];
                std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
                out += buffer;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
}

// Keys and event names come from code, but a line must stay parseable even if
// one is malformed: anything outside the key alphabet becomes '_'.
void appendName(std::string& out, std::string_view name) {
    // Without a placeholder, an empty key would leave "=value" with nothing before the sign.
    if (name.empty()) {
        out.push_back('_');
        return;
    }
    for (char c : name) {
        out.push_back(isPlainKeyCharacter(c) ? c : '_');
    }
}

} // namespace

std::string_view levelName(Level level) noexcept {
    switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::notice: return "notice";
    case Level::error: return "error";
    case Level::fault: return "fault";
    }
    return "info";
}

Field::Field(std::string_view key, double value) : key_(key) {
    if (!std::isfinite(value)) {
        // NaN is tested first because it also fails value > 0 and would otherwise be labelled
        // "-inf".
        value_ = std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
        return;
    }
    char buffer[32];
    // Writes the shortest text that reads back as the same double, whatever the locale; 24
    // characters is the longest.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    value_.assign(buffer, result.ptr);
}

// Event "login failed" with field user set to "a b" gives login_failed user="a b".
std::string formatLine(std::string_view event, std::initializer_list<Field> fields) {
    std::string line;
    line.reserve(event.size() + fields.size() * 16);
    appendName(line, event);
    for (const Field& field : fields) {
        line.push_back(' ');
        appendName(line, field.key());
        line.push_back('=');
        if (needsQuotes(field.value())) {
            appendQuoted(line, field.value());
        } else {
            line += field.value();
        }
    }
    return line;
}

// Returns the previous sink so that a caller can put it back. Installing null turns logging off.
std::shared_ptr<Sink> installSink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sinkMutex);
    return std::exchange(installedSink, std::move(sink));
}

void Logger::log(Level level, std::string_view event, std::initializer_list<Field> fields) const {
    auto sink = currentSink();
    if (!sink) {
        return;
    }
    sink->write(Record{std::string(subsystem_), std::string(category_), level, formatLine(event, fields)});
}

void RecordingSink::write(const Record& record) noexcept {
    try {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    } catch (...) {
        // A test sink out of memory loses the line; logging never throws.
    }
}

std::vector<Record> RecordingSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

// Both names must match exactly; lines come back in the order they were recorded.
std::vector<std::string> RecordingSink::lines(std::string_view subsystem, std::string_view category) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& record : records_) {
        if (record.subsystem == subsystem && record.category == category) {
            result.push_back(record.line);
        }
    }
    return result;
}

void RecordingSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

} // namespace nimbra::log
