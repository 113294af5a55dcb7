#include "application/notes/MeetingExporter.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace nimbra {

std::string_view rawValue(MeetingExportFormat format) noexcept {
    switch (format) {
    case MeetingExportFormat::plainText: return "plainText";
    case MeetingExportFormat::markdown: return "markdown";
    }
    return {};
}

std::optional<MeetingExportFormat> meetingExportFormatFromRaw(std::string_view raw) noexcept {
    if (raw == "plainText") return MeetingExportFormat::plainText;
    if (raw == "markdown") return MeetingExportFormat::markdown;
    return std::nullopt;
}

namespace MeetingExporter {
namespace {

constexpr std::string_view recoveryNotice =
    "This is an independent session. The original's transcript, notes and missing audio are not included or "
    "reconstructed.";
constexpr std::string_view interruptedNotice =
    "Interrupted coverage: only committed content survived. Missing audio and unsaved recognition cannot be "
    "reconstructed.";

// Collects the export's lines; the text is the lines joined by line feeds,
// with one more line feed at the end.
class Lines {
public:
    explicit Lines(bool markdown) : markdown_(markdown) {}

    void add(std::string_view line) {
        text_.append(line);
        text_.push_back('\n');
    }
    void add(std::string_view fixed, std::string_view value) {
        text_.append(fixed);
        text_.append(value);
        text_.push_back('\n');
    }
    // A line ending in user text, escaped in Markdown.
    void addText(std::string_view fixed, std::string_view value) {
        text_.append(fixed);
        if (markdown_) {
            text_.append(markdownEscaped(value));
        } else {
            text_.append(value);
        }
        text_.push_back('\n');
    }
    void addHeading(std::string_view title) { add(markdown_ ? "# " : "", title); }
    void addEmpty() { text_.push_back('\n'); }

    std::string take() && { return std::move(text_); }

private:
    bool markdown_;
    std::string text_;
};

std::string sourcesText(const std::set<AudioSourceKind>& sources) {
    std::vector<std::string_view> labels;
    for (AudioSourceKind source : sources) labels.push_back(displayName(source));
    std::sort(labels.begin(), labels.end());
    std::string out;
    for (std::string_view label : labels) {
        if (!out.empty()) out += ", ";
        out += label;
    }
    return out;
}

} // namespace

std::string markdownEscaped(std::string_view text) {
    // One pass does both steps: a backslash is doubled where it stands, and
    // the backslashes put before the markup characters are never seen again,
    // so they are not doubled.
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '`':
        case '*':
        case '_':
        case '[':
        case ']':
        case '<':
        case '>':
        case '#':
            out.push_back('\\');
            out.push_back(c);
            break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string timeText(std::int64_t offsetMicroseconds) {
    // Divisions only: any stored offset, the largest included, is written
    // without overflow.
    const std::int64_t offset = std::max<std::int64_t>(offsetMicroseconds, 0);
    const std::int64_t minutes = offset / 60'000'000;
    const std::int64_t seconds = (offset / 1'000'000) % 60;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02" PRId64 ":%02" PRId64, minutes, seconds);
    return buffer;
}

std::string dateText(Date date) {
    // The millisecond form is "YYYY-MM-DDTHH:MM:SS.mmmZ" exactly when the year
    // has four digits and no sign; whole seconds are its first 19 characters
    // (the fraction is floored there, so the seconds are too).
    std::string iso;
    try {
        iso = date.iso8601();
    } catch (const std::out_of_range&) {
        return "unknown";
    }
    if (iso.size() != 24 || iso[0] == '-') return "unknown";
    iso.resize(19);
    iso.push_back('Z');
    return iso;
}

std::string exportMeeting(const MeetingSnapshot& meeting, MeetingExportFormat format, bool includeTranscript,
                          bool includeNotes) {
    const bool markdown = format == MeetingExportFormat::markdown;
    const SessionRecord& session = meeting.session;
    Lines lines(markdown);

    // The header.
    lines.addText(markdown ? "# " : "", session.title);
    lines.add("Session ID: ", session.id.description());
    lines.add("State: ", rawValue(session.state));
    lines.add("Date: ", dateText(session.createdAt));
    lines.add("Sources: ", sourcesText(session.configuration.sources));
    lines.addEmpty();

    // What the reader must know before trusting the content.
    if (session.recoveryOfSessionID) {
        lines.add("Recovery of session: ", session.recoveryOfSessionID->description());
        lines.add(recoveryNotice);
        lines.addEmpty();
    }
    if (session.state == SessionState::interrupted) {
        lines.add(interruptedNotice);
        lines.addEmpty();
    }

    // The notes, written also when there are none so the reader sees they
    // were asked for.
    if (includeNotes) {
        lines.addHeading("Notes");
        lines.addText("", meeting.noteText());
        lines.addEmpty();
    }

    // The transcript in time order; segments that start together keep the
    // order they were saved in.
    if (includeTranscript) {
        lines.addHeading("Transcript");
        std::vector<const TranscriptSegment*> segments;
        segments.reserve(meeting.segments.size());
        for (const TranscriptSegment& segment : meeting.segments) segments.push_back(&segment);
        std::stable_sort(segments.begin(), segments.end(), [](const TranscriptSegment* a, const TranscriptSegment* b) {
            return a->startOffsetMicroseconds < b->startOffsetMicroseconds;
        });
        for (const TranscriptSegment* segment : segments) {
            std::string prefix = "[" + timeText(segment->startOffsetMicroseconds) + "] ";
            prefix += displayName(segment->source);
            prefix += ": ";
            lines.addText(prefix, segment->text());
            if (!segment->corrections.empty()) lines.addText("Original recognition: ", segment->recognizedText);
        }
        if (!meeting.gaps.empty()) {
            lines.addEmpty();
            lines.addHeading("Coverage gaps");
            for (const CoverageGap& gap : meeting.gaps) {
                std::string line = "[" + timeText(gap.startOffsetMicroseconds) + " \u2013 ";
                line += gap.endOffsetMicroseconds ? timeText(*gap.endOffsetMicroseconds) : std::string("unknown end");
                line += "] ";
                line += rawValue(gap.reason);
                lines.add(line);
            }
        }
    }

    return std::move(lines).take();
}

} // namespace MeetingExporter
} // namespace nimbra
