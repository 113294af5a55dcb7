/*
 * Takes pointer and diagram tags out of text that arrives in pieces and turns them into records,
 * leaving readable words in their place. `consume` joins the held-back text to the new piece,
 * measures it in grapheme clusters, and alternates between finding a "[[", classifying it and
 * looking for its closer. A complete tag goes through `record`, which sends it on to the tag list
 * or the diagram; anything undecided waits in `pending_`. The visible line is remembered between
 * calls, so a tag can take the step number written at the start of its line. `finish` must follow
 * the last piece, because it settles the held-back text and completes the last line.
 */
#include "adapters/guidance/ScreenPointerTagFilter.hpp"

#include <algorithm>
#include <charconv>

#include <unicode/uchar.h>

#include "adapters/guidance/GuidanceText.hpp"
#include "foundation/Text.hpp"
#include "foundation/TextClusters.hpp"

namespace nimbra {

namespace {

using Kind = ScreenPointerActionKind;
using Boundaries = std::vector<std::size_t>;

// Opener recognition looks at no more than this many characters.
constexpr std::size_t openerHeadCharacters = 14;
// 2 + 200 = 202 characters, counted from the first character of the body, so a body of exactly 200
// characters still has room for its closer.
constexpr std::size_t closerWindowCharacters =
    ScreenPointerTagFilter::closer.size() + ScreenPointerTagFilter::maximumTagCharacters;
constexpr double maximumCoordinate = 10000;

// `b` holds one more entry than there are characters, the last being the end of the text, so `k`
// must be below `b.size() - 1`. The result is a view into `text`.
std::string_view cluster(std::string_view text, const Boundaries& b, std::size_t k) {
    return text.substr(b[k], b[k + 1] - b[k]);
}

// Only the first scalar decides, so a letter followed by combining marks counts as one letter.
// ASCII is answered directly, without the ICU property lookup.
bool isLetterCluster(std::string_view c) {
    std::size_t i = 0;
    const char32_t first = guidancetext::nextScalar(c, i);
    if (first < 0x80) return (first >= U'a' && first <= U'z') || (first >= U'A' && first <= U'Z');
    return (U_GET_GC_MASK(static_cast<UChar32>(first)) & U_GC_L_MASK) != 0;
}

bool isNumericCluster(std::string_view c) {
    std::size_t i = 0;
    const char32_t first = guidancetext::nextScalar(c, i);
    if (first < 0x80) return first >= U'0' && first <= U'9';
    return (U_GET_GC_MASK(static_cast<UChar32>(first)) & U_GC_N_MASK) != 0;
}

// `length` covers "[[", the keyword and the separator: "[[click:" gives 5 + 3 = 8, which is where
// the body starts relative to the opener. It and `keyword` are filled in only for the `tag`
// outcome.
struct Opener {
    enum class Outcome { notOpener, undecided, tag } outcome = Outcome::notOpener;
    std::string keyword{};
    bool located = false;
    std::size_t length = 0; // in characters: the keyword's length + 3
};

// Classifies the text from character `k` on, which starts at a "[[".
Opener classifyOpener(std::string_view text, const Boundaries& b, std::size_t k) {
    const std::size_t remaining = b.size() - 1 - k;
    const std::size_t head = std::min(openerHeadCharacters, remaining);
    // A lone "[" ends here as `notOpener`, which is how `finish` comes to show it.
    if (head < 2 || cluster(text, b, k) != "[" || cluster(text, b, k + 1) != "[") return {};
    std::size_t i = 2;
    std::string word;
    while (i < head && isLetterCluster(cluster(text, b, k + i))) word += cluster(text, b, k + i++);
    word = guidancetext::asciiLowercased(word);
    // The letters ran to the end of the head without a separator. With 14 or more characters
    // available that means 12 letters, which is ruled out for good. With fewer, the text simply
    // stopped, and the word may still grow into a keyword: "[[cli" stays undecided, and so does a
    // bare "[[", because an empty word is a prefix of every keyword.
    if (i == head) {
        if (remaining >= openerHeadCharacters) return {};
        const auto& all = ScreenPointerActionKinds::keywords();
        const bool prefix = std::any_of(all.begin(), all.end(), [&](const auto& kw) { return kw.word.starts_with(word); });
        return prefix ? Opener{Opener::Outcome::undecided} : Opener{};
    }
    const std::string_view separator = cluster(text, b, k + i);
    // The separator alone is not enough: "[[note:" is a tag only if the lowercased word is in the
    // keyword table. "@" marks the location form, ":" the text form.
    if ((separator == ":" || separator == "@") && ScreenPointerActionKinds::keyword(word))
        return Opener{Opener::Outcome::tag, word, separator == "@", i + 1};
    return {};
}

// The character index of the first "[[" at or after character `k`; none
// when there is no such pair of one-byte characters.
std::optional<std::size_t> findPair(std::string_view text, const Boundaries& b, std::size_t k, std::size_t end,
                                    std::string_view pair) {
    std::size_t from = b[k];
    const std::size_t limit = b[end];
    while (true) {
        const std::size_t at = text.find(pair, from);
        if (at == std::string_view::npos || at + 2 > limit) return std::nullopt;
        // The search runs on bytes, while callers count in characters, so the byte offset is
        // looked up in the sorted boundaries. The checks that follow insist that both bytes are
        // whole characters: a bracket carrying a combining mark is a longer cluster and does not
        // count as part of a pair.
        const auto it = std::lower_bound(b.begin() + static_cast<std::ptrdiff_t>(k), b.begin() + static_cast<std::ptrdiff_t>(end), at);
        const auto j = static_cast<std::size_t>(it - b.begin());
        if (j + 2 <= end && b[j] == at && b[j + 1] == at + 1 && b[j + 2] == at + 2) return j;
        from = at + 1;
    }
}

// Splits at `separator`, leaving out empty pieces; with `maxSplits`, the rest
// after that many pieces is one more piece. Empty pieces do not count.
std::vector<std::string_view> split(std::string_view s, char separator, std::size_t maxSplits = SIZE_MAX) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != separator) continue;
        if (i > start) pieces.push_back(s.substr(start, i - start));
        start = i + 1;
        if (pieces.size() == maxSplits) break;
    }
    if (start < s.size()) pieces.push_back(s.substr(start));
    return pieces;
}

// `std::from_chars` takes a minus sign but no plus sign, so one leading "+" is removed first. The
// whole string has to be used up: "12px", an empty string and a value too large for `int` all give
// nothing. Negative values do get through, and the callers reject them.
std::optional<int> decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || error != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

struct LocationForm {
    std::string_view before;
    std::string label;
};

// "before:label": split at the first ":", the label trimmed.
std::optional<LocationForm> splitLocation(std::string_view target) {
    // Later colons belong to the label: "120,80:Save: all" splits into "120,80" and "Save: all".
    // `before` still points into `target`, while the label is a copy. The label may be empty; no
    // colon at all means no location form.
    const auto colon = target.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return LocationForm{target.substr(0, colon), std::string(guidancetext::trimmedHorizontal(target.substr(colon + 1)))};
}

// Two non-empty trimmed pieces around the first ">".
std::optional<std::pair<std::string, std::string>> twoTexts(std::string_view target) {
    const auto pieces = split(target, '>', 1);
    if (pieces.size() != 2) return std::nullopt;
    const std::string_view a = guidancetext::trimmedHorizontal(pieces[0]);
    const std::string_view b = guidancetext::trimmedHorizontal(pieces[1]);
    if (a.empty() || b.empty()) return std::nullopt;
    return std::pair{std::string(a), std::string(b)};
}

// There is no split limit here, so a third point makes three pieces and the whole text is refused
// rather than cut short.
std::optional<std::pair<ScreenPoint, ScreenPoint>> twoPoints(std::string_view before) {
    const auto pieces = split(before, '>');
    if (pieces.size() != 2) return std::nullopt;
    const auto a = ScreenPointerTagFilter::point(pieces[0]);
    const auto b = ScreenPointerTagFilter::point(pieces[1]);
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

// The words a tag stands for in its sentence ("Look at [[box:backup-seven]]
// first" reads "Look at backup-seven first"): the text form's target as
// written, the location form's label (its coordinates mean nothing to a
// reader). Key and wait tags read every form as text. Whether the tag
// itself is recorded does not matter: the sentence needs its words either
// way.
std::string keptWords(std::string_view target, std::string_view keyword, bool located) {
    target = guidancetext::trimmedHorizontal(target);
    if (!located || keyword == "key" || keyword == "wait") return std::string(target);
    const auto form = splitLocation(target);
    return form ? form->label : std::string();
}

// Any word other than "up", "left" or "right", an empty one included, means down, so a scroll tag
// is not lost over its direction.
ScreenPointerScrollDirection scrollDirection(std::string_view word) {
    const std::string lower = guidancetext::lowercased(word);
    if (lower == "up") return ScreenPointerScrollDirection::up;
    if (lower == "left") return ScreenPointerScrollDirection::left;
    if (lower == "right") return ScreenPointerScrollDirection::right;
    return ScreenPointerScrollDirection::down;
}

} // namespace

// Both numbers are trimmed first, so "120, 80" reads as (120, 80). The limits themselves are
// allowed: 0 and 10000 pass, -1 and 10001 do not.
std::optional<ScreenPoint> ScreenPointerTagFilter::point(std::string_view text) {
    const auto pieces = split(text, ',');
    if (pieces.size() != 2) return std::nullopt;
    const auto x = decimal(guidancetext::trimmedHorizontal(pieces[0]));
    const auto y = decimal(guidancetext::trimmedHorizontal(pieces[1]));
    if (!x || !y || *x < 0 || *y < 0 || *x > maximumCoordinate || *y > maximumCoordinate) return std::nullopt;
    return ScreenPoint{static_cast<double>(*x), static_cast<double>(*y)};
}

// Skips blanks and emphasis marks, then wants one or two digits followed directly by "." or ")".
// "**12) Open" gives 12. "0." gives nothing, and neither does "12" at the end of the line, since
// no closing mark follows it.
std::optional<int> ScreenPointerTagFilter::leadingStepNumber(std::string_view line) {
    const auto start = line.find_first_not_of(" \t*_");
    if (start == std::string_view::npos) return std::nullopt;
    // A number of one or two characters and its closing mark lie within the
    // next few characters; 64 bytes hold them whatever the script.
    const std::string_view head = line.substr(start, 64);
    // This buffer is separate from the one in `consume`, which is still using its own boundaries
    // when recording a tag leads here. Sharing one buffer between the two would overwrite them in
    // the middle of the loop.
    thread_local Boundaries b;
    text::graphemeBoundaries(head, b);
    const std::size_t count = b.size() - 1;
    std::size_t run = 0;
    while (run < count && run < 3 && isNumericCluster(cluster(head, b, run))) ++run;
    if (run == 0 || run > 2 || run >= count) return std::nullopt;
    const std::string_view after = cluster(head, b, run);
    if (after != "." && after != ")") return std::nullopt;
    const std::string_view digits = head.substr(0, b[run]);
    if (digits.size() != run) return std::nullopt; // numeric, but not ASCII digits
    const auto value = decimal(digits);
    if (!value || *value <= 0) return std::nullopt;
    return value;
}

// In the loop, `k` is the first character not yet dealt with, and everything before it has been
// shown, recorded or dropped. Each turn either moves `k` past an opener or ends the loop, with
// undecided text moved to `pending_`, where the next call puts it in front of its piece.
std::string ScreenPointerTagFilter::consume(std::string_view piece) {
    std::string text = std::move(pending_);
    pending_.clear();
    text.append(piece);
    std::string visible;
    visible.reserve(text.size());
    thread_local Boundaries b;
    text::graphemeBoundaries(text, b);
    const std::size_t n = b.size() - 1;
    std::size_t k = 0;
    while (true) {
        const auto found = findPair(text, b, k, n, "[[");
        if (!found) {
            // A "[" at the very end could be the first half of an opener whose second half comes
            // with the next piece, so it is kept back and not shown yet.
            if (k < n && cluster(text, b, n - 1) == "[") {
                visible.append(text, b[k], b[n - 1] - b[k]);
                pending_ = "[";
            } else {
                visible.append(text, b[k], std::string::npos);
            }
            break;
        }
        const std::size_t j = *found;
        visible.append(text, b[k], b[j] - b[k]);
        const Opener o = classifyOpener(text, b, j);
        if (o.outcome == Opener::Outcome::notOpener) {
            // The second "[" may open a tag itself.
            visible += '[';
            // Moving on by one character instead of two lets "[[[click:Save]]" work: the first "["
            // is shown, and the pair starting at the second one is then recognised as a tag.
            k = j + 1;
            continue;
        }
        if (o.outcome == Opener::Outcome::undecided) {
            pending_.assign(text, b[j], std::string::npos);
            break;
        }
        const std::size_t bodyStart = j + o.length;
        const std::size_t windowEnd = std::min(bodyStart + closerWindowCharacters, n);
        if (const auto close = findPair(text, b, bodyStart, windowEnd, closer)) {
            const std::string_view body = std::string_view(text).substr(b[bodyStart], b[*close] - b[bodyStart]);
            // A tag has to fit on one line. Only the "[[" is shown here, and scanning goes on
            // right behind it, so the body comes out as ordinary text and a later tag inside the
            // window can still be found.
            if (body.find('\n') != std::string_view::npos) {
                visible += "[[";
                k = j + 2;
                continue;
            }
            // `record` gets a view of `visible` and finishes before the result is appended, so the
            // view is still valid while it is read. It therefore sees the line as it stood before
            // this tag's own words.
            visible += record(body, o.keyword, o.located, visible);
            k = *close + 2;
            continue;
        }
        // Waiting makes sense only while the window reaches the end of the text and no line break
        // has come after the opener. Otherwise more input could not complete the tag.
        if (windowEnd == n && text.find('\n', b[bodyStart]) == std::string::npos) {
            // The closer may still arrive.
            pending_.assign(text, b[j], std::string::npos);
            break;
        }
        // Too long, or broken by a line: plain text; look again two later.
        visible += "[[";
        k = j + 2;
    }
    // This has to come after the loop: `recordTag` joins the remembered line to this call's
    // visible text, so advancing earlier would count the same text twice.
    advanceLine(visible);
    return visible;
}

// "[[click:Sa" is dropped, while "[[cli" or "[" is returned as text. The added line break goes
// only to the line tracking, so that a last line without one still counts towards `highestStep_`;
// it is not part of the result.
std::string ScreenPointerTagFilter::finish() {
    std::string result;
    if (!pending_.empty()) {
        Boundaries b;
        text::graphemeBoundaries(pending_, b);
        // An unterminated tag is dropped; a lone "[" or a keyword's start shows.
        if (classifyOpener(pending_, b, 0).outcome != Opener::Outcome::tag) result = pending_;
    }
    advanceLine(result + "\n");
    pending_.clear();
    return result;
}

ScreenPointerTagFilter::Stripped ScreenPointerTagFilter::strip(std::string_view text) {
    ScreenPointerTagFilter filter;
    Stripped out;
    out.visible = filter.consume(text);
    out.visible += filter.finish();
    out.tags = filter.tags_;
    return out;
}

// The size is in bytes and the limit in characters. A line of at most 512 bytes cannot exceed 512
// characters, so the costlier cut is skipped for it. A longer one is marked full only if the cut
// really removed something; after that, further text is ignored until `advanceLine` meets a line
// break.
void ScreenPointerTagFilter::appendToLine(std::string_view more) {
    if (currentLineFull_) return;
    currentLine_.append(more);
    if (currentLine_.size() <= maximumLineCharacters) return;
    std::string start = text::prefixGraphemeClusters(currentLine_, maximumLineCharacters);
    if (start.size() < currentLine_.size()) {
        currentLine_ = std::move(start);
        currentLineFull_ = true;
    }
}

// For "1. Open\n2. Sa" the first line is completed and raises `highestStep_` to 1, while "2. Sa"
// stays in `currentLine_` for the next call. `highestStep_` never goes down, so a list that starts
// again at 1 leaves it alone.
void ScreenPointerTagFilter::advanceLine(std::string_view visible) {
    std::string_view rest = visible;
    for (auto br = rest.find('\n'); br != std::string_view::npos; br = rest.find('\n')) {
        // A completed line may announce a step number.
        appendToLine(rest.substr(0, br));
        if (const auto number = leadingStepNumber(currentLine_); number && *number > highestStep_)
            highestStep_ = *number;
        currentLine_.clear();
        currentLineFull_ = false;
        rest.remove_prefix(br + 1);
    }
    appendToLine(rest);
}

std::string ScreenPointerTagFilter::record(std::string_view body, std::string_view keyword, bool located,
                                           std::string_view visibleSoFar) {
    std::optional<std::string> hint;
    std::string_view target = body;
    // The hint starts after the last "|", so earlier bars stay part of the target.
    if (const auto bar = body.rfind('|'); bar != std::string_view::npos) {
        hint = ScreenPointerActionKinds::cleanHint(std::string(body.substr(bar + 1)));
        target = body.substr(0, bar);
    }
    // Diagram tags vanish from the text even when diagrams are not accepted; the flag decides only
    // whether they are recorded.
    if (ScreenPointerActionKinds::isDiagramKeyword(keyword)) {
        if (acceptsDiagrams_) recordDiagramPart(target, keyword, located, hint);
        return {};
    }
    const auto* entry = ScreenPointerActionKinds::keyword(keyword);
    if (!entry) return {};
    const std::string kept = keptWords(target, keyword, located);
    recordTag(target, keyword, *entry, located, hint, visibleSoFar);
    return kept;
}

// Fills a local tag and adds it only at the very end, so an early return for a malformed target
// changes neither `tags_` nor `fallbackStep_`. When the keyword does not fix the kind, the hint
// decides it.
void ScreenPointerTagFilter::recordTag(std::string_view target, std::string_view keyword,
                                       const ScreenPointerActionKinds::Keyword& entry, bool located,
                                       const std::optional<std::string>& hint, std::string_view visibleSoFar) {
    const Kind kind = entry.kind ? *entry.kind : ScreenPointerActionKinds::kind(hint);
    target = guidancetext::trimmedHorizontal(target);

    ScreenPointerTag tag;
    tag.kind = kind;
    tag.hint = hint;
    // The location form's label, or the default when it is empty.
    auto labelled = [&](std::string label, std::string_view fallback) {
        return label.empty() ? std::string(fallback) : std::move(label);
    };
    // One target: a text, or "x,y:label". False drops the tag.
    auto oneAnchor = [&](std::string_view fallback) {
        if (!located) {
            tag.text = target;
            return true;
        }
        const auto form = splitLocation(target);
        const auto p = form ? point(form->before) : std::nullopt;
        if (!p) return false;
        tag.location = p;
        tag.text = labelled(form->label, fallback);
        return true;
    };
    // Two targets: "from > to", or "x,y>x,y:label". False drops the tag.
    auto twoAnchors = [&](std::string_view fallback) {
        if (!located) {
            const auto texts = twoTexts(target);
            if (!texts) return false;
            tag.text = texts->first;
            tag.destinationText = texts->second;
            return true;
        }
        const auto form = splitLocation(target);
        const auto points = form ? twoPoints(form->before) : std::nullopt;
        if (!points) return false;
        tag.location = points->first;
        tag.destinationLocation = points->second;
        tag.text = labelled(form->label, fallback);
        return true;
    };
    switch (kind) {
    case Kind::click:
    case Kind::doubleClick:
    case Kind::rightClick:
    case Kind::type:
    case Kind::mark:
        if (!oneAnchor("Here")) return;
        break;
    case Kind::scroll: {
        // In the text form the whole target is the direction word; in the location form it is the
        // label. Either way `tag.text` becomes the name of the resolved direction, not the word as
        // written.
        std::string word(target);
        if (located) {
            const auto form = splitLocation(target);
            const auto p = form ? point(form->before) : std::nullopt;
            if (!p) return;
            tag.location = p;
            word = form->label;
        }
        tag.direction = scrollDirection(word);
        tag.text = rawValue(*tag.direction);
        break;
    }
    case Kind::drag:
        if (!twoAnchors("item")) return;
        break;
    case Kind::key: tag.text = target; break;
    case Kind::wait: tag.text = target.empty() ? std::string("the page") : std::string(target); break;
    case Kind::draw: {
        tag.shape = screenDrawingShapeFromRaw(keyword);
        if (!tag.shape) return;
        // A sketch exists only in the location form. "10,20;30,40:loop" gives two points, the
        // location (10, 20) and the text "loop". A single bad point drops the whole tag, so a
        // shape is never recorded with a gap.
        if (*tag.shape == ScreenDrawingShape::sketch) {
            const auto form = located ? splitLocation(target) : std::nullopt;
            if (!form) return;
            const auto pieces = split(form->before, ';');
            if (pieces.size() < 2 || pieces.size() > ScreenDrawingShapes::maximumSketchPoints) return;
            for (const std::string_view piece : pieces) {
                const auto p = point(piece);
                if (!p) return;
                tag.points.push_back(*p);
            }
            tag.location = tag.points.front();
            tag.text = labelled(form->label, "sketch");
        } else if (ScreenDrawingShapes::usesTwoAnchors(*tag.shape)) {
            if (!twoAnchors(keyword)) return;
        } else if (!oneAnchor(keyword)) {
            return;
        }
        break;
    }
    }
    if (tag.text.empty() || tags_.size() >= maximumTags) return;

    ++fallbackStep_;
    // The tag's line: the remembered line and what is visible of this piece
    // so far, from the last line break on.
    std::string line;
    if (const auto br = visibleSoFar.rfind('\n'); br != std::string_view::npos) {
        line = text::prefixGraphemeClusters(visibleSoFar.substr(br + 1), maximumLineCharacters);
    } else if (currentLineFull_) {
        line = currentLine_;
    } else {
        line = text::prefixGraphemeClusters(currentLine_ + std::string(visibleSoFar), maximumLineCharacters);
    }
    // A number on the line wins, so two tags on the line "3. ..." both get step 3, and a tag on a
    // later line without a number gets 4. The very first tag without a number gets 1, because
    // `fallbackStep_` has just been raised from 0.
    const std::optional<int> number = leadingStepNumber(line);
    if (number) tag.step = *number;
    else if (!tags_.empty()) tag.step = tags_.back().step + 1;
    else tag.step = fallbackStep_;
    tags_.push_back(std::move(tag));
}

void ScreenPointerTagFilter::recordDiagramPart(std::string_view rawTarget, std::string_view keyword, bool located,
                                               const std::optional<std::string>& hint) {
    const std::string_view target = guidancetext::trimmedHorizontal(rawTarget);
    if (keyword == "diagram") {
        // One diagram per reply: one with nodes is never replaced.
        if (diagram_ && !diagram_->nodes.empty()) return;
        std::optional<std::string> title{std::string(target)};
        std::optional<ScreenRect> region;
        if (located) {
            const auto form = splitLocation(target);
            if (!form) return;
            title = form->label;
            if (const auto points = twoPoints(form->before)) {
                const auto [a, b] = *points;
                // The corners may come in any order: "300,50>100,250" gives x 100, y 50, width 200
                // and height 200. If either side is under 40, or the points cannot be read, the
                // diagram is still made, just without a region.
                const ScreenRect r{std::min(a.x, b.x), std::min(a.y, b.y), std::abs(a.x - b.x), std::abs(a.y - b.y)};
                if (r.width >= 40 && r.height >= 40) region = r;
            }
        }
        diagram_ = ScreenDiagramSpec(title, ScreenDiagramSpec::hintedDirection(hint), region);
        return;
    }
    if (keyword == "node") {
        if (!diagram_) diagram_ = ScreenDiagramSpec(std::nullopt, ScreenDiagramSpec::Direction::down, std::nullopt);
        // Only the first "=" separates, so a label may contain more of them. Without a label, the
        // id is used for both.
        const auto pieces = split(target, '=', 1);
        if (pieces.empty()) return;
        const std::string_view id = guidancetext::trimmedHorizontal(pieces[0]);
        const std::string_view label = pieces.size() > 1 ? guidancetext::trimmedHorizontal(pieces[1]) : id;
        const auto [kind, group] = ScreenDiagramSpec::kindAndGroup(hint);
        diagram_->addNode(id, label, kind, group);
        return;
    }
    if (keyword == "edge") {
        if (!diagram_) return;
        // Both arrow forms are turned into ">" first, so "a -> b", "a → b" and "a > b" all give
        // "a" and "b". The pieces are views into this copy, which therefore has to live until
        // `addEdge` returns.
        std::string arrows(target);
        for (const std::string_view arrow : {std::string_view("->"), std::string_view("\u2192")}) {
            for (auto at = arrows.find(arrow); at != std::string::npos; at = arrows.find(arrow, at + 1))
                arrows.replace(at, arrow.size(), ">");
        }
        const auto pieces = split(arrows, '>', 1);
        if (pieces.size() != 2) return;
        const std::string_view from = guidancetext::trimmedHorizontal(pieces[0]);
        const std::string_view to = guidancetext::trimmedHorizontal(pieces[1]);
        diagram_->addEdge(from, to, hint);
    }
}

} // namespace nimbra
