/*
 * Finds the place on screen that a piece of text refers to, and converts points and rectangles
 * between pixel, normalised, global and view coordinates. normalized() folds query and lines into
 * one number per character and remembers which raw character each came from; bestRange() scores
 * the best run in a line; match() compares the lines, gives up when the answer is ambiguous, and
 * turns the winning run into a box. Threads share a table of multi-scalar characters behind a
 * mutex, while the edit-distance rows belong to each thread.
 */
#include "adapters/guidance/ScreenPointerMatcher.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "adapters/guidance/GuidanceText.hpp"
#include "foundation/Text.hpp"
#include "foundation/TextClusters.hpp"

namespace nimbra {

namespace {

// Normalised characters longer than one scalar get ids above every scalar;
// the flag says whether the cluster's first scalar is a letter or a number.
constexpr std::uint32_t internedBit = 0x80000000U;
// Meaningful only together with `internedBit`. Unicode scalars end at 0x10FFFF, so a plain scalar
// can have neither bit set.
constexpr std::uint32_t alphanumericBit = 0x40000000U;
constexpr std::uint32_t space = U' ';

// Trimmed at the two ends of a text only; inside it they remain and take part in the comparison.
constexpr std::array<std::uint32_t, 17> edgeMarks{U'"',      U'\'',     U'\u201C', U'\u201D', U'\u2018', U'\u2019',
                                                  U'`',      U'\u00AB', U'\u00BB', U'\u203A', U'\u2039', U'>',
                                                  U'<',      U'\u2192', U'\u2026', U':',      U'*'};

bool isEdgeMark(std::uint32_t c) noexcept { return std::find(edgeMarks.begin(), edgeMarks.end(), c) != edgeMarks.end(); }

// ASCII is answered directly, and other scalars by their Unicode category, letter or number.
bool scalarIsAlphanumeric(char32_t c) noexcept {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// The interned clusters, shared by every thread; only clusters of more than
// one scalar after folding (emoji sequences and the like) get here.
std::uint32_t interned(const std::string& cluster, char32_t first) {
    static std::mutex mutex;
    static std::map<std::string, std::uint32_t> ids; // guarded by mutex
    const std::lock_guard lock(mutex);
    // The table's size before insertion becomes the new id; a cluster already present keeps its
    // old one. Equal clusters thus compare equal for the life of the process, across threads.
    // Entries are never removed, because normalised texts may still hold their ids.
    const auto [it, added] = ids.try_emplace(cluster, static_cast<std::uint32_t>(ids.size()));
    return internedBit | (scalarIsAlphanumeric(first) ? alphanumericBit : 0U) | it->second;
}

// Folds one raw character: canonical decomposition, nonspacing marks
// dropped, full case folding, composition; appends one value per resulting
// cluster.
void appendFolded(std::string_view raw, std::vector<std::uint32_t>& out, std::size_t& produced) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // On an ICU error nothing is appended and `produced` stays as it was, so the caller's map
    // keeps the same length as its text.
    if (U_FAILURE(status)) return;
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), static_cast<int32_t>(raw.size())));
    const icu::UnicodeString decomposed = nfd->normalize(source, status);
    icu::UnicodeString kept;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        // Dropping these marks makes "é" match "e". Spacing marks belong to another category and
        // are kept.
        if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
        // Scalars above 0xFFFF take two UTF-16 units, so the step depends on the scalar.
        i += U16_LENGTH(c);
    }
    // Full folding can lengthen the text: "ß" becomes "ss" and yields two values for one raw
    // character.
    kept.foldCase(U_FOLD_CASE_DEFAULT);
    // Composing again joins what the decomposition split and no filter removed, such as Hangul
    // syllables, so they end up as one scalar.
    const icu::UnicodeString composed = nfc->normalize(kept, status);
    if (U_FAILURE(status)) return;
    std::string folded;
    composed.toUTF8String(folded);
    std::vector<std::size_t> b;
    text::graphemeBoundaries(folded, b);
    // Written as k + 1 < size, so an empty boundary list ends the loop at once instead of wrapping
    // below zero.
    for (std::size_t k = 0; k + 1 < b.size(); ++k) {
        const std::string_view cluster = std::string_view(folded).substr(b[k], b[k + 1] - b[k]);
        std::size_t i = 0;
        const char32_t first = guidancetext::nextScalar(cluster, i);
        // A cluster of one scalar stands for itself; a longer one gets an id from the shared
        // table.
        out.push_back(i == cluster.size() ? static_cast<std::uint32_t>(first) : interned(std::string(cluster), first));
        ++produced;
    }
}

// The best run of one line, as match() compares it with the other lines.
struct Candidate {
    int line = 0;
    ScreenCharacterRange range; // raw characters of the line
    // The score from bestRange plus the bonus for identical spelling, so it can reach 1.04.
    double score = 0;
    bool wholeLine = false;
};

// The reusable rows of the edit distance, one pair per thread.
thread_local std::vector<int> previousRow, currentRow;

} // namespace

namespace ScreenPointerMatcher {

bool isAlphanumeric(std::uint32_t character) noexcept {
    if ((character & internedBit) != 0) return (character & alphanumericBit) != 0;
    return scalarIsAlphanumeric(static_cast<char32_t>(character));
}

// `text` and `map` always have equal length, and `rawBoundaries` still covers the untrimmed input.
// For "Save  As…" inside double quotes the result is "save as" with the map 1, 2, 3, 4, 5, 7, 8:
// the quotes, the second space and the ellipsis are gone.
ScreenNormalizedText normalized(std::string_view raw) {
    ScreenNormalizedText out;
    text::graphemeBoundaries(raw, out.rawBoundaries);
    const std::size_t count = out.rawCharacterCount();
    out.text.reserve(count);
    out.map.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view c = raw.substr(out.rawBoundaries[i], out.rawBoundaries[i + 1] - out.rawBoundaries[i]);
        std::size_t at = 0;
        const char32_t first = guidancetext::nextScalar(c, at);
        if (guidancetext::isWhitespace(first)) {
            // Runs of whitespace become one space; leading whitespace goes.
            if (!out.text.empty() && out.text.back() != space) {
                out.text.push_back(space);
                out.map.push_back(static_cast<int>(i));
            }
            continue;
        }
        // A character of one byte is ASCII, so the costlier ICU folding can be skipped.
        if (c.size() == 1) {
            const char a = c[0];
            out.text.push_back(static_cast<std::uint32_t>(a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a));
            out.map.push_back(static_cast<int>(i));
            continue;
        }
        std::size_t produced = 0;
        appendFolded(c, out.text, produced);
        // One raw character may give several values or none; each value given points back to the
        // same raw index.
        out.map.insert(out.map.end(), produced, static_cast<int>(i));
    }
    std::size_t front = 0;
    while (front < out.text.size() && (out.text[front] == space || isEdgeMark(out.text[front]))) ++front;
    // A full stop is dropped only at the end: "Done." loses its dot, ".gitignore" keeps it.
    std::size_t back = out.text.size();
    while (back > front && (out.text[back - 1] == space || out.text[back - 1] == U'.' || isEdgeMark(out.text[back - 1])))
        --back;
    // The tail is erased before the head, because erasing the head first would shift the position
    // `back` refers to.
    out.text.erase(out.text.begin() + static_cast<std::ptrdiff_t>(back), out.text.end());
    out.map.erase(out.map.begin() + static_cast<std::ptrdiff_t>(back), out.map.end());
    out.text.erase(out.text.begin(), out.text.begin() + static_cast<std::ptrdiff_t>(front));
    out.map.erase(out.map.begin(), out.map.begin() + static_cast<std::ptrdiff_t>(front));
    return out;
}

// With `bounded`, letters or digits may not touch the run: "save" is found in "save as" but not in
// "autosave". A touching occurrence does not end the search, so "autosave save" still matches.
bool contains(const std::vector<std::uint32_t>& haystack, const std::vector<std::uint32_t>& needle, bool bounded) {
    const std::size_t n = needle.size(), m = haystack.size();
    if (n > m) return false;
    for (std::size_t s = 0; s + n <= m; ++s) {
        if (!std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(s))) continue;
        if (!bounded) return true;
        const bool before = s > 0 && isAlphanumeric(haystack[s - 1]);
        const bool after = s + n < m && isAlphanumeric(haystack[s + n]);
        if (!before && !after) return true;
    }
    return false;
}

// Levenshtein distance with two rows instead of a full table: insertion, deletion and substitution
// each cost 1, so "save" and "safe" are 1 apart.
int distance(const std::uint32_t* a, std::size_t n, const std::uint32_t* b, std::size_t m) {
    if (n == 0) return static_cast<int>(m);
    if (m == 0) return static_cast<int>(n);
    previousRow.resize(m + 1);
    currentRow.resize(m + 1);
    // Row zero: building the first j characters from nothing takes j insertions.
    for (std::size_t j = 0; j <= m; ++j) previousRow[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= n; ++i) {
        currentRow[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= m; ++j) {
            const int substitution = previousRow[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            currentRow[j] = std::min({previousRow[j] + 1, currentRow[j - 1] + 1, substitution});
        }
        // The row just filled becomes the previous one, which is why the result is read from
        // `previousRow` after the last pass.
        std::swap(previousRow, currentRow);
    }
    return previousRow[m];
}

// Neither text may be empty, since both lengths are used as divisors; match() makes sure of it.
// The range returned counts normalised characters, not raw ones.
std::optional<BestRange> bestRange(const std::vector<std::uint32_t>& q, const std::vector<std::uint32_t>& l) {
    const std::size_t n = q.size(), m = l.size();
    if (n == m && q == l) return BestRange{{0, static_cast<int>(m)}, 1.0};
    std::optional<BestRange> best;
    auto consider = [&best](int lower, int upper, double score) {
        // A later run must score strictly higher, so of equal runs the leftmost stays.
        if (!best || score > best->score) best = BestRange{{lower, upper}, score};
    };
    const double dn = static_cast<double>(n), dm = static_cast<double>(m);
    if (n < m) {
        for (std::size_t s = 0; s + n <= m; ++s) {
            if (!std::equal(q.begin(), q.end(), l.begin() + static_cast<std::ptrdiff_t>(s))) continue;
            const bool touching = (s > 0 && isAlphanumeric(l[s - 1])) || (s + n < m && isAlphanumeric(l[s + n]));
            // The score grows with the share of the line that is covered. "save" in "save as" gets
            // 0.86 + 0.12 * 4 / 7, about 0.93; in "autosave" it touches a letter and gets 0.7 +
            // 0.06 = 0.76.
            consider(static_cast<int>(s), static_cast<int>(s + n), (touching ? 0.7 : 0.86) + 0.12 * dn / dm);
        }
    }
    // Here the line is the shorter text, as when the screen shows only part of the query. The line
    // "save as" for "save as now" covers 7 of 11 characters and scores about 0.81.
    if (m < n && m >= 3 && dm / dn >= 0.6 && contains(q, l, true)) consider(0, static_cast<int>(m), 0.62 + 0.3 * dm / dn);
    if (n >= 4) {
        // A line no longer than the query has a single window, starting at 0.
        const std::size_t lastStart = m > n ? m - n : 0;
        for (std::size_t s = 0; s <= lastStart; ++s) {
            // Only windows that start a word.
            if (s > 0 && isAlphanumeric(l[s - 1])) continue;
            // The window is narrower than the query only when the line itself is, and then it
            // spans the whole line.
            const std::size_t w = std::min(s + n, m) - s;
            const int d = distance(l.data() + s, w, q.data(), n);
            // Exact runs are scored here too. "save" in "saved" touches a letter and got about
            // 0.80 above; as a window that starts a word it gets 0.78 + 0.08 = 0.86, which
            // replaces that.
            const double similarity = 1.0 - static_cast<double>(d) / static_cast<double>(std::max(n, w));
            if (similarity >= 0.8)
                consider(static_cast<int>(s), static_cast<int>(s + w), similarity * (0.78 + 0.1 * static_cast<double>(w) / dm));
        }
    }
    return best;
}

bool plausible(const ScreenRect& box, const ScreenRect& line) {
    // The negated comparisons also reject NaN, which `width <= 0` would let through.
    if (box.isNull() || !box.isFinite() || !(box.width > 0) || !(box.height > 0)) return false;
    const double dx = std::max(line.height, 0.002);
    const double dy = 0.6 * line.height;
    const ScreenRect grown = line.outsetBy(dx, dy);
    if (!grown.contains(box.center())) return false;
    return box.width <= 1.05 * line.width + 0.002;
}

std::optional<ScreenPointerMatch> match(std::string_view query, const std::vector<ScreenTextLine>& lines,
                                        const ScreenSubrangeBox& subrangeBox) {
    std::vector<ScreenNormalizedText> normalizedLines;
    normalizedLines.reserve(lines.size());
    // Every line is normalised anew on each call; for several queries on the same lines, the
    // overload below takes the prepared list, which must be in the same order as `lines`.
    for (const ScreenTextLine& line : lines) normalizedLines.push_back(normalized(line.text));
    return match(query, lines, normalizedLines, subrangeBox);
}

std::optional<ScreenPointerMatch> match(std::string_view query, const std::vector<ScreenTextLine>& lines,
                                        const std::vector<ScreenNormalizedText>& normalizedLines,
                                        const ScreenSubrangeBox& subrangeBox) {
    const ScreenNormalizedText q = normalized(query);
    // Ruling out an empty text here is what makes front() and back() below valid.
    if (q.text.empty() || q.text.size() > maximumTargetCharacters) return std::nullopt;
    // The query as written, without what normalisation trimmed at its ends.
    const std::size_t rawFirst = q.rawBoundaries[static_cast<std::size_t>(q.map.front())];
    const std::size_t rawEnd = q.rawBoundaries[static_cast<std::size_t>(q.map.back()) + 1];
    const std::string_view trimmedQuery = query.substr(rawFirst, rawEnd - rawFirst);

    std::vector<Candidate> candidates;
    const std::size_t count = std::min(lines.size(), normalizedLines.size());
    for (std::size_t i = 0; i < count; ++i) {
        const ScreenNormalizedText& l = normalizedLines[i];
        if (l.text.empty()) continue;
        const auto run = bestRange(q.text, l.text);
        if (!run) continue;
        const int lower = l.map[static_cast<std::size_t>(run->range.lower)];
        // Taken from the last character inside the run plus one. Reading the map at `range.upper`
        // could run past its end or take in whitespace that was collapsed.
        const int upper = l.map[static_cast<std::size_t>(run->range.upper - 1)] + 1;
        const std::string_view rawRun = std::string_view(lines[i].text).substr(
            l.rawBoundaries[static_cast<std::size_t>(lower)],
            l.rawBoundaries[static_cast<std::size_t>(upper)] - l.rawBoundaries[static_cast<std::size_t>(lower)]);
        // Normalising hides case, and this brings it back: for the query "Save", a line "Save"
        // reaches 1.04 and a line "SAVE" stays at 1.0.
        const double bonus = text::canonicallyEquivalent(rawRun, trimmedQuery) ? 0.04 : 0.0;
        // Judged on the normalised text, so a line with trimmed quotes or a final dot can still
        // count as whole.
        const bool whole = run->range.lower == 0 && static_cast<std::size_t>(run->range.upper) == l.text.size();
        candidates.push_back(Candidate{static_cast<int>(i), {lower, upper}, run->score + bonus, whole});
    }
    if (candidates.empty()) return std::nullopt;
    std::size_t bestIndex = 0;
    for (std::size_t c = 1; c < candidates.size(); ++c)
        if (candidates[c].score > candidates[bestIndex].score) bestIndex = c;
    const Candidate best = candidates[bestIndex];
    if (best.score < minimumScore) return std::nullopt;

    // The best candidate is within the tolerance of itself, so this list is never empty.
    std::vector<const Candidate*> ties;
    for (const Candidate& c : candidates)
        if (std::abs(c.score - best.score) < 0.001) ties.push_back(&c);
    const Candidate* winner = &candidates[bestIndex];
    // A single best must lead by at least 0.02. For "save", the lines "save as" (about 0.929) and
    // "save all" (0.92) are too close, and nothing is returned.
    if (ties.size() == 1) {
        for (const Candidate& c : candidates)
            if (&c != winner && best.score - c.score < 0.02) return std::nullopt; // ambiguous
    } else if (ties.size() <= 3) {
        // Two or three equal candidates are accepted only if each one matches its entire line
        // exactly; equal partial or fuzzy matches stay ambiguous.
        if (best.score < 1.0 || !std::all_of(ties.begin(), ties.end(), [](const Candidate* c) { return c->wholeLine; }))
            return std::nullopt;
        // The line highest on the screen wins (origin bottom-left), then the
        // one further left.
        winner = ties.front();
        for (std::size_t t = 1; t < ties.size(); ++t) {
            const ScreenRect& challenger = lines[static_cast<std::size_t>(ties[t]->line)].box;
            const ScreenRect& held = lines[static_cast<std::size_t>(winner->line)].box;
            if (challenger.maxY() > held.maxY() || (challenger.maxY() == held.maxY() && challenger.minX() < held.minX()))
                winner = ties[t];
        }
    } else {
        // With four or more equal candidates, position on the screen is not used to choose.
        return std::nullopt;
    }

    const ScreenTextLine& line = lines[static_cast<std::size_t>(winner->line)];
    const double characters = static_cast<double>(normalizedLines[static_cast<std::size_t>(winner->line)].rawCharacterCount());
    const ScreenCharacterRange range = winner->range;
    ScreenRect box = line.box;
    if (!(range.lower == 0 && static_cast<double>(range.upper) == characters)) {
        // First an estimate that treats all characters as equally wide: characters 5 to 10 of 20,
        // in a line at x 0.1 and 0.4 wide, give x 0.2 and width 0.1.
        if (characters > 0)
            box = ScreenRect{line.box.minX() + line.box.width * range.lower / characters, line.box.y,
                             line.box.width * (range.upper - range.lower) / characters, line.box.height};
        if (subrangeBox) {
            // A measured box replaces the estimate only if it fits the line; otherwise the
            // estimate stands.
            if (const auto measured = subrangeBox(winner->line, range); measured && plausible(*measured, line.box))
                box = *measured;
        }
    }
    if (!(box.width > 0) || !(box.height > 0)) return std::nullopt;
    return ScreenPointerMatch{winner->line, range, winner->score, box};
}

} // namespace ScreenPointerMatcher

namespace ScreenPointerGeometry {

std::optional<ScreenRect> normalizedPoint(ScreenPoint pixel, std::optional<ScreenSize> imageSize) {
    if (!imageSize || imageSize->width < 1 || imageSize->height < 1) return std::nullopt;
    // The comparisons with zero are negated so that NaN coordinates are refused as well.
    if (!(pixel.x >= 0) || !(pixel.y >= 0) || pixel.x > imageSize->width || pixel.y > imageSize->height)
        return std::nullopt;
    // Clamping the centre keeps the 0.002 square inside the unit square even for a pixel on the
    // edge. In an image 1000 by 500, pixel (250, 100) has its centre at (0.25, 0.8), as y now
    // counts from the bottom.
    const double cx = std::clamp(pixel.x / imageSize->width, 0.001, 0.999);
    const double cy = std::clamp(1.0 - pixel.y / imageSize->height, 0.001, 0.999);
    return ScreenRect{cx - 0.001, cy - 0.001, 0.002, 0.002};
}

ScreenRect screenRect(const ScreenRect& normalized, const ScreenRect& displayFrame) {
    // Only the part inside the unit square survives: a box from x 0.9 with width 0.2 is cut to
    // 0.1.
    const ScreenRect n = normalized.standardized().intersection(ScreenRect{0, 0, 1, 1});
    if (n.isEmpty()) return ScreenRect::null();
    return ScreenRect{displayFrame.minX() + n.minX() * displayFrame.width,
                      displayFrame.minY() + n.minY() * displayFrame.height, n.width * displayFrame.width,
                      n.height * displayFrame.height};
}

ScreenRect viewRect(const ScreenRect& screen, const ScreenRect& displayFrame) {
    // The top edge is maxY when y runs upwards, so the distance from the display's top is the
    // difference of the two maxY values. With a frame {1000, 0, 1000, 800}, the box {1100, 500,
    // 50, 20} becomes {100, 280, 50, 20}.
    return ScreenRect{screen.minX() - displayFrame.minX(), displayFrame.maxY() - screen.maxY(), screen.width,
                      screen.height};
}

} // namespace ScreenPointerGeometry

} // namespace nimbra
