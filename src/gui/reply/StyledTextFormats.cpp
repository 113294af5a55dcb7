/*
 * Turns styled UTF-8 text into Qt character formats in two steps. `splitLines` cuts the text at
 * line feeds and clips the runs to the lines they lie on, counting in bytes from the line's start.
 * `formats` then translates those byte ranges into UTF-16 positions, which is what Qt counts in,
 * and builds a character format for each run that has a style or a token.
 */
#include "gui/reply/StyledTextFormats.hpp"

#include <algorithm>

#include "appcore/reply/CodeSyntaxHighlighter.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui::StyledTextFormats {

namespace {

// Appends `styled` to the lines being built, splitting at LF.
void appendSplitting(std::vector<StyledLine>& lines, const StyledText& styled) {
    const std::string& text = styled.text;
    std::size_t runIndex = 0;
    std::size_t segmentStart = 0;
    while (true) {
        const std::size_t newline = text.find('\n', segmentStart);
        const std::size_t segmentEnd = newline == std::string::npos ? text.size() : newline;
        StyledLine& line = lines.back();
        // The last line may already hold text from an earlier chunk, so run positions are shifted
        // by what is there.
        const std::size_t base = line.text.size();
        line.text.append(text, segmentStart, segmentEnd - segmentStart);
        // Runs are ordered and disjoint: skip those that ended before this
        // segment, clip those that overlap it, keep the one that goes on.
        while (runIndex < styled.runs.size() && styled.runs[runIndex].end <= segmentStart) ++runIndex;
        // `runIndex` itself stays put, because a run that crosses the line feed is needed again
        // for the next segment. In "ab", a line feed and "cd", a run from 1 to 5 becomes 1 to 2 on
        // the first line and 0 to 2 on the second.
        for (std::size_t r = runIndex; r < styled.runs.size() && styled.runs[r].begin < segmentEnd; ++r) {
            const StyledRun& run = styled.runs[r];
            StyledRun clipped = run;
            clipped.begin = base + (std::max(run.begin, segmentStart) - segmentStart);
            clipped.end = base + (std::min(run.end, segmentEnd) - segmentStart);
            if (clipped.begin < clipped.end) line.runs.push_back(clipped);
        }
        if (newline == std::string::npos) break;
        lines.emplace_back();
        segmentStart = newline + 1;
    }
}

// UTF-16 index of every UTF-8 byte offset that starts a character (and of
// the end); offsets inside a sequence map to the index of its character.
std::vector<int> utf16Indices(std::string_view utf8) {
    std::vector<int> indices(utf8.size() + 1, 0);
    int unit = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        indices[i] = unit;
        // Continuation bytes add no unit, and a four-byte character counts two, its surrogate
        // pair. For "aé" the table is 0, 1, 1, 2.
        if ((byte & 0xC0) != 0x80) unit += byte >= 0xF0 ? 2 : 1;
        else indices[i] = unit - 1;
    }
    indices[utf8.size()] = unit;
    return indices;
}

QTextCharFormat formatOf(const StyledRun& run) {
    QTextCharFormat format;
    // The whole font goes in first: it sets every font property and would wipe out italic, bold or
    // strikeout set before it.
    if (run.styles.code) format.setFont(TextStyles::fixedFont(TextStyle::body), QTextCharFormat::FontPropertiesAll);
    if (run.styles.emphasis) format.setFontItalic(true);
    if (run.styles.strong) format.setFontWeight(QFont::Bold);
    if (run.styles.strikethrough) format.setFontStrikeOut(true);
    if (run.token) {
        if (auto colour = CodeSyntaxHighlighter::Palette::container(*run.token)) {
            format.setForeground(QColor::fromRgbF(static_cast<float>(colour->red), static_cast<float>(colour->green),
                                                  static_cast<float>(colour->blue),
                                                  static_cast<float>(colour->opacity)));
        }
    }
    return format;
}

} // namespace

std::vector<StyledLine> splitLines(const ChunkedStyledText& styled) {
    // `appendSplitting` writes to the last line, so one must exist; empty text therefore yields a
    // single empty line.
    std::vector<StyledLine> lines(1);
    for (const ChunkedStyledText::Chunk& chunk : styled.chunks()) appendSplitting(lines, *chunk);
    return lines;
}

std::vector<StyledLine> splitLines(const StyledText& styled) {
    std::vector<StyledLine> lines(1);
    appendSplitting(lines, styled);
    return lines;
}

std::vector<StyledLine> splitLines(std::string_view plain) {
    std::vector<StyledLine> lines(1);
    appendSplitting(lines, StyledText{std::string(plain), {}});
    return lines;
}

QList<QTextLayout::FormatRange> formats(const StyledLine& line, const QString& text16) {
    QList<QTextLayout::FormatRange> result;
    if (line.runs.empty()) return result;
    const std::vector<int> indices = utf16Indices(line.text);
    const int length = static_cast<int>(text16.size());
    for (const StyledRun& run : line.runs) {
        if (!run.styles.any() && !run.token) continue;
        // Both ends are clamped to the line's bytes and to `text16`, so a run reaching past either
        // cannot index outside the table.
        const int start = std::min(indices[std::min(run.begin, line.text.size())], length);
        const int end = std::min(indices[std::min(run.end, line.text.size())], length);
        if (start >= end) continue;
        result.append(QTextLayout::FormatRange{start, end - start, formatOf(run)});
    }
    return result;
}

} // namespace nimbra::gui::StyledTextFormats
