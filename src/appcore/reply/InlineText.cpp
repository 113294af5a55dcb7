// Inline Markdown of reply text, as our own small parser: no library offers an
// inline-only mode that keeps block markers, spaces and line breaks as
// written. It follows CommonMark's inline rules for backslash escapes, code
// spans, emphasis and strong emphasis (delimiter runs, flanking, the rule of
// three), links and autolinks (shown as their text) and images (their alt
// text), and GFM's `~~` strikethrough. Raw HTML and entity references stay
// literal.
//
// Linear time on any input: code-span closers are looked up in precomputed
// run lists with a cursor per length; the delimiter stack uses CommonMark's
// openers-bottom bound and every delimiter is removed once; bracket openers
// are deactivated by a floor index instead of a walk; emphasis becomes style
// intervals that one sweep applies at the end.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>
#include <utility>

#include <unicode/uchar.h>

#include "appcore/reply/AssistantResponseParser.hpp"
#include "appcore/reply/ReplyCharacters.hpp"
#include "foundation/Text.hpp"

namespace nimbra::AssistantResponseParser {

namespace {

constexpr std::size_t none = std::numeric_limits<std::uint32_t>::max();

bool isAsciiPunctuation(char c) noexcept {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// Flanking classes: the start and end of the text count as whitespace.
bool isUnicodeWhitespace(char32_t c) noexcept {
    if (c == 0) return true;
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') return true;
    return c >= 0x80 && u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isUnicodePunctuation(char32_t c) noexcept {
    if (c < 0x80) return c != 0 && isAsciiPunctuation(static_cast<char>(c));
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

enum StyleBit : std::uint8_t { emphasisBit = 0, strongBit = 1, strikeBit = 2 };

// One piece of the displayed text: a slice of the source (delimiter runs
// show as many of their characters as are left unmatched).
// Offsets and indices are 32-bit so that the working lists of a long text
// stay small enough for the cache (texts of 4 GiB or more are not styled).
using Index = std::uint32_t;

struct Node {
    Node(std::size_t b, std::size_t e, bool c = false)
        : begin(static_cast<Index>(b)), end(static_cast<Index>(e)), code(c) {}
    Index begin;
    Index end;
    bool code;
};

struct Delimiter {
    Delimiter(std::size_t n, char m, std::size_t length, bool open, bool close, std::size_t prev)
        : node(static_cast<Index>(n)), originalLength(static_cast<Index>(length)), length(static_cast<Index>(length)),
          previous(static_cast<Index>(prev)), next(static_cast<Index>(none)), marker(m), canOpen(open), canClose(close) {}
    Index node;
    Index originalLength;
    Index length;
    Index previous; // in the stack, `none` at the bottom
    Index next;
    char marker;
    bool canOpen;
    bool canClose;
};

struct Bracket {
    Bracket(std::size_t n, bool i, std::size_t bottom)
        : node(static_cast<Index>(n)), delimiterBottom(static_cast<Index>(bottom)), image(i) {}
    Index node;
    Index delimiterBottom; // the delimiter stack's top when it opened
    bool image;
};

struct Span {
    Span(std::size_t first, std::size_t end, StyleBit b)
        : firstNode(static_cast<Index>(first)), endNode(static_cast<Index>(end)), bit(b) {}
    Index firstNode;
    Index endNode;
    StyleBit bit;
};

// The parser's working lists, kept per thread between calls: a reply's text
// block is styled again on every streamed update, and fresh lists of a long
// block cost more in page faults than the parse itself.
struct Scratch {
    std::vector<Node> nodes;
    std::vector<Delimiter> delimiters;
    std::vector<Bracket> brackets;
    std::vector<Span> spans;
    std::vector<std::array<int, 3>> delta;
    std::vector<Index> runStarts;
    std::vector<Index> runLengths;
    std::vector<Index> startsByLength;
    std::vector<Index> lengthOffset; // per length: where its starts begin
    std::vector<Index> lengthCursor;

    void reset() {
        // A very long text does not keep its memory for the rest of the run.
        constexpr std::size_t kept = std::size_t{1} << 18;
        if (nodes.capacity() > kept) *this = Scratch{};
        nodes.clear();
        delimiters.clear();
        brackets.clear();
        spans.clear();
        delta.clear();
        runStarts.clear();
        runLengths.clear();
        startsByLength.clear();
        lengthOffset.clear();
        lengthCursor.clear();
    }
};

class InlineParser {
public:
    InlineParser(std::string_view s, Scratch& scratch)
        : s_(s), nodes_(scratch.nodes), delimiters_(scratch.delimiters), brackets_(scratch.brackets),
          spans_(scratch.spans), delta_(scratch.delta), scratch_(scratch) {
        scratch.reset();
        indexBacktickRuns();
    }

    StyledText run() {
        std::size_t textStart = 0;
        std::size_t i = 0;
        const auto flush = [&](std::size_t end) {
            if (end > textStart) nodes_.push_back(Node{textStart, end});
        };
        while (i < s_.size()) {
            const char c = s_[i];
            switch (c) {
            case '\\':
                if (i + 1 < s_.size() && (isAsciiPunctuation(s_[i + 1]) || s_[i + 1] == '\n')) {
                    flush(i);
                    // An escaped character stands for itself; a backslash at
                    // the end of a line is a line break.
                    nodes_.push_back(Node{i + 1, i + 2});
                    i += 2;
                    textStart = i;
                } else {
                    ++i;
                }
                break;
            case '`': {
                flush(i);
                i = codeSpan(i);
                textStart = i;
                break;
            }
            case '*':
            case '_':
            case '~': {
                flush(i);
                i = delimiterRun(i, c);
                textStart = i;
                break;
            }
            case '!':
                if (i + 1 < s_.size() && s_[i + 1] == '[') {
                    flush(i);
                    openBracket(i, 2, true);
                    i += 2;
                    textStart = i;
                } else {
                    ++i;
                }
                break;
            case '[':
                flush(i);
                openBracket(i, 1, false);
                ++i;
                textStart = i;
                break;
            case ']':
                flush(i);
                i = closeBracket(i);
                textStart = i;
                break;
            case '<': {
                const std::size_t end = autolinkEnd(i);
                if (end != none) {
                    flush(i);
                    nodes_.push_back(Node{i + 1, end - 1});
                    i = end;
                    textStart = i;
                } else {
                    ++i;
                }
                break;
            }
            default:
                ++i;
            }
        }
        flush(s_.size());
        processEmphasis(none);
        return output();
    }

private:
    // --- code spans -------------------------------------------------------

    // Every maximal backtick run, grouped by length with a stable counting
    // sort: the starts of each length in text order, and a cursor per length.
    void indexBacktickRuns() {
        std::vector<Index>& starts = scratch_.runStarts;
        std::vector<Index>& lengths = scratch_.runLengths;
        std::size_t longest = 0;
        for (std::size_t i = 0; i < s_.size();) {
            if (s_[i] != '`') {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < s_.size() && s_[j] == '`') ++j;
            starts.push_back(static_cast<Index>(i));
            lengths.push_back(static_cast<Index>(j - i));
            longest = std::max(longest, j - i);
            i = j;
        }
        std::vector<Index>& offset = scratch_.lengthOffset;
        std::vector<Index>& cursor = scratch_.lengthCursor;
        offset.assign(starts.empty() ? 0 : longest + 2, 0);
        for (const Index length : lengths) ++offset[length + 1];
        for (std::size_t k = 1; k < offset.size(); ++k) offset[k] += offset[k - 1];
        cursor.assign(offset.begin(), offset.end());
        scratch_.startsByLength.resize(starts.size());
        for (std::size_t r = 0; r < starts.size(); ++r) scratch_.startsByLength[cursor[lengths[r]]++] = starts[r];
        cursor.assign(offset.begin(), offset.end());
    }

    std::size_t codeSpan(std::size_t i) {
        std::size_t m = i;
        while (m < s_.size() && s_[m] == '`') ++m;
        const std::size_t length = m - i;
        // The closer: the next maximal run of exactly this length. Openers are
        // met in text order, so each length's cursor only moves forward.
        std::size_t closer = none;
        if (length + 1 < scratch_.lengthOffset.size()) {
            Index& at = scratch_.lengthCursor[length];
            const Index end = scratch_.lengthOffset[length + 1];
            while (at < end && scratch_.startsByLength[at] < m) ++at;
            if (at < end) closer = scratch_.startsByLength[at];
        }
        if (closer == none) {
            nodes_.push_back(Node{i, m}); // the backticks as they stand
            return m;
        }
        std::size_t begin = m;
        std::size_t end = closer;
        // One space is stripped from each side when both have one and the
        // content is not only spaces.
        if (end - begin >= 2 && s_[begin] == ' ' && s_[end - 1] == ' ' &&
            s_.substr(begin, end - begin).find_first_not_of(' ') != std::string_view::npos) {
            ++begin;
            --end;
        }
        if (end > begin) nodes_.push_back(Node{begin, end, true});
        return closer + length;
    }

    // --- emphasis ---------------------------------------------------------

    std::size_t delimiterRun(std::size_t i, char marker) {
        std::size_t m = i;
        while (m < s_.size() && s_[m] == marker) ++m;
        const std::size_t length = m - i;
        nodes_.push_back(Node{i, m});
        // Only `~~` marks strikethrough; other tilde runs are text.
        if (marker == '~' && length != 2) return m;

        const char32_t before = reply::scalarBefore(s_, i);
        std::size_t unused = 0;
        const char32_t after = m < s_.size() ? reply::decodeScalar(s_, m, unused) : 0;
        const bool beforeSpace = isUnicodeWhitespace(before);
        const bool afterSpace = isUnicodeWhitespace(after);
        const bool beforePunct = isUnicodePunctuation(before);
        const bool afterPunct = isUnicodePunctuation(after);
        const bool leftFlanking = !afterSpace && (!afterPunct || beforeSpace || beforePunct);
        const bool rightFlanking = !beforeSpace && (!beforePunct || afterSpace || afterPunct);
        bool canOpen = leftFlanking;
        bool canClose = rightFlanking;
        if (marker == '_') {
            canOpen = leftFlanking && (!rightFlanking || beforePunct);
            canClose = rightFlanking && (!leftFlanking || afterPunct);
        }
        const std::size_t index = delimiters_.size();
        delimiters_.push_back(Delimiter{nodes_.size() - 1, marker, length, canOpen, canClose, top_});
        if (top_ != none) delimiters_[top_].next = index;
        top_ = index;
        return m;
    }

    void removeDelimiter(std::size_t d) {
        Delimiter& del = delimiters_[d];
        if (del.previous != none) delimiters_[del.previous].next = del.next;
        if (del.next != none) delimiters_[del.next].previous = del.previous;
        else top_ = del.previous;
    }

    static std::size_t markerIndex(char marker) noexcept { return marker == '*' ? 0 : marker == '_' ? 1 : 2; }

    // CommonMark's "process emphasis" over the delimiters above `bottom`;
    // afterwards none of them is left on the stack.
    void processEmphasis(std::size_t bottom) {
        // Below these no opener can be found for a closer of that kind;
        // delimiter indices grow with their position, so they compare.
        std::array<std::array<std::array<std::size_t, 2>, 3>, 3> openersBottom;
        for (auto& byMarker : openersBottom)
            for (auto& byLength : byMarker) byLength.fill(bottom);

        std::size_t current = bottom == none ? first() : delimiters_[bottom].next;
        while (current != none) {
            Delimiter& closer = delimiters_[current];
            if (!closer.canClose) {
                current = closer.next;
                continue;
            }
            std::size_t& floor = openersBottom[markerIndex(closer.marker)][closer.originalLength % 3][closer.canOpen ? 1 : 0];
            std::size_t opener = closer.previous;
            bool found = false;
            while (opener != none && opener != bottom && (floor == none || opener > floor)) {
                const Delimiter& candidate = delimiters_[opener];
                if (candidate.marker == closer.marker && candidate.canOpen) {
                    const bool ruleOfThree = closer.marker != '~' && (candidate.canClose || closer.canOpen) &&
                                             (candidate.originalLength + closer.originalLength) % 3 == 0 &&
                                             !(candidate.originalLength % 3 == 0 && closer.originalLength % 3 == 0);
                    if (!ruleOfThree) {
                        found = true;
                        break;
                    }
                }
                opener = candidate.previous;
            }
            if (!found) {
                floor = closer.previous;
                const std::size_t next = closer.next;
                if (!closer.canOpen) removeDelimiter(current);
                current = next;
                continue;
            }
            Delimiter& open = delimiters_[opener];
            const std::size_t use = closer.marker == '~' ? 2 : (closer.length >= 2 && open.length >= 2 ? 2 : 1);
            const StyleBit bit = closer.marker == '~' ? strikeBit : use == 2 ? strongBit : emphasisBit;
            open.length -= use;
            closer.length -= use;
            // A delimiter run shows the characters it has left.
            nodes_[open.node].end = nodes_[open.node].begin + open.length;
            nodes_[closer.node].end = nodes_[closer.node].begin + closer.length;
            spans_.push_back(Span{open.node + 1, closer.node, bit});
            // Delimiters between the two can no longer match anything.
            open.next = current;
            closer.previous = opener;
            if (open.length == 0) removeDelimiter(opener);
            if (closer.length == 0) {
                const std::size_t next = closer.next;
                removeDelimiter(current);
                current = next;
            }
        }
        // Nothing above the bottom stays on the stack.
        if (bottom == none) {
            top_ = none;
        } else {
            delimiters_[bottom].next = none;
            top_ = bottom;
        }
    }

    std::size_t first() const {
        std::size_t d = top_;
        if (d == none) return none;
        while (delimiters_[d].previous != none) d = delimiters_[d].previous;
        return d;
    }

    // --- links --------------------------------------------------------------

    void openBracket(std::size_t i, std::size_t length, bool image) {
        nodes_.push_back(Node{i, i + length});
        brackets_.push_back(Bracket{nodes_.size() - 1, image, top_});
    }

    void popBracket() {
        brackets_.pop_back();
        linkFloor_ = std::min(linkFloor_, brackets_.size());
    }

    std::size_t closeBracket(std::size_t i) {
        if (brackets_.empty()) {
            nodes_.push_back(Node{i, i + 1});
            return i + 1;
        }
        const Bracket opener = brackets_.back();
        // Links cannot contain links: every link opener below the floor was
        // deactivated when a link closed above it.
        const bool active = opener.image || brackets_.size() - 1 >= linkFloor_;
        const std::size_t tail = active ? linkTailEnd(i + 1) : none;
        if (tail == none) {
            popBracket();
            nodes_.push_back(Node{i, i + 1});
            return i + 1;
        }
        processEmphasis(opener.delimiterBottom);
        nodes_[opener.node].end = nodes_[opener.node].begin; // the bracket is not shown
        popBracket();
        if (!opener.image) linkFloor_ = brackets_.size();
        return tail;
    }

    static bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

    // After "](": optional blanks (one line break at most), a destination,
    // an optional title, blanks and ")". Returns the offset after ")".
    std::size_t linkTailEnd(std::size_t p) const {
        if (p >= s_.size() || s_[p] != '(') return none;
        std::size_t k = skipSpace(p + 1);
        if (k == none || k >= s_.size()) return none;
        if (s_[k] == ')') return k + 1;
        const std::size_t destinationStart = k;
        if (s_[k] == '<') {
            ++k;
            while (k < s_.size() && s_[k] != '>' && s_[k] != '\n' && s_[k] != '<') k += s_[k] == '\\' && k + 1 < s_.size() ? 2 : 1;
            if (k >= s_.size() || s_[k] != '>') return none;
            ++k;
        } else {
            int depth = 0;
            while (k < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[k]);
                if (c <= 0x20 || c == 0x7F) break;
                if (c == '\\' && k + 1 < s_.size() && isAsciiPunctuation(s_[k + 1])) {
                    k += 2;
                    continue;
                }
                if (c == '(') {
                    if (++depth > 32) return none;
                } else if (c == ')') {
                    if (depth == 0) break;
                    --depth;
                }
                ++k;
            }
            if (depth != 0 || k == destinationStart) return none;
        }
        const std::size_t afterDestination = k;
        k = skipSpace(k);
        if (k == none || k >= s_.size()) return none;
        if (k > afterDestination && (s_[k] == '"' || s_[k] == '\'' || s_[k] == '(')) {
            const char close = s_[k] == '(' ? ')' : s_[k];
            ++k;
            while (k < s_.size() && s_[k] != close) {
                if (s_[k] == '\\' && k + 1 < s_.size()) {
                    k += 2;
                    continue;
                }
                if (close == ')' && s_[k] == '(') return none;
                ++k;
            }
            if (k >= s_.size()) return none;
            k = skipSpace(k + 1);
            if (k == none || k >= s_.size()) return none;
        }
        return s_[k] == ')' ? k + 1 : none;
    }

    // Blanks with at most one line break among them; `none` on a second.
    std::size_t skipSpace(std::size_t k) const {
        bool lineBreak = false;
        while (k < s_.size() && (isBlank(s_[k]) || s_[k] == '\n')) {
            if (s_[k] == '\n') {
                if (lineBreak) return none;
                lineBreak = true;
            }
            ++k;
        }
        return k;
    }

    // `<scheme:…>` or `<address@host>`: the offset after ">", or `none`.
    std::size_t autolinkEnd(std::size_t i) const {
        std::size_t k = i + 1;
        const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
        // URI autolink.
        if (k < s_.size() && isAlpha(s_[k])) {
            std::size_t j = k + 1;
            while (j < s_.size() && j - k < 33 && (isAlpha(s_[j]) || isDigit(s_[j]) || s_[j] == '+' || s_[j] == '.' || s_[j] == '-')) ++j;
            if (j < s_.size() && s_[j] == ':' && j - k >= 2 && j - k <= 32) {
                ++j;
                while (j < s_.size()) {
                    const auto c = static_cast<unsigned char>(s_[j]);
                    if (c == '>') return j + 1;
                    if (c <= 0x20 || c == '<' || c == 0x7F) break;
                    ++j;
                }
            }
        }
        // Email autolink.
        std::size_t j = k;
        const auto isLocal = [&](char c) {
            return isAlpha(c) || isDigit(c) || (c != '<' && c != '>' && c != '@' && c != '(' && c != ')' && c != '[' &&
                                                c != ']' && c != '\\' && c != ',' && c != ';' && c != ':' && c != '"' &&
                                                isAsciiPunctuation(c));
        };
        while (j < s_.size() && isLocal(s_[j])) ++j;
        if (j == k || j >= s_.size() || s_[j] != '@') return none;
        ++j;
        while (true) {
            const std::size_t labelStart = j;
            while (j < s_.size() && j - labelStart < 63 && (isAlpha(s_[j]) || isDigit(s_[j]) || s_[j] == '-')) ++j;
            if (j == labelStart || s_[labelStart] == '-' || s_[j - 1] == '-') return none;
            if (j < s_.size() && s_[j] == '.') {
                ++j;
                continue;
            }
            break;
        }
        return j < s_.size() && s_[j] == '>' ? j + 1 : none;
    }

    // --- output -------------------------------------------------------------

    StyledText output() {
        // Style counters per node from the spans, in one sweep.
        delta_.assign(spans_.empty() ? 0 : nodes_.size() + 1, std::array<int, 3>{0, 0, 0});
        for (const Span& span : spans_) {
            if (span.firstNode >= span.endNode) continue;
            ++delta_[span.firstNode][span.bit];
            --delta_[span.endNode][span.bit];
        }

        StyledText out;
        out.text.reserve(s_.size());
        std::array<int, 3> active{0, 0, 0};
        for (std::size_t n = 0; n < nodes_.size(); ++n) {
            if (!delta_.empty())
                for (int b = 0; b < 3; ++b) active[b] += delta_[n][b];
            const Node& node = nodes_[n];
            if (node.end <= node.begin) continue;
            const std::size_t begin = out.text.size();
            out.text.append(s_.substr(node.begin, node.end - node.begin));
            InlineStyles styles;
            styles.emphasis = active[emphasisBit] > 0;
            styles.strong = active[strongBit] > 0;
            styles.strikethrough = active[strikeBit] > 0;
            styles.code = node.code;
            if (!styles.any()) continue;
            if (!out.runs.empty() && out.runs.back().end == begin && out.runs.back().styles == styles) {
                out.runs.back().end = out.text.size();
            } else {
                out.runs.push_back(StyledRun{begin, out.text.size(), styles, std::nullopt});
            }
        }
        return out;
    }

    std::string_view s_;
    std::vector<Node>& nodes_;
    std::vector<Delimiter>& delimiters_;
    std::vector<Bracket>& brackets_;
    std::vector<Span>& spans_;
    std::vector<std::array<int, 3>>& delta_;
    Scratch& scratch_;
    std::size_t top_ = none;
    std::size_t linkFloor_ = 0;
};

} // namespace

StyledText inlineText(std::string_view text) {
    if (!text::isValidUTF8(text) || text.size() >= none) return StyledText::plain(std::string(text));
    thread_local Scratch scratch;
    return InlineParser(text, scratch).run();
}

} // namespace nimbra::AssistantResponseParser
