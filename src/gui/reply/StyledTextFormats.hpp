#pragma once

// Maps styled text (plain data from the reply parser and the code
// highlighter) onto what Qt draws: the text split into source lines, each
// with its runs, and each run as a QTextCharFormat. Emphasis is italic,
// strong is bold, strikethrough struck out, an inline code span the fixed
// font at the body size, a code token its palette colour. Plain runs set no
// colour: they keep the colour of the widget that draws them.
//
//     auto lines = StyledTextFormats::splitLines(styled);
//     layout.setFormats(StyledTextFormats::formats(lines[0], text16));
//
// Thread-safety: GUI thread only (fonts).

#include <string>
#include <string_view>
#include <vector>

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtGui/QTextLayout>

#include "appcore/reply/StyledText.hpp"

namespace nimbra::gui {

// One source line of a styled text (no line break), runs relative to it.
struct StyledLine {
    std::string text;
    std::vector<StyledRun> runs;

    bool operator==(const StyledLine&) const = default;
};

namespace StyledTextFormats {

// The lines of `styled`, split at every LF; runs that cross a line break are
// split with it. A text ending in LF ends with an empty line.
std::vector<StyledLine> splitLines(const ChunkedStyledText& styled);
std::vector<StyledLine> splitLines(const StyledText& styled);
// Plain text split the same way, without runs.
std::vector<StyledLine> splitLines(std::string_view plain);

// The character formats of `line`'s runs over `text16` (the line as UTF-16).
QList<QTextLayout::FormatRange> formats(const StyledLine& line, const QString& text16);

} // namespace StyledTextFormats

} // namespace nimbra::gui
