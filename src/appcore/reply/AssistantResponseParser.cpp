/*
 * Splits a reply text into prose, heading, code and table blocks in one forward pass over its
 * lines. The line rules are free functions without state; Parse tries them in a fixed order and
 * gathers lines that match none as prose. Parse holds the pending prose, the open fence with its
 * code, and a running count of table cells that limits how much is laid out as tables. Alongside
 * the blocks it records a commit point: an offset together with the block and cell counts that
 * belong to it.
 */
#include "appcore/reply/AssistantResponseParser.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "appcore/reply/ReplyCharacters.hpp"

namespace nimbra::AssistantResponseParser {

using reply::ReplyCharacters;

namespace {

// Counts spaces only. A tab is not indentation here, so a line starting with a tab is neither a
// fence nor a heading.
std::size_t leadingSpaces(const ReplyCharacters& chars) noexcept { return chars.runLength(0, ' '); }

bool isHorizontalBlank(const ReplyCharacters& chars, std::size_t k) noexcept {
    return chars.is(k, ' ') || chars.is(k, '\t');
}

// Word separators of a fence's info string: characters whose first scalar
// has the White_Space property.
bool isWordSeparator(std::string_view character) noexcept {
    std::size_t length = 0;
    return !character.empty() && reply::isWhiteSpaceProperty(reply::decodeScalar(character, 0, length));
}

std::string trimmedCell(std::string_view cell) { return std::string(reply::trimmedSpaces(cell)); }

} // namespace

// Accepts up to three spaces, then at least three equal markers. "~~~ c++ main" gives marker ~,
// count 3, indentation 0 and language "c++"; the rest of the info string is dropped.
std::optional<Fence> openingFence(std::string_view line) {
    const ReplyCharacters chars(line);
    const std::size_t indentation = leadingSpaces(chars);
    if (indentation > 3) return std::nullopt;
    char marker = 0;
    if (chars.is(indentation, '`')) marker = '`';
    else if (chars.is(indentation, '~')) marker = '~';
    else return std::nullopt;
    const std::size_t count = chars.runLength(indentation, marker);
    if (count < 3) return std::nullopt;
    const std::size_t infoStart = indentation + count;
    // A line with backticks on both sides of some text is an inline code span, so a later backtick
    // rules out a backtick fence. Tilde fences have no such restriction.
    if (marker == '`') {
        for (std::size_t k = infoStart; k < chars.size(); ++k)
            if (chars.is(k, '`')) return std::nullopt;
    }
    Fence fence{marker, count, indentation, std::nullopt};
    std::size_t k = infoStart;
    while (k < chars.size() && isWordSeparator(chars.at(k))) ++k;
    if (k < chars.size()) {
        const std::size_t wordStart = k;
        std::size_t taken = 0;
        while (k < chars.size() && !isWordSeparator(chars.at(k)) && taken < maxLanguageCharacters) ++k, ++taken;
        // Positions in chars count characters, while substr needs bytes, hence the offset() calls.
        // A word longer than the limit is cut, not rejected.
        fence.language = std::string(line.substr(chars.offset(wordStart), chars.offset(k) - chars.offset(wordStart)));
    }
    return fence;
}

// The closing run must use the opening marker and be at least as long, with only blanks after it.
// A fence opened with four markers can therefore hold a line of three as code.
bool closesFence(std::string_view line, const Fence& fence) {
    const ReplyCharacters chars(line);
    const std::size_t indentation = leadingSpaces(chars);
    if (indentation > 3) return false;
    const std::size_t count = chars.runLength(indentation, fence.marker);
    if (count == 0 || count < fence.count) return false;
    for (std::size_t k = indentation + count; k < chars.size(); ++k)
        if (!isHorizontalBlank(chars, k)) return false;
    return true;
}

// "## Plan" gives level 2, while "#Plan" and a run of seven marks are no headings. A run that ends
// the line is a heading with empty text. Closing marks are not removed, so "# A #" keeps its last
// one.
std::optional<AssistantResponseBlock> heading(std::string_view line) {
    const ReplyCharacters chars(line);
    const std::size_t indentation = leadingSpaces(chars);
    if (indentation > 3) return std::nullopt;
    const std::size_t level = chars.runLength(indentation, '#');
    if (level < 1 || level > 6) return std::nullopt;
    const std::size_t after = indentation + level;
    if (after < chars.size() && !isHorizontalBlank(chars, after)) return std::nullopt;
    const std::string_view rest = line.substr(chars.offset(after));
    return AssistantResponseBlock::makeHeading(static_cast<int>(level), std::string(reply::trimmedSpaces(rest)));
}

// Turns only an escaped pipe into a plain one. Any other backslash pair is copied whole and
// skipped together, so in \\| the second backslash does not escape the pipe.
std::string unescapePipes(std::string_view codeSpan) {
    const ReplyCharacters chars(codeSpan);
    std::string out;
    out.reserve(codeSpan.size());
    for (std::size_t k = 0; k < chars.size();) {
        if (chars.is(k, '\\') && k + 1 < chars.size()) {
            if (chars.is(k + 1, '|')) out += '|';
            else out.append(chars.at(k)).append(chars.at(k + 1));
            k += 2;
        } else {
            out.append(chars.at(k));
            ++k;
        }
    }
    return out;
}

// Splits a line at its pipes, except those that are escaped or inside a closed code span. The runs
// of backticks are indexed beforehand so that finding a closer never rescans the line, even with
// many unmatched runs. hasPipe tells a real row from plain text, which also comes back as one
// cell.
TableRow tableRow(std::string_view line) {
    const ReplyCharacters chars(line);
    const std::size_t n = chars.size();

    // Every run of backticks, and for each the next later run of the same
    // length (its closer), found walking the runs from last to first.
    struct Run {
        std::size_t start;
        std::size_t length;
        std::optional<std::size_t> closer; // index into runs
    };
    std::vector<Run> runs;
    for (std::size_t k = 0; k < n;) {
        if (chars.is(k, '`')) {
            const std::size_t length = chars.runLength(k, '`');
            runs.push_back(Run{k, length, std::nullopt});
            k += length;
        } else {
            ++k;
        }
    }
    // Starts of the runs of each length, in order, for the closer of a run
    // that begins after an escaped backtick.
    std::map<std::size_t, std::vector<std::size_t>> runsByLength;
    {
        std::map<std::size_t, std::size_t> latest;
        for (std::size_t j = runs.size(); j-- > 0;) {
            // latest holds the nearest later run of each length, so the lookup must come before
            // the run stores itself. With runs of lengths 1, 2, 1, run 0 gets closer 2 and the
            // others get none.
            if (const auto found = latest.find(runs[j].length); found != latest.end()) runs[j].closer = found->second;
            latest[runs[j].length] = j;
        }
        // Filled in ascending order, as the binary search below needs starts that only grow.
        for (std::size_t j = 0; j < runs.size(); ++j) runsByLength[runs[j].length].push_back(j);
    }
    std::size_t nextRun = 0; // first run starting at or after the walk

    TableRow row;
    std::string buffer;
    for (std::size_t i = 0; i < n;) {
        if (chars.is(i, '\\') && i + 1 < n) {
            // An escaped pipe becomes text and does not set hasPipe. Other pairs keep their
            // backslash, since inline styling is not resolved here.
            if (chars.is(i + 1, '|')) buffer += '|';
            else buffer.append(chars.at(i)).append(chars.at(i + 1));
            i += 2;
        } else if (chars.is(i, '`')) {
            const std::size_t m = i + chars.runLength(i, '`');
            while (nextRun < runs.size() && runs[nextRun].start < i) ++nextRun;
            std::optional<std::size_t> closer;
            // Fails when a backslash has used up the first backtick of a run. After a backslash
            // and three backticks, the walk stands inside a run recorded as length 3 with only 2
            // left, so the stored closer does not apply.
            if (nextRun < runs.size() && runs[nextRun].start == i) {
                closer = runs[nextRun].closer;
            } else {
                // The backtick follows an escaped one: the closer is the first
                // run of the same length at or after the end of this one.
                const auto list = runsByLength.find(m - i);
                if (list != runsByLength.end()) {
                    const auto it = std::lower_bound(list->second.begin(), list->second.end(), m,
                                                     [&](std::size_t j, std::size_t at) { return runs[j].start < at; });
                    if (it != list->second.end()) closer = *it;
                }
            }
            // A closed span is copied whole with its backticks, so its pipes do not split the row.
            // An unclosed run is literal text, and the walk resumes right after it, where pipes
            // split again.
            if (closer) {
                const std::size_t end = runs[*closer].start + runs[*closer].length;
                buffer += unescapePipes(line.substr(chars.offset(i), chars.offset(end) - chars.offset(i)));
                i = end;
            } else {
                buffer.append(line.substr(chars.offset(i), chars.offset(m) - chars.offset(i)));
                i = m;
            }
        } else if (chars.is(i, '|')) {
            row.cells.push_back(trimmedCell(buffer));
            buffer.clear();
            row.hasPipe = true;
            ++i;
        } else {
            buffer.append(chars.at(i));
            ++i;
        }
    }
    row.cells.push_back(trimmedCell(buffer));
    if (row.hasPipe) {
        // Outer pipes leave an empty cell at each end: "| a | b |" splits into "", "a", "b", ""
        // and becomes "a", "b". Only one is dropped per side, so "| | b |" keeps its empty first
        // column. A lone "|" ends with no cells.
        if (!row.cells.empty() && row.cells.front().empty()) row.cells.erase(row.cells.begin());
        if (!row.cells.empty() && row.cells.back().empty()) row.cells.pop_back();
    }
    return row;
}

std::optional<AssistantTableAlignment> tableAlignment(std::string_view cell) {
    const ReplyCharacters chars(cell);
    std::size_t begin = 0;
    std::size_t end = chars.size();
    const bool leading = end > 0 && chars.is(0, ':');
    if (leading) ++begin;
    // Comparing with begin keeps a lone ":" from counting as both the leading and the trailing
    // colon.
    const bool trailing = end > begin && chars.is(end - 1, ':');
    if (trailing) --end;
    // Colons do not count towards the three dashes: ":---:" is centred, but ":-:" is no delimiter
    // cell.
    if (end - begin < 3) return std::nullopt;
    for (std::size_t k = begin; k < end; ++k)
        if (!chars.is(k, '-')) return std::nullopt;
    if (leading && trailing) return AssistantTableAlignment::center;
    if (trailing) return AssistantTableAlignment::trailing;
    return AssistantTableAlignment::leading;
}

// Needs the line after index as well, so the last line is never a header. On success the table has
// headers and alignments but no rows; readTableBody adds those.
std::optional<AssistantResponseTable> tableHeader(const std::vector<std::string_view>& lines, std::size_t index) {
    if (index + 1 >= lines.size()) return std::nullopt;
    const std::string_view header = lines[index];
    const std::string_view delimiter = lines[index + 1];
    if (reply::trimmedSpaces(header).empty()) return std::nullopt;
    if (leadingSpaces(ReplyCharacters(header)) > 3 || leadingSpaces(ReplyCharacters(delimiter)) > 3) return std::nullopt;
    TableRow headerRow = tableRow(header);
    const TableRow delimiterRow = tableRow(delimiter);
    // One pipe in either line is enough, which allows one-column tables such as "| a |" over
    // "---". Without any, "a" over "---" stays prose.
    if (!headerRow.hasPipe && !delimiterRow.hasPipe) return std::nullopt;
    if (headerRow.cells.empty() || headerRow.cells.size() != delimiterRow.cells.size()) return std::nullopt;
    AssistantResponseTable table;
    table.alignments.reserve(delimiterRow.cells.size());
    for (const std::string& cell : delimiterRow.cells) {
        const auto alignment = tableAlignment(cell);
        if (!alignment) return std::nullopt;
        table.alignments.push_back(*alignment);
    }
    table.headers = std::move(headerRow.cells);
    return table;
}

// Tells readTableBody where a table ends even though the line may contain pipes. A bullet needs a
// blank after it, so "-5 | 3" is still a row while "- 5 | 3" ends the table.
bool startsListOrQuote(std::string_view line) {
    const ReplyCharacters chars(line);
    const std::size_t indentation = leadingSpaces(chars);
    if (indentation > 3) return false;
    std::size_t k = indentation;
    if (chars.is(k, '>')) return true;
    if (chars.is(k, '-') || chars.is(k, '+') || chars.is(k, '*')) return isHorizontalBlank(chars, k + 1);
    std::size_t digits = 0;
    // Scans up to ten digits so that a number of more than nine is seen and rejected. The size
    // test admits only one-byte characters.
    while (digits < 10 && k + digits < chars.size() && chars.at(k + digits).size() == 1 &&
           chars.at(k + digits)[0] >= '0' && chars.at(k + digits)[0] <= '9')
        ++digits;
    if (digits < 1 || digits > 9) return false;
    k += digits;
    if (!chars.is(k, '.') && !chars.is(k, ')')) return false;
    return isHorizontalBlank(chars, k + 1);
}

namespace {

// A single-use parser: run() moves the result out. The lines are views, so the text must outlive
// the object.
class Parse {
public:
    Parse(std::string_view text, std::size_t initialTableCells) : cells_(initialTableCells) {
        // Lines split at every LF, empty ones kept; each line's start offset.
        std::size_t start = 0;
        // Stores at least one line even for empty text, which keeps lines_.size() - 1 in run()
        // from wrapping. "a\n" gives "a" and "".
        while (true) {
            const std::size_t lf = text.find('\n', start);
            starts_.push_back(start);
            if (lf == std::string_view::npos) {
                lines_.push_back(text.substr(start));
                break;
            }
            lines_.push_back(text.substr(start, lf - start));
            start = lf + 1;
        }
        result_.committedTableCells = cells_;
    }

    // The order of the tests matters. An open fence takes every line but its closer as code, and a
    // heading wins over a table header. Nothing is committed on the strength of the last line, as
    // appended text could still change what that line is.
    ParseResult run() {
        const std::size_t last = lines_.size() - 1;
        for (std::size_t t = 0; t < lines_.size();) {
            const std::string_view line = lines_[t];
            // Gives back the line feed removed by the split, except after the last line, which had
            // none.
            const std::string_view separator = t < last ? "\n" : "";
            if (fence_ && closesFence(line, *fence_)) {
                result_.blocks.push_back(AssistantResponseBlock::makeCode(fence_->language, std::move(code_)));
                fence_.reset();
                // A moved-from string has unspecified content, so it is cleared before the next
                // fence.
                code_.clear();
                if (t != last) commitAt(starts_[t + 1]);
            } else if (fence_) {
                const ReplyCharacters chars(line);
                // Removes at most the fence's own indentation: under a fence indented by 2, four
                // leading spaces become two and one becomes none. Spaces are single bytes, so the
                // count also serves as a byte offset.
                const std::size_t strip = std::min(chars.runLength(0, ' '), fence_->indentation);
                code_.append(line.substr(strip)).append(separator);
            } else if (auto opened = openingFence(line)) {
                fence_ = std::move(opened);
                code_.clear();
                flushProse();
                // Commits before the fence, after the prose block is stored. The code block is not
                // yet counted, so the committed part never includes a half-read fence.
                if (t != last) commitAt(starts_[t]);
            } else if (auto head = heading(line)) {
                flushProse();
                if (t != last) commitAt(starts_[t]);
                result_.blocks.push_back(std::move(*head));
            } else if (auto table = tableHeader(lines_, t)) {
                flushProse();
                // The header test also used line t + 1, so here that line must not be the last
                // one.
                if (t + 1 != last) commitAt(starts_[t]);
                // The returned index is already the next unread line, so the loop's increment is
                // skipped.
                t = readTableBody(t, std::move(*table));
                continue;
            } else {
                prose_.append(line).append(separator);
            }
            ++t;
        }
        // An unclosed fence runs to the end of the reply.
        if (fence_) result_.blocks.push_back(AssistantResponseBlock::makeCode(fence_->language, std::move(code_)));
        // Adds nothing after an unclosed fence, since opening it flushed the prose and later lines
        // went to the code.
        flushProse();
        return std::move(result_);
    }

private:
    // Records three values that must agree: the blocks and cells counted are those from the text
    // before offset. Call it after flushing prose, and before adding a block that starts at
    // offset.
    void commitAt(std::size_t offset) {
        result_.committedUTF8Bytes = offset;
        result_.committedBlockCount = result_.blocks.size();
        result_.committedTableCells = cells_;
    }

    // Line breaks around the prose are trimmed and those inside kept. Prose of line breaks alone
    // gives no block.
    void flushProse() {
        const std::string_view kept = reply::trimmedNewlines(prose_);
        if (!kept.empty()) result_.blocks.push_back(AssistantResponseBlock::makeText(std::string(kept)));
        prose_.clear();
    }

    // Reads the body of the table whose header is line h; returns the first
    // line after it.
    std::size_t readTableBody(std::size_t h, AssistantResponseTable table) {
        const std::size_t columns = table.headers.size();
        const std::size_t remaining = cells_ >= tableCellBudget ? 0 : tableCellBudget - cells_;
        const std::size_t budget = std::min(remaining, tableCellBudget);
        // With too many columns, or too few cells left even for the header, the table is over its
        // limit from the start and ends up as text.
        bool overLimit = !(columns >= 1 && columns <= maxTableColumns && remaining >= columns);
        std::size_t r = h + 2;
        for (; r < lines_.size(); ++r) {
            const std::string_view line = lines_[r];
            if (reply::trimmedSpaces(line).empty() || openingFence(line) || heading(line) || startsListOrQuote(line))
                break;
            // Once over the limit, following pipe lines are still consumed so that the whole table
            // becomes one text block. Header lines among them are not looked for.
            if (overLimit) {
                if (tableRow(line).hasPipe) continue;
                break;
            }
            if (tableHeader(lines_, r)) break; // a new table starts here
            TableRow row = tableRow(line);
            if (!row.hasPipe) break;
            const std::size_t held = table.rows.size();
            // The header uses one row of the budget and the new line another. With 3 columns and
            // 10 cells left, 10 / 3 = 3 rows fit: held 0 and 1 pass, held 2 is refused, leaving 2
            // body rows and 9 cells used.
            const bool refused = columns < 1 || columns > maxTableColumns || held >= maxTableRows ||
                                 remaining < columns || held + 1 >= budget / columns;
            if (refused) {
                overLimit = true;
                table.rows.clear();
                continue;
            }
            // Short rows are filled with empty cells and surplus cells are dropped, so each row
            // matches the header.
            row.cells.resize(columns);
            table.rows.push_back(std::move(row.cells));
        }
        if (overLimit) {
            // Rebuilt from the source lines, header and delimiter included, so no row is lost.
            // Such a table uses none of the cell budget.
            std::string raw;
            for (std::size_t k = h; k < r; ++k) {
                if (k > h) raw += '\n';
                raw.append(lines_[k]);
            }
            result_.blocks.push_back(AssistantResponseBlock::makeText(std::move(raw)));
        } else {
            // Counts the header too: 4 body rows of 3 columns add 15 cells. Later tables in the
            // reply get what is left.
            cells_ += (table.rows.size() + 1) * columns;
            result_.blocks.push_back(AssistantResponseBlock::makeTable(std::move(table)));
        }
        return r;
    }

    std::vector<std::string_view> lines_;
    std::vector<std::size_t> starts_;
    ParseResult result_;
    std::string prose_;
    std::string code_;
    std::optional<Fence> fence_;
    std::size_t cells_;
};

} // namespace

// initialTableCells counts cells already used by earlier text, so a reply parsed in pieces can
// share one budget. The committed cell count of one result is in the same unit.
ParseResult parseNormalized(std::string_view text, std::size_t initialTableCells) {
    return Parse(text, initialTableCells).run();
}

} // namespace nimbra::AssistantResponseParser
